#include "base/gpu/libgpu/gpu_test_support.h"
#include "base/gpu/libgpu/shared_device_buffer.h"
#include "base/testing/failure_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <algorithm>
#include <barrier>
#include <limits>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "base/core/rassert.h"
#include "base/gpu/libgpu/allocation_tracking.h"
#include "base/gpu/libgpu/context.h"
#include "base/gpu/libgpu/gpu_exceptions.h"
#include "base/gpu/libgpu/vulkan/data_buffer.h"
#include "base/gpu/libgpu/vulkan/engine.h"
#include "base/gpu/libgpu/vulkan/memory_allocator.h"
#include "base/gpu/libgpu/vulkan/vulkan_test_support.h"

namespace {

using halvestra::base::rassert::RuntimeAssertError;
using halvestra::testing::assertCondition;
using ::testing::HasSubstr;

// Device memory still held by an engine's allocator, summed over the heaps.
std::uint64_t allocatedBytes(const avk2::VulkanEngine& engine) {
  std::vector<avk2::VmaBudget> budgets(VK_MAX_MEMORY_HEAPS);
  avk2::vmaGetHeapBudgets(engine.getVma(), budgets.data());
  std::uint64_t total = 0;
  for (const avk2::VmaBudget& budget : budgets) {
    total += budget.allocationBytes;
  }
  return total;
}

TEST(SharedDeviceBufferTest, EmptyBuffersNeedNoContext) {
  gpu::shared_device_buffer_typed<float> empty(0);
  EXPECT_EQ(empty.size(), 0U);
  EXPECT_EQ(empty.type(), 0);
  gpu::shared_device_buffer other;
  empty.copyTo(empty, 0);
  other.write(empty, 0);
  other.read(nullptr, 0, -5);
  EXPECT_TRUE(other.tryFill(7U));
  EXPECT_EQ(empty.cuptr(), nullptr);
  EXPECT_THROW(static_cast<void>(other.vkoffset()), gpu::gpu_exception);
}

TEST(SharedDeviceBufferTest, AllocationWithoutContextFails) {
  gpu::shared_device_buffer buffer;
  try {
    buffer.resize(16);
    FAIL();
  } catch (const gpu::gpu_exception& e) {
    EXPECT_THAT(e.what(), HasSubstr("Failure at shared_device_buffer:"));
    EXPECT_THAT(e.what(), HasSubstr(": No GPU context"));
  }
  EXPECT_EQ(buffer.size(), 0U);
}

TEST(SharedDeviceBufferTest, TypedConversionsAreChecked) {
  using Typed = gpu::shared_device_buffer_typed<std::uint32_t>;
  EXPECT_EQ(Typed::checkedByteCount(5), 20U);
  EXPECT_EQ(assertCondition([] { Typed::checkedByteCount(std::numeric_limits<std::size_t>::max() / 2); }),
            "number <= std::numeric_limits<size_t>::max() / sizeof(T)");
  EXPECT_EQ(assertCondition([] { Typed::checkedByteOffset(std::numeric_limits<std::size_t>::max() / 4); }),
            "offset <= static_cast<size_t>(std::numeric_limits<ptrdiff_t>::max()) / sizeof(T)");
}

TEST(SharedDeviceBufferTest, GuardPatternIsTheGuardWordInHostOrder) {
  const unsigned char expected[4] = {0x47, 0x4A, 0xDD, 0x49};
  EXPECT_EQ(std::memcmp(gpu::magicGuardPattern(), expected, 4), 0);
  EXPECT_EQ(gpu::magicGuardPattern()[63], 1239239239U);
}

class SharedDeviceBufferOnVulkanTest : public halvestra::testing::VulkanContextTest {};

TEST_F(SharedDeviceBufferOnVulkanTest, GuardSizesFollowTheRequest) {
  struct Row {
    std::size_t nbytes;
    std::size_t guard;
  };
  for (const Row row : {Row{1, 64}, Row{256, 64}, Row{257, 256}}) {
    gpu::shared_device_buffer buffer;
    buffer.resize(row.nbytes);
    EXPECT_EQ(buffer.guardPrefixBytes(), row.guard) << row.nbytes;
    EXPECT_EQ(buffer.guardSuffixBytes(), row.guard) << row.nbytes;
    EXPECT_EQ(buffer.allocatedBytes(), row.nbytes + 2 * row.guard) << row.nbytes;
    EXPECT_EQ(buffer.vkoffset(), row.guard);
    EXPECT_TRUE(buffer.checkMagicGuards("fresh"));
  }
}

TEST_F(SharedDeviceBufferOnVulkanTest, BrokenSuffixGuardIsReportedWithSizeOffsetAndIndex) {
  gpu::shared_device_buffer buffer;
  buffer.resize(100);
  const std::uint32_t intruder = 0xDEADBEEFU;
  // One word just past the payload, as an out-of-bounds kernel would write it.
  buffer.writeAllocationRegion(&intruder, buffer.offset() + buffer.size(), sizeof(intruder));
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(buffer.checkMagicGuards("probe"));
  buffer.decref();
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(printed,
            "Vulkan GPU buffer with size=100 and offset=64 has broken magic guard at index#0 (found value=3735928559), "
            "info: suffix probe\n"
            "Vulkan GPU buffer with size=100 and offset=64 has broken magic guard at index#0 (found value=3735928559), "
            "info: suffix decref\n");
  EXPECT_EQ(buffer.size(), 0U);
}

TEST_F(SharedDeviceBufferOnVulkanTest, BrokenPrefixGuardNamesTheWord) {
  gpu::shared_device_buffer buffer;
  buffer.resize(1000);
  const std::uint32_t intruder = 7;
  buffer.writeAllocationRegion(&intruder, 12, sizeof(intruder));
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(buffer.checkMagicGuards(""));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Vulkan GPU buffer with size=1000 and offset=256 has broken magic guard at index#3 (found value=7), "
            "info: prefix \n");
  buffer.writeAllocationRegion(gpu::magicGuardPattern(), 0, 256);
}

