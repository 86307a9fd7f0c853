#include "base/gpu/libgpu/allocation_tracking.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <thread>

namespace {

using gpu::profiling::DeviceBufferAllocationTrackingScope;
using gpu::profiling::currentDeviceBufferAllocationStats;
using gpu::profiling::currentDeviceBufferAllocationTracker;

constexpr int kVulkan = 3;
constexpr int kCuda = 2;

TEST(AllocationTrackingTest, NestedScopesCountSeparately) {
  EXPECT_FALSE(currentDeviceBufferAllocationTracker(kVulkan));
  DeviceBufferAllocationTrackingScope outer(kVulkan);
  currentDeviceBufferAllocationTracker(kVulkan)->recordAllocation(100);
  {
    DeviceBufferAllocationTrackingScope inner(kVulkan);
    const auto tracker = currentDeviceBufferAllocationTracker(kVulkan);
    tracker->recordAllocation(40);
    tracker->recordAllocation(60);
    tracker->recordDeallocation(40);
    EXPECT_EQ(inner.stats().current_bytes, 60U);
    EXPECT_EQ(inner.stats().peak_bytes, 100U);
    EXPECT_EQ(inner.stats().allocations, 2U);
    EXPECT_FALSE(currentDeviceBufferAllocationTracker(kCuda));
    EXPECT_FALSE(currentDeviceBufferAllocationStats(kCuda).valid);
  }
  EXPECT_EQ(currentDeviceBufferAllocationStats(kVulkan).current_bytes, 100U);
  EXPECT_EQ(outer.stats().allocations, 1U);
  EXPECT_TRUE(outer.stats().valid);
}

TEST(AllocationTrackingTest, ReleasesOnOtherThreadsCountAgainstTheHeldState) {
  DeviceBufferAllocationTrackingScope scope(kCuda);
  auto tracker = currentDeviceBufferAllocationTracker(kCuda);
  tracker->recordAllocation(512);
  std::thread([tracker] { tracker->recordDeallocation(512); }).join();
  EXPECT_EQ(scope.stats().current_bytes, 0U);
  EXPECT_EQ(scope.stats().peak_bytes, 512U);
}

TEST(AllocationTrackingTest, OutOfOrderCloseAndOverReleaseInvalidate) {
  // On a thread of its own: an out-of-order close leaves the closed outer state active there.
  std::thread([] {
    auto outer = std::make_unique<DeviceBufferAllocationTrackingScope>(kVulkan);
    DeviceBufferAllocationTrackingScope inner(kVulkan);
    const auto inner_state = currentDeviceBufferAllocationTracker(kVulkan);
    outer.reset();
    EXPECT_EQ(currentDeviceBufferAllocationTracker(kVulkan), inner_state);

    inner_state->recordAllocation(10);
    inner_state->recordDeallocation(11);
    EXPECT_FALSE(inner.stats().valid);
    EXPECT_EQ(inner.stats().current_bytes, 10U);

    DeviceBufferAllocationTrackingScope overflow(kVulkan);
    const auto state = currentDeviceBufferAllocationTracker(kVulkan);
    state->recordAllocation(std::numeric_limits<std::uint64_t>::max());
    state->recordAllocation(1);
    EXPECT_FALSE(overflow.stats().valid);
    EXPECT_EQ(overflow.stats().allocations, 1U);
  }).join();
  EXPECT_FALSE(currentDeviceBufferAllocationTracker(kVulkan));
}

}  // namespace
