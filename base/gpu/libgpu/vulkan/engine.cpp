#include "base/gpu/libgpu/vulkan/engine.h"

#include <algorithm>
#include <utility>

#include "base/core/rassert.h"
#include "base/gpu/libgpu/cleanup_error.h"
#include "base/gpu/libgpu/vulkan/data_buffer.h"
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

void VulkanEngine::cleanupWaitIdle() {
  std::lock_guard<std::mutex> lock(cleanup_wait_mutex_);
  if (cleanup_wait_done_) {
    return;
  }
  cleanup_wait_done_ = true;
  if (!avk2_context_ || !avk2_context_->device_) {
    return;
  }
  try {
    avk2_context_->device_->waitIdle();
  } catch (...) {
    gpu::reportCleanupError("vulkan_cleanup_wait_idle");
  }
}

void VulkanEngine::retire() {
  if (retired_.exchange(true)) {
    return;
  }
  if (!cleanup_wait_done_) {
    bool compute_waited = true;
    try {
      waitInflightComputeLaunches();
    } catch (...) {
      gpu::reportCleanupError("vulkan_retirement");
      cleanupWaitIdle();
      compute_waited = false;
    }
    if (compute_waited) {
      try {
        waitInflightRenderLaunches();
      } catch (...) {
        gpu::reportCleanupError("vulkan_retirement");
        cleanupWaitIdle();
      }
    }
  }
  {
    std::lock_guard<std::mutex> lock(compute_launch_mutex_);
    inflight_compute_launches_.clear();
  }
  {
    std::lock_guard<std::mutex> lock(render_launch_mutex_);
    inflight_render_launches_.clear();
  }
  for (std::unique_ptr<BufferData>& staging : upload_staging_) {
    staging.reset();
  }
  for (std::unique_ptr<BufferData>& staging : download_staging_) {
    staging.reset();
  }
  operation_fences_.clear();
  free_fences_.clear();
}

void VulkanEngine::enqueueComputeLaunch(ComputeLaunch launch) {
  std::lock_guard<std::mutex> lock(compute_launch_mutex_);
  launch.id = next_compute_launch_id_++;
  inflight_compute_launches_.push_back(std::move(launch));
}

std::size_t VulkanEngine::inflightComputeLaunchCount() const {
  std::lock_guard<std::mutex> lock(compute_launch_mutex_);
  return inflight_compute_launches_.size();
}

void VulkanEngine::waitLaunchFence(const vk::raii::Fence& fence) {
  const vk::Result result = getDevice().waitForFences(*fence, VK_TRUE, VULKAN_TIMEOUT_NANOSECS);
  if (result != vk::Result::eSuccess) {
    checkResult(static_cast<std::int64_t>(result), 0xfdf0cb0564509bc7ULL, __LINE__,
                "getDevice().waitForFences(vk::Fence(*launch.fence), true, VULKAN_TIMEOUT_NANOSECS): ");
  }
}

void VulkanEngine::waitAllLaunches(std::deque<ComputeLaunch>& launches, std::mutex& mutex) {
  for (;;) {
    ComputeLaunch oldest;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (launches.empty()) {
        return;
      }
      oldest = launches.front();
    }
    const auto erase = [&] {
      std::lock_guard<std::mutex> lock(mutex);
      launches.erase(std::remove_if(launches.begin(), launches.end(),
                                    [&](const ComputeLaunch& launch) { return launch.id == oldest.id; }),
                     launches.end());
    };
    try {
      if (oldest.fence) {
        waitLaunchFence(*oldest.fence);
      }
    } catch (...) {
      erase();
      throw;
    }
    erase();
    if (oldest.fence) {
      free_fences_.push_back(oldest.fence);
    }
  }
}

void VulkanEngine::waitLaunchesUsing(std::deque<ComputeLaunch>& launches, std::mutex& mutex, const void* object) {
  for (;;) {
    ComputeLaunch user;
    {
      std::lock_guard<std::mutex> lock(mutex);
      const auto found = std::find_if(launches.begin(), launches.end(), [object](const ComputeLaunch& launch) {
        return std::any_of(launch.accesses.begin(), launch.accesses.end(),
                           [object](const ResourceAccess& access) { return access.object == object; });
      });
      if (found == launches.end()) {
        return;
      }
      user = *found;
    }
    const auto erase = [&] {
      std::lock_guard<std::mutex> lock(mutex);
      launches.erase(std::remove_if(launches.begin(), launches.end(),
                                    [&](const ComputeLaunch& launch) { return launch.id == user.id; }),
                     launches.end());
    };
    try {
      if (user.fence) {
        waitLaunchFence(*user.fence);
      }
    } catch (...) {
      erase();
      throw;
    }
    erase();
  }
}

void VulkanEngine::waitInflightComputeLaunches() { waitAllLaunches(inflight_compute_launches_, compute_launch_mutex_); }

void VulkanEngine::waitInflightRenderLaunches() { waitAllLaunches(inflight_render_launches_, render_launch_mutex_); }

void VulkanEngine::waitLaunchesUsingBuffer(const BufferData* buffer) {
  waitLaunchesUsing(inflight_compute_launches_, compute_launch_mutex_, buffer);
  waitLaunchesUsing(inflight_render_launches_, render_launch_mutex_, buffer);
}

void VulkanEngine::resetComputeTimingStats() {
  waitInflightComputeLaunches();
  next_async_compute_query_ = 0;
}

void VulkanEngine::resetRenderTimingStats() {
  waitInflightRenderLaunches();
  next_render_query_ = 0;
}

vk::raii::CommandBuffer VulkanEngine::allocateCommandBuffer() {
  const vk::CommandBufferAllocateInfo allocate_info(*getCommandPool(), vk::CommandBufferLevel::ePrimary, 1);
  vk::raii::CommandBuffers command_buffers(getDevice(), allocate_info);
  return std::move(command_buffers.front());
}

void VulkanEngine::submitCommandBuffer(const vk::raii::CommandBuffer& command_buffer, const vk::raii::Fence& fence) {
  const vk::CommandBuffer handle = *command_buffer;
  const vk::SubmitInfo submit_info({}, {}, handle, {});
  getQueue().submit(submit_info, *fence);
}

void VulkanEngine::submitAndWait(const vk::raii::CommandBuffer& command_buffer, const vk::raii::Fence& fence) {
  submitCommandBuffer(command_buffer, fence);
  const vk::Result result = getDevice().waitForFences(*fence, VK_TRUE, VULKAN_TIMEOUT_NANOSECS);
  if (result != vk::Result::eSuccess) {
    checkResult(static_cast<std::int64_t>(result), 0xfe2220052b878e32ULL, __LINE__,
                "getDevice().waitForFences(vk::Fence(*fence), true, VULKAN_TIMEOUT_NANOSECS): ");
  }
}

std::shared_ptr<vk::raii::Fence> VulkanEngine::getOperationFence(const std::string& name) {
  const auto found = operation_fences_.find(name);
  if (found != operation_fences_.end()) {
    getDevice().resetFences(**found->second);
    return found->second;
  }
  auto fence = std::make_shared<vk::raii::Fence>(getDevice(), vk::FenceCreateInfo());
  operation_fences_.emplace(name, fence);
  return fence;
}

StagingTransferStats VulkanEngine::stagingTransferStats() const {
  StagingTransferStats stats;
  stats.read_chunks = read_chunks_.load();
  stats.write_chunks = write_chunks_.load();
  return stats;
}

}  // namespace avk2
