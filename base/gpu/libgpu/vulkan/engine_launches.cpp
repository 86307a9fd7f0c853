// The engine's side of asynchronous kernel launches: the in-flight queue with its bound, the fence
// list, retirement of finished launches, the waits for capacity, assertion slots and resources, GPU
// timestamps and their summary, and the check of the GPU assertion slots.
//
// No fence wait, device read or check runs while a launch lock is held: every operation copies what
// it needs of a record under the lock and works on the copy. The engine's operation lock, which every
// operation here holds throughout, makes the examination and erasure of a launch one step: a launch
// is examined exactly once, whichever thread retires it (a release on another thread included), and
// its command buffer and sets go back to their pools while no other thread records.

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "base/core/rassert.h"
#include "base/gpu/libgpu/vulkan/data_buffer.h"
#include "base/gpu/libgpu/vulkan/data_image.h"
#include "base/gpu/libgpu/vulkan/engine.h"
#include "base/gpu/libgpu/vulkan/kernel.h"
#include "base/gpu/libgpu/vulkan/utils.h"
#include "base/gpu/libgpu/vulkan/vk_context.h"
#include "base/time/elapsed_seconds.h"

namespace avk2 {

namespace {

using halvestra::base::time::secondsSince;

bool writes(ResourceAccessKind kind) {
  return kind == ResourceAccessKind::Write || kind == ResourceAccessKind::ReadWrite;
}

bool reads(ResourceAccessKind kind) {
  return kind == ResourceAccessKind::Read || kind == ResourceAccessKind::ReadWrite;
}

}  // namespace

ResourceAccessKind toResourceAccessKind(DescriptorAccess access) {
  switch (access) {
    case DescriptorAccess::ReadOnly:
      return ResourceAccessKind::Read;
    case DescriptorAccess::WriteOnly:
      return ResourceAccessKind::Write;
    case DescriptorAccess::ReadWrite:
    case DescriptorAccess::NoAccess:
      return ResourceAccessKind::ReadWrite;
  }
  RASSERT(false, 0x8bbb19b7ee704bc1ULL, static_cast<std::uint32_t>(access));
}

bool resourceAccessesConflict(const std::vector<ResourceAccess>& a, const std::vector<ResourceAccess>& b) {
  for (const ResourceAccess& first : a) {
    for (const ResourceAccess& second : b) {
      if (first.resource == second.resource &&
          (writes(first.kind) || writes(second.kind) || (reads(first.kind) && reads(second.kind)))) {
        return true;
      }
    }
  }
  return false;
}

void summarizeTimestampPairs(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& pairs, float timestamp_period,
                             AsyncComputeTimingStats& stats) {
  if (pairs.empty()) {
    return;
  }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> sorted = pairs;
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::uint64_t busy = 0;
  std::vector<std::uint64_t> gaps;
  std::uint64_t current_start = sorted.front().first;
  std::uint64_t current_end = sorted.front().second;
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i].first > current_end) {
      busy += current_end - current_start;
      gaps.push_back(sorted[i].first - current_end);
      current_start = sorted[i].first;
      current_end = sorted[i].second;
    } else {
      current_end = std::max(current_end, sorted[i].second);
    }
  }
  busy += current_end - current_start;
  const std::uint64_t span = current_end - sorted.front().first;
  const double seconds_per_tick = static_cast<double>(timestamp_period) * 1e-9;
  stats.gpu_span_seconds = static_cast<double>(span) * seconds_per_tick;
  stats.gpu_busy_seconds = static_cast<double>(busy) * seconds_per_tick;
  stats.gpu_idle_seconds = static_cast<double>(span - busy) * seconds_per_tick;
  if (stats.gpu_span_seconds > 0.0) {
    stats.gpu_busy_percent = stats.gpu_busy_seconds * 100.0 / stats.gpu_span_seconds;
    stats.gpu_idle_percent = stats.gpu_idle_seconds * 100.0 / stats.gpu_span_seconds;
  }
  stats.idle_gaps = gaps.size();
  if (!gaps.empty()) {
    std::sort(gaps.begin(), gaps.end());
    stats.idle_gap_median_seconds = static_cast<double>(gaps[gaps.size() / 2]) * seconds_per_tick;
    stats.idle_gap_max_seconds = static_cast<double>(gaps.back()) * seconds_per_tick;
  }
}

