#pragma once

// The OpenCL side of the GPU layer serves device discovery only: no OpenCL context, buffer, program or
// kernel is ever created. These are its shared pieces: result names, the result check and the
// once-per-process probe for a platform.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ocl {

// "CL_SUCCESS", "CL_DEVICE_NOT_FOUND", ...; codes outside the standard ranges 0, -1 to -12 and
// -30 to -63 are "CL_UNKNOWN_ERROR_CODE_<code>".
std::string errorName(std::int32_t result);

// Nothing for 0; otherwise throws ocl_bad_alloc (-4) or ocl_exception with the text
//   <prefix><errorName> (<result>) at line <line>
void checkResult(std::int32_t result, int line, const std::string& prefix);

// Whether an OpenCL platform exists; asked once per process.
bool isOpenCLAvailable();

// The names of a space-separated extension list. A terminating NUL ends the list. With keep_empty
// the empty pieces between doubled, leading or trailing spaces are names too.
std::set<std::string> splitExtensions(std::string_view text, bool keep_empty);

// The text of a query buffer up to its first NUL (the whole buffer when it has none).
std::string textUpToNul(const std::vector<char>& buffer);

// Vendor extension queries, with the values of the vendors' extension headers.
inline constexpr std::uint32_t kDeviceWarpSizeNv = 0x4003;          // CL_DEVICE_WARP_SIZE_NV
inline constexpr std::uint32_t kDevicePciBusIdNv = 0x4008;          // CL_DEVICE_PCI_BUS_ID_NV
inline constexpr std::uint32_t kDevicePciSlotIdNv = 0x4009;         // CL_DEVICE_PCI_SLOT_ID_NV
inline constexpr std::uint32_t kDeviceTopologyAmd = 0x4037;         // CL_DEVICE_TOPOLOGY_AMD
inline constexpr std::uint32_t kDeviceBoardNameAmd = 0x4038;        // CL_DEVICE_BOARD_NAME_AMD
inline constexpr std::uint32_t kDeviceGlobalFreeMemoryAmd = 0x4039;  // CL_DEVICE_GLOBAL_FREE_MEMORY_AMD
inline constexpr std::uint32_t kDeviceWavefrontWidthAmd = 0x4043;   // CL_DEVICE_WAVEFRONT_WIDTH_AMD

inline constexpr std::uint32_t kVendorIdNvidia = 0x10DE;
inline constexpr std::uint32_t kVendorIdAmd = 0x1002;
inline constexpr std::uint32_t kVendorIdIntel = 0x8086;
inline constexpr std::uint64_t kDeviceTypeGpu = 4;  // CL_DEVICE_TYPE_GPU

inline constexpr const char* kAmdAttributeQueryExtension = "cl_amd_device_attribute_query";
inline constexpr const char* kNvAttributeQueryExtension = "cl_nv_device_attribute_query";

}  // namespace ocl
