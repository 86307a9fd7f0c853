#include "algorithms/keypoints_matching/quantization/cuda_apply_workspace.h"

#include <algorithm>
#include <cstdio>

namespace halvestra::algorithms::detail {

namespace {

constexpr const char* kAllocationSteps[] = {"preallocate descriptors", "preallocate mean",    "preallocate components",
                                            "preallocate projected",   "preallocate rotation", "preallocate rotated",
                                            "preallocate packed"};

std::size_t floatBytes(std::uint64_t count) { return static_cast<std::size_t>(count) * sizeof(float); }

}  // namespace

std::unique_ptr<PcaItqApplyWorkspace> createCudaApplyWorkspace(std::int64_t maximum_rows, std::int32_t descriptor_dim,
                                                               std::int32_t block_bits, std::int32_t maximum_bits) {
  return CudaApplyWorkspace::create(cudaRuntimeApplyDevice(), maximum_rows, descriptor_dim, block_bits, maximum_bits);
}

CudaApplyWorkspace::CudaApplyWorkspace(CudaApplyDevice& device, std::int64_t maximum_rows, std::int32_t descriptor_dim,
                                       std::int32_t block_bits, std::int32_t maximum_bits)
    : device_(device),
      maximum_rows_(static_cast<std::uint64_t>(maximum_rows)),
      descriptor_dim_(descriptor_dim),
      block_bits_(block_bits),
      maximum_bits_(maximum_bits) {}

std::unique_ptr<CudaApplyWorkspace> CudaApplyWorkspace::create(CudaApplyDevice& device, std::int64_t maximum_rows,
                                                               std::int32_t descriptor_dim, std::int32_t block_bits,
                                                               std::int32_t maximum_bits) {
  if (!applyWorkspaceShapeAccepted(maximum_rows, descriptor_dim, block_bits, maximum_bits)) {
    return nullptr;
  }
  std::unique_ptr<CudaApplyWorkspace> workspace(
      new CudaApplyWorkspace(device, maximum_rows, descriptor_dim, block_bits, maximum_bits));
  const std::uint64_t rows = workspace->maximum_rows_;
  const auto d = static_cast<std::uint64_t>(descriptor_dim);
  const auto k = static_cast<std::uint64_t>(block_bits);
  const std::size_t bytes[kBufferCount] = {
      floatBytes(rows * d), floatBytes(d),     floatBytes(k * d), floatBytes(rows * k),
      floatBytes(k * k),    floatBytes(rows * k), static_cast<std::size_t>((maximum_bits + 7) / 8) * rows};
  for (std::size_t buffer = 0; buffer < kBufferCount; ++buffer) {
    if (workspace->failed(device.allocate(&workspace->buffers_[buffer], bytes[buffer]), kAllocationSteps[buffer])) {
      workspace->buffers_[buffer] = nullptr;
      return nullptr;  // the destructor releases the earlier buffers
    }
  }
  return workspace;
}

CudaApplyWorkspace::~CudaApplyWorkspace() {
  for (void* buffer : buffers_) {
    if (buffer != nullptr) {
      device_.release(buffer);
    }
  }
}

bool CudaApplyWorkspace::failed(int status, const char* step) const {
  if (status == 0) {
    return false;
  }
  std::fprintf(stderr, "ERROR [GPU quantize]: %s \u2014 %s\n", step, device_.errorText(status).c_str());
  std::fflush(stderr);
  return true;
}

std::vector<std::uint8_t> CudaApplyWorkspace::apply(const float* descriptors, std::int64_t rows,
                                                    std::int32_t descriptor_dim, const std::vector<float>& mean,
                                                    const std::vector<float>& components,
                                                    const std::vector<std::vector<float>>& rotations,
                                                    std::int32_t block_bits, std::int32_t bits) {
  if (!applyRequestHasWork("GPU", rows, descriptor_dim, block_bits, bits)) {
    return {};
  }
  if (static_cast<std::uint64_t>(rows) > maximum_rows_ || descriptor_dim != descriptor_dim_ ||
      block_bits != block_bits_ || bits > maximum_bits_) {
    std::fprintf(stderr, "ERROR [GPU quantize]: preallocated workspace bounds exceeded\n");
    return {};
  }
  if (!applyModelShapeMatches("GPU", descriptors, mean, components, descriptor_dim, block_bits)) {
    return {};
  }
  const auto d = static_cast<std::size_t>(descriptor_dim);
  const auto k = static_cast<std::size_t>(block_bits);
  const auto row_count = static_cast<std::size_t>(rows);
  const auto narrow_rows = static_cast<std::int32_t>(rows);
  const std::int32_t code_bytes = (bits + 7) / 8;
  const std::size_t packed_bytes = row_count * static_cast<std::size_t>(code_bytes);

  const std::vector<float> components_t = transposeComponents(components, descriptor_dim, block_bits);
  if (failed(device_.copyToDevice(buffers_[kDescriptors], descriptors, floatBytes(row_count * d)), "H2D descriptors") ||
      failed(device_.copyToDevice(buffers_[kMean], mean.data(), floatBytes(d)), "H2D mean") ||
      failed(device_.copyToDevice(buffers_[kComponents], components_t.data(), floatBytes(d * k)), "H2D components_t") ||
      failed(device_.clear(buffers_[kPacked], packed_bytes), "memset packed") ||
      failed(device_.launchCenterProject(floats(kDescriptors), floats(kMean), floats(kComponents), floats(kProjected),
                                         narrow_rows, descriptor_dim, block_bits),
             "Q020 launch")) {
    return {};
  }
  std::int32_t offset = 0;
  for (std::size_t block = 0; block < rotations.size(); ++block) {
    const std::vector<float>& rotation = rotations[block];
    if (rotation.size() != k * k) {
      std::fprintf(stderr, "ERROR [GPU quantize]: rotation[%zu] size mismatch (%zu)\n", block, rotation.size());
      return {};
    }
    if (failed(device_.copyToDevice(buffers_[kRotation], rotation.data(), floatBytes(k * k)), "H2D rotation") ||
        failed(device_.launchRotate(floats(kProjected), floats(kRotation), floats(kRotated), narrow_rows, block_bits),
               "Q030 launch")) {
      return {};
    }
    const std::int32_t count = std::min(bits - offset, block_bits);
    if (count < 1) {
      break;
    }
    if (failed(device_.launchPackBinary(floats(kRotated), narrow_rows, block_bits, offset, count, code_bytes,
                                        static_cast<std::uint8_t*>(buffers_[kPacked])),
               "Q040 launch")) {
      return {};
    }
    offset += count;
    if (offset >= bits) {
      break;
    }
  }
  std::vector<std::uint8_t> packed(packed_bytes);
  if (failed(device_.synchronize(), "sync") ||
      failed(device_.copyToHost(packed.data(), buffers_[kPacked], packed_bytes), "D2H packed")) {
    return {};
  }
  return packed;
}

}  // namespace halvestra::algorithms::detail
