#pragma once

// The device context of a Vulkan engine: logical device, queue, memory allocator and pools. Internal
// to the GPU layer (it pulls in Vulkan-Hpp's RAII wrappers).

#include <cstdint>
#include <memory>

#include "base/gpu/libgpu/vulkan/device.h"
#include "base/gpu/libgpu/vulkan/instance.h"
#include "base/gpu/libgpu/vulkan/memory_allocator.h"
#include "base/gpu/libgpu/vulkan/vk_common.h"

namespace avk2 {

// Device extensions and the head of the feature chain a device is created with.
struct DeviceCreationPlan {
  std::vector<const char*> extensions;  // in the order they are requested
  bool cooperative_matrix_khr = false;  // VK_KHR_cooperative_matrix's features chained
  bool cooperative_matrix_nv = false;   // VK_NV_cooperative_matrix's features chained
  bool subgroup_size_control = false;   // VK_EXT_subgroup_size_control's features chained
};

// What to ask of a device that offers the given extensions.
DeviceCreationPlan planDeviceCreation(const Device& description, bool portability_platform);

class VkContext {
 public:
  VkContext(std::uint64_t vk_device_id, bool enable_validation);
  VkContext(const VkContext&) = delete;
  VkContext& operator=(const VkContext&) = delete;
  ~VkContext();

  Device device_description_;
  std::shared_ptr<InstanceContext> instance_context_;
  std::shared_ptr<vk::raii::PhysicalDevice> physical_device_;
  std::uint32_t queue_family_index_ = 0xFFFFFFFFU;
  std::shared_ptr<vk::raii::Device> device_;
  std::shared_ptr<VmaAllocator> vma_;  // the cell's deleter destroys the allocator
  std::shared_ptr<vk::raii::Queue> queue_;
  std::shared_ptr<vk::raii::CommandPool> command_pool_;
  std::shared_ptr<vk::raii::DescriptorPool> descriptor_pool_;
};

}  // namespace avk2
