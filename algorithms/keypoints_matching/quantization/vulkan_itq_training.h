#pragma once

// The Vulkan route of the ITQ training accelerator: five device buffers (V, R, B, the per-chunk
// partials and C) and the kernels "050_itq_rotate_sign_comp", "060_itq_correlation_partial_comp" and
// "070_itq_correlation_reduce_comp". Products and sums are rounded one by one in fixed orders.

#include <cstdint>
#include <memory>
#include <vector>

#include "base/gpu/libgpu/shared_device_buffer.h"

namespace avk2 {
class KernelSource;
}  // namespace avk2

namespace gpu {
class Context;
}  // namespace gpu

namespace halvestra::algorithms {

// Rows of one partial-correlation chunk.
inline constexpr std::int32_t kItqCorrelationChunkRows = 512;
// The most rows: the rotate-and-sign dispatch needs rows / 16 work groups on one axis.
inline constexpr std::int32_t kItqMaximumRows = 16 * 65535;
// The largest block dimension.
inline constexpr std::int32_t kItqMaximumDimension = 128;

// Device bytes of a route for rows x dim: 4 * (dim^2 * (chunks + 2) + 2 * rows * dim).
std::uint64_t itqTrainingDeviceBytes(std::int32_t rows, std::int32_t dim);

class VulkanItqTraining {
 public:
  // Uploads input (rows x dim, row-major) to the calling thread's Vulkan context and prints the
  // preallocation line.
  VulkanItqTraining(const float* input, std::int32_t rows, std::int32_t dim);
  // Prints the call count and time, then releases kernels, buffers and the context.
  ~VulkanItqTraining();
  VulkanItqTraining(const VulkanItqTraining&) = delete;
  VulkanItqTraining& operator=(const VulkanItqTraining&) = delete;

  // out = B^T V (dim x dim, row-major) for the row-major rotation (dim x dim).
  void correlation(const float* rotation, std::vector<float>* out);

  std::uint64_t calls() const noexcept { return calls_; }
  std::int32_t partialChunks() const noexcept { return partial_chunks_; }

 private:
  struct Buffers {
    gpu::shared_device_buffer_typed<float> projected;    // V: rows x dim
    gpu::shared_device_buffer_typed<float> rotation;     // R: dim x dim
    gpu::shared_device_buffer_typed<float> signs;        // B: rows x dim
    gpu::shared_device_buffer_typed<float> partials;     // chunks x dim x dim
    gpu::shared_device_buffer_typed<float> correlation;  // C: dim x dim
  };

  std::int32_t rows_ = 0;
  std::int32_t dimension_ = 0;
  std::int32_t partial_chunks_ = 0;
  std::shared_ptr<gpu::Context> context_;
  std::unique_ptr<Buffers> buffers_;
  std::unique_ptr<avk2::KernelSource> rotate_sign_;
  std::unique_ptr<avk2::KernelSource> correlation_partial_;
  std::unique_ptr<avk2::KernelSource> correlation_reduce_;
  std::uint64_t calls_ = 0;
  double upload_dispatch_readback_ms_ = 0.0;
};

}  // namespace halvestra::algorithms
