#include "base/gpu/libgpu/cuda/multi_gpu/device.h"

#include <cuda_runtime_api.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <limits>
#include <stdexcept>

#include "base/core/rassert.h"
#include "base/gpu/libgpu/context.h"
#include "base/gpu/libgpu/cuda/cuda_api.h"
#include "base/gpu/libgpu/gpu_exceptions.h"
#include "base/gpu/libgpu/query_timing.h"
#include "base/gpu/libgpu/transfer_profile.h"

namespace gpu::cuda {

namespace {

constexpr std::size_t kElementBytes = 4;

char* elementAddress(void* base, std::size_t offset) { return static_cast<char*>(base) + offset * kElementBytes; }

template <class T>
std::size_t validatePeerCopyOf(const shared_device_buffer_typed<T>& destination, std::size_t destination_offset,
                               int destination_device, const shared_device_buffer_typed<T>& source,
                               std::size_t source_offset, int source_device, std::size_t count) {
  static_assert(sizeof(T) == kElementBytes, "peer copies move 4-byte elements");
  RASSERT(destination_offset <= destination.number() && count <= destination.number() - destination_offset,
          0x21b40446e5317e2bULL, destination_offset, count, destination.number());
  RASSERT(source_offset <= source.number() && count <= source.number() - source_offset, 0x67b80dab8f27c4bfULL,
          source_offset, count, source.number());
  const int device_count = cudaDeviceCount();
  validateDeviceId(destination_device, device_count);
  validateDeviceId(source_device, device_count);
  const std::size_t bytes = checkedProduct(count, kElementBytes);
  if (count > 0) {
    validateDevicePointer(destination.cuptr(), destination_device);
    validateDevicePointer(source.cuptr(), source_device);
  }
  return bytes;
}

template <class T>
void peerCopyTypedOf(shared_device_buffer_typed<T>& destination, std::size_t destination_offset,
                     int destination_device, const shared_device_buffer_typed<T>& source, std::size_t source_offset,
                     int source_device, std::size_t count) {
  const std::size_t bytes = validatePeerCopyOf(destination, destination_offset, destination_device, source,
                                               source_offset, source_device, count);
  if (count == 0) {
    return;
  }
  ScopedCudaDevice scope(destination_device);
  ::cuda::reportError(cudaMemcpyPeer(elementAddress(destination.cuptr(), destination_offset), destination_device,
                                     elementAddress(source.cuptr(), source_offset), source_device, bytes),
                      __LINE__, "");
}

template <class T>
void peerCopyTypedAsyncOf(shared_device_buffer_typed<T>& destination, std::size_t destination_offset,
                          int destination_device, const shared_device_buffer_typed<T>& source,
                          std::size_t source_offset, int source_device, std::size_t count,
                          Context& destination_context) {
  RASSERT(destination_context.type() == Context::TypeCUDA, 0xd6378ee69ab968aeULL, destination_context.type());
  RASSERT(destination_context.cudaDevice() == destination_device, 0xe269d5c6d39afceaULL,
          destination_context.cudaDevice(), destination_device);
  const std::size_t bytes = validatePeerCopyOf(destination, destination_offset, destination_device, source,
                                               source_offset, source_device, count);
  if (count == 0) {
    return;
  }
  destination_context.makeCurrent();
  ::cuda::reportError(cudaMemcpyPeerAsync(elementAddress(destination.cuptr(), destination_offset), destination_device,
                                          elementAddress(source.cuptr(), source_offset), source_device, bytes,
                                          destination_context.cudaStream()),
                      __LINE__, "");
}

}  // namespace

ScopedCudaDevice::ScopedCudaDevice() { remember(); }

ScopedCudaDevice::ScopedCudaDevice(int device) {
  remember();
  validateDeviceId(device, cudaDeviceCount());
  if (saved_context == nullptr || device != saved_device) {
    ::cuda::reportError(cudaSetDevice(device), __LINE__, "");
  }
}

void ScopedCudaDevice::remember() {
  saved_device = -1;
  saved_context = nullptr;
  has_device = false;
  if (!::cuda::loadDriverEntryPoints()) {
    throw ::cuda::cuda_exception("Can't load nvcuda library");
  }
  ::cuda::checkDriverCall(::cuda::ctxGetCurrent(&saved_context), __LINE__, "");
  int device = -1;
  const cudaError_t result = cudaGetDevice(&device);
  if (result == cudaErrorNoDevice || result == cudaErrorInsufficientDriver) {
    static_cast<void>(cudaGetLastError());
    return;
  }
  ::cuda::reportError(result, __LINE__, "");
  saved_device = device;
  has_device = true;
}

ScopedCudaDevice::~ScopedCudaDevice() {
  if (!has_device) {
    return;
  }
  const ::cuda::DriverResult result = ::cuda::ctxSetCurrent(saved_context);
  if (result != ::cuda::kDriverSuccess) {
    std::fprintf(stderr, "[CUDA-MULTI-GPU] context_restore_failed device=%d cuda_error=%d\n", saved_device, result);
  }
}

void ScopedCudaDevice::restore() {
  if (has_device) {
    ::cuda::checkDriverCall(::cuda::ctxSetCurrent(saved_context), __LINE__, "");
  }
  has_device = false;
  saved_device = -1;
  saved_context = nullptr;
}

int cudaDeviceCount() {
  int count = 0;
  ::cuda::reportError(cudaGetDeviceCount(&count), __LINE__, "");
  RASSERT(count >= 0, 0x564753bbee6d40c8ULL, count);
  return count;
}

void validateDeviceId(int device_id, int device_count) {
  RASSERT(device_id >= 0 && device_id < device_count, 0xac356d3bf3346ae2ULL, device_id, device_count);
}

void validateDevicePointer(const void* pointer, int expected_device) {
  RASSERT(pointer != nullptr, 0x9b33e7e7f2194bb5ULL, expected_device);
  cudaPointerAttributes attributes{};
  const cudaError_t result = cudaPointerGetAttributes(&attributes, pointer);
  if (result != cudaSuccess) {
    static_cast<void>(cudaGetLastError());
    ::cuda::reportError(result, __LINE__, "");
  }
  RASSERT(attributes.type == cudaMemoryTypeDevice, 0xbeb812fe4333546cULL, static_cast<int>(attributes.type),
          expected_device);
  RASSERT(attributes.device == expected_device, 0x699e9a71e878a22fULL, attributes.device, expected_device);
}

std::size_t checkedProduct(std::size_t lhs, std::size_t rhs) {
  RASSERT(lhs == 0u || rhs <= std::numeric_limits<std::size_t>::max() / lhs, 0x816c8c14745ebcabULL, lhs, rhs);
  return lhs * rhs;
}

void validateDisjointRanges(std::uintptr_t destination_address, std::uintptr_t source_address, std::size_t bytes) {
  RASSERT(destination_address <= std::numeric_limits<std::uintptr_t>::max() - bytes &&
           source_address <= std::numeric_limits<std::uintptr_t>::max() - bytes,
          0x846a9257ed3d7121ULL, destination_address, source_address, bytes);
  RASSERT(destination_address + bytes <= source_address || source_address + bytes <= destination_address,
          0x6fa35fe636abc180ULL, destination_address, source_address, bytes);
}

std::size_t validatePeerCopy(const shared_device_buffer_typed<float>& destination, std::size_t destination_offset,
                             int destination_device, const shared_device_buffer_typed<float>& source,
                             std::size_t source_offset, int source_device, std::size_t count) {
  return validatePeerCopyOf(destination, destination_offset, destination_device, source, source_offset, source_device,
                            count);
}

std::size_t validatePeerCopy(const shared_device_buffer_typed<std::uint32_t>& destination,
                             std::size_t destination_offset, int destination_device,
                             const shared_device_buffer_typed<std::uint32_t>& source, std::size_t source_offset,
                             int source_device, std::size_t count) {
  return validatePeerCopyOf(destination, destination_offset, destination_device, source, source_offset, source_device,
                            count);
}

void peerCopyTyped(shared_device_buffer_typed<float>& destination, std::size_t destination_offset,
                   int destination_device, const shared_device_buffer_typed<float>& source,
                   std::size_t source_offset, int source_device, std::size_t count) {
  peerCopyTypedOf(destination, destination_offset, destination_device, source, source_offset, source_device, count);
}

void peerCopyTyped(shared_device_buffer_typed<std::uint32_t>& destination, std::size_t destination_offset,
                   int destination_device, const shared_device_buffer_typed<std::uint32_t>& source,
                   std::size_t source_offset, int source_device, std::size_t count) {
  peerCopyTypedOf(destination, destination_offset, destination_device, source, source_offset, source_device, count);
}

void peerCopyTypedAsync(shared_device_buffer_typed<float>& destination, std::size_t destination_offset,
                        int destination_device, const shared_device_buffer_typed<float>& source,
                        std::size_t source_offset, int source_device, std::size_t count,
                        Context& destination_context) {
  peerCopyTypedAsyncOf(destination, destination_offset, destination_device, source, source_offset, source_device,
                       count, destination_context);
}

void peerCopyTypedAsync(shared_device_buffer_typed<std::uint32_t>& destination, std::size_t destination_offset,
                        int destination_device, const shared_device_buffer_typed<std::uint32_t>& source,
                        std::size_t source_offset, int source_device, std::size_t count,
                        Context& destination_context) {
  peerCopyTypedAsyncOf(destination, destination_offset, destination_device, source, source_offset, source_device,
                       count, destination_context);
}

void copyDeviceU32Async(shared_device_buffer_typed<std::uint32_t>& destination, std::size_t destination_offset,
                        const shared_device_buffer_typed<std::uint32_t>& source, std::size_t source_offset,
                        std::size_t count, Context& context) {
  RASSERT(context.type() == Context::TypeCUDA, 0x7c964eedd78921f3ULL, context.type());
  context.makeCurrent();
  const int device = context.cudaDevice();
  const std::size_t bytes =
      validatePeerCopyOf(destination, destination_offset, device, source, source_offset, device, count);
  if (count == 0) {
    return;
  }
  char* const destination_pointer = elementAddress(destination.cuptr(), destination_offset);
  const char* const source_pointer = elementAddress(source.cuptr(), source_offset);
  validateDisjointRanges(reinterpret_cast<std::uintptr_t>(destination_pointer),
                         reinterpret_cast<std::uintptr_t>(source_pointer), bytes);
  profiling::recordTransfer(Context::TypeCUDA, profiling::kResourceBuffer, profiling::kOperationDeviceToDevice, bytes);
  ::cuda::reportError(
      cudaMemcpyAsync(destination_pointer, source_pointer, bytes, cudaMemcpyDeviceToDevice, context.cudaStream()),
      __LINE__, "");
}

void synchronizeCudaContext(Context& context) {
  RASSERT(context.type() == Context::TypeCUDA, 0x6b8b7ee27d0e75c4ULL, context.type());
  context.makeCurrent();
  ::cuda::reportError(cudaStreamSynchronize(context.cudaStream()), __LINE__, "");
}

void synchronizeCudaDevice(int device) {
  ScopedCudaDevice scope(device);
  ::cuda::reportError(cudaDeviceSynchronize(), __LINE__, "");
  scope.restore();
}

void enableCudaPeerAccess(const std::vector<int>& devices, bool required) {
  if (devices.empty()) {
    return;
  }
  const int device_count = cudaDeviceCount();
  std::vector<int> kept;
  for (const int device : devices) {
    validateDeviceId(device, device_count);
    if (std::find(kept.begin(), kept.end(), device) == kept.end()) {
      kept.push_back(device);
    }
  }
  for (const int source : kept) {
    for (const int destination : kept) {
      if (source == destination) {
        continue;
      }
      int can_access = 0;
      ::cuda::reportError(cudaDeviceCanAccessPeer(&can_access, source, destination), __LINE__, "");
      if (can_access != 0) {
        ScopedCudaDevice scope(source);
        const cudaError_t result = cudaDeviceEnablePeerAccess(destination, 0);
        if (result == cudaErrorPeerAccessAlreadyEnabled) {
          static_cast<void>(cudaGetLastError());
        } else {
          ::cuda::reportError(result, __LINE__, "");
        }
        std::printf("[CUDA-MULTI-GPU] peer source=%d destination=%d supported=1 enabled=1 required=%d\n", source,
                    destination, required ? 1 : 0);
        std::fflush(stdout);
        scope.restore();
        continue;
      }
      std::printf("[CUDA-MULTI-GPU] peer source=%d destination=%d supported=0 enabled=0 required=%d\n", source,
                  destination, required ? 1 : 0);
      std::fflush(stdout);
      if (required) {
        throw std::runtime_error("CUDA peer access is required but unsupported for GPU " + std::to_string(source) +
                                 " -> " + std::to_string(destination));
      }
    }
  }
}

void sortCudaDevices(std::vector<CudaDeviceInfo>& devices) {
  std::sort(devices.begin(), devices.end(), [](const CudaDeviceInfo& a, const CudaDeviceInfo& b) {
    if (a.name != b.name) {
      return a.name < b.name;
    }
    return a.index < b.index;
  });
}

bool enumCudaDevices(std::vector<CudaDeviceInfo>& devices, bool silent) {
  int count = 0;
  const cudaError_t counted = cudaGetDeviceCount(&count);
  if (counted == cudaErrorInsufficientDriver || counted == cudaErrorNoDevice) {
    return true;
  }
  if (counted != cudaSuccess) {
    if (!silent) {
      std::cerr << "cudaGetDeviceCount failed: " << ::cuda::runtimeErrorText(counted) << std::endl;
    }
    return false;
  }
  for (int index = 0; index < count; ++index) {
    cudaDeviceProp properties{};
    cudaError_t result = cudaGetDeviceProperties(&properties, index);
    // The clock rate is no longer part of the properties record; it is an attribute.
    int clock_khz = 0;
    if (result == cudaSuccess) {
      result = cudaDeviceGetAttribute(&clock_khz, cudaDevAttrClockRate, index);
    }
    if (result != cudaSuccess) {
      if (!silent) {
        std::cerr << "cudaGetDeviceProperties failed: " << ::cuda::runtimeErrorText(result) << std::endl;
      }
      return false;
    }
    if (properties.major <= 1) {
      continue;
    }
    CudaDeviceInfo info;
    info.index = index;
    info.name = properties.name;
    info.compute_units = properties.multiProcessorCount;
    info.global_memory_bytes = properties.totalGlobalMem;
    info.clock_mhz = clock_khz / 1000;
    info.pci_bus = properties.pciBusID;
    info.pci_device = properties.pciDeviceID;
    info.major = properties.major;
    info.minor = properties.minor;
    devices.push_back(std::move(info));
  }
  sortCudaDevices(devices);
  return true;
}

bool printCudaDeviceInfo(int device, const std::string& driver_version) {
  const auto properties_start = std::chrono::steady_clock::now();
  cudaDeviceProp properties{};
  int driver = 0;
  int runtime = 0;
  if (cudaGetDeviceProperties(&properties, device) != cudaSuccess || cudaDriverGetVersion(&driver) != cudaSuccess ||
      cudaRuntimeGetVersion(&runtime) != cudaSuccess) {
    return false;
  }
  const auto properties_end = std::chrono::steady_clock::now();

  const auto memory_start = std::chrono::steady_clock::now();
  int previous = 0;
  ::cuda::reportError(cudaGetDevice(&previous), __LINE__, "");
  ::cuda::reportError(cudaSetDevice(device), __LINE__, "");
  std::size_t free_bytes = 0;
  std::size_t total_bytes = 0;
  ::cuda::reportError(cudaMemGetInfo(&free_bytes, &total_bytes), __LINE__, "");
  ::cuda::reportError(cudaSetDevice(previous), __LINE__, "");
  const auto memory_end = std::chrono::steady_clock::now();

  std::cout << "Using device: " << properties.name << ", " << properties.multiProcessorCount
            << " compute units, free memory: " << (free_bytes >> 20U) << "/" << (total_bytes >> 20U)
            << " MB, compute capability " << properties.major << "." << properties.minor << std::endl;
  if (!driver_version.empty()) {
    std::cout << "  driver version: " << driver_version << ", driver/runtime CUDA: " << driver << "/" << runtime
              << std::endl;
  } else {
    std::cout << "  driver/runtime CUDA: " << driver << "/" << runtime << std::endl;
  }
  std::cout << "  max work group size " << properties.maxThreadsPerBlock << std::endl;
  std::cout << "  max work item sizes [" << properties.maxThreadsDim[0] << ", " << properties.maxThreadsDim[1] << ", "
            << properties.maxThreadsDim[2] << "]" << std::endl;
  gpu::printSlowDeviceQueries(gpu::secondsBetween(properties_start, properties_end),
                              gpu::secondsBetween(memory_start, memory_end));
  return true;
}

CudaMemoryQuery queryCudaDeviceMemory(int device) {
  CudaMemoryQuery query;
  try {
    int count = 0;
    const cudaError_t counted = cudaGetDeviceCount(&count);
    if (counted != cudaSuccess) {
      query.error = cudaGetErrorString(counted);
      static_cast<void>(cudaGetLastError());
      return query;
    }
    if (device < 0 || device >= count) {
      query.error = "CUDA device index is out of range";
      return query;
    }
    ScopedCudaDevice scope(device);
    std::size_t free_bytes = 0;
    std::size_t total_bytes = 0;
    const cudaError_t result = cudaMemGetInfo(&free_bytes, &total_bytes);
    if (result != cudaSuccess) {
      query.error = cudaGetErrorString(result);
      static_cast<void>(cudaGetLastError());
      return query;
    }
    query.ok = true;
    query.free_bytes = free_bytes;
    query.total_bytes = total_bytes;
  } catch (const std::exception& e) {
    query.error = e.what();
  } catch (...) {
    query.error = "unknown CUDA memory query failure";
  }
  return query;
}

int currentCudaDevice() {
  int device = 0;
  ::cuda::reportError(cudaGetDevice(&device), __LINE__, "");
  return device;
}

}  // namespace gpu::cuda
