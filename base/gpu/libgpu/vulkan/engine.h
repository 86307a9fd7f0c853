#pragma once

// The Vulkan compute engine of one GPU context: the device context (logical device, its one queue,
// the memory allocator, command and descriptor pools), the synchronous transfers through persistent
// staging memory, and the bookkeeping of launches still in flight.
//
// Users serialise their calls on one engine (the GPU context layer's mutex); the read and write
// transfers additionally hold a lock of their own. Vulkan-Hpp types are only forward-declared here.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/gpu/libgpu/vulkan/device.h"

namespace vk::raii {
class CommandBuffer;
class CommandPool;
class DescriptorPool;
class Device;
class Fence;
class PhysicalDevice;
class QueryPool;
class Queue;
}  // namespace vk::raii

namespace avk2 {

struct VmaAllocator_T;
using VmaAllocator = VmaAllocator_T*;
class BufferData;
class VkContext;

// Every fence wait of the engine gives up after this long.
inline constexpr std::uint64_t VULKAN_TIMEOUT_NANOSECS = 30000000000ULL;
// Timestamp queries in each of the engine's query pools.
inline constexpr std::uint32_t kAsyncTimestampQueryPoolCapacity = 262144;
// Size of each staging buffer and the unit in which reads and writes are cut.
inline constexpr std::size_t kStagingChunkBytes = std::size_t{8} << 20U;

enum class ResourceAccessKind : std::int32_t {
  Read = 0,
  Write = 1,
  ReadWrite = 2,
};

// One resource (a BufferData or an image record) a launch uses, and how.
struct ResourceAccess {
  const void* object = nullptr;                    // the resource's backing record
  ResourceAccessKind kind = ResourceAccessKind::Read;  // how the launch uses it
};

// A submitted launch that may still run on the device. Kernel execution enqueues them; the engine
// waits for them before a resource they use is released and before the engine retires.
struct ComputeLaunch {
  std::uint64_t id = 0;                      // the engine's launch number
  std::shared_ptr<vk::raii::Fence> fence;    // signalled when the launch has finished
  std::vector<ResourceAccess> accesses;      // every argument of the launch
};

// Chunk counts of the staging transfers, for diagnostics.
struct StagingTransferStats {
  std::uint64_t read_chunks = 0;   // device-to-staging copies submitted by readBuffer
  std::uint64_t write_chunks = 0;  // staging-to-device copies submitted by writeBuffer
};

class VulkanEngine : public std::enable_shared_from_this<VulkanEngine> {
 public:
  VulkanEngine();
  VulkanEngine(const VulkanEngine&) = delete;
  VulkanEngine& operator=(const VulkanEngine&) = delete;
  ~VulkanEngine();

  // Builds the device context for the device index and everything the engine needs. The engine must
  // be owned by a std::shared_ptr (buffers it creates keep a weak reference to it).
  void init(std::uint64_t vk_device_id, bool enable_validation);

  vk::raii::PhysicalDevice& getPhysicalDevice() const;
  vk::raii::Device& getDevice() const;
  VmaAllocator getVma() const;
  vk::raii::Queue& getQueue() const;
  vk::raii::CommandPool& getCommandPool() const;
  vk::raii::DescriptorPool& getDescriptorPool() const;
  std::uint32_t queueFamilyIndex() const;
  const Device& device() const { return device_; }
  std::uint64_t deviceIndex() const { return device_index_; }
  float timestampPeriod() const { return timestamp_period_; }
  bool asyncComputeTimestampsEnabled() const { return async_compute_timestamps_enabled_; }

  // One wait for the device to go idle before clean-up; later calls return at once. Never throws.
  void cleanupWaitIdle();
  bool isRetired() const { return retired_; }
  bool isCleanupWaitDone() const { return cleanup_wait_done_; }
  // Waits for and drops in-flight work, releases staging buffers and fences. Runs once; never throws.
  void retire();

  // In-flight launches.
  void enqueueComputeLaunch(ComputeLaunch launch);
  std::size_t inflightComputeLaunchCount() const;
  void waitInflightComputeLaunches();
  void waitInflightRenderLaunches();
  // Waits for every in-flight launch that uses the buffer, compute first, then render.
  void waitLaunchesUsingBuffer(const BufferData* buffer);
  void resetComputeTimingStats();
  void resetRenderTimingStats();

  // Command buffers and submission.
  vk::raii::CommandBuffer allocateCommandBuffer();
  void submitCommandBuffer(const vk::raii::CommandBuffer& command_buffer, const vk::raii::Fence& fence);
  void submitAndWait(const vk::raii::CommandBuffer& command_buffer, const vk::raii::Fence& fence);
  // The reusable fence of an operation, reset and ready to be signalled.
  std::shared_ptr<vk::raii::Fence> getOperationFence(const std::string& name);

  // Synchronous transfers.
  std::unique_ptr<BufferData> createBuffer(std::size_t size);
  void copyBuffer(const BufferData& source, std::size_t source_offset, const BufferData& destination,
                  std::size_t destination_offset, std::size_t size);
  void fillBuffer(const BufferData& buffer, std::size_t offset, std::size_t size, std::uint32_t value);
  void readBuffer(const BufferData& buffer, std::size_t offset, std::size_t size, void* destination);
  void writeBuffer(const BufferData& buffer, std::size_t offset, std::size_t size, const void* source);
  StagingTransferStats stagingTransferStats() const;

 private:
  void createStagingPair(bool upload);
  void waitLaunchesUsing(std::deque<ComputeLaunch>& launches, std::mutex& mutex, const void* object);
  void waitAllLaunches(std::deque<ComputeLaunch>& launches, std::mutex& mutex);
  void waitLaunchFence(const vk::raii::Fence& fence);

  std::unordered_map<std::string, std::shared_ptr<vk::raii::Fence>> operation_fences_;
  std::atomic<bool> retired_{false};
  std::atomic<bool> cleanup_wait_done_{false};
  std::mutex cleanup_wait_mutex_;
  std::shared_ptr<VkContext> avk2_context_;
  std::unique_ptr<BufferData> download_staging_[2];
  std::unique_ptr<BufferData> upload_staging_[2];
  std::mutex read_transfer_mutex_;
  std::mutex write_transfer_mutex_;
  mutable std::mutex compute_launch_mutex_;
  std::mutex render_launch_mutex_;
  std::uint64_t device_index_ = ~std::uint64_t{0};
  std::uint64_t max_inflight_compute_launches_ = 32;
  std::uint64_t max_inflight_render_launches_ = 32;
  std::deque<ComputeLaunch> inflight_compute_launches_;
  std::deque<ComputeLaunch> inflight_render_launches_;
  std::deque<std::shared_ptr<vk::raii::Fence>> free_fences_;
  std::shared_ptr<vk::raii::QueryPool> async_compute_query_pool_;
  std::shared_ptr<vk::raii::QueryPool> render_query_pool_;
  bool async_compute_timestamps_enabled_ = true;
  bool render_timestamps_enabled_ = true;
  std::uint32_t next_async_compute_query_ = 0;
  std::uint32_t next_render_query_ = 0;
  std::uint64_t next_compute_launch_id_ = 1;
  std::uint64_t next_render_launch_id_ = 1;
  float timestamp_period_ = 1.0F;
  std::atomic<std::uint64_t> read_chunks_{0};
  std::atomic<std::uint64_t> write_chunks_{0};
  Device device_{~std::uint64_t{0}};
};

}  // namespace avk2
