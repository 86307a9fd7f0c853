#pragma once

// The OpenCL platforms and usable OpenCL devices of the machine, discovered once per process with the
// properties the device inventory needs to describe and merge them. Discovery prints its failures
// and never throws; free memory is asked per device later, on demand.
//
//   ocl::OpenCLInventory inventory;
//   const bool available = inventory.init(/*quiet=*/true);   // copies of the stored records

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct _cl_device_id;
struct _cl_platform_id;

namespace ocl {

using DeviceHandle = _cl_device_id*;
using PlatformHandle = _cl_platform_id*;

struct OpenCLPlatformRecord {
  PlatformHandle id = nullptr;  // the platform
  std::string name;             // CL_PLATFORM_NAME
  std::string vendor;           // CL_PLATFORM_VENDOR
  std::string version;          // CL_PLATFORM_VERSION
};

// CL_DEVICE_TOPOLOGY_AMD: a type word, padding, then the PCI bus, device and function numbers.
struct AmdTopology {
  std::uint32_t type = 0;           // topology kind
  std::int8_t unused[17] = {};      // padding of the vendor's layout
  std::int8_t bus = 0;              // PCI bus number
  std::int8_t device = 0;           // PCI device number
  std::int8_t function = 0;         // PCI function number
};
static_assert(sizeof(AmdTopology) == 24, "the vendor's topology record has 24 bytes");

struct OpenCLDeviceRecord {
  DeviceHandle id = nullptr;            // the device
  std::uint32_t vendor_id = 0;          // CL_DEVICE_VENDOR_ID
  PlatformHandle platform = nullptr;    // the platform it was found on
  std::uint64_t device_type = 0;        // CL_DEVICE_TYPE bits
  std::string name;                     // display name; AMD boards: "<board> (<device>)"
  std::string model_name;               // device name; AMD boards: the board name
  std::string vendor;                   // CL_DEVICE_VENDOR
  std::string version;                  // CL_DEVICE_VERSION
  std::string driver_version;           // CL_DRIVER_VERSION
  bool host_unified_memory = false;     // CL_DEVICE_HOST_UNIFIED_MEMORY is 1
  std::uint32_t compute_units = 0;      // CL_DEVICE_MAX_COMPUTE_UNITS
  std::uint64_t global_mem_size = 0;    // CL_DEVICE_GLOBAL_MEM_SIZE
  std::uint32_t max_clock_frequency = 0;  // CL_DEVICE_MAX_CLOCK_FREQUENCY (MHz)
  std::size_t max_work_group_size = 0;  // CL_DEVICE_MAX_WORK_GROUP_SIZE
  std::uint32_t nv_pci_bus_id = 0;      // CL_DEVICE_PCI_BUS_ID_NV
  std::uint32_t nv_pci_slot_id = 0;     // CL_DEVICE_PCI_SLOT_ID_NV
  bool supports_spir = false;           // the device extensions contain "cl_khr_spir"
  AmdTopology amd_topology;             // CL_DEVICE_TOPOLOGY_AMD
};

class OpenCLInventory {
 public:
  // The first call in the process discovers (its quiet flag decides what discovery prints) and
  // prints the summary line; every call copies the stored records and returns whether OpenCL was
  // available.
  bool init(bool quiet);

  std::vector<OpenCLDeviceRecord> devices;      // sorted by name, then handle
  std::vector<OpenCLPlatformRecord> platforms;  // in the driver's order

  // The steps of discovery; each prints its failures and returns false, none throws.
  bool discover(bool quiet);
  bool enumPlatforms(bool quiet);
  bool enumPlatformDevices(PlatformHandle platform, bool quiet);
};

// Fills a fresh record (id and platform set) from the driver; failed queries leave their fields.
void queryDeviceInfo(OpenCLDeviceRecord& record);
// Whether discovery keeps a device; a too small work-group size is reported unless quiet.
bool isUsableDevice(const OpenCLDeviceRecord& record, bool quiet);
// By name (byte-wise), then by handle value.
void sortDeviceRecords(std::vector<OpenCLDeviceRecord>& devices);

}  // namespace ocl
