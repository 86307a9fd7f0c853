#pragma once

// The Vulkan compute engine of one GPU context: the device context (logical device, its one queue,
// the memory allocator, command and descriptor pools), the compiled kernels, the launches still in
// flight with their GPU timing and GPU assertion checks, and the synchronous transfers through
// persistent staging memory.
//
// Users serialise their sequences of calls on one engine (the GPU context layer's mutex). The last
// reference of a buffer or image may still be dropped on any thread, and releasing it retires
// finished launches and may check guards: so every operation that touches the device's command and
// descriptor pools, the queue, the operation fences or the launch records holds the engine's
// operation lock (recursive, as releases happen inside retirement). The read and write transfers
// additionally hold a lock of their own, the launch queue another. Vulkan-Hpp types are only
// forward-declared here.
//
// A fence wait that fails (30 s without an answer, or a lost device) leaves the engine failed: what
// the device may still use (the launch records, the command buffers, the staging memory) is kept
// until the engine retires after a device wait, and every further launch, transfer or wait throws at
// once.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/core/data_type.h"
#include "base/gpu/libgpu/shared_device_buffer.h"
#include "base/gpu/libgpu/shared_device_image.h"
#include "base/gpu/libgpu/vulkan/device.h"
#include "base/gpu/libgpu/vulkan/lru_cache.h"
#include "base/gpu/libgpu/vulkan/spirv_reflect/shader_module_info.h"

namespace vk {
enum class Format;
}  // namespace vk

namespace vk::raii {
class CommandBuffer;
class CommandPool;
class DescriptorPool;
class DescriptorSet;
class DescriptorSetLayout;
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
class ImageData;
class VkContext;
class VulkanKernel;

// Every fence wait of the engine gives up after this long (unless a test shortens it).
inline constexpr std::uint64_t VULKAN_TIMEOUT_NANOSECS = 30000000000ULL;
// Timestamp queries in each of the engine's query pools.
inline constexpr std::uint32_t kAsyncTimestampQueryPoolCapacity = 262144;
// Size of each staging buffer and the unit in which reads and writes are cut.
inline constexpr std::size_t kStagingChunkBytes = std::size_t{8} << 20U;
// Compute launches in flight per engine; the next launch waits for the oldest.
inline constexpr std::uint64_t kMaxInflightComputeLaunches = 32;

enum class ResourceAccessKind : std::int32_t {
  Read = 0,
  Write = 1,
  ReadWrite = 2,
};

ResourceAccessKind toResourceAccessKind(DescriptorAccess access);

// One resource a launch uses, and how.
struct ResourceAccess {
  const void* resource = nullptr;                      // the BufferData or ImageData, as an identity
  ResourceAccessKind kind = ResourceAccessKind::Read;  // how the launch uses it
};

// Whether two access lists touch a common resource in a way that orders them (with three kinds that
// is every shared resource).
bool resourceAccessesConflict(const std::vector<ResourceAccess>& a, const std::vector<ResourceAccess>& b);

// A submitted launch that may still run on the device. It keeps everything the device uses alive
// until it is examined and erased.
struct ComputeLaunch {
  std::shared_ptr<VulkanKernel> kernel;                               // also the owner of the assertion slot
  std::shared_ptr<vk::raii::CommandBuffer> command_buffer;            // recorded and submitted
  std::shared_ptr<vk::raii::Fence> fence;                             // signalled when the launch has finished
  std::shared_ptr<vk::raii::DescriptorSet> descriptor_set;            // set 0, the arguments
  std::shared_ptr<vk::raii::DescriptorSet> assertion_descriptor_set;  // set 1, empty without a slot
  std::vector<gpu::shared_device_buffer> buffers;                     // one view per buffer argument
  std::vector<gpu::shared_device_image> images;                       // one copy per image argument
  std::vector<ResourceAccess> accesses;                               // one per argument, in argument order
  std::uint32_t query_begin = 0;                                      // start timestamp query, 0 when off
  std::uint32_t query_end = 0;                                        // end timestamp query, 0 when off
  std::int32_t rassert_slot = -1;                                     // assertion slot 0 or 1, -1 without
  std::uint64_t launch_id = 0;                                        // per engine, from 1, submission order
};

// What tests and diagnostics may see of an in-flight launch.
struct ComputeLaunchSummary {
  std::uint64_t launch_id = 0;    // the launch's number
  std::string kernel;             // its kernel's name
  std::uint32_t query_begin = 0;  // its timestamp queries
  std::uint32_t query_end = 0;
  std::int32_t rassert_slot = -1;  // its assertion slot
};

// GPU time of the timed launches since the last reset, and the live launch counters.
struct AsyncComputeTimingStats {
  double gpu_span_seconds = 0.0;            // first start to last end
  double gpu_busy_seconds = 0.0;            // covered by at least one launch
  double gpu_idle_seconds = 0.0;            // span minus busy
  double gpu_busy_percent = 0.0;            // busy * 100 / span
  double gpu_idle_percent = 0.0;            // idle * 100 / span
  double idle_gap_median_seconds = 0.0;     // median gap between busy intervals (upper middle)
  double idle_gap_max_seconds = 0.0;        // largest gap
  std::uint64_t completed_launches = 0;     // launches examined after finishing
  std::uint64_t idle_gaps = 0;              // number of gaps
  std::uint64_t max_inflight_launches = 0;  // longest queue seen right after an enqueue
  std::uint64_t inflight_waits = 0;         // waits for one launch for capacity, a slot or a resource
  double inflight_wait_seconds = 0.0;       // time spent in those waits
};

// Fills the span, busy, idle and gap fields of stats from (start, end) tick pairs.
void summarizeTimestampPairs(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& pairs, float timestamp_period,
                             AsyncComputeTimingStats& stats);

// The dispatch commands of a grid: nearly equal chunks of at most 65535 groups per axis.
struct DispatchCommand {
  std::array<std::uint32_t, 3> base{};   // first work group of the command
  std::array<std::uint32_t, 3> count{};  // its work groups per axis
};
std::vector<DispatchCommand> planDispatchCommands(const std::array<std::uint64_t, 3>& group_count);

// Chunk counts of the staging transfers, for diagnostics.
struct StagingTransferStats {
  std::uint64_t read_chunks = 0;   // device-to-staging copies submitted by readBuffer
  std::uint64_t write_chunks = 0;  // staging-to-device copies submitted by writeBuffer
};

class VulkanEngine : public std::enable_shared_from_this<VulkanEngine> {
 public:
  using KernelFactory = std::function<std::shared_ptr<VulkanKernel>()>;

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
  // The device context, for objects that must keep the device alive.
  std::shared_ptr<VkContext> deviceContext() const { return avk2_context_; }
  const Device& device() const { return device_; }
  std::uint64_t deviceIndex() const { return device_index_; }
  float timestampPeriod() const { return timestamp_period_; }
  bool asyncComputeTimestampsEnabled() const { return async_compute_timestamps_enabled_; }
  vk::raii::QueryPool& asyncComputeQueryPool() const;

