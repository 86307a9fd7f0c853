#pragma once

// The two process-wide Vulkan instances (slot 0 without validation, slot 1 with the Khronos
// validation layer and a debug messenger), created on first request and released by
// clearGlobalInstanceContext once the application has returned. Device contexts hold the instance
// context they were built on, which keeps the instance alive past the release.
//
// The header forward-declares the Vulkan-Hpp types; include <vulkan/vulkan_raii.hpp> to use them.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

struct VkDebugUtilsMessengerEXT_T;

namespace vk::raii {
class Context;
class Instance;
}  // namespace vk::raii

namespace avk2 {

class InstanceContext {
 public:
  explicit InstanceContext(bool enable_validation);
  InstanceContext(const InstanceContext&) = delete;
  InstanceContext& operator=(const InstanceContext&) = delete;
  ~InstanceContext();

  std::uint64_t id() const { return id_; }
  vk::raii::Context& context() const { return *context_; }
  vk::raii::Instance& instance() const { return *instance_; }
  bool hasDebugMessenger() const { return debug_messenger_ != nullptr; }

  // Name of the last device a device context was built for on this instance; read by the debug
  // callback on whatever thread issues a Vulkan call, so both sides take a lock.
  void setDeviceName(const std::string& name);
  std::string deviceName() const;

 private:
  std::uint64_t id_ = 0;
  std::shared_ptr<vk::raii::Context> context_;
  std::shared_ptr<vk::raii::Instance> instance_;
  std::shared_ptr<VkDebugUtilsMessengerEXT_T*> debug_messenger_;
  // The messenger's destroy entry point of this instance, kept from its creation: the default
  // dispatcher follows the most recent instance, which may lack the debug extension.
  void (*destroy_debug_messenger_)() = nullptr;
  mutable std::mutex device_name_mutex_;
  std::string device_name_;
};

// The global context of the slot for the flag, created there on first request. Thread-safe.
std::shared_ptr<InstanceContext> getGlobalInstanceContext(bool enable_validation);
// Empties both slots (0, then 1); instances still held by device contexts live on.
void clearGlobalInstanceContext();

// Loads the Vulkan loader library once per process and gives the default dispatcher its
// loader-level entry points. Throws std::runtime_error "Failed to load vulkan library!" when the
// loader is missing; a later call tries again.
void ensureVulkanLoaderEntryPoints();

// True only where Vulkan runs through a portability implementation.
bool isPortabilityPlatform();

// The folders searched for the validation layer's manifest when VK_LAYER_PATH is not set, in order.
std::vector<std::string> validationLayerCandidateFolders();
// The folder that must hold "VkLayer_khronos_validation.json": the value of VK_LAYER_PATH when set
// (layer_path_variable, null when unset), else the first existing candidate folder when it holds
// the manifest. Fails the layer-path assertions otherwise. Never changes the environment.
std::string validationLayerFolder(const char* layer_path_variable, const std::vector<std::string>& candidates);

// Whether a device name names a software rasteriser ("llvmpipe" or "lavapipe", any letter case).
bool isSoftwareRasterizer(std::string_view device_name);
// Whether a validation message is a known false report for the device last built on the instance.
// Null texts count as empty.
bool isSuppressedValidationMessage(std::string_view device_name, const char* message_id_name,
                                   const char* message);

}  // namespace avk2
