#pragma once

// The inventory of the machine's GPUs. CUDA, OpenCL and Vulkan are asked separately, every answer
// becomes one gpu::Device record, and the records that describe one physical device (same name and
// PCI location) are merged, so that one entry can be CUDA device 1, an OpenCL device and Vulkan
// device 0 at once. GPGPU_VISIBLE_DEVICES hides and reorders devices by their inventory position.
//
//   const std::vector<gpu::Device> devices = gpu::enumAllDevices(true, true, true);
//   const std::uint32_t mask = gpu::defaultDeviceMask(devices);
//   const std::vector<gpu::Device> chosen = gpu::selectDevices(mask, /*quiet=*/false);

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct _cl_device_id;

namespace gpu {

struct Device {
  std::string name;                           // display name
  std::string model_name;                     // model name
  std::uint64_t device_type = 0;              // the source API's device-type code (see isGpu)
  std::uint32_t vendor_id = 0;                // PCI vendor id
  std::string vendor;                         // vendor name
  std::string opencl_version;                 // OpenCL device version text
  std::string driver_version;                 // driver version text (OpenCL)
  bool host_unified_memory = false;           // device memory is the host's
  std::int32_t cuda_cc_major = 0;             // CUDA compute capability, major
  std::int32_t cuda_cc_minor = 0;             // CUDA compute capability, minor
  std::string vulkan_api_version;             // Vulkan API version text
  std::string vulkan_driver_version;          // Vulkan driver version text
  std::uint32_t compute_units = 0;            // compute units
  std::uint32_t clock_mhz = 0;                // clock in MHz
  std::uint64_t memory_size = 0;              // total device memory in bytes
  std::uint32_t pci_bus = 0;                  // PCI bus number
  std::uint32_t pci_device = 0;               // PCI device number
  bool supports_opencl = false;               // has an OpenCL identity
  bool supports_cuda = false;                 // has a CUDA identity
  bool supports_vulkan = false;               // has a Vulkan identity
  _cl_device_id* device_id_opencl = nullptr;  // the OpenCL identity
  std::int32_t device_id_cuda = 0;            // CUDA ordinal
  std::uint64_t device_id_vulkan = 0;         // index among the Vulkan physical devices

  // device_type read by the record's source: a CUDA device is a GPU; an OpenCL entry has the GPU
  // bit; a Vulkan entry is an integrated, discrete or virtual GPU.
  bool isGpu() const;
  bool isAmd() const;
  bool isApple() const;
  bool isMesa() const;
  bool isNvidia() const;

  // Prints through the first available API (CUDA, OpenCL, Vulkan); false when it could not.
  bool printInfo() const;
  // Free bytes from the first API that can tell, else four fifths of memory_size.
  std::uint64_t freeMemory() const;
  bool supportsFreeMemoryQuery() const;
};

// Every device of the machine, merged and filtered by GPGPU_VISIBLE_DEVICES. Prints one summary line
// "Found <n> GPUs in <seconds> sec (CUDA: ..., OpenCL: ..., Vulkan: ...)" whatever the quiet flags.
std::vector<Device> enumAllDevices(bool quiet_cuda, bool quiet_opencl, bool quiet_vulkan);

// The devices whose bit (of the first 32 positions) is set, each printed unless all its APIs are
// quiet; a device whose printout fails is dropped. A mask of 0 enumerates nothing.
std::vector<Device> selectDevices(std::uint32_t mask, bool quiet_cuda, bool quiet_opencl, bool quiet_vulkan);
std::vector<Device> selectDevices(std::uint32_t mask, bool quiet);
// The chosen devices that support Vulkan; the mask counts positions in the whole inventory.
std::vector<Device> selectVulkanDevices(std::uint32_t mask, bool quiet_vulkan);

// Discrete AMD GPUs, NVIDIA GPUs and Apple GPUs among the first 32 devices.
std::uint32_t defaultDeviceMask(const std::vector<Device>& devices);

// Sorts by name and PCI location and merges the CUDA, OpenCL and Vulkan entries of one device.
void mergeApisOnDevices(std::vector<Device>& devices);

// The indices listed in a GPGPU_VISIBLE_DEVICES value, in its order.
std::vector<std::size_t> parseVisibleDeviceIndices(const std::string& text);
// The devices the value names, in its order; an empty value hides every device.
std::vector<Device> applyVisibleDeviceFilter(const std::vector<Device>& devices, const std::string& text);

}  // namespace gpu