  // The operation lock (see the top of this file). Taken by every launch, transfer, wait, retirement
  // and release; callers that record several commands in a row hold it across them.
  std::unique_lock<std::recursive_mutex> lockOperations() {
    return std::unique_lock<std::recursive_mutex>(operations_mutex_);
  }

  // One wait for the device to go idle before clean-up; later calls return at once. Never throws.
  void cleanupWaitIdle();
  bool isRetired() const { return retired_; }
  bool isCleanupWaitDone() const { return cleanup_wait_done_; }
  // Waits for and drops in-flight work, empties the kernel cache, releases staging buffers and
  // fences. Runs once; never throws.
  void retire();

  // The failed state after a fence wait that did not succeed.
  bool isFailed() const { return failed_; }
  // Throws avk2::vk_exception naming the failed wait when the engine is failed.
  void throwIfFailed() const;
  // The timeout of every fence wait; VULKAN_TIMEOUT_NANOSECS unless a test shortens it.
  void setFenceTimeoutNanoseconds(std::uint64_t timeout) { fence_timeout_nanoseconds_ = timeout; }
  std::uint64_t fenceTimeoutNanoseconds() const { return fence_timeout_nanoseconds_; }

  // Compiled kernels, by program name (family) and entry point (variant); the factory compiles.
  std::shared_ptr<VulkanKernel> getCachedComputeKernel(const std::string& family, const std::string& variant,
                                                       const KernelFactory& factory);
  std::size_t computeCacheFamilyCount() const { return compute_cache_.size(); }

  // Command buffers, descriptor sets and submission.
  vk::raii::CommandBuffer allocateCommandBuffer();
  vk::raii::DescriptorSet allocateDescriptor(const vk::raii::DescriptorSetLayout& layout,
                                             const std::vector<vk::DescriptorType>& types);
  void submitCommandBuffer(const vk::raii::CommandBuffer& command_buffer, const vk::raii::Fence& fence);
  // Submits and waits. When the wait fails the command buffer is taken over by the engine (it may
  // still be in use) and the engine is failed.
  void submitAndWait(vk::raii::CommandBuffer& command_buffer, const vk::raii::Fence& fence);
  // The reusable fence of an operation, reset and ready to be signalled.
  std::shared_ptr<vk::raii::Fence> getOperationFence(const std::string& name);