TEST_F(SharedDeviceBufferOnVulkanTest, WritesAndReadsThroughViews) {
  gpu::shared_device_buffer_typed<std::uint32_t> values(1024);
  std::vector<std::uint32_t> host(1024);
  std::iota(host.begin(), host.end(), 5U);
  values.write(host.data(), host.size());
  EXPECT_EQ(values.readVector(), host);

  std::vector<std::uint32_t> middle(10);
  values.read(middle.data(), middle.size(), 100);
  EXPECT_EQ(middle[0], 105U);
  EXPECT_EQ(middle[9], 114U);

  gpu::shared_device_buffer view(values, 64 * 4);
  EXPECT_TRUE(view.sharesAllocationWith(values));
  EXPECT_EQ(view.size(), (1024U - 64U) * 4U);
  std::uint32_t first = 0;
  view.read(&first, sizeof(first));
  EXPECT_EQ(first, 69U);

  EXPECT_EQ(assertCondition([&] { gpu::shared_device_buffer misaligned(values, 32); }),
            "type_ != Context::TypeVulkan || offset_ % gpu::kStorageBufferSubviewAlignmentBytes == 0U");
  gpu::shared_device_buffer at_end(view, view.size());
  EXPECT_EQ(at_end.size(), 0U);
  EXPECT_EQ(assertCondition([&] { gpu::shared_device_buffer past(view, view.size() + 1); }), "offset <= other.size_");

  EXPECT_EQ(assertCondition([&] { values.shared_device_buffer::read(&first, 4, -4); }), "offset >= 0");
  EXPECT_EQ(assertCondition([&] { values.shared_device_buffer::read(&first, 8, 4092); }),
            "relative_offset <= size_ && size <= size_ - relative_offset");
  EXPECT_THROW(static_cast<void>(values.cuptr()), gpu::gpu_exception);
}

TEST_F(SharedDeviceBufferOnVulkanTest, DeviceCopiesAndFills) {
  gpu::shared_device_buffer_typed<float> source(300);
  source.fill(2.5F);
  gpu::shared_device_buffer_typed<float> target(300);
  target.fill(-1.0F);
  source.copyTo(target, 100);
  const std::vector<float> copied = target.readVector();
  EXPECT_EQ(copied[0], 2.5F);
  EXPECT_EQ(copied[99], 2.5F);
  EXPECT_EQ(copied[100], -1.0F);
  // write(buffer, size) copies the other way round: from its argument into this buffer.
  source.fill(7.0F);
  target.shared_device_buffer::write(source, 50 * sizeof(float));
  const std::vector<float> written = target.readVector();
  EXPECT_EQ(written[49], 7.0F);
  EXPECT_EQ(written[50], 2.5F);

  gpu::shared_device_buffer odd;
  odd.resize(6);
  const unsigned char bytes[6] = {1, 2, 3, 4, 5, 6};
  odd.write(bytes, 6);
  EXPECT_FALSE(odd.tryFill(0U));
  unsigned char back[6] = {};
  odd.read(back, 6);
  EXPECT_EQ(std::memcmp(back, bytes, 6), 0);

  gpu::shared_device_buffer_typed<std::int32_t> counts(7);
  counts.fill(-3);
  EXPECT_EQ(counts.readVector(), std::vector<std::int32_t>(7, -3));
  EXPECT_TRUE(counts.checkMagicGuards("after fill"));
}

