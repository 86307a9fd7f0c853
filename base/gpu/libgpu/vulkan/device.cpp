#include "base/gpu/libgpu/vulkan/device.h"

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "base/core/rassert.h"
#include "base/gpu/libgpu/shared_device_buffer.h"
#include "base/gpu/libgpu/vulkan/instance.h"
#include "base/gpu/libgpu/vulkan/utils.h"
#include "base/gpu/libgpu/vulkan/vk_common.h"

namespace avk2 {

using halvestra::base::DataType;

namespace {

constexpr std::uint32_t kMinWorkGroupSize = 256;
constexpr std::uint32_t kMinFragmentOutputAttachments = 5;
constexpr std::uint32_t kMinImageArrayLayers = 20;
constexpr std::uint32_t kMinWorkGroupCount = 65535;

std::uint64_t mebibytes(std::uint64_t bytes) { return bytes / 1048576; }

// The first of the wanted optimal-tiling features that a format lacks, if any.
std::optional<vk::FormatFeatureFlagBits> missingFeature(std::uint32_t features,
                                                        std::initializer_list<vk::FormatFeatureFlagBits> wanted) {
  for (const vk::FormatFeatureFlagBits bit : wanted) {
    if ((features & static_cast<std::uint32_t>(bit)) == 0) {
      return bit;
    }
  }
  return std::nullopt;
}

}  // namespace

Device::Device(std::uint64_t device_id) : device_id_vulkan(device_id) {}

bool Device::init(bool quiet) { return init(getGlobalInstanceContext(false), quiet); }

bool Device::init(const std::shared_ptr<InstanceContext>& instance_context, bool quiet) {
  const std::vector<vk::raii::PhysicalDevice> all_vk_devices = instance_context->instance().enumeratePhysicalDevices();
  RASSERT(device_id_vulkan < all_vk_devices.size(), 0x9db00568f9f72e3bULL);
  const vk::raii::PhysicalDevice& physical_device = all_vk_devices[device_id_vulkan];

  PhysicalDeviceFacts facts;
  const vk::PhysicalDeviceProperties properties = physical_device.getProperties();
  facts.device_type = static_cast<std::uint32_t>(properties.deviceType);
  facts.name = std::string(properties.deviceName.data());
  facts.vendor_id = properties.vendorID;
  facts.api_version = properties.apiVersion;
  facts.driver_version = properties.driverVersion;
  facts.max_work_group_invocations = properties.limits.maxComputeWorkGroupInvocations;
  facts.min_storage_buffer_offset_alignment = static_cast<std::uint32_t>(properties.limits.minStorageBufferOffsetAlignment);
  facts.max_storage_buffer_range = properties.limits.maxStorageBufferRange;
  facts.max_fragment_output_attachments = properties.limits.maxFragmentOutputAttachments;
  facts.max_image_array_layers = properties.limits.maxImageArrayLayers;
  facts.max_image_dimension_2d = properties.limits.maxImageDimension2D;
  for (std::size_t axis = 0; axis < 3; ++axis) {
    facts.max_work_group_count[axis] = properties.limits.maxComputeWorkGroupCount[axis];
  }

  const vk::PhysicalDeviceMemoryProperties memory_properties = physical_device.getMemoryProperties();
  const std::optional<std::uint32_t> heap =
      getIndexOfDeviceLocalHeap(static_cast<const VkPhysicalDeviceMemoryProperties&>(memory_properties));
  if (heap) {
    facts.device_local_heap_size = memory_properties.memoryHeaps[*heap].size;
  }

  const std::vector<vk::QueueFamilyProperties> families = physical_device.getQueueFamilyProperties();
  facts.has_graphics_compute_queue =
      findGraphicsComputeQueueFamily(reinterpret_cast<const VkQueueFamilyProperties*>(families.data()),
                                     families.size())
          .has_value();

  const auto feature_chain = physical_device.getFeatures2<vk::PhysicalDeviceFeatures2,
                                                          vk::PhysicalDeviceUniformBufferStandardLayoutFeatures>();
  const auto& buffer_std_layout_features = feature_chain.get<vk::PhysicalDeviceUniformBufferStandardLayoutFeatures>();
  RASSERT(buffer_std_layout_features.sType == buffer_std_layout_features.structureType, 0x74b0d076250d64aULL);
  facts.uniform_buffer_standard_layout = buffer_std_layout_features.uniformBufferStandardLayout == VK_TRUE;
  const vk::PhysicalDeviceFeatures& core_features = feature_chain.get<vk::PhysicalDeviceFeatures2>().features;
  facts.geometry_shader = core_features.geometryShader == VK_TRUE;
  facts.fill_mode_non_solid = core_features.fillModeNonSolid == VK_TRUE;

  for (const vk::ExtensionProperties& extension : physical_device.enumerateDeviceExtensionProperties()) {
    facts.extensions.insert(std::string(extension.extensionName.data()));
  }
  if (facts.extensions.count(VK_EXT_PCI_BUS_INFO_EXTENSION_NAME) != 0) {
    const auto chain =
        physical_device.getProperties2<vk::PhysicalDeviceProperties2, vk::PhysicalDevicePCIBusInfoPropertiesEXT>();
    const auto& pci = chain.get<vk::PhysicalDevicePCIBusInfoPropertiesEXT>();
    facts.pci = std::array<std::uint32_t, 4>{pci.pciDomain, pci.pciBus, pci.pciDevice, pci.pciFunction};
  }
  for (const DataType type : supportedImageTypes()) {
    facts.image_format_features.push_back(static_cast<std::uint32_t>(
        physical_device.getFormatProperties(typeToVkFormat(type)).optimalTilingFeatures));
  }
  facts.depth_format_features = static_cast<std::uint32_t>(
      physical_device.getFormatProperties(typeToVkDepthStencilFormat(DataType::Float32)).optimalTilingFeatures);
  return accept(facts, quiet);
}

bool Device::accept(const PhysicalDeviceFacts& facts, bool quiet) {
  const auto refuse = [&](const std::string& reason) {
    if (!quiet) {
      std::cout << "Vulkan device " << name << reason << std::endl;
    }
    return false;
  };

  if (facts.device_type < 1 || facts.device_type > 4) {
    return false;
  }
  name = facts.name;
  device_type = facts.device_type;
  vendor_id = facts.vendor_id;
  vendor = vendorName(facts.vendor_id);
  vulkan_api_version = apiVersionText(facts.api_version);
  vulkan_driver_version = driverVersionText(facts.driver_version, facts.vendor_id);

  max_work_group_size = facts.max_work_group_invocations;
  if (max_work_group_size < kMinWorkGroupSize) {
    return refuse(" skipped: too small max workgroup size " + std::to_string(max_work_group_size) +
                  " (at least 256 required)");
  }
  min_storage_buffer_offset_alignment = facts.min_storage_buffer_offset_alignment;
  max_storage_buffer_range = facts.max_storage_buffer_range;
  if (min_storage_buffer_offset_alignment == 0 ||
      gpu::kStorageBufferSubviewAlignmentBytes % min_storage_buffer_offset_alignment != 0) {
    return refuse(" skipped: min storage buffer offset alignment " + std::to_string(min_storage_buffer_offset_alignment) +
                  " does not divide required fixed subview alignment " +
                  std::to_string(gpu::kStorageBufferSubviewAlignmentBytes));
  }
  max_fragment_output_attachments = facts.max_fragment_output_attachments;
  if (max_fragment_output_attachments < kMinFragmentOutputAttachments) {
    return refuse(" skipped: too small max fragment output attachments " +
                  std::to_string(max_fragment_output_attachments) + " (at least " +
                  std::to_string(kMinFragmentOutputAttachments) + " required)");
  }
  max_image_array_layers = facts.max_image_array_layers;
  if (max_image_array_layers < kMinImageArrayLayers) {
    return refuse(" skipped: too small max image array layers " + std::to_string(max_image_array_layers) +
                  " (at least " + std::to_string(kMinImageArrayLayers) + " required)");
  }
  max_image_dimension_2d = facts.max_image_dimension_2d;
  const auto& count = facts.max_work_group_count;
  if (count[0] < kMinWorkGroupCount || count[1] < kMinWorkGroupCount || count[2] < kMinWorkGroupCount) {
    const std::string minimum = std::to_string(kMinWorkGroupCount);
    return refuse(" skipped: too small max compute workgroup count " + std::to_string(count[0]) + "x" +
                  std::to_string(count[1]) + "x" + std::to_string(count[2]) + " (at least " + minimum + "x" +
                  minimum + "x" + minimum + " required)");
  }
  const std::uint32_t major = facts.api_version >> 22U;
  const std::uint32_t minor = (facts.api_version >> 12U) & 0x3FFU;
  if (major < 1 || (major == 1 && minor < 2)) {
    return refuse(" skipped: at least 1.2.0 Vulkan API version required (found: " + vulkan_api_version + ")");
  }
  if (!facts.device_local_heap_size) {
    return refuse(" skipped: no device-local memory heap found");
  }
  memory_size = *facts.device_local_heap_size;
  if (!facts.has_graphics_compute_queue) {
    return refuse(" skipped: no queue with compute+graphics support found");
  }
  if (!facts.uniform_buffer_standard_layout) {
    return refuse(" skipped: uniform buffer standard layout support is not found");
  }
  if (!facts.geometry_shader && !isPortabilityPlatform()) {
    return refuse(" skipped: geometry shader support is not found");
  }
  if (!facts.fill_mode_non_solid) {
    return refuse(" skipped: fillModeNonSolid support is not found");
  }
  extensions = facts.extensions;
  if (facts.pci) {
    pci_domain = (*facts.pci)[0];
    pci_bus = (*facts.pci)[1];
    pci_device = (*facts.pci)[2];
    pci_function = (*facts.pci)[3];
  } else if (!quiet) {
    std::cout << "Vulkan device " << name << ": no pci bus info extension" << std::endl;
  }
  if (memory_size < kMinimumDeviceMemoryBytes) {
    if (!quiet) {
      std::cerr << "Vulkan device " << name << " skipped: too small memory size - " << mebibytes(memory_size)
                << " MB" << std::endl;
    }
    return false;
  }
  const std::vector<DataType> types = supportedImageTypes();
  for (std::size_t index = 0; index < types.size(); ++index) {
    const std::uint32_t features = index < facts.image_format_features.size() ? facts.image_format_features[index] : 0;
    const auto missing = missingFeature(
        features, {vk::FormatFeatureFlagBits::eTransferSrc, vk::FormatFeatureFlagBits::eTransferDst,
                   vk::FormatFeatureFlagBits::eSampledImage, vk::FormatFeatureFlagBits::eStorageImage,
                   vk::FormatFeatureFlagBits::eColorAttachment});
    if (missing) {
      return refuse(" skipped: optimalTilingFeatures support doesn't include " + vk::to_string(*missing) + " for " +
                    vk::to_string(typeToVkFormat(types[index])));
    }
  }
  const auto missing_depth = missingFeature(
      facts.depth_format_features,
      {vk::FormatFeatureFlagBits::eTransferSrc, vk::FormatFeatureFlagBits::eTransferDst,
       vk::FormatFeatureFlagBits::eSampledImage, vk::FormatFeatureFlagBits::eDepthStencilAttachment});
  if (missing_depth) {
    return refuse(" skipped: optimalTilingFeatures support doesn't include " + vk::to_string(*missing_depth) +
                  " for " + vk::to_string(typeToVkDepthStencilFormat(DataType::Float32)));
  }
  return true;
}

std::uint64_t Device::freeMemory() const { return freeMemory(getGlobalInstanceContext(false)); }

std::uint64_t Device::freeMemory(const std::shared_ptr<InstanceContext>& instance_context) const {
  RASSERT(supportsFreeMemoryRequest(), 0xca29e8a8ac6658dbULL);
  const std::vector<vk::raii::PhysicalDevice> all_vk_devices = instance_context->instance().enumeratePhysicalDevices();
  RASSERT(device_id_vulkan < all_vk_devices.size(), 0x35b4420cba3a5f92ULL);
  const vk::raii::PhysicalDevice& physical_device = all_vk_devices[device_id_vulkan];
  const vk::PhysicalDeviceMemoryProperties memory_properties = physical_device.getMemoryProperties();
  const std::optional<std::uint32_t> device_local_heap_index =
      getIndexOfDeviceLocalHeap(static_cast<const VkPhysicalDeviceMemoryProperties&>(memory_properties));
  RASSERT(device_local_heap_index.has_value(), 0xec9db3beb8a05b0cULL);
  const auto chain =
      physical_device.getMemoryProperties2<vk::PhysicalDeviceMemoryProperties2, vk::PhysicalDeviceMemoryBudgetPropertiesEXT>();
  return chain.get<vk::PhysicalDeviceMemoryBudgetPropertiesEXT>().heapBudget[*device_local_heap_index];
}

bool Device::supportsFreeMemoryRequest() const { return hasExtension(VK_EXT_MEMORY_BUDGET_EXTENSION_NAME); }

bool Device::hasExtension(const std::string& extension) const { return extensions.count(extension) != 0; }

void Device::printInfo() const {
  std::cout << "Using device: " << name;
  if (supportsFreeMemoryRequest()) {
    std::cout << ", free memory: " << mebibytes(freeMemory()) << "/" << mebibytes(memory_size) << " MB";
  } else {
    std::cout << ", " << mebibytes(memory_size) << " MB global memory";
  }
  std::cout << ", Vulkan API " << vulkan_api_version << "\n";
  std::cout << "  driver version: " << vulkan_driver_version << "\n";
  std::cout << "  max work group size " << max_work_group_size << "\n";
  std::cout << "  max storage buffer range " << max_storage_buffer_range << std::endl;
}

std::vector<DataType> supportedImageTypes() {
  return {DataType::UInt8, DataType::UInt16, DataType::UInt32, DataType::Int32, DataType::Float32};
}

vk::Format typeToVkFormat(DataType type) {
  const std::vector<DataType> types = supportedImageTypes();
  RASSERT(std::find(types.begin(), types.end(), type) != types.end(), 0x8d2277c2264e5680ULL, "Unsupported image type",
          halvestra::base::dataTypeName(type));
  switch (type) {
    case DataType::UInt8: return vk::Format::eR8Unorm;
    case DataType::UInt16: return vk::Format::eR16Unorm;
    case DataType::Int32: return vk::Format::eR32Sint;
    case DataType::UInt32: return vk::Format::eR32Uint;
    default: return vk::Format::eR32Sfloat;
  }
}

vk::Format typeToVkDepthStencilFormat(DataType type) {
  const std::vector<DataType> types = supportedImageTypes();
  RASSERT(std::find(types.begin(), types.end(), type) != types.end(), 0x3adb3fec05466352ULL,
          "Unsupported depth stencil image type", halvestra::base::dataTypeName(type));
  RASSERT(type == DataType::Float32, 0x5b03f806df7da93ULL);
  return vk::Format::eD32Sfloat;
}

}  // namespace avk2
