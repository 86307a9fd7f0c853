#include "base/gpu/libgpu/vulkan/instance.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "base/core/rassert.h"
#include "base/gpu/libgpu/cleanup_error.h"
#include "base/gpu/libgpu/vulkan/utils.h"
#include "base/gpu/libgpu/vulkan/vk_common.h"

VULKAN_HPP_DEFAULT_DISPATCH_LOADER_DYNAMIC_STORAGE

namespace avk2 {

namespace {

constexpr const char* kValidationLayerName = "VK_LAYER_KHRONOS_validation";
constexpr const char* kValidationLayerManifest = "VkLayer_khronos_validation.json";

std::atomic<std::uint64_t> next_instance_context_id{0};

std::mutex global_instance_contexts_mutex;
std::vector<std::shared_ptr<InstanceContext>> global_instance_contexts_(2);

std::mutex loader_mutex;
vk::DynamicLoader* process_loader = nullptr;  // loaded once, kept until the process ends

bool contains(const char* text, std::string_view part) {
  return text != nullptr && std::string_view(text).find(part) != std::string_view::npos;
}

bool equals(const char* text, std::string_view expected) {
  return std::string_view(text != nullptr ? text : "") == expected;
}

VKAPI_ATTR VkBool32 VKAPI_CALL vulkanDebugCallback(VkDebugUtilsMessageSeverityFlagBitsEXT /*severity*/,
                                                   VkDebugUtilsMessageTypeFlagsEXT /*types*/,
                                                   const VkDebugUtilsMessengerCallbackDataEXT* callback_data,
                                                   void* user_data) {
  const auto* instance_context = static_cast<const InstanceContext*>(user_data);
  const char* message = callback_data != nullptr ? callback_data->pMessage : nullptr;
  const char* id_name = callback_data != nullptr ? callback_data->pMessageIdName : nullptr;
  const std::string device_name = instance_context != nullptr ? instance_context->deviceName() : std::string();
  const std::string text = message != nullptr ? message : "";
  if (isSuppressedValidationMessage(device_name, id_name, message)) {
    std::fprintf(stdout, "Vulkan debug callback triggered with suppressed message %s\n", text.c_str());
  } else {
    std::fprintf(stderr, "Vulkan debug callback triggered with %s\n", text.c_str());
  }
  return VK_FALSE;
}

VkDebugUtilsMessengerEXT setupDebugCallback(InstanceContext* instance_context) {
  RASSERT(VKF.vkCreateDebugUtilsMessengerEXT, 378392459011272ULL);
  VkDebugUtilsMessengerCreateInfoEXT vk_create_info{};
  vk_create_info.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
  vk_create_info.flags = 0;
  vk_create_info.messageSeverity =
      VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
  vk_create_info.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                               VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                               VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT |
                               VK_DEBUG_UTILS_MESSAGE_TYPE_DEVICE_ADDRESS_BINDING_BIT_EXT;
  vk_create_info.pfnUserCallback = vulkanDebugCallback;
  vk_create_info.pUserData = instance_context;
  VkDebugUtilsMessengerEXT debug_messenger = VK_NULL_HANDLE;
  checkResult(VKF.vkCreateDebugUtilsMessengerEXT(*instance_context->instance(), &vk_create_info, nullptr,
                                                 &debug_messenger),
              56756784764ULL, __LINE__,
              "VKF.vkCreateDebugUtilsMessengerEXT(*instance_context->instance(), &vk_create_info, nullptr, "
              "&debug_messenger): ");
  return debug_messenger;
}

void cleanupDebugCallback(const vk::raii::Instance& instance, VkDebugUtilsMessengerEXT messenger,
                          PFN_vkDestroyDebugUtilsMessengerEXT destroy_debug_messenger) {
  RASSERT(destroy_debug_messenger, 378392459011672ULL);
  destroy_debug_messenger(*instance, messenger, nullptr);
}

vk::raii::Instance createInstance(const vk::raii::Context& context, bool enable_validation) {
  std::set<std::string> context_supported_extensions;
  for (const vk::ExtensionProperties& extension : context.enumerateInstanceExtensionProperties()) {
    context_supported_extensions.insert(std::string(extension.extensionName.data()));
  }

  const std::vector<const char*> layers = {kValidationLayerName};
  const vk::ApplicationInfo application_info(nullptr, 0, nullptr, 0, VK_API_VERSION_1_2);

  std::vector<const char*> requested_extensions;
  for (const char* surface : {"VK_KHR_surface",
#ifdef _WIN32
                              "VK_KHR_win32_surface"
#endif
       }) {
    if (context_supported_extensions.count(surface) != 0) {
      requested_extensions.push_back(surface);
    }
  }

  if (enable_validation) {
    const char* layer_path = std::getenv("VK_LAYER_PATH");
    validationLayerFolder(layer_path, validationLayerCandidateFolders());

    bool validation_layers_supported = false;
    for (const vk::LayerProperties& layer : context.enumerateInstanceLayerProperties()) {
      if (std::string_view(layer.layerName.data()) == kValidationLayerName) {
        validation_layers_supported = true;
      }
    }
    RASSERT(validation_layers_supported, 12693131637537ULL, "validation layers requested but not available");
    requested_extensions.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
    std::fprintf(stdout, "Validation Layers enabled\n");
    std::fflush(stdout);
  }

  vk::InstanceCreateFlags flags;
  if (isPortabilityPlatform() &&
      context_supported_extensions.count(VK_KHR_PORTABILITY_ENUMERATION_EXTENSION_NAME) != 0) {
    requested_extensions.push_back(VK_KHR_PORTABILITY_ENUMERATION_EXTENSION_NAME);
    flags |= vk::InstanceCreateFlagBits::eEnumeratePortabilityKHR;
  }

  for (const char* requested_extension : requested_extensions) {
    RASSERT(context_supported_extensions.count(requested_extension), 45123412412312ULL,
            "instance extension " + std::string(requested_extension) + " requested but is not available");
  }

  vk::InstanceCreateInfo create_info(flags, &application_info);
  if (enable_validation) {
    create_info.setPEnabledLayerNames(layers);
  }
  create_info.setPEnabledExtensionNames(requested_extensions);
  return withCallText("Context::createInstance", [&] { return vk::raii::Instance(context, create_info); });
}

}  // namespace

void ensureVulkanLoaderEntryPoints() {
  std::lock_guard<std::mutex> lock(loader_mutex);
  if (process_loader != nullptr) {
    return;
  }
  auto* loader = new vk::DynamicLoader();  // throws "Failed to load vulkan library!"
  VKF.init(loader->getProcAddress<PFN_vkGetInstanceProcAddr>("vkGetInstanceProcAddr"));
  process_loader = loader;
}

bool isPortabilityPlatform() {
#ifdef __APPLE__
  return true;
#else
  return false;
#endif
}

std::vector<std::string> validationLayerCandidateFolders() {
  return {"/usr/local/share/vulkan/explicit_layer.d/", "/usr/share/vulkan/explicit_layer.d/"};
}

std::string validationLayerFolder(const char* layer_path_variable, const std::vector<std::string>& candidates) {
  std::string chosen;
  for (const std::string& candidate : candidates) {
    chosen = candidate;
    if (std::filesystem::exists(candidate)) {
      break;
    }
  }
  const char* layer_path = layer_path_variable;
  if (layer_path == nullptr && !chosen.empty() &&
      std::filesystem::exists(std::filesystem::path(chosen) / kValidationLayerManifest)) {
    // The loader searches this folder by itself; nothing is written to the environment.
    layer_path = chosen.c_str();
  }
  RASSERT(layer_path != nullptr && !std::string(layer_path).empty(), 331505428462788ULL,
          "Install Validation Layers and set VK_LAYER_PATH=" + chosen +
              " environment variable to specify dir with VkLayer_khronos_validation.json file inside");
  RASSERT(std::filesystem::exists(std::string(layer_path) + "/VkLayer_khronos_validation.json"), 331505428462789ULL,
          "environment variable VK_LAYER_PATH=" + std::string(layer_path) +
              ", but no VkLayer_khronos_validation.json file was found in it");
  return layer_path;
}

bool isSoftwareRasterizer(std::string_view device_name) {
  std::string lower(device_name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find("llvmpipe") != std::string::npos || lower.find("lavapipe") != std::string::npos;
}

bool isSuppressedValidationMessage(std::string_view device_name, const char* message_id_name,
                                   const char* message) {
  if (isPortabilityPlatform() && equals(message_id_name, "VUID-VkShaderModuleCreateInfo-pCode-08740") &&
      contains(message,
               "SPIR-V Capability Geometry was declared, but one of the following requirements is required "
               "(VkPhysicalDeviceFeatures::geometryShader)")) {
    return true;
  }
  if (isSoftwareRasterizer(device_name) && equals(message_id_name, "VUID-VkWriteDescriptorSet-descriptorType-00333") &&
      contains(message, "maxStorageBufferRange")) {
    return true;
  }
  return false;
}

InstanceContext::InstanceContext(bool enable_validation) : id_(next_instance_context_id.fetch_add(1)) {
  // The default dispatcher needs the loader's entry points before it can take the instance's.
  ensureVulkanLoaderEntryPoints();
  context_ = std::make_shared<vk::raii::Context>();
  instance_ = std::make_shared<vk::raii::Instance>(createInstance(*context_, enable_validation));
  VKF.init(**instance_);
  if (enable_validation) {
    debug_messenger_ = std::make_shared<VkDebugUtilsMessengerEXT_T*>(setupDebugCallback(this));
    destroy_debug_messenger_ = reinterpret_cast<void (*)()>(VKF.vkDestroyDebugUtilsMessengerEXT);
  }
}

InstanceContext::~InstanceContext() {
  if (debug_messenger_) {
    try {
      cleanupDebugCallback(*instance_, *debug_messenger_,
                           reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(destroy_debug_messenger_));
    } catch (...) {
      gpu::reportCleanupError("vulkan_debug_messenger");
    }
    debug_messenger_.reset();
  }
  instance_.reset();
  context_.reset();
}

void InstanceContext::setDeviceName(const std::string& name) {
  std::lock_guard<std::mutex> lock(device_name_mutex_);
  device_name_ = name;
}

std::string InstanceContext::deviceName() const {
  std::lock_guard<std::mutex> lock(device_name_mutex_);
  return device_name_;
}

std::shared_ptr<InstanceContext> getGlobalInstanceContext(bool enable_validation) {
  std::lock_guard<std::mutex> lock(global_instance_contexts_mutex);
  RASSERT(global_instance_contexts_.size() == 2, 371855177ULL);
  std::shared_ptr<InstanceContext>& slot = global_instance_contexts_[enable_validation ? 1 : 0];
  if (!slot) {
    slot = std::make_shared<InstanceContext>(enable_validation);
  }
  return slot;
}

void clearGlobalInstanceContext() {
  std::lock_guard<std::mutex> lock(global_instance_contexts_mutex);
  RASSERT(global_instance_contexts_.size() == 2, 3718551757ULL);
  global_instance_contexts_[0].reset();
  global_instance_contexts_[1].reset();
}

}  // namespace avk2
