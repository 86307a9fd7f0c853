#pragma once

// The properties of one OpenCL device (limits, versions, extensions), its free memory through the AMD
// attribute extension and its printout. Used by the device inventory for discovery only.
//
//   ocl::OpenCLDevice device;
//   device.init(handle);          // throws ocl_exception on a failed query
//   device.printInfo(device.supportsAmdFreeMemoryQuery() ? device.freeMemory() : ocl::kUnknownFreeMemory);

#include <array>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct _cl_device_id;

namespace ocl {

using DeviceHandle = _cl_device_id*;

// printInfo's value for a free memory that is not known.
inline constexpr std::uint64_t kUnknownFreeMemory = ~std::uint64_t{0};

class OpenCLDevice {
 public:
  // Reads every field from the driver; each failed query throws (ocl_bad_alloc or ocl_exception).
  void init(DeviceHandle device);

  bool hasExtension(const std::string& extension) const;
  bool isIntel() const;
  // An AMD GPU with "cl_amd_device_attribute_query".
  bool supportsAmdFreeMemoryQuery() const;
  // Free bytes from the AMD query, or four fifths of the global memory; warns, never throws.
  std::uint64_t freeMemory() const;
  // Sizes in MiB; kUnknownFreeMemory prints the global memory alone.
  void printInfo(std::uint64_t free_bytes) const;

  std::string name;                             // device name; AMD GPUs: "<board> (<device>)"
  std::string vendor;                           // CL_DEVICE_VENDOR
  std::uint64_t device_type = 0;                // CL_DEVICE_TYPE bits (4 is GPU)
  std::uint32_t vendor_id = 0;                  // CL_DEVICE_VENDOR_ID
  bool image_support = false;                   // CL_DEVICE_IMAGE_SUPPORT
  std::size_t image2d_max_width = 0;            // 0 without image support
  std::size_t image2d_max_height = 0;           // 0 without image support
  std::uint32_t compute_units = 0;              // CL_DEVICE_MAX_COMPUTE_UNITS
  std::uint64_t max_mem_alloc_size = 0;         // CL_DEVICE_MAX_MEM_ALLOC_SIZE
  std::size_t max_work_group_size = 0;          // CL_DEVICE_MAX_WORK_GROUP_SIZE
  std::array<std::size_t, 3> max_work_item_sizes{};  // first three work-item sizes, missing ones 0
  std::uint64_t global_mem_size = 0;            // CL_DEVICE_GLOBAL_MEM_SIZE
  std::uint32_t work_item_dimensions = 0;       // CL_DEVICE_MAX_WORK_ITEM_DIMENSIONS
  std::uint32_t warp_size = 0;                  // NVIDIA GPUs with the attribute extension, else 0
  std::uint32_t wavefront_width = 0;            // AMD GPUs with the attribute extension, else 0
  std::string driver_version;                   // CL_DRIVER_VERSION
  std::string platform_version;                 // CL_PLATFORM_VERSION of the device's platform
  std::int32_t opencl_major = 0;                // lower of the platform's and the device's version
  std::int32_t opencl_minor = 0;
  std::set<std::string> extensions;             // platform and device extensions together
  DeviceHandle device_id = nullptr;             // the device
};

// (major, minor) of a version text such as "OpenCL 1.2 vendor text".
std::pair<std::int32_t, std::int32_t> parseOpenCLVersion(std::string_view text);

// The AMD free-memory answer (KiB, 4 or 8 bytes) as bytes; the estimate of four fifths of
// global_mem_size for an answer of another size (with a warning) or above the device's memory.
std::uint64_t freeMemoryFromAmdAnswer(std::uint64_t global_mem_size, const std::vector<unsigned char>& answer);

// Builds, initialises and prints one device, with the time taken when it exceeds half a second.
bool printDeviceInfo(DeviceHandle device);

}  // namespace ocl