TEST_F(SharedDeviceBufferOnVulkanTest, ResizeAndGrowRules) {
  gpu::shared_device_buffer_typed<std::uint32_t> buffer(16);
  buffer.fill(9U);
  buffer.resize(16);
  EXPECT_EQ(buffer.readVector(), std::vector<std::uint32_t>(16, 9U));

  gpu::shared_device_buffer bytes;
  bytes.resize(50);
  bytes.grow(40, 0.5F);
  EXPECT_EQ(bytes.size(), 50U);
  bytes.grow(100, 1.5F);
  EXPECT_EQ(bytes.size(), 150U);
  EXPECT_EQ(assertCondition([&] { bytes.grow(200, 0.5F); }),
            "std::isfinite(reserveMultiplier) && reserveMultiplier >= 1.0f");
  EXPECT_EQ(assertCondition([&] { bytes.grow(200, std::nanf("")); }),
            "std::isfinite(reserveMultiplier) && reserveMultiplier >= 1.0f");
  bytes.resize(0);
  EXPECT_EQ(bytes.size(), 0U);
  EXPECT_EQ(bytes.type(), 0);
}

TEST_F(SharedDeviceBufferOnVulkanTest, ViewsKeepTheAllocationAndTrackerCountsGuards) {
  gpu::profiling::DeviceBufferAllocationTrackingScope scope(gpu::Context::TypeVulkan);
  gpu::shared_device_buffer first;
  first.resize(1000);
  gpu::shared_device_buffer second(first);
  EXPECT_EQ(scope.stats().current_bytes, 1512U);
  first.decref();
  EXPECT_EQ(first.size(), 0U);
  EXPECT_EQ(scope.stats().current_bytes, 1512U);
  const unsigned char value = 42;
  second.write(&value, 1);
  unsigned char back = 0;
  second.read(&back, 1);
  EXPECT_EQ(back, 42);
  second.decref();
  EXPECT_EQ(scope.stats().current_bytes, 0U);
  EXPECT_EQ(scope.stats().peak_bytes, 1512U);
  EXPECT_EQ(scope.stats().allocations, 1U);
  EXPECT_TRUE(scope.stats().valid);
}

// The thread's allocation count sees every allocation, inside a tracking scope or not, and no view,
// write or resize to the same size; another thread's allocations are not its own.
TEST_F(SharedDeviceBufferOnVulkanTest, ThreadAllocationCountSeesEveryAllocationOfTheThread) {
  const std::uint64_t start = gpu::profiling::threadDeviceAllocationCount();
  gpu::shared_device_buffer first;
  first.resize(100);
  EXPECT_EQ(gpu::profiling::threadDeviceAllocationCount(), start + 1);
  gpu::shared_device_buffer view(first);
  first.resize(100);
  const unsigned char value = 7;
  view.write(&value, 1);
  EXPECT_EQ(gpu::profiling::threadDeviceAllocationCount(), start + 1);
  {
    gpu::profiling::DeviceBufferAllocationTrackingScope scope(gpu::Context::TypeVulkan);
    first.resize(200);
  }
  EXPECT_EQ(gpu::profiling::threadDeviceAllocationCount(), start + 2);
  std::uint64_t other_thread = 0;
  std::thread([&] { other_thread = gpu::profiling::threadDeviceAllocationCount(); }).join();
  EXPECT_EQ(other_thread, 0U);
}

TEST_F(SharedDeviceBufferOnVulkanTest, AllocationPastTheBudgetIsABadAlloc) {
  const auto engine = context().vk();
  std::vector<avk2::VmaBudget> budgets(VK_MAX_MEMORY_HEAPS);
  avk2::vmaGetHeapBudgets(engine->getVma(), budgets.data());
  // More than any heap has left, so every memory type refuses it.
  std::uint64_t largest_remainder = 0;
  for (const avk2::VmaBudget& budget : budgets) {
    if (budget.budget > budget.usage) {
      largest_remainder = std::max<std::uint64_t>(largest_remainder, budget.budget - budget.usage);
    }
  }
  const std::uint64_t request = largest_remainder + (64ULL << 20U);
  gpu::shared_device_buffer buffer;
  EXPECT_THROW(buffer.resize(request), avk2::vk_bad_alloc);
  EXPECT_EQ(buffer.size(), 0U);
  buffer.resize(1024);
  EXPECT_EQ(buffer.size(), 1024U);
}

