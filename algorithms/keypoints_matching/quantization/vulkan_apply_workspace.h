#pragma once

// The Vulkan GPU apply: seven device buffers on the Vulkan context it was created on, and the three
// kernels "020_center_project_comp", "030_rotate_comp" and "040_pack_binary_comp" of the calling
// thread's quantizer context. Every device operation holds the current Vulkan context mutex.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algorithms/keypoints_matching/quantization/pca_itq_apply_workspace.h"
#include "base/gpu/libgpu/shared_device_buffer.h"

namespace avk2 {
class KernelSource;
}  // namespace avk2

namespace gpu {
class Context;
}  // namespace gpu

namespace halvestra::algorithms::detail {

// One per thread, made on first use and rebuilt whenever the thread's Vulkan context changes.
struct VulkanQuantizerContext {
  VulkanQuantizerContext();
  ~VulkanQuantizerContext();

  bool ok = false;                                     // the kernels are ready on context
  std::shared_ptr<gpu::Context> context;               // the Vulkan context served
  std::unique_ptr<avk2::KernelSource> center_project;  // "020_center_project_comp"
  std::unique_ptr<avk2::KernelSource> rotate;          // "030_rotate_comp"
  std::unique_ptr<avk2::KernelSource> pack_binary;     // "040_pack_binary_comp"
  std::string error;                                   // why it is not ok
};

// The calling thread's quantizer context for its current Vulkan context (its worker context, else the
// process-wide one). A failure leaves it not ok with the exception's text as error.
VulkanQuantizerContext& currentVulkanQuantizerContext();

class VulkanApplyWorkspace final : public PcaItqApplyWorkspace {
 public:
  // Null for a refused shape (silently), for a code width whose bytes per row are not a multiple of 4
  // or whose kernel indices would pass 32 bits, and when no Vulkan context is ready or an allocation
  // fails (each after its error line).
  static std::unique_ptr<VulkanApplyWorkspace> create(std::int64_t maximum_rows, std::int32_t descriptor_dim,
                                                      std::int32_t block_bits, std::int32_t maximum_bits);
  ~VulkanApplyWorkspace() override;
  VulkanApplyWorkspace(const VulkanApplyWorkspace&) = delete;
  VulkanApplyWorkspace& operator=(const VulkanApplyWorkspace&) = delete;

  std::vector<std::uint8_t> apply(const float* descriptors, std::int64_t rows, std::int32_t descriptor_dim,
                                  const std::vector<float>& mean, const std::vector<float>& components,
                                  const std::vector<std::vector<float>>& rotations, std::int32_t block_bits,
                                  std::int32_t bits) override;

 private:
  struct Buffers {
    gpu::shared_device_buffer_typed<float> descriptors;     // maximum_rows x d
    gpu::shared_device_buffer_typed<float> mean;            // d
    gpu::shared_device_buffer_typed<float> components;      // d x k (transposed)
    gpu::shared_device_buffer_typed<float> projected;       // maximum_rows x k
    gpu::shared_device_buffer_typed<float> rotation;        // k x k
    gpu::shared_device_buffer_typed<float> rotated;         // maximum_rows x k
    gpu::shared_device_buffer_typed<std::uint32_t> packed;  // maximum_rows * ceil(maximum_bits / 8) / 4 + 1 words
  };

  VulkanApplyWorkspace(std::shared_ptr<gpu::Context> context, std::int64_t maximum_rows, std::int32_t descriptor_dim,
                       std::int32_t block_bits, std::int32_t maximum_bits);

  std::shared_ptr<gpu::Context> context_;
  std::uint64_t maximum_rows_ = 0;
  std::int32_t descriptor_dim_ = 0;
  std::int32_t block_bits_ = 0;
  std::int32_t maximum_bits_ = 0;
  std::unique_ptr<Buffers> buffers_;
};

}  // namespace halvestra::algorithms::detail
