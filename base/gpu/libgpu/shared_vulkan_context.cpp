#include "base/gpu/libgpu/shared_vulkan_context.h"

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <vector>

#include "base/gpu/libgpu/cleanup_error.h"
#include "base/gpu/libgpu/context.h"
#include "base/gpu/libgpu/device.h"
#include "base/gpu/libgpu/environment.h"
#include "base/gpu/libgpu/vulkan/utils.h"

namespace gpu {

namespace {

constexpr std::uint32_t kAllDevices = 0xFFFFFFFFU;

std::mutex creation_mutex;
std::unique_ptr<SharedVulkanContext> shared_record;

struct WorkerState {
  std::unique_ptr<SharedVulkanContext> record;   // the thread's worker context, if any
  unsigned count = 0;                            // open scopes for it
  std::unique_ptr<std::recursive_mutex> mutex;   // the thread's own context mutex, made on first use
};

WorkerState& workerState() {
  // The active-context slot is touched first, so that it outlives the worker state at thread exit,
  // when a remaining worker context is torn down.
  static_cast<void>(Context::hasActiveContext());
  thread_local WorkerState state;
  return state;
}

std::string requestText(const std::optional<std::uint64_t>& requested) {
  return requested ? std::to_string(*requested) : std::string();
}

std::unique_ptr<SharedVulkanContext> createRecord(const std::optional<std::uint64_t>& requested) {
  const std::vector<Device> devices = selectVulkanDevices(kAllDevices, true);
  const Device* chosen = nullptr;
  for (const Device& device : devices) {
    if (!device.supports_vulkan || avk2::isRefusedSoftwareDevice(device.vendor_id, device.vendor)) {
      continue;
    }
    if (requested && device.device_id_vulkan != *requested) {
      continue;
    }
    chosen = &device;
    break;
  }
  if (chosen == nullptr) {
    throw std::runtime_error("No hardware Vulkan device matched request " +
                             (requested ? requestText(requested) : std::string("first hardware Vulkan device")));
  }
  std::cout << "[vulkan-context] selected_device_id=" << chosen->device_id_vulkan << " name=\"" << chosen->name
            << "\" pci_bus=" << chosen->pci_bus << " pci_device=" << chosen->pci_device
            << " requested_device_id=" << (requested ? requestText(requested) : std::string("auto_first_hardware"))
            << '\n';

  auto context = std::make_shared<Context>();
  context->initVulkan(chosen->device_id_vulkan);
  context->setVKValidationLayers(isSwitchOn("HALVESTRA_VK_VALIDATION"));
  context->setMemoryGuards(isSwitchOn("HALVESTRA_VK_GUARDS"));
  context->activate();

  auto record = std::make_unique<SharedVulkanContext>();
  record->context = std::move(context);
  record->device_id = chosen->device_id_vulkan;
  record->device_name = chosen->name;
  return record;
}

// Activates through a handle of the calling thread's own: the record's handle is shared by threads.
void activateOnThisThread(const SharedVulkanContext& record) {
  Context handle = *record.context;
  handle.activate();
}

}  // namespace

std::optional<std::uint64_t> requestedVulkanDeviceFromEnvironment() {
  const char* value = std::getenv("HALVESTRA_VK_DEVICE");
  if (value == nullptr || *value == '\0') {
    return std::nullopt;
  }
  const std::runtime_error refusal("HALVESTRA_VK_DEVICE must be an unsigned Vulkan device id");
  for (const char* ch = value; *ch != '\0'; ++ch) {
    if (*ch < '0' || *ch > '9') {
      throw refusal;
    }
  }
  errno = 0;
  char* end = nullptr;
  const unsigned long long parsed = std::strtoull(value, &end, 10);
  if (errno == ERANGE || end == value || *end != '\0') {
    throw refusal;
  }
  return static_cast<std::uint64_t>(parsed);
}

SharedVulkanContext* acquireSharedVulkanContext(std::optional<std::uint64_t> requested_device_id) {
  WorkerState& worker = workerState();
  if (worker.record) {
    if (requested_device_id && *requested_device_id != worker.record->device_id) {
      throw std::runtime_error("Vulkan worker device cannot change: active=" + std::to_string(worker.record->device_id) +
                               " requested=" + std::to_string(*requested_device_id));
    }
    worker.record->context->activate();
    return worker.record.get();
  }
  if (!requested_device_id) {
    requested_device_id = requestedVulkanDeviceFromEnvironment();
  }
  std::lock_guard<std::mutex> lock(creation_mutex);
  if (!shared_record) {
    shared_record = createRecord(requested_device_id);
    activateOnThisThread(*shared_record);
    return shared_record.get();
  }
  if (!requested_device_id || *requested_device_id == shared_record->device_id) {
    activateOnThisThread(*shared_record);
    return shared_record.get();
  }
  throw std::runtime_error("Vulkan device cannot change after shared context creation: active=" +
                           std::to_string(shared_record->device_id) + " requested=" +
                           std::to_string(*requested_device_id));
}

VulkanWorkerContextScope::VulkanWorkerContextScope(std::uint64_t device_id) : device_id_(device_id) {
  WorkerState& worker = workerState();
  if (!worker.record) {
    detachCurrentContext();
    worker.record = createRecord(device_id);
  } else if (worker.record->device_id != device_id) {
    throw std::runtime_error("Vulkan worker thread cannot switch devices: active=" +
                             std::to_string(worker.record->device_id) + " requested=" + std::to_string(device_id));
  }
  // Counted only once active, so that a failed activation leaves no open scope behind.
  worker.record->context->activate();
  ++worker.count;
}

VulkanWorkerContextScope::~VulkanWorkerContextScope() { releaseVulkanWorkerContext(device_id_); }

void releaseVulkanWorkerContext(std::uint64_t device_id) noexcept {
  WorkerState& worker = workerState();
  if (!worker.record || worker.count == 0 || worker.record->device_id != device_id) {
    std::cerr << "invalid Vulkan worker-context release for device " << device_id << std::endl;
    return;
  }
  --worker.count;
  if (worker.count > 0) {
    return;
  }
  try {
    detachCurrentContext();
  } catch (...) {
    reportCleanupError("vulkan_worker_context_detach");
  }
  worker.record.reset();
}

std::recursive_mutex& currentVulkanContextMutex() {
  WorkerState& worker = workerState();
  if (worker.record) {
    if (!worker.mutex) {
      worker.mutex = std::make_unique<std::recursive_mutex>();
    }
    return *worker.mutex;
  }
  static auto* process_mutex = new std::recursive_mutex();
  return *process_mutex;
}

}  // namespace gpu
