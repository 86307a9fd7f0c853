#include "algorithms/keypoints_matching/quantization/testing/emulated_cuda_apply_device.h"

#include <gtest/gtest.h>

#include <cstring>

#include "algorithms/keypoints_matching/quantization/kernels/pca_itq_apply_bodies.h"

namespace halvestra::algorithms::testing {

EmulatedCudaApplyDevice::~EmulatedCudaApplyDevice() {
  EXPECT_TRUE(live_.empty()) << live_.size() << " allocations were never released";
}

void EmulatedCudaApplyDevice::failCall(const std::string& operation, int occurrence, int status) {
  failures_[operation][occurrence] = status;
}

int EmulatedCudaApplyDevice::calls(const std::string& operation) const {
  const auto found = calls_.find(operation);
  return found == calls_.end() ? 0 : found->second;
}

int EmulatedCudaApplyDevice::enter(const std::string& operation) {
  log_.push_back(operation);
  const int call = ++calls_[operation];
  const auto failures = failures_.find(operation);
  if (failures == failures_.end()) {
    return 0;
  }
  const auto failure = failures->second.find(call);
  return failure == failures->second.end() ? 0 : failure->second;
}

void EmulatedCudaApplyDevice::expectInside(const void* pointer, std::size_t bytes) const {
  const auto* address = static_cast<const unsigned char*>(pointer);
  auto owner = live_.upper_bound(address);
  const bool inside = owner != live_.begin() && (--owner, address + bytes <= owner->first + owner->second.size());
  EXPECT_TRUE(inside) << "device access of " << bytes << " bytes outside every allocation";
}

int EmulatedCudaApplyDevice::allocate(void** pointer, std::size_t bytes) {
  if (const int status = enter("allocate"); status != 0) {
    return status;
  }
  // Filled with a pattern: nothing may rely on fresh device memory being zero.
  std::vector<unsigned char> memory(bytes == 0 ? 1 : bytes, 0xA5);
  *pointer = memory.data();
  live_.emplace(memory.data(), std::move(memory));
  return 0;
}

void EmulatedCudaApplyDevice::release(void* pointer) noexcept {
  log_.push_back("release");
  live_.erase(static_cast<const unsigned char*>(pointer));
}

int EmulatedCudaApplyDevice::copyToDevice(void* destination, const void* source, std::size_t bytes) {
  if (const int status = enter("copyToDevice"); status != 0) {
    return status;
  }
  expectInside(destination, bytes);
  std::memcpy(destination, source, bytes);
  return 0;
}

int EmulatedCudaApplyDevice::copyToHost(void* destination, const void* source, std::size_t bytes) {
  if (const int status = enter("copyToHost"); status != 0) {
    return status;
  }
  expectInside(source, bytes);
  std::memcpy(destination, source, bytes);
  return 0;
}

int EmulatedCudaApplyDevice::clear(void* destination, std::size_t bytes) {
  if (const int status = enter("clear"); status != 0) {
    return status;
  }
  expectInside(destination, bytes);
  std::memset(destination, 0, bytes);
  return 0;
}

int EmulatedCudaApplyDevice::launchCenterProject(const float* descriptors, const float* mean, const float* components_t,
                                                 float* projected, std::int32_t rows, std::int32_t d, std::int32_t k) {
  if (const int status = enter("launchCenterProject"); status != 0) {
    return status;
  }
  const std::int64_t total = static_cast<std::int64_t>(rows) * k;
  expectInside(projected, static_cast<std::size_t>(total) * sizeof(float));
  for (std::int64_t i = 0; i < total; ++i) {
    projected[i] = quantization_kernels::centerProjectValue(descriptors, mean, components_t, i, d, k);
  }
  return 0;
}

int EmulatedCudaApplyDevice::launchRotate(const float* projected, const float* rotation, float* rotated,
                                          std::int32_t rows, std::int32_t k) {
  if (const int status = enter("launchRotate"); status != 0) {
    return status;
  }
  const std::int64_t total = static_cast<std::int64_t>(rows) * k;
  expectInside(rotated, static_cast<std::size_t>(total) * sizeof(float));
  for (std::int64_t i = 0; i < total; ++i) {
    rotated[i] = quantization_kernels::rotateValue(projected, rotation, i, k);
  }
  return 0;
}

int EmulatedCudaApplyDevice::launchPackBinary(const float* rotated, std::int32_t rows, std::int32_t in_stride,
                                              std::int32_t bit_offset, std::int32_t count, std::int32_t out_stride,
                                              std::uint8_t* packed) {
  if (const int status = enter("launchPackBinary"); status != 0) {
    return status;
  }
  expectInside(packed, static_cast<std::size_t>(rows) * static_cast<std::size_t>(out_stride));
  for (std::int64_t r = 0; r < rows; ++r) {
    quantization_kernels::packBinaryRow(rotated, r, in_stride, bit_offset, count, out_stride, packed);
  }
  return 0;
}

int EmulatedCudaApplyDevice::synchronize() { return enter("synchronize"); }

std::string EmulatedCudaApplyDevice::errorText(int status) const {
  return "emulated device error " + std::to_string(status);
}

}  // namespace halvestra::algorithms::testing
