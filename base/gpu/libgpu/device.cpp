#include "base/gpu/libgpu/device.h"

#include <cuda_runtime_api.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <tuple>

#include "base/core/rassert.h"
#include "base/gpu/libgpu/context.h"
#include "base/gpu/libgpu/cuda/cuda_api.h"
#include "base/gpu/libgpu/cuda/multi_gpu/device.h"
#include "base/gpu/libgpu/opencl/device.h"
#include "base/gpu/libgpu/opencl/inventory.h"
#include "base/gpu/libgpu/opencl/utils.h"
#include "base/gpu/libgpu/query_timing.h"
#include "base/gpu/libgpu/vulkan/device.h"
#include "base/gpu/libgpu/vulkan/enum.h"
#include "base/gpu/libgpu/vulkan/utils.h"

namespace gpu {

namespace {

constexpr std::uint64_t kCudaDeviceType = 4;
constexpr std::uint64_t kOpenClGpuBit = 4;         // CL_DEVICE_TYPE_GPU
constexpr std::uint32_t kVulkanIntegratedGpu = 1;  // VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU
constexpr std::uint32_t kVulkanVirtualGpu = 3;     // VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU
constexpr std::size_t kMaskBits = 32;

using Clock = std::chrono::steady_clock;

std::uint32_t signedByteAsWord(std::int8_t value) { return static_cast<std::uint32_t>(static_cast<std::int32_t>(value)); }

Device fromCuda(const cuda::CudaDeviceInfo& info) {
  Device device;
  device.name = info.name;
  device.model_name = info.name;
  device.device_type = kCudaDeviceType;
  device.vendor_id = avk2::kVendorIdNvidia;
  device.vendor = "Nvidia Corporation";
  device.compute_units = static_cast<std::uint32_t>(info.compute_units);
  device.clock_mhz = static_cast<std::uint32_t>(info.clock_mhz);
  device.memory_size = info.global_memory_bytes;
  device.pci_bus = static_cast<std::uint32_t>(info.pci_bus);
  device.pci_device = static_cast<std::uint32_t>(info.pci_device);
  device.cuda_cc_major = info.major;
  device.cuda_cc_minor = info.minor;
  device.supports_cuda = true;
  device.device_id_cuda = info.index;
  return device;
}

Device fromOpenCl(const ocl::OpenCLDeviceRecord& record) {
  Device device;
  device.name = record.name;
  device.model_name = record.model_name;
  device.device_type = record.device_type;
  device.vendor_id = record.vendor_id;
  device.vendor = record.vendor;
  device.opencl_version = record.version;
  device.driver_version = record.driver_version;
  device.host_unified_memory = record.host_unified_memory;
  device.compute_units = record.compute_units;
  device.clock_mhz = record.max_clock_frequency;
  device.memory_size = record.global_mem_size;
  if (record.vendor_id == avk2::kVendorIdNvidia) {
    device.pci_bus = record.nv_pci_bus_id;
    device.pci_device = record.nv_pci_slot_id;
  } else if (record.vendor_id == avk2::kVendorIdAmd) {
    device.pci_bus = signedByteAsWord(record.amd_topology.bus);
    device.pci_device = signedByteAsWord(record.amd_topology.device);
  }
  device.supports_opencl = true;
  device.device_id_opencl = record.id;
  return device;
}

Device fromVulkan(const avk2::Device& vk_device) {
  Device device;
  device.name = vk_device.name;
  device.model_name = vk_device.name;
  device.device_type = vk_device.device_type;
  device.vendor_id = vk_device.vendor_id;
  device.vendor = vk_device.vendor;
  device.vulkan_api_version = vk_device.vulkan_api_version;
  device.vulkan_driver_version = vk_device.vulkan_driver_version;
  device.memory_size = vk_device.memory_size;
  device.pci_bus = vk_device.pci_bus;
  device.pci_device = vk_device.pci_device;
  device.supports_vulkan = true;
  device.device_id_vulkan = vk_device.device_id_vulkan;
  return device;
}

std::uint64_t estimatedFreeMemory(std::uint64_t memory_size) { return memory_size - memory_size / 5; }

// A quietly initialised description of the Vulkan identity; the result of init is not consulted.
avk2::Device vulkanDescription(std::uint64_t device_id_vulkan) {
  avk2::Device vk_device(device_id_vulkan);
  static_cast<void>(vk_device.init(true));
  return vk_device;
}

// Digits only; a value beyond 64 bits raises the standard out-of-range error.
std::uint64_t parseDecimal(const std::string& digits) {
  std::uint64_t value = 0;
  for (const char ch : digits) {
    const auto digit = static_cast<std::uint64_t>(ch - '0');
    if (value > (~std::uint64_t{0} - digit) / 10) {
      throw std::out_of_range("stoull argument out of range");
    }
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

bool Device::isGpu() const {
  if (supports_cuda) {
    return true;
  }
  if (supports_opencl) {
    return (device_type & kOpenClGpuBit) != 0;
  }
  if (supports_vulkan) {
    return device_type >= kVulkanIntegratedGpu && device_type <= kVulkanVirtualGpu;
  }
  return false;
}

bool Device::isAmd() const { return avk2::matchesVendor(vendor_id, vendor, avk2::kVendorIdAmd, "advanced micro devices"); }

bool Device::isApple() const { return avk2::matchesVendor(vendor_id, vendor, avk2::kVendorIdApple, "apple"); }

bool Device::isMesa() const { return avk2::isSoftwareDevice(vendor_id, vendor); }

bool Device::isNvidia() const { return avk2::matchesVendor(vendor_id, vendor, avk2::kVendorIdNvidia, "nvidia"); }

bool Device::printInfo() const {
  if (supports_cuda) {
    return cuda::printCudaDeviceInfo(device_id_cuda, driver_version);
  }
  if (supports_opencl) {
    return ocl::printDeviceInfo(device_id_opencl);
  }
  if (supports_vulkan) {
    avk2::Device vk_device(device_id_vulkan);
    RASSERT(vk_device.init(true), 0x227687bd29f77ULL);
    vk_device.printInfo();
    return true;
  }
  return false;
}

std::uint64_t Device::freeMemory() const {
  if (supports_cuda) {
    std::optional<Context> temporary;
    if (!Context::hasActiveContext()) {
      temporary.emplace();
      temporary->initCUDA(device_id_cuda);
      temporary->activate();
    }
    std::size_t free_bytes = 0;
    std::size_t total_bytes = 0;
    ::cuda::reportError(cudaMemGetInfo(&free_bytes, &total_bytes), __LINE__, "");
    return free_bytes;
  }
  if (supports_opencl) {
    ocl::OpenCLDevice description;
    description.init(device_id_opencl);
    if (description.supportsAmdFreeMemoryQuery()) {
      return description.freeMemory();
    }
  }
  if (supports_vulkan) {
    const avk2::Device vk_device = vulkanDescription(device_id_vulkan);
    if (vk_device.supportsFreeMemoryRequest()) {
      return vk_device.freeMemory();
    }
  }
  return estimatedFreeMemory(memory_size);
}

bool Device::supportsFreeMemoryQuery() const {
  if (supports_cuda) {
    return true;
  }
  if (supports_opencl) {
    ocl::OpenCLDevice description;
    description.init(device_id_opencl);
    if (description.hasExtension(ocl::kAmdAttributeQueryExtension)) {
      return true;
    }
  }
  if (supports_vulkan) {
    return vulkanDescription(device_id_vulkan).supportsFreeMemoryRequest();
  }
  return false;
}

std::vector<Device> enumAllDevices(bool quiet_cuda, bool quiet_opencl, bool quiet_vulkan) {
  const Clock::time_point start = Clock::now();
  std::vector<Device> devices;

  const Clock::time_point cuda_start = Clock::now();
  {
    std::vector<cuda::CudaDeviceInfo> cuda_devices;
    static_cast<void>(cuda::enumCudaDevices(cuda_devices, quiet_cuda));
    for (const cuda::CudaDeviceInfo& info : cuda_devices) {
      devices.push_back(fromCuda(info));
    }
  }

  const Clock::time_point opencl_start = Clock::now();
  {
    ocl::OpenCLInventory inventory;
    static_cast<void>(inventory.init(quiet_opencl));
    for (const ocl::OpenCLDeviceRecord& record : inventory.devices) {
      devices.push_back(fromOpenCl(record));
    }
  }

  const Clock::time_point vulkan_start = Clock::now();
  {
    std::vector<avk2::Device> vk_devices;
    static_cast<void>(avk2::enumDevices(vk_devices, quiet_vulkan));
    for (const avk2::Device& vk_device : vk_devices) {
      devices.push_back(fromVulkan(vk_device));
    }
  }

  mergeApisOnDevices(devices);
  if (const char* visible = std::getenv("GPGPU_VISIBLE_DEVICES"); visible != nullptr) {
    devices = applyVisibleDeviceFilter(devices, visible);
  }

  std::ostringstream timings;
  timings << "CUDA: " << secondsSince(cuda_start) << " sec";
  timings << ", OpenCL: " << secondsSince(opencl_start) << " sec";
  timings << ", Vulkan: " << secondsSince(vulkan_start) << " sec";
  std::cout << "Found " << devices.size() << " GPUs in " << secondsSince(start) << " sec (" << timings.str() << ")"
            << std::endl;
  return devices;
}

std::vector<Device> selectDevices(std::uint32_t mask, bool quiet_cuda, bool quiet_opencl, bool quiet_vulkan) {
  if (mask == 0) {
    return {};
  }
  const std::vector<Device> devices = enumAllDevices(quiet_cuda, quiet_opencl, quiet_vulkan);
  std::vector<Device> chosen;
  for (std::size_t i = 0; i < devices.size() && i < kMaskBits; ++i) {
    if ((mask & (std::uint32_t{1} << i)) == 0) {
      continue;
    }
    const Device& device = devices[i];
    const bool print = (device.supports_opencl && !quiet_opencl) || (device.supports_cuda && !quiet_cuda) ||
                       (device.supports_vulkan && !quiet_vulkan);
    if (print && !device.printInfo()) {
      continue;
    }
    chosen.push_back(device);
  }
  return chosen;
}

std::vector<Device> selectDevices(std::uint32_t mask, bool quiet) { return selectDevices(mask, quiet, quiet, quiet); }

std::vector<Device> selectVulkanDevices(std::uint32_t mask, bool quiet_vulkan) {
  std::vector<Device> devices = selectDevices(mask, true, true, quiet_vulkan);
  devices.erase(std::remove_if(devices.begin(), devices.end(), [](const Device& device) { return !device.supports_vulkan; }),
                devices.end());
  return devices;
}

std::uint32_t defaultDeviceMask(const std::vector<Device>& devices) {
  std::uint32_t mask = 0;
  for (std::size_t i = 0; i < devices.size() && i < kMaskBits; ++i) {
    const Device& device = devices[i];
    if (device.isGpu() && ((device.isAmd() && !device.host_unified_memory) || device.isNvidia() || device.isApple())) {
      mask |= std::uint32_t{1} << i;
    }
  }
  return mask;
}

void mergeApisOnDevices(std::vector<Device>& devices) {
  const auto key = [](const Device& device) {
    return std::make_tuple(std::cref(device.name), device.pci_bus, device.pci_device, device.supports_vulkan,
                           device.supports_opencl, device.supports_cuda, device.device_id_vulkan,
                           reinterpret_cast<std::uintptr_t>(device.device_id_opencl));
  };
  std::stable_sort(devices.begin(), devices.end(),
                   [&key](const Device& a, const Device& b) { return key(a) < key(b); });

  std::size_t k = 0;
  while (k + 1 < devices.size()) {
    const Device& a = devices[k];
    const Device& b = devices[k + 1];
    if (a.name != b.name || a.pci_bus != b.pci_bus || a.pci_device != b.pci_device) {
      ++k;
      continue;
    }
    if (!a.supports_opencl && b.supports_opencl) {
      RASSERT(!devices[k + 1].supports_cuda || !devices[k + 1].supports_vulkan, 0x13f8705a1735cULL);
      devices[k].supports_opencl = true;
      devices[k].device_id_opencl = b.device_id_opencl;
      devices[k].driver_version = b.driver_version;
      devices[k].host_unified_memory = b.host_unified_memory;
      devices.erase(devices.begin() + static_cast<std::ptrdiff_t>(k + 1));
      continue;
    }
    if (!a.supports_vulkan && b.supports_vulkan) {
      RASSERT(devices[k].supports_cuda || devices[k].supports_opencl, 0x203ef51fe999bULL);
      RASSERT(!devices[k + 1].supports_cuda || !devices[k + 1].supports_opencl, 0x13f8705a1735cULL);
      devices[k].supports_vulkan = true;
      devices[k].device_id_vulkan = b.device_id_vulkan;
      devices[k].vulkan_api_version = b.vulkan_api_version;
      devices[k].vulkan_driver_version = b.vulkan_driver_version;
      devices.erase(devices.begin() + static_cast<std::ptrdiff_t>(k + 1));
      continue;
    }
    RASSERT((devices[k].supports_opencl && devices[k + 1].supports_opencl) || (devices[k].supports_cuda && devices[k + 1].supports_cuda) || (devices[k].supports_vulkan && devices[k + 1].supports_vulkan),
            0x1bdebbf6d311b6ULL);
    ++k;
  }
}

std::vector<std::size_t> parseVisibleDeviceIndices(const std::string& text) {
  std::vector<std::size_t> indices;
  if (text.empty()) {
    return indices;
  }
  // Tracked by value, so that a large index costs nothing.
  std::map<std::uint64_t, bool> seen_indices;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    std::string part = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    const std::size_t first = part.find_first_not_of(' ');
    part = first == std::string::npos ? std::string() : part.substr(first, part.find_last_not_of(' ') - first + 1);
    RASSERT(!part.empty(), 0x1c1de8edf0e19501ULL, text);
    for (const char ch : part) {
      RASSERT(ch >= '0' && ch <= '9', 0x1c1de8edf0e19502ULL, text, part);
    }
    const std::uint64_t index = parseDecimal(part);
    RASSERT(!seen_indices[index], 0x1c1de8edf0e19503ULL, text, index);
    seen_indices[index] = true;
    indices.push_back(static_cast<std::size_t>(index));
    if (comma == std::string::npos) {
      break;
    }
    start = comma + 1;
  }
  return indices;
}

std::vector<Device> applyVisibleDeviceFilter(const std::vector<Device>& devices, const std::string& text) {
  std::vector<Device> visible;
  if (text.empty()) {
    return visible;
  }
  for (const std::size_t index : parseVisibleDeviceIndices(text)) {
    RASSERT(index < devices.size(), 0x1c1de8edf0e19504ULL, text, index, devices.size());
    visible.push_back(devices[index]);
  }
  return visible;
}

}  // namespace gpu
