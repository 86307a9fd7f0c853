#pragma once

// Small Vulkan helpers of the GPU layer: result checks, vendor and version texts, heap and queue
// searches, environment switches and the rule that keeps software devices out unless allowed.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct VkPhysicalDeviceMemoryProperties;
struct VkQueueFamilyProperties;

namespace avk2 {

// Nothing for a zero (success) result. Otherwise throws vk_bad_alloc for out-of-device-memory (-2)
// and vk_exception for anything else, with the text
//   <prefix><result name> (<result>) with code <code> at line <line>
// where the result name is the Vulkan result's enumerator name without its "e" ("ErrorDeviceLost").
void checkResult(std::int64_t result, std::uint64_t code, int line, const std::string& prefix);

// The name Vulkan-Hpp gives a result ("Success", "ErrorOutOfDeviceMemory", "invalid ( 0x... )").
std::string resultName(std::int64_t result);

inline constexpr std::uint32_t kVendorIdAmd = 0x1002;
inline constexpr std::uint32_t kVendorIdNvidia = 0x10DE;
inline constexpr std::uint32_t kVendorIdIntel = 0x8086;
inline constexpr std::uint32_t kVendorIdApple = 0x106B;
inline constexpr std::uint32_t kVendorIdMesa = 0x10005;

// "Nvidia Corporation", "Mesa", ..., "VendorID#<id>" for unknown PCI vendors.
std::string vendorName(std::uint32_t vendor_id);
// "<major>.<minor>.<patch>" of a packed Vulkan version.
std::string apiVersionText(std::uint32_t version);
// The driver version in the vendor's own packing (NVIDIA four numbers, Intel two).
std::string driverVersionText(std::uint32_t version, std::uint32_t vendor_id);

// The heap of the first memory type that is device-local on a device-local heap.
std::optional<std::uint32_t> getIndexOfDeviceLocalHeap(const VkPhysicalDeviceMemoryProperties& device_memory_properties);
// The first queue family with both the graphics and the compute bit.
std::optional<std::uint32_t> findGraphicsComputeQueueFamily(const VkQueueFamilyProperties* families,
                                                            std::size_t count);

// The memory allocator's assertion: prints "assertion in VMA failed at line <line>" and goes on.
void vmaAssertHook(bool condition, int line);

// An on/off switch of the environment: blanks trimmed, case ignored; "1", "true", "on", "yes" are on,
// "0", "false", "off", "no" off, unset gives the default, anything else is an assertion failure.
bool isEnvEnabled(const char* name, bool default_value);

// The vendor test of the device inventory: the PCI vendor id equals wanted_id, or the lower-cased
// vendor text contains wanted_text (given in lower case).
bool matchesVendor(std::uint32_t vendor_id, std::string_view vendor, std::uint32_t wanted_id,
                   std::string_view wanted_text);
// A software (Mesa) device: the Mesa vendor id, or a vendor text that names Mesa.
bool isSoftwareDevice(std::uint32_t vendor_id, std::string_view vendor = {});

// Software (Mesa) devices are kept out of automatic device choices unless
// HALVESTRA_VK_ALLOW_SOFTWARE_DEVICE is exactly "1". Every "not a software device" test uses this.
bool isSoftwareDeviceAllowed();
bool isRefusedSoftwareDevice(std::uint32_t vendor_id, std::string_view vendor = {});

}  // namespace avk2
