#pragma once

// CUDA device scopes, typed peer copies between GPUs, peer access set-up and waits, and the CUDA
// device list with its printout and memory query.
//
//   {
//     gpu::cuda::ScopedCudaDevice scope(device);     // switches; restores the driver context at exit
//     ...
//   }
//   gpu::cuda::peerCopyTyped(destination, 0, 1, source, 0, 0, count);
//
// Everything acts on the calling thread's current CUDA device and driver context.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/gpu/libgpu/shared_device_buffer.h"

struct CUctx_st;

namespace gpu {

class Context;

namespace cuda {

class ScopedCudaDevice {
 public:
  // Remembers the current driver context and runtime device. Throws cuda::cuda_exception "Can't load
  // nvcuda library" without the driver; no device or an insufficient driver is not an error.
  ScopedCudaDevice();
  // Remembers, then switches the thread to the device (no call when it is already current).
  explicit ScopedCudaDevice(int device);
  ScopedCudaDevice(const ScopedCudaDevice&) = delete;
  ScopedCudaDevice& operator=(const ScopedCudaDevice&) = delete;
  // Restores the remembered driver context; a failure is one line on standard error.
  ~ScopedCudaDevice();

  // Restores now and throws on failure; afterwards the destructor does nothing.
  void restore();

 private:
  void remember();

  int saved_device = -1;                // runtime device at construction; -1 when unknown
  CUctx_st* saved_context = nullptr;    // driver context at construction (may be null)
  bool has_device = false;              // saved_device was read; nothing is restored without it
};

int cudaDeviceCount();
void validateDeviceId(int device_id, int device_count);
// The pointer is device memory of the expected device.
void validateDevicePointer(const void* pointer, int expected_device);
std::size_t checkedProduct(std::size_t lhs, std::size_t rhs);
// The two byte ranges neither wrap around the address space nor overlap (touching is allowed).
void validateDisjointRanges(std::uintptr_t destination_address, std::uintptr_t source_address, std::size_t bytes);

// Checks offsets, counts, devices and pointers of a copy of count elements; returns its bytes.
std::size_t validatePeerCopy(const shared_device_buffer_typed<float>& destination, std::size_t destination_offset,
                             int destination_device, const shared_device_buffer_typed<float>& source,
                             std::size_t source_offset, int source_device, std::size_t count);
std::size_t validatePeerCopy(const shared_device_buffer_typed<std::uint32_t>& destination,
                             std::size_t destination_offset, int destination_device,
                             const shared_device_buffer_typed<std::uint32_t>& source, std::size_t source_offset,
                             int source_device, std::size_t count);

// Blocking copy between devices.
void peerCopyTyped(shared_device_buffer_typed<float>& destination, std::size_t destination_offset,
                   int destination_device, const shared_device_buffer_typed<float>& source,
                   std::size_t source_offset, int source_device, std::size_t count);
void peerCopyTyped(shared_device_buffer_typed<std::uint32_t>& destination, std::size_t destination_offset,
                   int destination_device, const shared_device_buffer_typed<std::uint32_t>& source,
                   std::size_t source_offset, int source_device, std::size_t count);

// Copy ordered on the destination context's stream; the context stays current on the thread.
void peerCopyTypedAsync(shared_device_buffer_typed<float>& destination, std::size_t destination_offset,
                        int destination_device, const shared_device_buffer_typed<float>& source,
                        std::size_t source_offset, int source_device, std::size_t count,
                        Context& destination_context);
void peerCopyTypedAsync(shared_device_buffer_typed<std::uint32_t>& destination, std::size_t destination_offset,
                        int destination_device, const shared_device_buffer_typed<std::uint32_t>& source,
                        std::size_t source_offset, int source_device, std::size_t count,
                        Context& destination_context);

// Same-device copy on the context's stream; the ranges must not overlap.
void copyDeviceU32Async(shared_device_buffer_typed<std::uint32_t>& destination, std::size_t destination_offset,
                        const shared_device_buffer_typed<std::uint32_t>& source, std::size_t source_offset,
                        std::size_t count, Context& context);

void synchronizeCudaContext(Context& context);
void synchronizeCudaDevice(int device);

// Enables peer access between every ordered pair of the listed devices, printing one line per pair.
// With required set, an unsupported pair throws.
void enableCudaPeerAccess(const std::vector<int>& devices, bool required);

struct CudaDeviceInfo {
  std::int32_t index = 0;                  // CUDA device ordinal
  std::string name;                        // device name
  std::int32_t compute_units = 0;          // multiprocessors
  std::uint64_t global_memory_bytes = 0;   // total global memory
  std::int32_t clock_mhz = 0;              // clock rate kHz / 1000
  std::int32_t pci_bus = 0;                // PCI bus id
  std::int32_t pci_device = 0;             // PCI device id
  std::int32_t major = 0;                  // compute capability, major
  std::int32_t minor = 0;                  // compute capability, minor
};

struct CudaMemoryQuery {
  bool ok = false;               // the query succeeded
  std::uint64_t free_bytes = 0;  // free device memory
  std::uint64_t total_bytes = 0; // total device memory
  std::string error;             // why not, empty when ok
};

// Appends the devices of compute capability 2.0 and above, sorted by name, then ordinal. No driver or
// no device is success with nothing appended; other failures print a line unless silent.
bool enumCudaDevices(std::vector<CudaDeviceInfo>& devices, bool silent);
// Sorts a device list by name (byte-wise), then ordinal.
void sortCudaDevices(std::vector<CudaDeviceInfo>& devices);
// False without output when the device's properties or the CUDA versions cannot be read.
bool printCudaDeviceInfo(int device, const std::string& driver_version);
// Never throws.
CudaMemoryQuery queryCudaDeviceMemory(int device);
int currentCudaDevice();

}  // namespace cuda
}  // namespace gpu
