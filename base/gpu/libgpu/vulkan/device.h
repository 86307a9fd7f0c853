#pragma once

// One Vulkan physical device, by its index in the instance's list, with the program's acceptance
// rules (limits, API version, memory, queue, features, image formats), the values the GPU layer
// needs, free-memory queries through the memory-budget extension, and the element-type to format
// mapping of device images.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/core/data_type.h"

namespace vk {
enum class Format;
}  // namespace vk

namespace avk2 {

class InstanceContext;

// What the acceptance rules look at, read from the driver in one go.
struct PhysicalDeviceFacts {
  std::uint32_t device_type = 0;                          // VkPhysicalDeviceType
  std::string name;                                       // device name
  std::uint32_t vendor_id = 0;                            // PCI vendor id
  std::uint32_t api_version = 0;                          // packed API version
  std::uint32_t driver_version = 0;                       // packed driver version
  std::uint32_t max_work_group_invocations = 0;           // maxComputeWorkGroupInvocations
  std::uint32_t min_storage_buffer_offset_alignment = 0;  // minStorageBufferOffsetAlignment
  std::uint32_t max_storage_buffer_range = 0;             // maxStorageBufferRange
  std::uint32_t max_fragment_output_attachments = 0;      // maxFragmentOutputAttachments
  std::uint32_t max_image_array_layers = 0;               // maxImageArrayLayers
  std::uint32_t max_image_dimension_2d = 0;               // maxImageDimension2D
  std::array<std::uint32_t, 3> max_work_group_count{};   // maxComputeWorkGroupCount X, Y, Z
  std::optional<std::uint64_t> device_local_heap_size;    // size of the device-local heap, if any
  bool has_graphics_compute_queue = false;                // a family with graphics and compute
  bool uniform_buffer_standard_layout = false;            // the Vulkan 1.2 feature
  bool geometry_shader = false;                           // core feature
  bool fill_mode_non_solid = false;                       // core feature
  std::set<std::string> extensions;                       // device extension names
  std::optional<std::array<std::uint32_t, 4>> pci;        // domain, bus, device, function
  std::vector<std::uint32_t> image_format_features;       // optimal-tiling features per supported type
  std::uint32_t depth_format_features = 0;                // optimal-tiling features of D32_SFLOAT
};

class Device {
 public:
  explicit Device(std::uint64_t device_id_vulkan);

  // Applies the acceptance rules to the device of the instance; fills the record as far as it gets.
  // Unless quiet, a refusal prints "Vulkan device <name> skipped: <reason>".
  bool init(const std::shared_ptr<InstanceContext>& instance_context, bool quiet);
  // The same against the process's instance without validation.
  bool init(bool quiet);
  // The rules themselves, on facts already read.
  bool accept(const PhysicalDeviceFacts& facts, bool quiet);

  // Bytes the memory-budget extension grants on the device-local heap.
  std::uint64_t freeMemory(const std::shared_ptr<InstanceContext>& instance_context) const;
  std::uint64_t freeMemory() const;
  bool supportsFreeMemoryRequest() const;
  bool hasExtension(const std::string& name) const;
  void printInfo() const;

  std::uint64_t device_id_vulkan = 0;                     // index in the instance's device list
  std::string name;                                       // device name
  std::uint32_t device_type = 0;                          // VkPhysicalDeviceType
  std::uint32_t vendor_id = 0;                            // PCI vendor id
  std::string vendor;                                     // vendor text
  std::string vulkan_api_version;                         // "1.3.230"
  std::string vulkan_driver_version;                      // driver version text
  std::uint64_t memory_size = 0;                          // bytes of the device-local heap
  std::uint32_t max_work_group_size = 0;                  // compute work-group invocations
  std::uint32_t min_storage_buffer_offset_alignment = 0;  // storage-buffer offset alignment
  std::uint32_t max_storage_buffer_range = 0;             // storage-buffer range
  std::uint32_t max_fragment_output_attachments = 0;      // fragment output attachments
  std::uint32_t max_image_array_layers = 0;               // image array layers
  std::uint32_t max_image_dimension_2d = 0;               // 2D image dimension
  std::uint32_t pci_domain = 0;                           // PCI location, 0 without VK_EXT_pci_bus_info
  std::uint32_t pci_bus = 0;
  std::uint32_t pci_device = 0;
  std::uint32_t pci_function = 0;
  std::set<std::string> extensions;                       // device extension names
};

// The element types of device images, in order: 8u, 16u, 32u, 32i, 32f.
std::vector<halvestra::base::DataType> supportedImageTypes();
// The single-component format of an image element type.
vk::Format typeToVkFormat(halvestra::base::DataType type);
// D32_SFLOAT for Float32.
vk::Format typeToVkDepthStencilFormat(halvestra::base::DataType type);

inline constexpr std::uint64_t kMinimumDeviceMemoryBytes = 419430400;  // 400 MiB

}  // namespace avk2
