#include "base/gpu/libgpu/vulkan/engine.h"

#include <algorithm>
#include <utility>

#include "base/core/rassert.h"
#include "base/gpu/libgpu/cleanup_error.h"
#include "base/gpu/libgpu/gpu_exceptions.h"
#include "base/gpu/libgpu/vulkan/data_buffer.h"
#include "base/gpu/libgpu/vulkan/kernel.h"
#include "base/gpu/libgpu/vulkan/utils.h"
#include "base/gpu/libgpu/vulkan/vk_context.h"

namespace avk2 {

namespace {

constexpr std::uint32_t kDescriptorPoolSets = 8192;
constexpr std::uint32_t kDescriptorPoolDescriptors = 8192;
// VK_KHR_cooperative_matrix's feature structure (its layout, as the Vulkan headers here predate it).
constexpr VkStructureType kCooperativeMatrixFeaturesKhrType = static_cast<VkStructureType>(1000506000);
constexpr const char* kCooperativeMatrixKhrExtension = "VK_KHR_cooperative_matrix";

struct CooperativeMatrixFeaturesKhr {
  VkStructureType sType = kCooperativeMatrixFeaturesKhrType;
  void* pNext = nullptr;
  VkBool32 cooperativeMatrix = VK_FALSE;
  VkBool32 cooperativeMatrixRobustBufferAccess = VK_FALSE;
};

}  // namespace

DeviceCreationPlan planDeviceCreation(const Device& description, bool portability_platform) {
  DeviceCreationPlan plan;
  if (description.hasExtension(VK_KHR_SWAPCHAIN_EXTENSION_NAME)) {
    plan.extensions.push_back(VK_KHR_SWAPCHAIN_EXTENSION_NAME);
  }
  if (portability_platform && description.hasExtension("VK_KHR_portability_subset")) {
    plan.extensions.push_back("VK_KHR_portability_subset");
  }
  if (description.hasExtension(kCooperativeMatrixKhrExtension)) {
    plan.extensions.push_back(kCooperativeMatrixKhrExtension);
    plan.cooperative_matrix_khr = true;
  }
  if (description.hasExtension(VK_NV_COOPERATIVE_MATRIX_EXTENSION_NAME)) {
    plan.extensions.push_back(VK_NV_COOPERATIVE_MATRIX_EXTENSION_NAME);
    plan.cooperative_matrix_nv = true;
  }
  if (description.hasExtension(VK_EXT_SUBGROUP_SIZE_CONTROL_EXTENSION_NAME)) {
    plan.extensions.push_back(VK_EXT_SUBGROUP_SIZE_CONTROL_EXTENSION_NAME);
    plan.subgroup_size_control = true;
  }
  return plan;
}

VkContext::VkContext(std::uint64_t vk_device_id, bool enable_validation) : device_description_(vk_device_id) {
  instance_context_ = getGlobalInstanceContext(enable_validation);
  device_description_.init(instance_context_, true);
  instance_context_->setDeviceName(device_description_.name);

  std::vector<vk::raii::PhysicalDevice> all_vk_devices = instance_context_->instance().enumeratePhysicalDevices();
  RASSERT(vk_device_id < all_vk_devices.size(), 305965578003001ULL);
  physical_device_ = std::make_shared<vk::raii::PhysicalDevice>(std::move(all_vk_devices[vk_device_id]));

  const std::vector<vk::QueueFamilyProperties> families = physical_device_->getQueueFamilyProperties();
  const std::optional<std::uint32_t> queue_family_index = findGraphicsComputeQueueFamily(
      reinterpret_cast<const VkQueueFamilyProperties*>(families.data()), families.size());
  RASSERT(queue_family_index.has_value(), 39288697807619ULL);
  queue_family_index_ = *queue_family_index;
  const float queue_priority = 0.0F;
  const vk::DeviceQueueCreateInfo queue_create_info({}, queue_family_index_, 1, &queue_priority);

  const bool portability = isPortabilityPlatform();
  const DeviceCreationPlan plan = planDeviceCreation(device_description_, portability);

  const auto supported = physical_device_->getFeatures2<vk::PhysicalDeviceFeatures2, vk::PhysicalDeviceVulkan11Features,
                                                        vk::PhysicalDeviceVulkan12Features>();
  const auto& vulkan11_supported_features = supported.get<vk::PhysicalDeviceVulkan11Features>();
  const auto& vulkan12_supported_features = supported.get<vk::PhysicalDeviceVulkan12Features>();
  RASSERT(vulkan12_supported_features.uniformBufferStandardLayout, 2026032114202500001ULL, device_description_.name);

  VkPhysicalDeviceVulkan11Features vulkan11{};
  vulkan11.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES;
  vulkan11.storageBuffer16BitAccess = vulkan11_supported_features.storageBuffer16BitAccess;
  VkPhysicalDeviceVulkan12Features vulkan12{};
  vulkan12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
  vulkan12.uniformBufferStandardLayout = VK_TRUE;
  vulkan12.storageBuffer8BitAccess = vulkan12_supported_features.storageBuffer8BitAccess;
  vulkan12.uniformAndStorageBuffer8BitAccess = vulkan12_supported_features.uniformAndStorageBuffer8BitAccess;
  vulkan12.shaderFloat16 = vulkan12_supported_features.shaderFloat16;
  vulkan12.shaderInt8 = vulkan12_supported_features.shaderInt8;
  vulkan12.shaderBufferInt64Atomics = vulkan12_supported_features.shaderBufferInt64Atomics;
  vulkan12.vulkanMemoryModel = vulkan12_supported_features.vulkanMemoryModel;
  vulkan12.vulkanMemoryModelDeviceScope = vulkan12_supported_features.vulkanMemoryModelDeviceScope;
  VkPhysicalDeviceFeatures2 core{};
  core.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
  core.features.geometryShader = portability ? VK_FALSE : VK_TRUE;
  core.features.fillModeNonSolid = VK_TRUE;
  core.features.shaderInt64 = physical_device_->getFeatures().shaderInt64;
  core.pNext = &vulkan12;
  vulkan12.pNext = &vulkan11;
  void* chain_head = &core;

  CooperativeMatrixFeaturesKhr cooperative_matrix_khr;
  VkPhysicalDeviceCooperativeMatrixFeaturesNV cooperative_matrix_nv{};
  cooperative_matrix_nv.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_COOPERATIVE_MATRIX_FEATURES_NV;
  VkPhysicalDeviceSubgroupSizeControlFeaturesEXT subgroup_size_control{};
  subgroup_size_control.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_SIZE_CONTROL_FEATURES_EXT;
  if (plan.cooperative_matrix_khr) {
    cooperative_matrix_khr.cooperativeMatrix = VK_TRUE;
    cooperative_matrix_khr.pNext = chain_head;
    chain_head = &cooperative_matrix_khr;
  }
  if (plan.cooperative_matrix_nv) {
    cooperative_matrix_nv.cooperativeMatrix = VK_TRUE;
    cooperative_matrix_nv.pNext = chain_head;
    chain_head = &cooperative_matrix_nv;
  }
  if (plan.subgroup_size_control) {
    subgroup_size_control.subgroupSizeControl = VK_TRUE;
    subgroup_size_control.computeFullSubgroups = VK_TRUE;
    subgroup_size_control.pNext = chain_head;
    chain_head = &subgroup_size_control;
  }

  vk::DeviceCreateInfo device_create_info({}, queue_create_info, {}, plan.extensions, nullptr);
  device_create_info.pNext = chain_head;
  device_ = withCallText("PhysicalDevice::createDevice", [&] {
    return std::make_shared<vk::raii::Device>(*physical_device_, device_create_info);
  });

  RASSERT(VKF.vkGetInstanceProcAddr && physical_device_->getDispatcher()->vkGetDeviceProcAddr, 755371085912201ULL);
  VmaVulkanFunctions vulkan_functions;
  vulkan_functions.vkGetInstanceProcAddr = VKF.vkGetInstanceProcAddr;
  vulkan_functions.vkGetDeviceProcAddr = physical_device_->getDispatcher()->vkGetDeviceProcAddr;
  VmaAllocatorCreateInfo allocatorCreateInfo;
  allocatorCreateInfo.flags = device_description_.hasExtension(VK_EXT_MEMORY_BUDGET_EXTENSION_NAME)
                                  ? static_cast<std::uint32_t>(VMA_ALLOCATOR_CREATE_EXT_MEMORY_BUDGET_BIT)
                                  : 0U;
  allocatorCreateInfo.physicalDevice = static_cast<VkPhysicalDevice>(**physical_device_);
  allocatorCreateInfo.device = static_cast<VkDevice>(**device_);
  allocatorCreateInfo.instance = static_cast<VkInstance>(*instance_context_->instance());
  allocatorCreateInfo.vulkanApiVersion = VK_API_VERSION_1_2;
  allocatorCreateInfo.pVulkanFunctions = &vulkan_functions;
  vma_ = std::shared_ptr<VmaAllocator>(new VmaAllocator(nullptr), [](VmaAllocator* cell) {
    vmaDestroyAllocator(*cell);
    delete cell;
  });
  checkResult(vmaCreateAllocator(&allocatorCreateInfo, vma_.get()), 56748938637ULL, __LINE__,
              "vmaCreateAllocator(&allocatorCreateInfo, vma_.get()): ");

  queue_ = std::make_shared<vk::raii::Queue>(*device_, queue_family_index_, 0);
  command_pool_ = withCallText("Device::createCommandPool", [&] {
    return std::make_shared<vk::raii::CommandPool>(*device_, vk::CommandPoolCreateInfo({}, queue_family_index_));
  });
  const std::vector<vk::DescriptorPoolSize> pool_sizes = {
      {vk::DescriptorType::eStorageBuffer, kDescriptorPoolDescriptors},
      {vk::DescriptorType::eStorageImage, kDescriptorPoolDescriptors},
      {vk::DescriptorType::eSampledImage, kDescriptorPoolDescriptors},
      {vk::DescriptorType::eCombinedImageSampler, kDescriptorPoolDescriptors},
  };
  descriptor_pool_ = withCallText("Device::createDescriptorPool", [&] {
    return std::make_shared<vk::raii::DescriptorPool>(
        *device_, vk::DescriptorPoolCreateInfo(vk::DescriptorPoolCreateFlagBits::eFreeDescriptorSet, kDescriptorPoolSets,
                                               pool_sizes));
  });
}

VkContext::~VkContext() {
  descriptor_pool_.reset();
  command_pool_.reset();
  queue_.reset();
  vma_.reset();
  device_.reset();
  queue_family_index_ = 0xFFFFFFFFU;
  physical_device_.reset();
  instance_context_.reset();
}

VulkanEngine::VulkanEngine() = default;

VulkanEngine::~VulkanEngine() { retire(); }

void VulkanEngine::init(std::uint64_t vk_device_id, bool enable_validation) {
  device_index_ = vk_device_id;
  avk2_context_ = std::make_shared<VkContext>(vk_device_id, enable_validation);

  device_ = Device(vk_device_id);
  const bool inited_ok = device_.init(getGlobalInstanceContext(false), true);
  RASSERT(inited_ok, 629844440093078ULL);

  timestamp_period_ = getPhysicalDevice().getProperties().limits.timestampPeriod;
  async_compute_timestamps_enabled_ = isEnvEnabled("GPGPU_ENABLE_VULKAN_TIMESTAMP_QUERIES", true);
  render_timestamps_enabled_ = async_compute_timestamps_enabled_;
  if (async_compute_timestamps_enabled_) {
    const vk::QueryPoolCreateInfo query_pool_info({}, vk::QueryType::eTimestamp, kAsyncTimestampQueryPoolCapacity);
    async_compute_query_pool_ = std::make_shared<vk::raii::QueryPool>(getDevice(), query_pool_info);
    render_query_pool_ = std::make_shared<vk::raii::QueryPool>(getDevice(), query_pool_info);
  } else {
    async_compute_query_pool_.reset();
    render_query_pool_.reset();
  }
  next_async_compute_query_ = 0;
  next_render_query_ = 0;
  next_compute_launch_id_ = 1;
  next_render_launch_id_ = 1;
  resetComputeTimingStats();
  resetRenderTimingStats();
  createStagingPair(true);
  createStagingPair(false);
}

vk::raii::PhysicalDevice& VulkanEngine::getPhysicalDevice() const {
  RASSERT(avk2_context_ && avk2_context_->physical_device_, 3464324414255702ULL);
  return *avk2_context_->physical_device_;
}

vk::raii::Device& VulkanEngine::getDevice() const {
  RASSERT(avk2_context_ && avk2_context_->device_, 823104721289038ULL);
  return *avk2_context_->device_;
}

VmaAllocator VulkanEngine::getVma() const {
  RASSERT(avk2_context_ && avk2_context_->vma_, 823104721289036ULL);
  return *avk2_context_->vma_;
}

vk::raii::Queue& VulkanEngine::getQueue() const {
  RASSERT(avk2_context_ && avk2_context_->queue_, 769450975410122ULL);
  return *avk2_context_->queue_;
}

vk::raii::CommandPool& VulkanEngine::getCommandPool() const {
  RASSERT(avk2_context_ && avk2_context_->command_pool_, 935441028376960ULL);
  return *avk2_context_->command_pool_;
}

vk::raii::DescriptorPool& VulkanEngine::getDescriptorPool() const {
  RASSERT(avk2_context_ && avk2_context_->descriptor_pool_, 26077712935129ULL);
  return *avk2_context_->descriptor_pool_;
}

std::uint32_t VulkanEngine::queueFamilyIndex() const {
  RASSERT(avk2_context_, 0x1dd0e203340254ULL);
  return avk2_context_->queue_family_index_;
}

vk::raii::QueryPool& VulkanEngine::asyncComputeQueryPool() const {
  RASSERT(async_compute_query_pool_, 0x3625326722572262ULL);
  return *async_compute_query_pool_;
}

void VulkanEngine::waitDeviceIdleReporting(const char* stage) {
  if (!avk2_context_ || !avk2_context_->device_) {
    return;
  }
  try {
    withCallText("vk::Device::waitIdle", [&] { avk2_context_->device_->waitIdle(); });
  } catch (...) {
    gpu::reportCleanupError(stage);
  }
}

void VulkanEngine::cleanupWaitIdle() {
  // Waiting for the device to go idle needs every use of its queue held off.
  const auto operations = lockOperations();
  std::lock_guard<std::mutex> lock(cleanup_wait_mutex_);
  if (cleanup_wait_done_) {
    return;
  }
  cleanup_wait_done_ = true;
  waitDeviceIdleReporting("vulkan_cleanup_wait_idle");
}

void VulkanEngine::retire() {
  const auto operations = lockOperations();
  if (retired_.exchange(true)) {
    return;
  }
  // Launches submitted after an earlier clean-up wait are waited for too. After a failed fence wait
  // nothing is waited for launch by launch: the device wait covers everything still submitted.
  bool device_idle_needed = failed_;
  if (!device_idle_needed) {
    try {
      waitInflightComputeLaunches();
      waitInflightRenderLaunches();
    } catch (...) {
      gpu::reportCleanupError("vulkan_retirement");
      device_idle_needed = true;
    }
  }
  if (device_idle_needed) {
    {
      std::lock_guard<std::mutex> lock(cleanup_wait_mutex_);
      cleanup_wait_done_ = true;
    }
    waitDeviceIdleReporting("vulkan_cleanup_wait_idle");
  }
  std::deque<ComputeLaunch> dropped_compute;
  std::deque<ComputeLaunch> dropped_render;
  {
    std::lock_guard<std::mutex> lock(compute_launch_mutex_);
    dropped_compute.swap(inflight_compute_launches_);
  }
  {
    std::lock_guard<std::mutex> lock(render_launch_mutex_);
    dropped_render.swap(inflight_render_launches_);
  }
  dropped_compute.clear();
  dropped_render.clear();
  compute_cache_.clear();
  {
    std::lock_guard<std::mutex> lock(failure_mutex_);
    kept_command_buffers_.clear();
  }
  for (std::unique_ptr<BufferData>& staging : upload_staging_) {
    staging.reset();
  }
  for (std::unique_ptr<BufferData>& staging : download_staging_) {
    staging.reset();
  }
  operation_fences_.clear();
  std::lock_guard<std::mutex> compute_lock(compute_launch_mutex_);
  std::lock_guard<std::mutex> render_lock(render_launch_mutex_);
  free_fences_.clear();
}

void VulkanEngine::markFailed(const std::string& reason) {
  std::lock_guard<std::mutex> lock(failure_mutex_);
  if (!failed_) {
    failure_reason_ = reason;
    failed_ = true;
  }
}

void VulkanEngine::throwIfFailed() const {
  if (!failed_) {
    return;
  }
  std::lock_guard<std::mutex> lock(failure_mutex_);
  throw vk_exception("Vulkan engine of device " + device_.name + " stopped after a failed wait: " + failure_reason_);
}

void VulkanEngine::waitFence(const vk::raii::Fence& fence, std::uint64_t code, int line, const char* call_text) {
  vk::Result result = vk::Result::eSuccess;
  try {
    result = getDevice().waitForFences(*fence, VK_TRUE, fence_timeout_nanoseconds_);
  } catch (const std::exception& e) {
    markFailed(e.what());
    throw;
  }
  if (result != vk::Result::eSuccess) {
    markFailed(std::string(call_text) + ": " + vk::to_string(result));
    checkResult(static_cast<std::int64_t>(result), code, line, std::string(call_text) + ": ");
  }
}

void VulkanEngine::waitTransfer(vk::raii::CommandBuffer& command_buffer, const vk::raii::Fence& fence,
                                std::uint64_t code, int line, const char* call_text) {
  try {
    waitFence(fence, code, line, call_text);
  } catch (...) {
    // The device may still execute the command buffer: the engine keeps it until it retires.
    auto kept = std::make_shared<vk::raii::CommandBuffer>(std::move(command_buffer));
    std::lock_guard<std::mutex> lock(failure_mutex_);
    kept_command_buffers_.push_back(std::move(kept));
    throw;
  }
}

vk::raii::CommandBuffer VulkanEngine::allocateCommandBuffer() {
  const auto operations = lockOperations();
  const vk::CommandBufferAllocateInfo allocate_info(*getCommandPool(), vk::CommandBufferLevel::ePrimary, 1);
  vk::raii::CommandBuffers command_buffers = withCallText(
      "Device::allocateCommandBuffers", [&] { return vk::raii::CommandBuffers(getDevice(), allocate_info); });
  return std::move(command_buffers.front());
}

vk::raii::DescriptorSet VulkanEngine::allocateDescriptor(const vk::raii::DescriptorSetLayout& layout,
                                                         const std::vector<vk::DescriptorType>& types) {
  static const std::vector<vk::DescriptorType> supported_types = {
      vk::DescriptorType::eStorageBuffer, vk::DescriptorType::eStorageImage, vk::DescriptorType::eSampledImage,
      vk::DescriptorType::eCombinedImageSampler};
  for (const vk::DescriptorType type : types) {
    RASSERT(std::find(supported_types.begin(), supported_types.end(), type) != supported_types.end(),
            0x324159688ca9c659ULL, vk::to_string(type));
  }
  const auto operations = lockOperations();
  const vk::DescriptorSetLayout layout_handle = *layout;
  const vk::DescriptorSetAllocateInfo allocate_info(*getDescriptorPool(), layout_handle);
  vk::raii::DescriptorSets descriptor_sets = withCallText(
      "Device::allocateDescriptorSets", [&] { return vk::raii::DescriptorSets(getDevice(), allocate_info); });
  RASSERT(descriptor_sets.size() == 1, 0x6800cacdf433010bULL, descriptor_sets.size());
  return std::move(descriptor_sets.front());
}

void VulkanEngine::submitCommandBuffer(const vk::raii::CommandBuffer& command_buffer, const vk::raii::Fence& fence) {
  const auto operations = lockOperations();
  throwIfFailed();
  const vk::CommandBuffer handle = *command_buffer;
  const vk::SubmitInfo submit_info({}, {}, handle, {});
  withCallText("vk::Queue::submit", [&] { getQueue().submit(submit_info, *fence); });
}

void VulkanEngine::submitAndWait(vk::raii::CommandBuffer& command_buffer, const vk::raii::Fence& fence) {
  const auto operations = lockOperations();
  submitCommandBuffer(command_buffer, fence);
  waitTransfer(command_buffer, fence, 0xfe2220052b878e32ULL, __LINE__,
               "getDevice().waitForFences(vk::Fence(*fence), true, VULKAN_TIMEOUT_NANOSECS)");
}

std::shared_ptr<vk::raii::Fence> VulkanEngine::getOperationFence(const std::string& name) {
  const auto operations = lockOperations();
  const auto found = operation_fences_.find(name);
  if (found != operation_fences_.end()) {
    withCallText("vk::Device::resetFences", [&] { getDevice().resetFences(**found->second); });
    return found->second;
  }
  auto fence = withCallText("Device::createFence",
                            [&] { return std::make_shared<vk::raii::Fence>(getDevice(), vk::FenceCreateInfo()); });
  operation_fences_.emplace(name, fence);
  return fence;
}

std::shared_ptr<VulkanKernel> VulkanEngine::getCachedComputeKernel(const std::string& family,
                                                                   const std::string& variant,
                                                                   const KernelFactory& factory) {
  const auto operations = lockOperations();
  auto found = compute_cache_.find(family);
  if (found == compute_cache_.end()) {
    found = compute_cache_
                .emplace(family, LruCache<std::string, std::shared_ptr<VulkanKernel>>(compute_cache_family_capacity_))
                .first;
  }
  if (const std::shared_ptr<VulkanKernel>* cached = found->second.get(variant)) {
    return *cached;
  }
  return found->second.put(variant, factory());
}

StagingTransferStats VulkanEngine::stagingTransferStats() const {
  StagingTransferStats stats;
  stats.read_chunks = read_chunks_.load();
  stats.write_chunks = write_chunks_.load();
  return stats;
}

}  // namespace avk2
