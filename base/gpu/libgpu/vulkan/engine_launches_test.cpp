#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/core/rassert.h"
#include "base/gpu/libgpu/context.h"
#include "base/gpu/libgpu/gpu_exceptions.h"
#include "base/gpu/libgpu/shared_device_buffer.h"
#include "base/gpu/libgpu/vulkan/engine.h"
#include "base/gpu/libgpu/vulkan/kernel.h"
#include "base/gpu/libgpu/vulkan/kernel_source.h"
#include "base/gpu/libgpu/vulkan/test_kernels/test_kernels.h"
#include "base/gpu/libgpu/vulkan/vulkan_test_support.h"
#include "base/parallel/bounded_blocking_queue.h"
#include "base/parallel/exception_dispatcher.h"
#include "base/testing/failure_text.h"
#include "base/testing/scoped_environment.h"

namespace {

using avk2::AsyncComputeTimingStats;
using avk2::ResourceAccessKind;
using halvestra::testing::assertCondition;
using halvestra::testing::assertMessage;
using halvestra::testing::expectRaise;
using halvestra::testing::ScopedEnvironment;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace test_kernels = avk2::kernels::gpu_test;

// One invocation of the spin kernel: LCG steps from seed + index.
std::uint32_t spun(std::uint32_t seed, std::uint32_t iterations) {
  std::uint32_t state = seed;
  for (std::uint32_t step = 0; step < iterations; ++step) {
    state = state * 1664525U + 1013904223U;
  }
  return state;
}

struct SpinParameters {
  std::uint32_t iterations;
  std::uint32_t seed;
};

struct AssertParameters {
  std::uint32_t count;
  std::uint32_t forbidden;
  std::uint32_t iterations;
};

// A long launch: this many invocations of the spin kernels, kLongSpin steps each, keep lavapipe busy
// for about 50 ms on 8 cores and 200 ms on 2, while submitting a few dozen launches behind it takes
// the host a few milliseconds.
constexpr std::uint32_t kLongInvocations = 64 * 64;
constexpr std::uint32_t kLongSpin = 60000;

TEST(TimestampSummaryTest, MergesOverlappingIntervals) {
  AsyncComputeTimingStats stats;
  avk2::summarizeTimestampPairs({{0, 10}, {30, 40}, {5, 20}}, 1.0F, stats);
  EXPECT_DOUBLE_EQ(stats.gpu_span_seconds, 40e-9);
  EXPECT_DOUBLE_EQ(stats.gpu_busy_seconds, 30e-9);
  EXPECT_DOUBLE_EQ(stats.gpu_idle_seconds, 10e-9);
  EXPECT_DOUBLE_EQ(stats.gpu_busy_percent, 75.0);
  EXPECT_DOUBLE_EQ(stats.gpu_idle_percent, 25.0);
  EXPECT_EQ(stats.idle_gaps, 1U);
  EXPECT_DOUBLE_EQ(stats.idle_gap_median_seconds, 10e-9);
  EXPECT_DOUBLE_EQ(stats.idle_gap_max_seconds, 10e-9);

  AsyncComputeTimingStats nested;
  avk2::summarizeTimestampPairs({{0, 50}, {10, 20}}, 1.0F, nested);
  EXPECT_DOUBLE_EQ(nested.gpu_span_seconds, 50e-9);
  EXPECT_DOUBLE_EQ(nested.gpu_busy_seconds, 50e-9);
  EXPECT_DOUBLE_EQ(nested.gpu_idle_seconds, 0.0);
  EXPECT_EQ(nested.idle_gaps, 0U);

  // Gaps of 2 and 6 ticks at 2 ns per tick: the median is the upper middle one.
  AsyncComputeTimingStats gaps;
  avk2::summarizeTimestampPairs({{0, 1}, {3, 4}, {10, 11}}, 2.0F, gaps);
  EXPECT_EQ(gaps.idle_gaps, 2U);
  EXPECT_DOUBLE_EQ(gaps.idle_gap_median_seconds, 12e-9);
  EXPECT_DOUBLE_EQ(gaps.idle_gap_max_seconds, 12e-9);
  EXPECT_DOUBLE_EQ(gaps.gpu_span_seconds, 22e-9);

  AsyncComputeTimingStats none;
  avk2::summarizeTimestampPairs({}, 1.0F, none);
  EXPECT_EQ(none.gpu_span_seconds, 0.0);
}

TEST(ResourceAccessTest, ListsConflictWhenTheyShareAResource) {
  int first = 0;
  int second = 0;
  const std::vector<avk2::ResourceAccess> reads_first = {{&first, ResourceAccessKind::Read}};
  EXPECT_TRUE(avk2::resourceAccessesConflict(reads_first, {{&first, ResourceAccessKind::Read}}));
  EXPECT_TRUE(avk2::resourceAccessesConflict(reads_first, {{&first, ResourceAccessKind::Write}}));
  EXPECT_TRUE(avk2::resourceAccessesConflict(
      {{&second, ResourceAccessKind::Write}, {&first, ResourceAccessKind::ReadWrite}}, reads_first));
  EXPECT_FALSE(avk2::resourceAccessesConflict(reads_first, {{&second, ResourceAccessKind::ReadWrite}}));
  EXPECT_FALSE(avk2::resourceAccessesConflict(reads_first, {}));

  EXPECT_EQ(avk2::toResourceAccessKind(avk2::DescriptorAccess::ReadOnly), ResourceAccessKind::Read);
  EXPECT_EQ(avk2::toResourceAccessKind(avk2::DescriptorAccess::WriteOnly), ResourceAccessKind::Write);
  EXPECT_EQ(avk2::toResourceAccessKind(avk2::DescriptorAccess::ReadWrite), ResourceAccessKind::ReadWrite);
  EXPECT_EQ(avk2::toResourceAccessKind(avk2::DescriptorAccess::NoAccess), ResourceAccessKind::ReadWrite);
  EXPECT_EQ(assertCondition([] { avk2::toResourceAccessKind(static_cast<avk2::DescriptorAccess>(4)); }), "false");
}

TEST(RassertWordsTest, CodeOrLineMeansFailureAndGuardsMustHold) {
  constexpr std::uint32_t kGuard = avk2::VK_RASSERT_CODE_MAGIC_GUARDS;
  EXPECT_EQ(kGuard, 239239239U);
  EXPECT_NO_THROW(avk2::checkVulkanRassertWords({kGuard, 0, 0, kGuard}));
  EXPECT_EQ(expectRaise([] { avk2::checkVulkanRassertWords({kGuard, 7, 42, kGuard}); },
                        "code == VK_RASSERT_CODE_EMPTY && line == VK_RASSERT_LINE_EMPTY"),
            "Vulkan kernel detected error on GPU with code=7 at kernel line=42");
  EXPECT_EQ(assertMessage([] {
              avk2::checkVulkanRassertWords({kGuard, 0, 3, kGuard});
            }),
            "Vulkan kernel detected error on GPU with code=0 at kernel line=3");
  EXPECT_EQ(assertCondition([] {
              avk2::checkVulkanRassertWords({kGuard, 7, 42, 5});
            }),
            "data_code_and_line[3] == VK_RASSERT_CODE_MAGIC_GUARDS");
  EXPECT_EQ(assertCondition([] {
              avk2::checkVulkanRassertWords({0, 0, 0, kGuard});
            }),
            "data_code_and_line[0] == VK_RASSERT_CODE_MAGIC_GUARDS");
}

class ComputeLaunchesOnVulkanTest : public halvestra::testing::VulkanContextTest {
 protected:
  avk2::VulkanEngine& engine() { return *context().vk(); }

