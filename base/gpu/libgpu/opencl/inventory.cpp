#include "base/gpu/libgpu/opencl/inventory.h"

#include <CL/cl.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iostream>
#include <set>

#include "base/gpu/libgpu/opencl/utils.h"

namespace ocl {

namespace {

constexpr std::size_t kTextBufferBytes = 1024;
constexpr std::size_t kMinimumWorkGroupSize = 256;
constexpr cl_device_type kDiscoveredDeviceTypes = CL_DEVICE_TYPE_CPU | CL_DEVICE_TYPE_GPU | CL_DEVICE_TYPE_ACCELERATOR;

bool queryDeviceValue(cl_device_id device, cl_device_info parameter, void* value, std::size_t size, const char* name) {
  const cl_int result = clGetDeviceInfo(device, parameter, size, value, nullptr);
  if (result != CL_SUCCESS) {
    std::cerr << "clGetDeviceInfo(" << name << ") failed: " << errorName(result) << std::endl;
    return false;
  }
  return true;
}

template <class T>
void queryScalar(cl_device_id device, cl_device_info parameter, T& field, const char* name) {
  static_assert(sizeof(T) == 4 || sizeof(T) == 8 || sizeof(T) == 24, "4, 8 or 24 bytes");
  T value{};
  if (queryDeviceValue(device, parameter, &value, sizeof(T), name)) {
    field = value;
  }
}

// buffer_size 1024 reads into a fixed buffer (a longer value fails); 0 asks the length first.
bool queryDeviceText(cl_device_id device, cl_device_info parameter, std::string& field, const char* name,
                     std::size_t buffer_size) {
  if (buffer_size == 0) {
    const cl_int result = clGetDeviceInfo(device, parameter, 0, nullptr, &buffer_size);
    if (result != CL_SUCCESS) {
      std::cerr << "clGetDeviceInfo(" << name << ") failed: " << errorName(result) << std::endl;
      return false;
    }
  }
  std::vector<char> buffer(buffer_size, '\0');
  if (!queryDeviceValue(device, parameter, buffer.data(), buffer.size(), name)) {
    return false;
  }
  field = textUpToNul(buffer);
  return true;
}

bool queryPlatformText(cl_platform_id platform, cl_platform_info parameter, std::string& field, const char* name) {
  std::vector<char> buffer(kTextBufferBytes, '\0');
  const cl_int result = clGetPlatformInfo(platform, parameter, buffer.size(), buffer.data(), nullptr);
  if (result != CL_SUCCESS) {
    std::cerr << "clGetPlatformInfo(" << name << ") failed: " << errorName(result) << std::endl;
    return false;
  }
  field = textUpToNul(buffer);
  return true;
}

struct StoredInventory {
  std::vector<OpenCLDeviceRecord> devices;
  std::vector<OpenCLPlatformRecord> platforms;
  bool available = false;
};

}  // namespace

void queryDeviceInfo(OpenCLDeviceRecord& record) {
  cl_device_id device = record.id;
  queryScalar(device, CL_DEVICE_TYPE, record.device_type, "CL_DEVICE_TYPE");
  queryDeviceText(device, CL_DEVICE_NAME, record.name, "CL_DEVICE_NAME", kTextBufferBytes);
  queryDeviceText(device, CL_DEVICE_VENDOR, record.vendor, "CL_DEVICE_VENDOR", kTextBufferBytes);
  queryScalar(device, CL_DEVICE_VENDOR_ID, record.vendor_id, "CL_DEVICE_VENDOR_ID");
  queryDeviceText(device, CL_DEVICE_VERSION, record.version, "CL_DEVICE_VERSION", kTextBufferBytes);
  queryScalar(device, CL_DEVICE_MAX_COMPUTE_UNITS, record.compute_units, "CL_DEVICE_MAX_COMPUTE_UNITS");
  queryScalar(device, CL_DEVICE_GLOBAL_MEM_SIZE, record.global_mem_size, "CL_DEVICE_GLOBAL_MEM_SIZE");
  queryScalar(device, CL_DEVICE_MAX_CLOCK_FREQUENCY, record.max_clock_frequency, "CL_DEVICE_MAX_CLOCK_FREQUENCY");
  queryScalar(device, CL_DEVICE_MAX_WORK_GROUP_SIZE, record.max_work_group_size, "CL_DEVICE_MAX_WORK_GROUP_SIZE");
  queryDeviceText(device, CL_DRIVER_VERSION, record.driver_version, "CL_DRIVER_VERSION", kTextBufferBytes);
  cl_bool host_unified_memory = CL_FALSE;
  if (queryDeviceValue(device, CL_DEVICE_HOST_UNIFIED_MEMORY, &host_unified_memory, sizeof(host_unified_memory),
                       "CL_DEVICE_HOST_UNIFIED_MEMORY")) {
    record.host_unified_memory = host_unified_memory == 1;
  }
  std::string extension_text;
  queryDeviceText(device, CL_DEVICE_EXTENSIONS, extension_text, "CL_DEVICE_EXTENSIONS", 0);
  const std::set<std::string> extensions = splitExtensions(extension_text, true);
  if (extensions.count(kNvAttributeQueryExtension) != 0) {
    queryScalar(device, kDevicePciBusIdNv, record.nv_pci_bus_id, "CL_DEVICE_PCI_BUS_ID_NV");
    queryScalar(device, kDevicePciSlotIdNv, record.nv_pci_slot_id, "CL_DEVICE_PCI_SLOT_ID_NV");
  }
  record.model_name = record.name;
  if (record.device_type == kDeviceTypeGpu && record.vendor_id == kVendorIdAmd &&
      extensions.count(kAmdAttributeQueryExtension) != 0) {
    std::string board_name;
    if (queryDeviceText(device, kDeviceBoardNameAmd, board_name, "CL_DEVICE_BOARD_NAME_AMD", kTextBufferBytes)) {
      record.name = board_name + " (" + record.name + ")";
      record.model_name = board_name;
    }
    queryScalar(device, kDeviceTopologyAmd, record.amd_topology, "CL_DEVICE_TOPOLOGY_AMD");
  }
  record.supports_spir = extensions.count("cl_khr_spir") != 0;
}

bool isUsableDevice(const OpenCLDeviceRecord& record, bool quiet) {
  if (record.max_work_group_size < kMinimumWorkGroupSize) {
    if (!quiet) {
      std::cout << record.name << ": too small max workgroup size " << record.max_work_group_size
                << " (at least 256 required)" << std::endl;
    }
    return false;
  }
  return record.name != "Microsoft Basic Render Driver";
}

void sortDeviceRecords(std::vector<OpenCLDeviceRecord>& devices) {
  std::stable_sort(devices.begin(), devices.end(), [](const OpenCLDeviceRecord& a, const OpenCLDeviceRecord& b) {
    if (a.name != b.name) {
      return a.name < b.name;
    }
    return std::less<DeviceHandle>()(a.id, b.id);
  });
}

bool OpenCLInventory::enumPlatforms(bool quiet) {
  cl_uint count = 0;
  cl_int result = clGetPlatformIDs(0, nullptr, &count);
  if (result != CL_SUCCESS) {
    if (!quiet) {
      std::cerr << "clGetPlatformIDs failed: " << errorName(result) << std::endl;
    }
    return false;
  }
  if (count == 0) {
    return true;
  }
  std::vector<cl_platform_id> ids(count, nullptr);
  result = clGetPlatformIDs(count, ids.data(), nullptr);
  if (result != CL_SUCCESS) {
    if (!quiet) {
      std::cerr << "clGetPlatformIDs for " << count << " platforms failed: " << errorName(result) << std::endl;
    }
    return false;
  }
  for (cl_platform_id id : ids) {
    OpenCLPlatformRecord record;
    record.id = id;
    queryPlatformText(id, CL_PLATFORM_NAME, record.name, "CL_PLATFORM_NAME");
    queryPlatformText(id, CL_PLATFORM_VENDOR, record.vendor, "CL_PLATFORM_VENDOR");
    queryPlatformText(id, CL_PLATFORM_VERSION, record.version, "CL_PLATFORM_VERSION");
    platforms.push_back(std::move(record));
  }
  return true;
}

bool OpenCLInventory::enumPlatformDevices(PlatformHandle platform, bool quiet) {
  cl_uint count = 0;
  cl_int result = clGetDeviceIDs(platform, kDiscoveredDeviceTypes, 0, nullptr, &count);
  if (result == CL_DEVICE_NOT_FOUND) {
    return true;
  }
  if (result != CL_SUCCESS) {
    if (!quiet) {
      std::cerr << "clGetDeviceIDs failed: " << errorName(result) << std::endl;
    }
    return false;
  }
  if (count == 0) {
    return true;
  }
  std::vector<cl_device_id> ids(count, nullptr);
  result = clGetDeviceIDs(platform, kDiscoveredDeviceTypes, count, ids.data(), nullptr);
  if (result != CL_SUCCESS) {
    if (!quiet) {
      std::cerr << "clGetDeviceIDs for " << count << " devices failed: " << errorName(result) << std::endl;
    }
    return false;
  }
  for (cl_device_id id : ids) {
    OpenCLDeviceRecord record;
    record.id = id;
    record.platform = platform;
    queryDeviceInfo(record);
    if (isUsableDevice(record, quiet)) {
      devices.push_back(std::move(record));
    }
  }
  return true;
}

bool OpenCLInventory::discover(bool quiet) {
  if (!isOpenCLAvailable()) {
    if (!quiet) {
      std::cerr << "Can't load OpenCL library" << std::endl;
    }
    return false;
  }
  if (!enumPlatforms(quiet)) {
    return false;
  }
  for (const OpenCLPlatformRecord& platform : platforms) {
    if (!enumPlatformDevices(platform.id, quiet) && !quiet) {
      std::cerr << platform.name << ": can't enumerate devices" << std::endl;
    }
  }
  sortDeviceRecords(devices);
  return true;
}

bool OpenCLInventory::init(bool quiet) {
  static const StoredInventory stored = [quiet] {
    OpenCLInventory fresh;
    StoredInventory result;
    result.available = fresh.discover(quiet);
    result.devices = std::move(fresh.devices);
    result.platforms = std::move(fresh.platforms);
    std::cout << "OpenCL inventory initialized. platforms=" << result.platforms.size()
              << " devices=" << result.devices.size() << " available=" << (result.available ? 1 : 0)
              << " discovery_scope=process_lifetime memory_queries=on_demand" << std::endl;
    return result;
  }();
  devices = stored.devices;
  platforms = stored.platforms;
  return stored.available;
}

}  // namespace ocl
