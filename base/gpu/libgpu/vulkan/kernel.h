#pragma once

// A compute kernel compiled for one engine: its descriptor-set layouts, pipeline layout and pipeline,
// its reflection, and what each launch needs from it (descriptor types and accesses of set 0, the
// GPU assertion slots). Shared by the engine's kernel cache and by the launches still in flight, so
// its Vulkan objects live until the last of them lets go. Internal to the GPU layer.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/gpu/libgpu/shared_device_buffer.h"
#include "base/gpu/libgpu/vulkan/spirv_reflect/shader_module_info.h"
#include "base/gpu/libgpu/vulkan/vk_common.h"

namespace avk2 {

class VkContext;
class VulkanEngine;

// Words of a GPU assertion slot: guard, code, line, guard.
inline constexpr std::uint32_t VK_RASSERT_CODE_MAGIC_GUARDS = 0x0E428047U;
inline constexpr std::uint32_t VK_RASSERT_CODE_EMPTY = 0;
inline constexpr std::uint32_t VK_RASSERT_LINE_EMPTY = 0;
// The assertion slot's set and binding.
inline constexpr std::uint32_t VK_RASSERT_BINDING_SET = 1;
// Assertion slots per kernel, so at most this many launches of one such kernel are in flight.
inline constexpr std::size_t kRassertSlotsPerKernel = 2;
// Where a kernel's push-constant block holds the dispatch base (HALVESTRA_DISPATCH_BASE of
// kernel_common.glsl): the last 16 bytes of the 128 that every device offers for push constants.
// The caller's own parameters must end before it.
inline constexpr std::uint32_t kDispatchBaseOffsetBytes = 112;

// The dispatch base of one dispatch command, as the kernel reads it.
struct DispatchBase {
  std::array<std::uint32_t, 3> first_group{};  // the command's first work group in the whole grid
  std::uint32_t grid_groups_x = 0;             // the whole grid's work groups on x
};

// Whether the push-constant block declares the dispatch base: an unsigned 4-vector at its offset.
bool declaresDispatchBase(const std::vector<PushConstantMember>& members);

// Raises the kernel's failure when the slot holds a code or a line, and a broken guard as such.
void checkVulkanRassertWords(const std::array<std::uint32_t, 4>& data_code_and_line);

class VulkanKernel {
 public:
  // owner keeps the device alive for as long as the kernel's Vulkan objects exist.
  VulkanKernel(std::string name, std::shared_ptr<VkContext> owner);
  VulkanKernel(const VulkanKernel&) = delete;
  VulkanKernel& operator=(const VulkanKernel&) = delete;
  ~VulkanKernel();

  // Takes over the compiled objects and derives the launch facts from the reflection. A kernel that
  // uses the assertion slot gets its slot buffers on the calling thread's active Vulkan context.
  void create(std::shared_ptr<vk::raii::DescriptorSetLayout> main_set_layout,
              std::shared_ptr<vk::raii::DescriptorSetLayout> assertion_set_layout,
              std::shared_ptr<vk::raii::PipelineLayout> pipeline_layout, std::shared_ptr<vk::raii::Pipeline> pipeline,
              std::shared_ptr<ShaderModuleInfo> reflection);

  const std::string& name() const { return name_; }
  const vk::raii::DescriptorSetLayout& mainSetLayout() const { return *main_set_layout_; }
  const vk::raii::DescriptorSetLayout& assertionSetLayout() const { return *assertion_set_layout_; }
  const vk::raii::PipelineLayout& pipelineLayout() const { return *pipeline_layout_; }
  const vk::raii::Pipeline& pipeline() const { return *pipeline_; }
  const ShaderModuleInfo& reflection() const { return *reflection_; }
  const std::vector<vk::DescriptorType>& descriptorTypes() const { return descriptor_types_; }
  const std::vector<DescriptorAccess>& descriptorAccesses() const { return descriptor_accesses_; }
  bool isRassertUsed() const { return rassert_used_; }
  // Whether the kernel reads the dispatch base, and so may run as several dispatch commands.
  bool takesDispatchBase() const { return dispatch_base_; }
  bool isImageArrayed(std::uint32_t set, std::uint32_t binding) const;
  const gpu::shared_device_buffer& rassertSlotBuffer(std::size_t slot) const;

  // Reads the slot and raises what it holds; through the engine that owns the slot buffers, whatever
  // context is active on the calling thread. (Each launch resets its slot on the device.)
  void checkRassertCode(VulkanEngine& engine, std::size_t slot) const;

 private:
  std::shared_ptr<VkContext> owner_;
  std::shared_ptr<vk::raii::DescriptorSetLayout> main_set_layout_;
  std::shared_ptr<vk::raii::DescriptorSetLayout> assertion_set_layout_;
  std::shared_ptr<vk::raii::PipelineLayout> pipeline_layout_;
  std::shared_ptr<vk::raii::Pipeline> pipeline_;
  std::shared_ptr<ShaderModuleInfo> reflection_;
  std::string name_;
  bool rassert_used_ = false;
  bool dispatch_base_ = false;
  std::vector<gpu::shared_device_buffer> rassert_code_and_line_;
  std::vector<vk::DescriptorType> descriptor_types_;
  std::vector<DescriptorAccess> descriptor_accesses_;
};

// The subgroup size a compute stage may require of the device.
struct SubgroupSizeControlFacts {
  bool extension = false;               // the device offers VK_EXT_subgroup_size_control
  bool subgroup_size_control = false;   // feature
  bool compute_full_subgroups = false;  // feature
  bool compute_stage_required = false;  // requiredSubgroupSizeStages holds the compute stage
  std::uint32_t min_subgroup_size = 0;  // property
  std::uint32_t max_subgroup_size = 0;  // property
};

// Whether a kernel with this work-group width is compiled with full subgroups of 32: only widths
// that are multiples of 32, on devices that can run exactly 32 invocations per subgroup.
bool requiresFullSubgroupsOf32(std::uint64_t group_size_x, const SubgroupSizeControlFacts& facts);

}  // namespace avk2
