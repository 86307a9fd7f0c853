#include "base/gpu/libgpu/cuda/cuda_api.h"

#include <cuda_runtime_api.h>
#include <dlfcn.h>

#include <cstddef>
#include <mutex>
#include <utility>

#include "base/gpu/libgpu/gpu_exceptions.h"

namespace cuda {

namespace {

using DeviceGetFn = DriverResult (*)(DriverDevice*, int);
using CtxCreateFn = DriverResult (*)(DriverContext*, unsigned int, DriverDevice);
using CtxDestroyFn = DriverResult (*)(DriverContext);
using CtxGetCurrentFn = DriverResult (*)(DriverContext*);
using CtxSetCurrentFn = DriverResult (*)(DriverContext);
using DeviceGetAttributeFn = DriverResult (*)(int*, int, DriverDevice);

struct DriverEntryTable {
  DeviceGetFn device_get = nullptr;
  CtxCreateFn ctx_create = nullptr;
  CtxDestroyFn ctx_destroy = nullptr;
  CtxGetCurrentFn ctx_get_current = nullptr;
  CtxSetCurrentFn ctx_set_current = nullptr;
  DeviceGetAttributeFn device_get_attribute = nullptr;

  bool complete() const {
    return device_get != nullptr && ctx_create != nullptr && ctx_destroy != nullptr &&
           ctx_get_current != nullptr && ctx_set_current != nullptr && device_get_attribute != nullptr;
  }
};

// Written only under the loader mutex and only while incomplete. Readers of a complete table see
// entries that never change again.
DriverEntryTable driver_entries;
std::mutex driver_loader_mutex;

template <class Fn>
Fn resolve(void* library, const char* name) {
  return reinterpret_cast<Fn>(dlsym(library, name));
}

const char* knownDriverErrorName(DriverResult code) {
  switch (code) {
    case 0: return "CUDA_SUCCESS";
    case 1: return "CUDA_ERROR_INVALID_VALUE";
    case 2: return "CUDA_ERROR_OUT_OF_MEMORY";
    case 3: return "CUDA_ERROR_NOT_INITIALIZED";
    case 4: return "CUDA_ERROR_DEINITIALIZED";
    case 5: return "CUDA_ERROR_PROFILER_DISABLED";
    case 6: return "CUDA_ERROR_PROFILER_NOT_INITIALIZED";
    case 7: return "CUDA_ERROR_PROFILER_ALREADY_STARTED";
    case 8: return "CUDA_ERROR_PROFILER_ALREADY_STOPPED";
    case 100: return "CUDA_ERROR_NO_DEVICE";
    case 101: return "CUDA_ERROR_INVALID_DEVICE";
    case 200: return "CUDA_ERROR_INVALID_IMAGE";
    case 201: return "CUDA_ERROR_INVALID_CONTEXT";
    case 202: return "CUDA_ERROR_CONTEXT_ALREADY_CURRENT";
    case 205: return "CUDA_ERROR_MAP_FAILED";
    case 206: return "CUDA_ERROR_UNMAP_FAILED";
    case 207: return "CUDA_ERROR_ARRAY_IS_MAPPED";
    case 208: return "CUDA_ERROR_ALREADY_MAPPED";
    case 209: return "CUDA_ERROR_NO_BINARY_FOR_GPU";
    case 210: return "CUDA_ERROR_ALREADY_ACQUIRED";
    case 211: return "CUDA_ERROR_NOT_MAPPED";
    case 212: return "CUDA_ERROR_NOT_MAPPED_AS_ARRAY";
    case 213: return "CUDA_ERROR_NOT_MAPPED_AS_POINTER";
    case 214: return "CUDA_ERROR_ECC_UNCORRECTABLE";
    case 215: return "CUDA_ERROR_UNSUPPORTED_LIMIT";
    case 216: return "CUDA_ERROR_CONTEXT_ALREADY_IN_USE";
    case 217: return "CUDA_ERROR_PEER_ACCESS_UNSUPPORTED";
    case 300: return "CUDA_ERROR_INVALID_SOURCE";
    case 301: return "CUDA_ERROR_FILE_NOT_FOUND";
    case 302: return "CUDA_ERROR_SHARED_OBJECT_SYMBOL_NOT_FOUND";
    case 303: return "CUDA_ERROR_SHARED_OBJECT_INIT_FAILED";
    case 304: return "CUDA_ERROR_OPERATING_SYSTEM";
    case 400: return "CUDA_ERROR_INVALID_HANDLE";
    case 500: return "CUDA_ERROR_NOT_FOUND";
    case 600: return "CUDA_ERROR_NOT_READY";
    case 701: return "CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES";
    case 702: return "CUDA_ERROR_LAUNCH_TIMEOUT";
    case 703: return "CUDA_ERROR_LAUNCH_INCOMPATIBLE_TEXTURING";
    case 704: return "CUDA_ERROR_PEER_ACCESS_ALREADY_ENABLED";
    case 705: return "CUDA_ERROR_PEER_ACCESS_NOT_ENABLED";
    case 708: return "CUDA_ERROR_PRIMARY_CONTEXT_ACTIVE";
    case 709: return "CUDA_ERROR_CONTEXT_IS_DESTROYED";
    case 710: return "CUDA_ERROR_ASSERT";
    case 711: return "CUDA_ERROR_TOO_MANY_PEERS";
    case 712: return "CUDA_ERROR_HOST_MEMORY_ALREADY_REGISTERED";
    case 713: return "CUDA_ERROR_HOST_MEMORY_NOT_REGISTERED";
    case 719: return "CUDA_ERROR_LAUNCH_FAILED";
    case 800: return "CUDA_ERROR_NOT_PERMITTED";
    case 801: return "CUDA_ERROR_NOT_SUPPORTED";
    case 999: return "CUDA_ERROR_UNKNOWN";
    default: return nullptr;
  }
}

}  // namespace

const char* driverLibraryName() noexcept { return "libcuda.so.1"; }

bool loadDriverEntryPoints() {
  std::lock_guard<std::mutex> lock(driver_loader_mutex);
  if (driver_entries.complete()) {
    return true;
  }
  // Never closed: the entry points stay valid until the process ends.
  void* library = dlopen(driverLibraryName(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    return false;
  }
  driver_entries.device_get = resolve<DeviceGetFn>(library, "cuDeviceGet");
  driver_entries.ctx_create = resolve<CtxCreateFn>(library, "cuCtxCreate_v2");
  driver_entries.ctx_destroy = resolve<CtxDestroyFn>(library, "cuCtxDestroy_v2");
  driver_entries.ctx_get_current = resolve<CtxGetCurrentFn>(library, "cuCtxGetCurrent");
  driver_entries.ctx_set_current = resolve<CtxSetCurrentFn>(library, "cuCtxSetCurrent");
  driver_entries.device_get_attribute = resolve<DeviceGetAttributeFn>(library, "cuDeviceGetAttribute");
  return driver_entries.complete();
}

namespace {

// The table is complete only after a successful load; a partial table calls nothing.
template <class Fn, class... Args>
DriverResult forward(Fn DriverEntryTable::*entry, Args... args) {
  Fn function = nullptr;
  {
    std::lock_guard<std::mutex> lock(driver_loader_mutex);
    if (driver_entries.complete()) {
      function = driver_entries.*entry;
    }
  }
  if (function == nullptr) {
    return kDriverNotInitialized;
  }
  return function(args...);
}

}  // namespace

DriverResult deviceGet(DriverDevice* device, int ordinal) {
  return forward(&DriverEntryTable::device_get, device, ordinal);
}

DriverResult ctxCreate(DriverContext* context, unsigned int flags, DriverDevice device) {
  return forward(&DriverEntryTable::ctx_create, context, flags, device);
}

DriverResult ctxDestroy(DriverContext context) { return forward(&DriverEntryTable::ctx_destroy, context); }

DriverResult ctxGetCurrent(DriverContext* context) {
  return forward(&DriverEntryTable::ctx_get_current, context);
}

DriverResult ctxSetCurrent(DriverContext context) {
  return forward(&DriverEntryTable::ctx_set_current, context);
}

std::string driverErrorName(DriverResult code) {
  const char* name = knownDriverErrorName(code);
  if (name != nullptr) {
    return name;
  }
  return "CUDA_ERROR_UNKNOWN_CODE_" + std::to_string(code);
}

std::string driverErrorText(DriverResult code) {
  return driverErrorName(code) + " (" + std::to_string(code) + ")";
}

std::string runtimeErrorText(int code) {
  const char* text = cudaGetErrorString(static_cast<cudaError_t>(code));
  return std::string(text != nullptr ? text : "") + " (" + std::to_string(code) + ")";
}

void checkDriverCall(DriverResult code, int line, const std::string& prefix) {
  if (code == kDriverSuccess) {
    return;
  }
  std::string message = prefix + driverErrorText(code) + " at line " + std::to_string(line);
  if (code == kDriverOutOfMemory) {
    throw cuda_bad_alloc(message);
  }
  throw cuda_exception(message);
}

void reportError(int code, int line, const std::string& prefix) {
  if (code == 0) {
    return;
  }
  std::string message = prefix + runtimeErrorText(code) + " at line " + std::to_string(line);
  if (code == kRuntimeMemoryAllocation) {
    std::size_t free_bytes = 0;
    std::size_t total_bytes = 0;
    const cudaError_t query = cudaMemGetInfo(&free_bytes, &total_bytes);
    if (query == cudaSuccess) {
      message += "(free memory: " + std::to_string(free_bytes >> 20) + "/" + std::to_string(total_bytes >> 20) +
                 " MB)";
    } else {
      message += "(free memory unknown: " + runtimeErrorText(query) + ")";
    }
    throw cuda_bad_alloc(message);
  }
  throw cuda_exception(message);
}

}  // namespace cuda
