#include "base/gpu/libgpu/context.h"

#include <cuda_runtime_api.h>

#include <cstdio>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "base/core/rassert.h"
#include "base/gpu/libgpu/cleanup_error.h"
#include "base/gpu/libgpu/cuda/cuda_api.h"
#include "base/gpu/libgpu/gpu_exceptions.h"
#include "base/gpu/libgpu/vulkan/engine.h"
#include "base/gpu/libgpu/vulkan/instance.h"

namespace gpu {

namespace {

// Serials of the records that exist. Never destroyed: records can be torn down while the process's
// static objects go away (the shared Vulkan context is one of them).
struct LiveRecords {
  std::mutex mutex;
  std::unordered_set<std::uint64_t> serials;
  std::uint64_t next_serial = 1;
};

LiveRecords& liveRecords() {
  static auto* records = new LiveRecords();
  return *records;
}

bool isLive(std::uint64_t serial) {
  LiveRecords& records = liveRecords();
  std::lock_guard<std::mutex> lock(records.mutex);
  return records.serials.count(serial) != 0;
}

// Both trivially destructible, so that teardowns at thread or process exit can still use them.
thread_local Context::Data* active_data = nullptr;
thread_local std::uint64_t active_serial = 0;

// The thread's active record, forgotten when it was destroyed since it was made active.
Context::Data* activeData() {
  if (active_data != nullptr && !isLive(active_serial)) {
    active_data = nullptr;
    active_serial = 0;
  }
  return active_data;
}

void setActiveData(Context::Data* data) {
  active_data = data;
  active_serial = data != nullptr ? data->serial : 0;
}

void warnDriver(const char* what, cuda::DriverResult code) {
  std::fprintf(stderr, "%s%s\n", what, cuda::driverErrorText(code).c_str());
}

}  // namespace

Context::Data::Data() {
  LiveRecords& records = liveRecords();
  std::lock_guard<std::mutex> lock(records.mutex);
  serial = records.next_serial++;
  records.serials.insert(serial);
}

Context::Data::~Data() {
  Data* const remembered = activeData();
  const std::uint64_t remembered_serial = active_serial;
  setActiveData(this);

  bool restore_pending = false;
  cuda::DriverContext previous_driver_context = nullptr;
  if (type == TypeCUDA && cuda_context != nullptr) {
    const cuda::DriverResult query = cuda::ctxGetCurrent(&previous_driver_context);
    if (query != cuda::kDriverSuccess) {
      warnDriver("Warning: CUDA teardown current-context query failed: ", query);
    } else if (previous_driver_context != cuda_context) {
      const cuda::DriverResult switched = cuda::ctxSetCurrent(cuda_context);
      if (switched != cuda::kDriverSuccess) {
        warnDriver("Warning: CUDA teardown context switch failed: ", switched);
      } else {
        restore_pending = true;
      }
    }
  }

  if (vk_engine) {
    try {
      vk_engine->retire();
    } catch (...) {
      reportCleanupError("vulkan_retirement");
    }
    vk_engine.reset();
  }

  if (cuda_stream != nullptr) {
    const cudaError_t destroyed = cudaStreamDestroy(cuda_stream);
    if (destroyed != cudaSuccess) {
      std::fprintf(stderr, "Warning: cudaStreamDestroy failed: %s\n", cuda::runtimeErrorText(destroyed).c_str());
    }
    cuda_stream = nullptr;
  }

  if (cuda_context != nullptr && use_primary_context == 0) {
    const cuda::DriverResult destroyed = cuda::ctxDestroy(cuda_context);
    if (destroyed != cuda::kDriverSuccess) {
      warnDriver("Warning: cuCtxDestroy failed: ", destroyed);
    }
  }

  if (restore_pending) {
    const cuda::DriverResult restored = cuda::ctxSetCurrent(previous_driver_context);
    if (restored != cuda::kDriverSuccess) {
      warnDriver("Warning: CUDA teardown context restore failed: ", restored);
    }
  }

  // Restored by serial as well: a record destroyed meanwhile is then seen as gone, not read.
  active_data = remembered == this ? nullptr : remembered;
  active_serial = remembered == this ? 0 : remembered_serial;
  {
    LiveRecords& records = liveRecords();
    std::lock_guard<std::mutex> lock(records.mutex);
    records.serials.erase(serial);
  }
}

Context::Context() : data_(activeData()) {}

Context::~Context() = default;

void Context::initCUDA(int device, bool use_primary_context) {
  if (!cuda::loadDriverEntryPoints()) {
    throw cuda::cuda_exception("Can't load nvcuda library");
  }
  auto data = std::make_shared<Data>();
  data->type = TypeCUDA;
  data->cuda_device = device;
  data->use_primary_context = use_primary_context ? 1 : 0;
  data_ref_ = std::move(data);
}

void Context::initVulkan(std::uint64_t device_index) {
  auto data = std::make_shared<Data>();
  data->type = TypeVulkan;
  data->vk_device_index = device_index;
  data_ref_ = std::move(data);
}

void Context::setVKValidationLayers(bool enabled) {
  RASSERT(data_ref_, 0x1c25a79ea3bd62b7ULL);
  data_ref_->vk_validation_layers = enabled;
}

void Context::setMemoryGuards(bool enabled) {
  RASSERT(data_ref_, 0x3b48b228f97fe7acULL);
  data_ref_->memory_guards = enabled;
}

std::string unsupportedComputeModeMessage(const std::string& device_name, int compute_mode) {
  if (compute_mode == cudaComputeModeProhibited) {
    return "GPU device " + device_name + " is in unsupported ComputeMode=PROHIBITED";
  }
  if (compute_mode == cudaComputeModeExclusive) {
    return "GPU device " + device_name + " is in unsupported ComputeMode=EXCLUSIVE";
  }
  return {};
}

Context::Data* Context::activate() {
  if (!data_ref_) {
    throw std::runtime_error("Unexpected GPU context activate call");
  }
  Data* const active = activeData();
  if (active != nullptr && active != data_ref_.get()) {
    throw std::runtime_error("Another GPU context is already active");
  }
  Data& data = *data_ref_;
  if (!data.initialized) {
    if (data.type == TypeCUDA) {
      if (!data.cuda_properties) {
        data.cuda_properties = std::make_unique<cudaDeviceProp>();
      }
      cuda::reportError(cudaGetDeviceProperties(data.cuda_properties.get(), data.cuda_device), __LINE__, "");
      if (data.use_primary_context == 1) {
        cuda::reportError(cudaSetDevice(data.cuda_device), __LINE__, "");
        cuda::checkDriverCall(cuda::ctxGetCurrent(&data.cuda_context), __LINE__, "");
        RASSERT(data_ref_->cuda_context != nullptr, 0x2971d126f91962b3ULL);
      } else {
        cuda::DriverDevice device = 0;
        cuda::checkDriverCall(cuda::deviceGet(&device, data.cuda_device), __LINE__, "");
        // The runtime's properties record no longer carries the compute mode; it is an attribute.
        int compute_mode = 0;
        cuda::reportError(cudaDeviceGetAttribute(&compute_mode, cudaDevAttrComputeMode, data.cuda_device), __LINE__,
                          "");
        data.cuda_compute_mode = compute_mode;
        const std::string refusal = unsupportedComputeModeMessage(data.cuda_properties->name, compute_mode);
        if (!refusal.empty()) {
          throw cuda::cuda_exception(refusal);
        }
        cuda::checkDriverCall(cuda::ctxCreate(&data.cuda_context, 0, device), __LINE__, "cuCtxCreate failed: ");
      }
      cuda::reportError(cudaStreamCreate(&data.cuda_stream), __LINE__, "");
    } else if (data.type == TypeVulkan) {
      auto engine = std::make_shared<avk2::VulkanEngine>();
      engine->init(data.vk_device_index, data.vk_validation_layers);
      data.vk_engine = std::move(engine);
    }
    data.initialized = true;
  }
  if (data.type == TypeCUDA) {
    if (data.use_primary_context == 1) {
      cuda::reportError(cudaSetDevice(data.cuda_device), __LINE__, "");
    } else {
      cuda::checkDriverCall(cuda::ctxSetCurrent(data.cuda_context), __LINE__, "");
    }
  }
  data_ = &data;
  setActiveData(&data);
  return &data;
}

void Context::makeCurrent() {
  if (!data_ref_) {
    throw std::runtime_error("Cannot switch to an uninitialized GPU context");
  }
  Data* const saved = activeData();
  setActiveData(nullptr);
  try {
    activate();
  } catch (...) {
    setActiveData(saved);
    if (saved != nullptr && saved->type == TypeCUDA && saved->initialized) {
      const cuda::DriverResult restored = cuda::ctxSetCurrent(saved->cuda_context);
      if (restored != cuda::kDriverSuccess) {
        warnDriver("Warning: failed to restore CUDA context after switch error: ", restored);
      }
    }
    throw;
  }
}

bool Context::hasActiveContext() { return activeData() != nullptr; }

void Context::clearGlobalVulkanInstance() { avk2::clearGlobalInstanceContext(); }

Context::Type Context::type() const {
  if (data_ != nullptr) {
    return static_cast<Type>(data_->type);
  }
  if (data_ref_) {
    return static_cast<Type>(data_ref_->type);
  }
  return TypeNone;
}

Context::Data* Context::data() const {
  RASSERT(data_, 0xb36cc4d925d606d3ULL);
  return data_;
}

int Context::cudaDevice() const {
  RASSERT(data_ref_ && data_ref_->type == TypeCUDA, 0x5602cecf9fedfb10ULL, type());
  return data_ref_->cuda_device;
}

CUstream_st* Context::cudaStream() const { return data()->cuda_stream; }

std::shared_ptr<avk2::VulkanEngine> Context::vk() const { return data()->vk_engine; }

bool Context::isMemoryGuardsEnabled() const { return data()->memory_guards; }

std::size_t Context::freeMemory() const {
  if (type() == TypeCUDA) {
    std::size_t free_bytes = 0;
    std::size_t total_bytes = 0;
    cuda::reportError(cudaMemGetInfo(&free_bytes, &total_bytes), __LINE__, "");
    return free_bytes;
  }
  raiseFailure("gpu/context", __LINE__, "No GPU context");
}

void detachCurrentContext() {
  const Context::Data* const active = activeData();
  if (active != nullptr && active->type == Context::TypeCUDA) {
    cuda::checkDriverCall(cuda::ctxSetCurrent(nullptr), __LINE__, "");
  }
  setActiveData(nullptr);
}

}  // namespace gpu