  // In-flight compute launches.
  std::shared_ptr<vk::raii::Fence> acquireLaunchFence();
  void releaseLaunchFence(std::shared_ptr<vk::raii::Fence> fence);
  // Waits for the oldest launches until fewer than the bound are in flight.
  void waitForComputeLaunchCapacity();
  // Numbers and appends the launch.
  void enqueueComputeLaunch(ComputeLaunch launch);
  // Examines and erases every launch that has finished; never blocks on the device.
  void retireCompletedComputeLaunches();
  void eraseComputeLaunch(std::uint64_t launch_id);
  // Returns once every launch is examined and erased.
  void waitInflightComputeLaunches();
  // Returns once no launch conflicts with the accesses.
  void waitComputeLaunchesUsing(const std::vector<ResourceAccess>& accesses);
  // The waits of the release of a buffer allocation or an image: compute launches, then render.
  void waitLaunchesUsingBuffer(const BufferData* buffer);
  void waitLaunchesUsingImage(const ImageData* image);
  std::size_t inflightComputeLaunchCount() const;
  std::vector<ComputeLaunchSummary> inflightComputeLaunchSummaries() const;
  std::uint64_t maxInflightComputeLaunches() const { return max_inflight_compute_launches_; }
  // The first of count consecutive timestamp queries; drains every launch when the pool wraps.
  std::uint32_t allocateTimestampQueries(std::uint32_t count);
  AsyncComputeTimingStats getComputeTimingStats(bool wait_all);
  void resetComputeTimingStats();
  // A free assertion slot of the kernel, waiting for its oldest launch when both are taken. The
  // launch resets the slot itself.
  std::int32_t acquireRassertSlot(const std::shared_ptr<VulkanKernel>& kernel);

  // Render launches: this system submits none, so their queue stays empty.
  void waitInflightRenderLaunches();
  void resetRenderTimingStats();

  // Synchronous transfers.
  std::unique_ptr<BufferData> createBuffer(std::size_t size);
  std::unique_ptr<ImageData> createImage2DArray(std::uint64_t width, std::uint64_t height, std::uint64_t cn,
                                                vk::Format format, std::uint32_t usage_flags);
  std::unique_ptr<ImageData> createImage2DArray(std::uint64_t width, std::uint64_t height, std::uint64_t cn,
                                                vk::Format format);
  std::unique_ptr<ImageData> createImage2DArray(std::uint64_t width, std::uint64_t height, std::uint64_t cn,
                                                halvestra::base::DataType type);
  void copyBuffer(const BufferData& source, std::size_t source_offset, const BufferData& destination,
                  std::size_t destination_offset, std::size_t size);
  void copyBufferToImage(const BufferData& source, std::size_t source_offset, ImageData& image_dst, std::uint64_t width,
                         std::uint64_t height, std::uint64_t dst_x_offset, std::uint64_t dst_y_offset);
  void fillBuffer(const BufferData& buffer, std::size_t offset, std::size_t size, std::uint32_t value);
  void readBuffer(const BufferData& buffer, std::size_t offset, std::size_t size, void* destination);
  void writeBuffer(const BufferData& buffer, std::size_t offset, std::size_t size, const void* source);
  StagingTransferStats stagingTransferStats() const;

 private:
  // A copy of what examining a launch needs.
  struct LaunchProbe {
    std::uint64_t launch_id = 0;
    std::shared_ptr<vk::raii::Fence> fence;
    std::shared_ptr<VulkanKernel> kernel;
    std::uint32_t query_begin = 0;
    std::int32_t rassert_slot = -1;
  };

  static LaunchProbe probeOf(const ComputeLaunch& launch);
  void createStagingPair(bool upload);
  // Waits for the launch's fence and examines it. A failed wait leaves the engine failed and the
  // record in the queue; a failed examination erases the record. Either way it throws.
  void waitComputeLaunch(const LaunchProbe& launch);
  // The same on behalf of another operation, counted in the timing statistics.
  void waitComputeLaunchForOthers(const LaunchProbe& launch);
  void checkComputeLaunch(const LaunchProbe& launch);
  void readComputeLaunchTimestamps(const LaunchProbe& launch);
  // Waits for a fence with the engine's timeout; a failure marks the engine failed and throws
  // through avk2::checkResult with the call text.
  void waitFence(const vk::raii::Fence& fence, std::uint64_t code, int line, const char* call_text);
  // waitFence for a transfer; on failure the command buffer is kept for the device.
  void waitTransfer(vk::raii::CommandBuffer& command_buffer, const vk::raii::Fence& fence, std::uint64_t code, int line,
                    const char* call_text);
  void markFailed(const std::string& reason);
  void waitDeviceIdleReporting(const char* stage);

  std::recursive_mutex operations_mutex_;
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
  std::size_t compute_cache_family_capacity_ = 4;
  std::unordered_map<std::string, LruCache<std::string, std::shared_ptr<VulkanKernel>>> compute_cache_;
  std::uint64_t device_index_ = ~std::uint64_t{0};
  std::uint64_t max_inflight_compute_launches_ = kMaxInflightComputeLaunches;
  std::uint64_t max_inflight_render_launches_ = kMaxInflightComputeLaunches;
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
  std::vector<std::pair<std::uint64_t, std::uint64_t>> async_compute_timestamp_pairs_;
  AsyncComputeTimingStats compute_timing_stats_;
  AsyncComputeTimingStats render_timing_stats_;
  std::atomic<std::uint64_t> read_chunks_{0};
  std::atomic<std::uint64_t> write_chunks_{0};
  std::uint64_t fence_timeout_nanoseconds_ = VULKAN_TIMEOUT_NANOSECS;
  std::atomic<bool> failed_{false};
  mutable std::mutex failure_mutex_;
  std::string failure_reason_;
  std::vector<std::shared_ptr<vk::raii::CommandBuffer>> kept_command_buffers_;
  Device device_{~std::uint64_t{0}};
};

}  // namespace avk2