VulkanEngine::LaunchProbe VulkanEngine::probeOf(const ComputeLaunch& launch) {
  LaunchProbe probe;
  probe.launch_id = launch.launch_id;
  probe.fence = launch.fence;
  probe.kernel = launch.kernel;
  probe.query_begin = launch.query_begin;
  probe.rassert_slot = launch.rassert_slot;
  return probe;
}

std::shared_ptr<vk::raii::Fence> VulkanEngine::acquireLaunchFence() {
  const auto operations = lockOperations();
  std::lock_guard<std::mutex> compute_lock(compute_launch_mutex_);
  std::lock_guard<std::mutex> render_lock(render_launch_mutex_);
  if (!free_fences_.empty()) {
    std::shared_ptr<vk::raii::Fence> fence = std::move(free_fences_.front());
    free_fences_.pop_front();
    withCallText("vk::Device::resetFences", [&] { getDevice().resetFences(**fence); });
    return fence;
  }
  return withCallText("Device::createFence",
                      [&] { return std::make_shared<vk::raii::Fence>(getDevice(), vk::FenceCreateInfo()); });
}

void VulkanEngine::releaseLaunchFence(std::shared_ptr<vk::raii::Fence> fence) {
  const auto operations = lockOperations();
  if (!fence) {
    return;
  }
  std::lock_guard<std::mutex> compute_lock(compute_launch_mutex_);
  std::lock_guard<std::mutex> render_lock(render_launch_mutex_);
  free_fences_.push_back(std::move(fence));
}

void VulkanEngine::enqueueComputeLaunch(ComputeLaunch launch) {
  const auto operations = lockOperations();
  std::lock_guard<std::mutex> lock(compute_launch_mutex_);
  launch.launch_id = next_compute_launch_id_++;
  inflight_compute_launches_.push_back(std::move(launch));
  compute_timing_stats_.max_inflight_launches =
      std::max<std::uint64_t>(compute_timing_stats_.max_inflight_launches, inflight_compute_launches_.size());
}

std::size_t VulkanEngine::inflightComputeLaunchCount() const {
  std::lock_guard<std::mutex> lock(compute_launch_mutex_);
  return inflight_compute_launches_.size();
}

std::vector<ComputeLaunchSummary> VulkanEngine::inflightComputeLaunchSummaries() const {
  std::lock_guard<std::mutex> lock(compute_launch_mutex_);
  std::vector<ComputeLaunchSummary> summaries;
  for (const ComputeLaunch& launch : inflight_compute_launches_) {
    ComputeLaunchSummary summary;
    summary.launch_id = launch.launch_id;
    summary.kernel = launch.kernel ? launch.kernel->name() : std::string();
    summary.query_begin = launch.query_begin;
    summary.query_end = launch.query_end;
    summary.rassert_slot = launch.rassert_slot;
    summaries.push_back(std::move(summary));
  }
  return summaries;
}

void VulkanEngine::eraseComputeLaunch(std::uint64_t launch_id) {
  const auto operations = lockOperations();
  ComputeLaunch erased;
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(compute_launch_mutex_);
    const auto position =
        std::find_if(inflight_compute_launches_.begin(), inflight_compute_launches_.end(),
                     [launch_id](const ComputeLaunch& launch) { return launch.launch_id == launch_id; });
    if (position != inflight_compute_launches_.end()) {
      erased = std::move(*position);
      inflight_compute_launches_.erase(position);
      found = true;
    }
  }
  if (found) {
    releaseLaunchFence(std::move(erased.fence));
  }
  // The record goes here: its command buffer and sets return to their pools and its references on
  // the kernel, buffers and images are dropped (a last reference releases the resource).
}

void VulkanEngine::readComputeLaunchTimestamps(const LaunchProbe& launch) {
  if (async_compute_timestamps_enabled_) {
    std::uint64_t ticks[2] = {0, 0};
    const vk::Result result = static_cast<vk::Result>(getDevice().getDispatcher()->vkGetQueryPoolResults(
        static_cast<VkDevice>(*getDevice()), static_cast<VkQueryPool>(*asyncComputeQueryPool()), launch.query_begin, 2,
        sizeof(ticks), ticks, sizeof(std::uint64_t), VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT));
    checkResult(static_cast<std::int64_t>(result), 0x36fdfcc1ca89c3ddULL, __LINE__, "result: ");
    if (ticks[1] >= ticks[0]) {
      async_compute_timestamp_pairs_.emplace_back(ticks[0], ticks[1]);
    }
  }
  ++compute_timing_stats_.completed_launches;
}

