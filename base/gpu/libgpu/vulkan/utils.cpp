#include "base/gpu/libgpu/vulkan/utils.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vulkan/vulkan.hpp>

#include "base/core/rassert.h"
#include "base/gpu/libgpu/environment.h"
#include "base/gpu/libgpu/gpu_exceptions.h"

namespace avk2 {

std::string resultName(std::int64_t result) {
  return vk::to_string(static_cast<vk::Result>(static_cast<std::int32_t>(result)));
}

void checkResult(std::int64_t result, std::uint64_t code, int line, const std::string& prefix) {
  if (result == 0) {
    return;
  }
  std::string message = prefix + resultName(result) + " (" + std::to_string(result) + ") with code " +
                        std::to_string(code) + " at line " + std::to_string(line);
  if (result == static_cast<std::int64_t>(VK_ERROR_OUT_OF_DEVICE_MEMORY)) {
    throw vk_bad_alloc(message);
  }
  throw vk_exception(message);
}

std::string vendorName(std::uint32_t vendor_id) {
  if (vendor_id == kVendorIdMesa) {
    return "Mesa";
  }
  if (vendor_id > 0xFFFFU) {
    return vk::to_string(static_cast<vk::VendorId>(vendor_id));
  }
  switch (vendor_id) {
    case kVendorIdAmd: return "Advanced Micro Devices Inc.";
    case kVendorIdNvidia: return "Nvidia Corporation";
    case kVendorIdIntel: return "Intel Corporation";
    case kVendorIdApple: return "Apple Inc.";
    default: return "VendorID#" + std::to_string(vendor_id);
  }
}

std::string apiVersionText(std::uint32_t version) {
  return std::to_string(version >> 22U) + "." + std::to_string((version >> 12U) & 0x3FFU) + "." +
         std::to_string(version & 0xFFFU);
}

std::string driverVersionText(std::uint32_t version, std::uint32_t vendor_id) {
  if (vendor_id == kVendorIdNvidia) {
    return std::to_string(version >> 22U) + "." + std::to_string((version >> 14U) & 0xFFU) + "." +
           std::to_string((version >> 6U) & 0xFFU) + "." + std::to_string(version & 0x3FU);
  }
  if (vendor_id == kVendorIdIntel) {
    return std::to_string(version >> 14U) + "." + std::to_string(version & 0x3FFFU);
  }
  return apiVersionText(version);
}

std::optional<std::uint32_t> getIndexOfDeviceLocalHeap(const VkPhysicalDeviceMemoryProperties& device_memory_properties) {
  for (std::uint32_t type = 0; type < device_memory_properties.memoryTypeCount; ++type) {
    const std::uint32_t heap_index = device_memory_properties.memoryTypes[type].heapIndex;
    RASSERT(heap_index < device_memory_properties.memoryHeapCount, 0x6df2f83eeae353caULL);
    const bool type_local = (device_memory_properties.memoryTypes[type].propertyFlags &
                             VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT) != 0;
    const bool heap_local =
        (device_memory_properties.memoryHeaps[heap_index].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) != 0;
    if (type_local && heap_local) {
      return heap_index;
    }
  }
  return std::nullopt;
}

std::optional<std::uint32_t> findGraphicsComputeQueueFamily(const VkQueueFamilyProperties* families,
                                                            std::size_t count) {
  constexpr VkQueueFlags kWanted = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT;
  for (std::size_t index = 0; index < count; ++index) {
    if ((families[index].queueFlags & kWanted) == kWanted) {
      return static_cast<std::uint32_t>(index);
    }
  }
  return std::nullopt;
}

void vmaAssertHook(bool condition, int line) {
  if (!condition) {
    std::fprintf(stderr, "assertion in VMA failed at line %d\n", line);
  }
}

bool isEnvEnabled(const char* name, bool default_value) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) {
    return default_value;
  }
  std::string value(raw);
  const std::size_t first = value.find_first_not_of(' ');
  const std::size_t last = value.find_last_not_of(' ');
  value = first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
  std::transform(value.begin(), value.end(), value.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (value == "0" || value == "false" || value == "off" || value == "no") {
    return false;
  }
  if (value == "1" || value == "true" || value == "on" || value == "yes") {
    return true;
  }
  RASSERT(false, 2026031516312500001ULL, name, raw);
}

bool isSoftwareDeviceAllowed() { return gpu::isSwitchOn("HALVESTRA_VK_ALLOW_SOFTWARE_DEVICE"); }

bool matchesVendor(std::uint32_t vendor_id, std::string_view vendor, std::uint32_t wanted_id,
                   std::string_view wanted_text) {
  if (vendor_id == wanted_id) {
    return true;
  }
  std::string lower(vendor);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find(wanted_text) != std::string::npos;
}

bool isSoftwareDevice(std::uint32_t vendor_id, std::string_view vendor) {
  return matchesVendor(vendor_id, vendor, kVendorIdMesa, "mesa");
}

bool isRefusedSoftwareDevice(std::uint32_t vendor_id, std::string_view vendor) {
  return isSoftwareDevice(vendor_id, vendor) && !isSoftwareDeviceAllowed();
}

}  // namespace avk2
