#pragma once

// The process-wide shared Vulkan context, per-thread worker contexts and the mutex that serialises
// the Vulkan work of a thread.
//
// The shared context is created once, for HALVESTRA_VK_DEVICE or the first hardware Vulkan device,
// and never changes device. A worker thread that was given a device of its own binds a worker
// context for the life of a scope; every request for the shared context on that thread gets the
// worker context instead.
//
//   gpu::SharedVulkanContext* shared = gpu::acquireSharedVulkanContext();   // active on this thread
//   std::lock_guard<std::recursive_mutex> lock(gpu::currentVulkanContextMutex());
//   ... buffers, launches and transfers on shared->context ...
//
//   gpu::VulkanWorkerContextScope worker(device_id);   // on a worker thread
//
// Software (Mesa) devices are chosen only when HALVESTRA_VK_ALLOW_SOFTWARE_DEVICE is "1".

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace gpu {

class Context;

struct SharedVulkanContext {
  std::shared_ptr<Context> context;  // a Vulkan context, initialised and activated at creation
  std::uint64_t device_id = 0;       // Vulkan device id of the chosen device
  std::string device_name;           // the chosen device's name
};

// The context the calling thread must use, active on it on return: the thread's worker context when
// it has one, otherwise the shared context, created by the first successful request. Without a
// requested device, HALVESTRA_VK_DEVICE names one (when set and not empty). Throws
// std::runtime_error when no device matches or the request contradicts the existing context.
SharedVulkanContext* acquireSharedVulkanContext(std::optional<std::uint64_t> requested_device_id = std::nullopt);

// HALVESTRA_VK_DEVICE as a request: none when unset or empty, otherwise decimal digits only (no sign,
// no blanks, at most 64 bits); anything else throws std::runtime_error
// "HALVESTRA_VK_DEVICE must be an unsigned Vulkan device id".
std::optional<std::uint64_t> requestedVulkanDeviceFromEnvironment();

// Binds the calling thread to its worker context for the device; scopes nest for one device.
class VulkanWorkerContextScope {
 public:
  explicit VulkanWorkerContextScope(std::uint64_t device_id);
  VulkanWorkerContextScope(const VulkanWorkerContextScope&) = delete;
  VulkanWorkerContextScope& operator=(const VulkanWorkerContextScope&) = delete;
  ~VulkanWorkerContextScope();

 private:
  std::uint64_t device_id_ = 0;
};

// The closing half of a worker scope: the last close for the device detaches and drops the worker
// context. An unmatched release prints "invalid Vulkan worker-context release for device <id>" on
// standard error and changes nothing. Never throws.
void releaseVulkanWorkerContext(std::uint64_t device_id) noexcept;

// The recursive mutex to hold around every use of the calling thread's Vulkan context: the thread's
// own on a thread with a worker context, otherwise the process-wide one.
std::recursive_mutex& currentVulkanContextMutex();

}  // namespace gpu