void VulkanEngine::checkComputeLaunch(const LaunchProbe& launch) {
  readComputeLaunchTimestamps(launch);
  if (launch.kernel && launch.rassert_slot >= 0) {
    launch.kernel->checkRassertCode(*this, static_cast<std::size_t>(launch.rassert_slot));
  }
}

void VulkanEngine::waitComputeLaunch(const LaunchProbe& launch) {
  const auto operations = lockOperations();
  throwIfFailed();
  if (launch.fence) {
    // A failed wait leaves the record where it is: the device may still use what it holds.
    waitFence(*launch.fence, 0xfdf0cb0564509bc7ULL, __LINE__,
              "getDevice().waitForFences(vk::Fence(*launch.fence), true, VULKAN_TIMEOUT_NANOSECS)");
  }
  try {
    checkComputeLaunch(launch);
  } catch (...) {
    eraseComputeLaunch(launch.launch_id);
    throw;
  }
  eraseComputeLaunch(launch.launch_id);
}

void VulkanEngine::waitComputeLaunchForOthers(const LaunchProbe& launch) {
  const auto operations = lockOperations();
  const auto start = std::chrono::steady_clock::now();
  waitComputeLaunch(launch);
  compute_timing_stats_.inflight_wait_seconds += secondsSince(start);
  ++compute_timing_stats_.inflight_waits;
}

void VulkanEngine::retireCompletedComputeLaunches() {
  const auto operations = lockOperations();
  if (failed_) {
    return;
  }
  for (;;) {
    LaunchProbe finished;
    bool found = false;
    {
      std::lock_guard<std::mutex> lock(compute_launch_mutex_);
      for (const ComputeLaunch& launch : inflight_compute_launches_) {
        if (!launch.fence) {
          continue;
        }
        const vk::Result status = withCallText("vk::Device::getFenceStatus", [&] { return launch.fence->getStatus(); });
        if (status == vk::Result::eSuccess) {
          finished = probeOf(launch);
          found = true;
          break;
        }
      }
    }
    if (!found) {
      return;
    }
    try {
      checkComputeLaunch(finished);
    } catch (...) {
      eraseComputeLaunch(finished.launch_id);
      throw;
    }
    eraseComputeLaunch(finished.launch_id);
  }
}

void VulkanEngine::waitInflightComputeLaunches() {
  const auto operations = lockOperations();
  for (;;) {
    retireCompletedComputeLaunches();
    LaunchProbe oldest;
    {
      std::lock_guard<std::mutex> lock(compute_launch_mutex_);
      if (inflight_compute_launches_.empty()) {
        return;
      }
      oldest = probeOf(inflight_compute_launches_.front());
    }
    waitComputeLaunch(oldest);
  }
}

void VulkanEngine::waitForComputeLaunchCapacity() {
  const auto operations = lockOperations();
  for (;;) {
    LaunchProbe oldest;
    {
      std::lock_guard<std::mutex> lock(compute_launch_mutex_);
      if (inflight_compute_launches_.size() < max_inflight_compute_launches_) {
        return;
      }
      oldest = probeOf(inflight_compute_launches_.front());
    }
    waitComputeLaunchForOthers(oldest);
  }
}

void VulkanEngine::waitComputeLaunchesUsing(const std::vector<ResourceAccess>& accesses) {
  const auto operations = lockOperations();
  for (;;) {
    retireCompletedComputeLaunches();
    LaunchProbe user;
    {
      std::lock_guard<std::mutex> lock(compute_launch_mutex_);
      const auto found = std::find_if(
          inflight_compute_launches_.begin(), inflight_compute_launches_.end(),
          [&](const ComputeLaunch& launch) { return resourceAccessesConflict(accesses, launch.accesses); });
      if (found == inflight_compute_launches_.end()) {
        return;
      }
      user = probeOf(*found);
    }
    waitComputeLaunchForOthers(user);
  }
}

void VulkanEngine::waitLaunchesUsingBuffer(const BufferData* buffer) {
  const std::vector<ResourceAccess> accesses = {{buffer, ResourceAccessKind::ReadWrite}};
  waitComputeLaunchesUsing(accesses);
  // No render launch is ever submitted; its queue has nothing to wait for.
}