TEST_F(SharedDeviceBufferOnVulkanTest, ReleaseGoesThroughTheEngineThatMadeTheBuffer) {
  const auto first_engine = context().vk();
  const std::uint64_t baseline = allocatedBytes(*first_engine);
  gpu::shared_device_buffer buffer;
  buffer.resize(4096);
  EXPECT_GT(allocatedBytes(*first_engine), baseline);

  auto other = makeContext(deviceIndex(), false);
  other->makeCurrent();
  ::testing::internal::CaptureStderr();
  buffer.decref();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(allocatedBytes(*first_engine), baseline);
  gpu::detachCurrentContext();
  other.reset();
  context().activate();
}

// A buffer belongs to the device of the context that made it: while another Vulkan context is
// active, every transfer, copy and fill of it is refused instead of reaching the other device. Its
// release still goes through its own engine (above).
TEST_F(SharedDeviceBufferOnVulkanTest, BufferIsRefusedWhileAnotherVulkanContextIsActive) {
  gpu::shared_device_buffer_typed<std::uint32_t> mine(16);
  mine.fill(3U);
  auto other = makeContext(deviceIndex(), false);
  other->makeCurrent();
  gpu::shared_device_buffer_typed<std::uint32_t> theirs(16);
  theirs.fill(4U);
  const std::vector<std::function<void()>> uses = {
      [&] { static_cast<void>(mine.readVector()); },
      [&] { mine.write(std::vector<std::uint32_t>(16, 1U).data(), 16); },
      [&] { mine.fill(5U); },
      [&] { mine.copyTo(theirs, 16); },
      [&] { theirs.copyTo(mine, 16); },
      [&] { static_cast<void>(mine.checkMagicGuards("elsewhere")); },
  };
  for (std::size_t use = 0; use < uses.size(); ++use) {
    EXPECT_EQ(halvestra::testing::expectRaise(uses[use], "vkbuffer()->isFrom(engine)"),
              "the Vulkan buffer belongs to another engine than the active context's")
        << use;
  }
  EXPECT_EQ(theirs.readVector(), std::vector<std::uint32_t>(16, 4U));
  theirs.decref();
  gpu::detachCurrentContext();
  other.reset();
  context().activate();
  EXPECT_EQ(mine.readVector(), std::vector<std::uint32_t>(16, 3U));
}

TEST_F(SharedDeviceBufferOnVulkanTest, BufferMayOutliveItsContext) {
  auto own = makeContext(deviceIndex(), true);
  gpu::detachCurrentContext();
  own->activate();
  gpu::shared_device_buffer buffer;
  buffer.resize(512);
  gpu::detachCurrentContext();
  own.reset();
  ::testing::internal::CaptureStderr();
  buffer.decref();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  context().activate();
}

// Two views of one allocation released on two threads at the same moment, many times over: the view
// that does not take the count to zero must not touch the allocation, which the other one may be
// freeing (run it under AddressSanitizer and ThreadSanitizer). The releasing threads have the
// context active, so the last release checks the guards through the engine.
TEST_F(SharedDeviceBufferOnVulkanTest, ViewsReleasedOnTwoThreadsAtOnceFreeTheAllocationOnce) {
  constexpr int kRounds = 20000;
  const std::shared_ptr<avk2::VulkanEngine> engine = context().vk();
  const std::uint64_t baseline = allocatedBytes(*engine);
  gpu::profiling::DeviceBufferAllocationTrackingScope scope(gpu::Context::TypeVulkan);
  gpu::shared_device_buffer views[2];
  std::barrier<> round(3);
  std::vector<std::thread> releasers;
  for (int side = 0; side < 2; ++side) {
    releasers.emplace_back([&, side] {
      gpu::Context shared = context();
      shared.makeCurrent();
      for (int i = 0; i < kRounds; ++i) {
        round.arrive_and_wait();
        views[side].decref();
        round.arrive_and_wait();
      }
      gpu::detachCurrentContext();
    });
  }
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < kRounds; ++i) {
    {
      gpu::shared_device_buffer buffer;
      buffer.resize(64);
      views[0] = buffer;
      views[1] = gpu::shared_device_buffer(buffer, 0);
    }
    round.arrive_and_wait();
    round.arrive_and_wait();
  }
  for (std::thread& releaser : releasers) {
    releaser.join();
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(views[0].size() + views[1].size(), 0U);
  EXPECT_EQ(scope.stats().allocations, static_cast<std::uint64_t>(kRounds));
  EXPECT_EQ(scope.stats().current_bytes, 0U);
  EXPECT_EQ(allocatedBytes(*engine), baseline);
}

}  // namespace