  // invocations of the spin kernel, iterations steps each, into results.
  void spin(avk2::KernelSource& kernel, const gpu::shared_device_buffer& results, std::uint32_t iterations,
            std::uint32_t seed, std::uint32_t invocations = 64) {
    kernel.exec(avk2::PushConstant(SpinParameters{iterations, seed}), gpu::WorkSize1DTo2D(64, invocations), results);
  }
  void spinLong(avk2::KernelSource& kernel, const gpu::shared_device_buffer& results) {
    spin(kernel, results, kLongSpin, 0, kLongInvocations);
  }

  std::vector<std::int32_t> inflightSlots() {
    std::vector<std::int32_t> slots;
    for (const avk2::ComputeLaunchSummary& launch : engine().inflightComputeLaunchSummaries()) {
      slots.push_back(launch.rassert_slot);
    }
    return slots;
  }
};

TEST_F(ComputeLaunchesOnVulkanTest, TheThirtyThirdLaunchWaitsForTheOldest) {
  avk2::KernelSource kernel(test_kernels::program_020_spin);
  gpu::shared_device_buffer_typed<std::uint32_t> long_results(kLongInvocations);
  gpu::shared_device_buffer_typed<std::uint32_t> results(64 * 33);
  engine().resetComputeTimingStats();
  // The first launch runs long; the 32 behind it cannot finish before it.
  // Views made beforehand, so that nothing but the launches happens between them.
  std::vector<gpu::shared_device_buffer> parts;
  for (std::uint32_t launch = 0; launch < 33; ++launch) {
    parts.emplace_back(results, launch * 64 * sizeof(std::uint32_t));
  }
  spinLong(kernel, long_results);
  for (std::uint32_t launch = 1; launch < 33; ++launch) {
    spin(kernel, parts[launch], 10, launch * 1000);
  }
  const AsyncComputeTimingStats live = engine().getComputeTimingStats(false);
  EXPECT_GE(live.inflight_waits, 1U);
  EXPECT_EQ(live.max_inflight_launches, 32U);
  EXPECT_GT(live.inflight_wait_seconds, 0.0);

  const AsyncComputeTimingStats all = engine().getComputeTimingStats(true);
  EXPECT_EQ(all.completed_launches, 33U);
  EXPECT_EQ(engine().inflightComputeLaunchCount(), 0U);
  EXPECT_GT(all.gpu_busy_seconds, 0.0);
  EXPECT_LE(all.gpu_busy_seconds, all.gpu_span_seconds);
  EXPECT_NEAR(all.gpu_idle_seconds, all.gpu_span_seconds - all.gpu_busy_seconds, 1e-12);

  const std::vector<std::uint32_t> long_values = long_results.readVector();
  EXPECT_EQ(long_values[0], spun(0, kLongSpin));
  EXPECT_EQ(long_values[kLongInvocations - 1], spun(kLongInvocations - 1, kLongSpin));
  EXPECT_EQ(results.readVector()[64 * 32 + 5], spun(32005, 10));

  engine().resetComputeTimingStats();
  const AsyncComputeTimingStats reset = engine().getComputeTimingStats(false);
  EXPECT_EQ(reset.completed_launches, 0U);
  EXPECT_EQ(reset.max_inflight_launches, 0U);
  EXPECT_EQ(reset.gpu_span_seconds, 0.0);
}

// The last view of a launch argument may be dropped on another thread while the launching thread
// goes on launching: every launch is still examined exactly once, and the engine's pools and queue
// are never used from two threads at once (the validation run of this suite reports such use). The
// releasing thread has no active context in the first half and the launching thread's context in
// the second, where its last releases also check the guards.
TEST_F(ComputeLaunchesOnVulkanTest, ReleasesOnAnotherThreadLeaveOneCompletionPerLaunch) {
  constexpr std::uint32_t kLaunches = 1000;
  avk2::KernelSource kernel(test_kernels::program_020_spin);
  engine().resetComputeTimingStats();
  for (const bool releaser_has_context : {false, true}) {
    halvestra::base::parallel::ExceptionDispatcher dispatcher;
    halvestra::base::parallel::BoundedBlockingQueue<gpu::shared_device_buffer_typed<std::uint32_t>> handed(dispatcher,
                                                                                                           8);
    std::thread releaser([&] {
      gpu::Context shared = context();
      if (releaser_has_context) {
        shared.makeCurrent();
      }
      // Held until more launches than can be in flight have followed: by then the launch that used a
      // buffer has been erased, and the view dropped here is the last one.
      std::deque<gpu::shared_device_buffer_typed<std::uint32_t>> held;
      while (std::optional<gpu::shared_device_buffer_typed<std::uint32_t>> results = handed.pop()) {
        held.push_back(std::move(*results));
        if (held.size() > avk2::kMaxInflightComputeLaunches + 8) {
          held.pop_front();
        }
      }
      held.clear();
      gpu::detachCurrentContext();
    });
    for (std::uint32_t launch = 0; launch < kLaunches; ++launch) {
      gpu::shared_device_buffer_typed<std::uint32_t> results(64);
      spin(kernel, results, 10, launch);
      if (!handed.push(std::move(results))) {
        ADD_FAILURE() << "the hand-over queue refused launch " << launch;
        break;
      }
    }
    handed.close();
    releaser.join();
  }
  const AsyncComputeTimingStats stats = engine().getComputeTimingStats(true);
  EXPECT_EQ(stats.completed_launches, 2 * kLaunches);
  EXPECT_EQ(engine().inflightComputeLaunchCount(), 0U);
}

TEST_F(ComputeLaunchesOnVulkanTest, GpuAssertionSurfacesWhereTheLaunchIsExamined) {
  avk2::KernelSource kernel(test_kernels::program_030_assert);
  std::vector<std::uint32_t> host(64, 1);
  host[17] = 7;
  gpu::shared_device_buffer_typed<std::uint32_t> values(64);
  values.write(host.data(), host.size());
  gpu::shared_device_buffer_typed<std::uint32_t> spun_values(64);

  kernel.exec(avk2::PushConstant(AssertParameters{64, 7, 1}), gpu::WorkSize1DTo2D(64, 64), values, spun_values);
  EXPECT_EQ(expectRaise([&] { engine().waitInflightComputeLaunches(); },
                        "code == VK_RASSERT_CODE_EMPTY && line == VK_RASSERT_LINE_EMPTY"),
            "Vulkan kernel detected error on GPU with code=7 at kernel line=42");
  EXPECT_EQ(engine().inflightComputeLaunchCount(), 0U);

  // The slot is reset for the next launch: a launch that passes its check raises nothing.
  kernel.exec(avk2::PushConstant(AssertParameters{64, 9, 1}), gpu::WorkSize1DTo2D(64, 64), values, spun_values);
  engine().waitInflightComputeLaunches();
  // A failure is also raised by the next launch that finds the failed one finished.
  kernel.exec(avk2::PushConstant(AssertParameters{64, 1, 1}), gpu::WorkSize1DTo2D(64, 64), values, spun_values);
  engine().getDevice().waitIdle();
  avk2::KernelSource scale(test_kernels::program_010_scale);
  EXPECT_EQ(assertMessage([&] { engine().retireCompletedComputeLaunches(); }),
            "Vulkan kernel detected error on GPU with code=7 at kernel line=42");
  EXPECT_EQ(engine().inflightComputeLaunchCount(), 0U);
}

TEST_F(ComputeLaunchesOnVulkanTest, AssertionSlotsAlternateAndTheThirdLaunchWaits) {
  avk2::KernelSource kernel(test_kernels::program_030_assert);
  gpu::shared_device_buffer_typed<std::uint32_t> values(kLongInvocations);
  values.fill(1U);
  gpu::shared_device_buffer_typed<std::uint32_t> spun_values(kLongInvocations);
  engine().resetComputeTimingStats();
  const auto launch = [&](std::uint32_t iterations, std::uint32_t invocations = 64) {
    kernel.exec(avk2::PushConstant(AssertParameters{invocations, 7, iterations}), gpu::WorkSize1DTo2D(64, invocations),
                values, spun_values);
  };
  launch(kLongSpin, kLongInvocations);
  launch(10);
  EXPECT_THAT(inflightSlots(), ElementsAre(0, 1));
  // The third launch is long too, so that it is still in flight when its slot is looked at.
  launch(kLongSpin, kLongInvocations);
  EXPECT_GE(engine().getComputeTimingStats(false).inflight_waits, 1U);
  const std::vector<std::int32_t> slots = inflightSlots();
  ASSERT_FALSE(slots.empty());
  EXPECT_EQ(slots.back(), 0);
  engine().waitInflightComputeLaunches();

  // With the earlier launches finished, the next one finds slot 0 free without waiting.
  const std::uint64_t waits = engine().getComputeTimingStats(false).inflight_waits;
  launch(10);
  EXPECT_THAT(inflightSlots(), ElementsAre(0));
  EXPECT_EQ(engine().getComputeTimingStats(false).inflight_waits, waits);
  engine().waitInflightComputeLaunches();
}

TEST_F(ComputeLaunchesOnVulkanTest, TimestampsSwitchedOffRecordNoQueries) {
  std::unique_ptr<gpu::Context> untimed;
  {
    ScopedEnvironment off("GPGPU_ENABLE_VULKAN_TIMESTAMP_QUERIES", "0");
    untimed = makeContext(deviceIndex(), false);
    untimed->makeCurrent();
  }
  avk2::VulkanEngine& quiet = *untimed->vk();
  EXPECT_FALSE(quiet.asyncComputeTimestampsEnabled());
  avk2::KernelSource kernel(test_kernels::program_020_spin);
  gpu::shared_device_buffer_typed<std::uint32_t> results(64);
  spin(kernel, results, 10, 0);
  const std::vector<avk2::ComputeLaunchSummary> launches = quiet.inflightComputeLaunchSummaries();
  ASSERT_EQ(launches.size(), 1U);
  EXPECT_EQ(launches[0].query_begin, 0U);
  EXPECT_EQ(launches[0].query_end, 0U);
  EXPECT_EQ(launches[0].rassert_slot, -1);
  EXPECT_EQ(launches[0].kernel, "020_spin_comp");
  const AsyncComputeTimingStats stats = quiet.getComputeTimingStats(true);
  EXPECT_EQ(stats.completed_launches, 1U);
  EXPECT_EQ(stats.gpu_span_seconds, 0.0);
  EXPECT_EQ(assertCondition([&] { quiet.allocateTimestampQueries(2); }), "async_compute_timestamps_enabled_");

  results.decref();
  gpu::detachCurrentContext();
  untimed.reset();
  context().activate();

  // With timestamps on, each launch takes the next pair of queries (the first runs long, so both are
  // still in flight).
  gpu::shared_device_buffer_typed<std::uint32_t> timed_results(kLongInvocations);
  spinLong(kernel, timed_results);
  spin(kernel, timed_results, 10, 0);
  const std::vector<avk2::ComputeLaunchSummary> timed = engine().inflightComputeLaunchSummaries();
  ASSERT_EQ(timed.size(), 2U);
  EXPECT_EQ(timed[1].query_begin, timed[0].query_begin + 2);
  EXPECT_EQ(timed[1].query_end, timed[1].query_begin + 1);
  EXPECT_EQ(timed[1].launch_id, timed[0].launch_id + 1);
  EXPECT_EQ(
      assertCondition([&] { engine().allocateTimestampQueries(avk2::kAsyncTimestampQueryPoolCapacity + 1); }),
      "count <= kAsyncTimestampQueryPoolCapacity");
}

TEST_F(ComputeLaunchesOnVulkanTest, TimestampPoolStartsOverOnceEveryLaunchIsRead) {
  avk2::KernelSource kernel(test_kernels::program_020_spin);
  gpu::shared_device_buffer_typed<std::uint32_t> results(kLongInvocations);
  engine().resetComputeTimingStats();
  spin(kernel, results, 10, 0);
  // Take every remaining pair of queries; the next launch drains the queue and starts at 0.
  for (std::uint32_t pair = 1; pair < avk2::kAsyncTimestampQueryPoolCapacity / 2; ++pair) {
    ASSERT_EQ(engine().allocateTimestampQueries(2), 2 * pair);
  }
  spinLong(kernel, results);
  EXPECT_EQ(engine().inflightComputeLaunchCount(), 1U);
  EXPECT_EQ(engine().inflightComputeLaunchSummaries()[0].query_begin, 0U);
  EXPECT_EQ(engine().getComputeTimingStats(true).completed_launches, 2U);
  engine().eraseComputeLaunch(12345);
}

TEST_F(ComputeLaunchesOnVulkanTest, TimedOutLaunchWaitKeepsTheLaunchAndStopsTheEngine) {
  avk2::KernelSource kernel(test_kernels::program_020_spin);
  gpu::shared_device_buffer_typed<std::uint32_t> results(64);
  gpu::shared_device_buffer_typed<std::uint32_t> unused(16);
  gpu::shared_device_buffer_typed<std::uint32_t> long_results(kLongInvocations);
  spinLong(kernel, long_results);
  engine().setFenceTimeoutNanoseconds(1000000);
  try {
    engine().waitInflightComputeLaunches();
    FAIL() << "the wait did not time out";
  } catch (const avk2::vk_exception& e) {
    EXPECT_THAT(e.what(), HasSubstr("getDevice().waitForFences(vk::Fence(*launch.fence), true, "
                                    "VULKAN_TIMEOUT_NANOSECS): Timeout"));
  }
  EXPECT_TRUE(engine().isFailed());
  // The launch and everything it holds stay until the engine retires after a device wait.
  EXPECT_EQ(engine().inflightComputeLaunchCount(), 1U);
  try {
    spin(kernel, results, 10, 0);
    FAIL() << "a failed engine accepted a launch";
  } catch (const avk2::vk_exception& e) {
    EXPECT_THAT(e.what(), HasSubstr("stopped after a failed wait"));
  }
  EXPECT_THROW(results.readVector(), avk2::vk_exception);
  EXPECT_THROW(engine().waitInflightComputeLaunches(), avk2::vk_exception);
  EXPECT_EQ(engine().inflightComputeLaunchCount(), 1U);
  // Releasing a buffer no launch uses needs no wait and reports nothing.
  ::testing::internal::CaptureStderr();
  unused.decref();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(ComputeLaunchesOnVulkanTest, TimedOutTransferKeepsItsCommandBuffer) {
  avk2::KernelSource kernel(test_kernels::program_020_spin);
  gpu::shared_device_buffer_typed<std::uint32_t> results(kLongInvocations);
  spinLong(kernel, results);
  engine().setFenceTimeoutNanoseconds(1000000);
  // The read is ordered after the launch, so its own wait times out.
  try {
    results.readVector();
    FAIL() << "the read did not time out";
  } catch (const avk2::vk_exception& e) {
    EXPECT_THAT(e.what(), HasSubstr("getDevice().waitForFences(vk::Fence(*fence), true, VULKAN_TIMEOUT_NANOSECS): "
                                    "Timeout"));
  }
  EXPECT_TRUE(engine().isFailed());
  EXPECT_THROW(results.fill(1U), avk2::vk_exception);
}

TEST_F(ComputeLaunchesOnVulkanTest, RetireAfterTheCleanupWaitStillWaitsForLaunches) {
  engine().cleanupWaitIdle();
  avk2::KernelSource kernel(test_kernels::program_020_spin);
  gpu::shared_device_buffer_typed<std::uint32_t> results(kLongInvocations);
  spinLong(kernel, results);
  // A release wait after the clean-up wait still waits for the launch that uses the buffer.
  engine().waitLaunchesUsingBuffer(results.vkbuffer());
  EXPECT_EQ(engine().getComputeTimingStats(false).inflight_waits, 1U);

  spinLong(kernel, results);
  engine().retire();
  EXPECT_EQ(engine().inflightComputeLaunchCount(), 0U);
  // The launch was waited for and examined, not dropped while it ran.
  EXPECT_EQ(engine().getComputeTimingStats(false).completed_launches, 2U);
}

}  // namespace