void VulkanEngine::waitLaunchesUsingImage(const ImageData* image) {
  const std::vector<ResourceAccess> accesses = {{image, ResourceAccessKind::ReadWrite}};
  waitComputeLaunchesUsing(accesses);
}

std::uint32_t VulkanEngine::allocateTimestampQueries(std::uint32_t count) {
  const auto operations = lockOperations();
  RASSERT(async_compute_timestamps_enabled_, 0x1a18695a69463fc9ULL);
  RASSERT(async_compute_query_pool_, 0xefafb4a3763c12b8ULL);
  RASSERT(count <= kAsyncTimestampQueryPoolCapacity, 0x78d57424e169b704ULL, count, kAsyncTimestampQueryPoolCapacity);
  if (std::uint64_t{next_async_compute_query_} + count > kAsyncTimestampQueryPoolCapacity) {
    // Every timed launch is read once the queue has drained, so the pool starts over.
    waitInflightComputeLaunches();
    next_async_compute_query_ = 0;
  }
  RASSERT(next_async_compute_query_ + count <= kAsyncTimestampQueryPoolCapacity, 0xda3f4b98f6be34ddULL,
          next_async_compute_query_, count);
  const std::uint32_t first = next_async_compute_query_;
  next_async_compute_query_ += count;
  return first;
}

AsyncComputeTimingStats VulkanEngine::getComputeTimingStats(bool wait_all) {
  const auto operations = lockOperations();
  if (wait_all) {
    waitInflightComputeLaunches();
  } else {
    retireCompletedComputeLaunches();
  }
  AsyncComputeTimingStats result = compute_timing_stats_;
  summarizeTimestampPairs(async_compute_timestamp_pairs_, timestamp_period_, result);
  return result;
}

void VulkanEngine::resetComputeTimingStats() {
  const auto operations = lockOperations();
  waitInflightComputeLaunches();
  compute_timing_stats_ = AsyncComputeTimingStats();
  async_compute_timestamp_pairs_.clear();
  next_async_compute_query_ = 0;
}

std::int32_t VulkanEngine::acquireRassertSlot(const std::shared_ptr<VulkanKernel>& kernel) {
  const auto operations = lockOperations();
  RASSERT(kernel && kernel->isRassertUsed(), 0x7128423f807b123fULL);
  for (;;) {
    retireCompletedComputeLaunches();
    bool taken[kRassertSlotsPerKernel] = {false, false};
    LaunchProbe oldest_holder;
    bool holder_found = false;
    {
      std::lock_guard<std::mutex> lock(compute_launch_mutex_);
      for (const ComputeLaunch& launch : inflight_compute_launches_) {
        if (launch.kernel != kernel || launch.rassert_slot < 0) {
          continue;
        }
        taken[launch.rassert_slot] = true;
        if (!holder_found) {
          oldest_holder = probeOf(launch);
          holder_found = true;
        }
      }
    }
    for (std::size_t slot = 0; slot < kRassertSlotsPerKernel; ++slot) {
      if (!taken[slot]) {
        return static_cast<std::int32_t>(slot);
      }
    }
    waitComputeLaunchForOthers(oldest_holder);
  }
}

void VulkanEngine::waitInflightRenderLaunches() {
  const auto operations = lockOperations();
  // Nothing enqueues render launches; the loop only drops what a future producer might leave.
  for (;;) {
    ComputeLaunch oldest;
    {
      std::lock_guard<std::mutex> lock(render_launch_mutex_);
      if (inflight_render_launches_.empty()) {
        return;
      }
      oldest = inflight_render_launches_.front();
    }
    if (oldest.fence) {
      waitFence(*oldest.fence, 0xf4043c1dbd3e3fd8ULL, __LINE__,
                "getDevice().waitForFences(vk::Fence(*launch.fence), true, VULKAN_TIMEOUT_NANOSECS)");
    }
    std::lock_guard<std::mutex> lock(render_launch_mutex_);
    inflight_render_launches_.pop_front();
  }
}

void VulkanEngine::resetRenderTimingStats() {
  const auto operations = lockOperations();
  waitInflightRenderLaunches();
  render_timing_stats_ = AsyncComputeTimingStats();
  next_render_query_ = 0;
}

}  // namespace avk2
