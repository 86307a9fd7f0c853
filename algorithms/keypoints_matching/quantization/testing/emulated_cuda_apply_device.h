#pragma once

// A test instrument in place of the CUDA runtime: allocations are host memory, launches run the shared
// kernel bodies element by element, and any call can be made to fail with a chosen status.
//
//   EmulatedCudaApplyDevice device;
//   device.failCall("allocate", 3, 2);   // the third allocation fails with status 2
//   auto workspace = CudaApplyWorkspace::create(device, rows, 128, 128, 256);

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algorithms/keypoints_matching/quantization/cuda_apply_workspace.h"

namespace halvestra::algorithms::testing {

class EmulatedCudaApplyDevice final : public detail::CudaApplyDevice {
 public:
  ~EmulatedCudaApplyDevice() override;

  // The occurrence-th call (from 1) of the named operation ("allocate", "copyToDevice", "copyToHost",
  // "clear", "launchCenterProject", "launchRotate", "launchPackBinary", "synchronize") fails with status.
  void failCall(const std::string& operation, int occurrence, int status);

  // Calls of an operation so far, and the allocations still live.
  int calls(const std::string& operation) const;
  std::size_t liveAllocations() const { return live_.size(); }
  // The operations in call order.
  const std::vector<std::string>& log() const { return log_; }

  int allocate(void** pointer, std::size_t bytes) override;
  void release(void* pointer) noexcept override;
  int copyToDevice(void* destination, const void* source, std::size_t bytes) override;
  int copyToHost(void* destination, const void* source, std::size_t bytes) override;
  int clear(void* destination, std::size_t bytes) override;
  int launchCenterProject(const float* descriptors, const float* mean, const float* components_t, float* projected,
                          std::int32_t rows, std::int32_t d, std::int32_t k) override;
  int launchRotate(const float* projected, const float* rotation, float* rotated, std::int32_t rows,
                   std::int32_t k) override;
  int launchPackBinary(const float* rotated, std::int32_t rows, std::int32_t in_stride, std::int32_t bit_offset,
                       std::int32_t count, std::int32_t out_stride, std::uint8_t* packed) override;
  int synchronize() override;
  std::string errorText(int status) const override;

 private:
  // Counts the call; the injected status when this call is to fail, else 0.
  int enter(const std::string& operation);
  // Checks that [pointer, pointer + bytes) lies inside one live allocation.
  void expectInside(const void* pointer, std::size_t bytes) const;

  std::map<std::string, int> calls_;
  std::map<std::string, std::map<int, int>> failures_;
  std::map<const unsigned char*, std::vector<unsigned char>> live_;
  std::vector<std::string> log_;
};

}  // namespace halvestra::algorithms::testing
