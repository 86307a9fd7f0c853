#include "base/gpu/libgpu/vulkan/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/core/rassert.h"
#include "base/gpu/libgpu/context.h"
#include "base/gpu/libgpu/vulkan/data_buffer.h"
#include "base/gpu/libgpu/vulkan/instance.h"
#include "base/gpu/libgpu/vulkan/vk_context.h"
#include "base/gpu/libgpu/vulkan/vulkan_test_support.h"
#include "base/testing/failure_text.h"
#include "base/testing/scoped_environment.h"

namespace {

using halvestra::base::rassert::RuntimeAssertError;
using halvestra::testing::assertCondition;
using halvestra::testing::ScopedEnvironment;
using ::testing::ElementsAre;

std::vector<unsigned char> pattern(std::size_t size, unsigned seed) {
  std::vector<unsigned char> bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<unsigned char>((i * 131U + seed + (i >> 13U)) & 0xFFU);
  }
  return bytes;
}

TEST(DeviceCreationPlanTest, ExtensionsAndFeatureChainFollowTheOfferedExtensions) {
  avk2::Device description(0);
  description.extensions = {"VK_KHR_cooperative_matrix", "VK_EXT_subgroup_size_control", "VK_KHR_swapchain",
                            "VK_KHR_portability_subset"};
  const avk2::DeviceCreationPlan plan = avk2::planDeviceCreation(description, false);
  EXPECT_THAT(plan.extensions, ElementsAre(std::string("VK_KHR_swapchain"), std::string("VK_KHR_cooperative_matrix"),
                                           std::string("VK_EXT_subgroup_size_control")));
  EXPECT_TRUE(plan.cooperative_matrix_khr);
  EXPECT_FALSE(plan.cooperative_matrix_nv);
  EXPECT_TRUE(plan.subgroup_size_control);

  const avk2::DeviceCreationPlan portable = avk2::planDeviceCreation(description, true);
  EXPECT_EQ(std::string(portable.extensions[1]), "VK_KHR_portability_subset");
  EXPECT_TRUE(avk2::planDeviceCreation(avk2::Device(0), false).extensions.empty());
}

TEST(VulkanCallTextTest, FailedResultsCarryTheCallText) {
  EXPECT_EQ(avk2::withCallText("never", [] { return 5; }), 5);
  try {
    avk2::withCallText("PhysicalDevice::createDevice",
                       []() -> int { throw vk::OutOfDeviceMemoryError("vkCreateDevice"); });
    FAIL();
  } catch (const vk::OutOfDeviceMemoryError& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith("PhysicalDevice::createDevice: "));
    EXPECT_EQ(e.code().category().name(), std::string("vk::Result"));
  }
}

class VulkanEngineOnVulkanTest : public halvestra::testing::VulkanContextTest {
 protected:
  avk2::VulkanEngine& engine() { return *context().vk(); }
};

TEST_F(VulkanEngineOnVulkanTest, InitialisesDeviceContextAndTimestampPools) {
  EXPECT_EQ(engine().deviceIndex(), deviceIndex());
  EXPECT_TRUE(engine().asyncComputeTimestampsEnabled());
  EXPECT_GT(engine().timestampPeriod(), 0.0F);
  EXPECT_FALSE(engine().device().name.empty());
  EXPECT_NE(engine().queueFamilyIndex(), 0xFFFFFFFFU);
  EXPECT_EQ(avk2::getGlobalInstanceContext(false)->deviceName(), engine().device().name);
  const auto fence = engine().getOperationFence("probe");
  EXPECT_EQ(engine().getOperationFence("probe"), fence);
  engine().cleanupWaitIdle();
  engine().cleanupWaitIdle();
  EXPECT_TRUE(engine().isCleanupWaitDone());
}

TEST_F(VulkanEngineOnVulkanTest, TimestampSwitchIsReadAtInitialisation) {
  {
    ScopedEnvironment off("GPGPU_ENABLE_VULKAN_TIMESTAMP_QUERIES", " Off ");
    auto engine = std::make_shared<avk2::VulkanEngine>();
    engine->init(deviceIndex(), false);
    EXPECT_FALSE(engine->asyncComputeTimestampsEnabled());
  }
  ScopedEnvironment wrong("GPGPU_ENABLE_VULKAN_TIMESTAMP_QUERIES", "disabled");
  auto engine = std::make_shared<avk2::VulkanEngine>();
  EXPECT_EQ(assertCondition([&] { engine->init(deviceIndex(), false); }), "false");
}

TEST_F(VulkanEngineOnVulkanTest, DeviceIndexPastTheListFails) {
  const std::size_t count = avk2::getGlobalInstanceContext(false)->instance().enumeratePhysicalDevices().size();
  auto engine = std::make_shared<avk2::VulkanEngine>();
  EXPECT_EQ(assertCondition([&] { engine->init(count, false); }), "device_id_vulkan < all_vk_devices.size()");
}

TEST_F(VulkanEngineOnVulkanTest, TwentyMebibytesAtAnOffsetRoundTripInThreeChunks) {
  constexpr std::size_t kOffset = 12345;
  constexpr std::size_t kSize = 20U << 20U;
  const std::unique_ptr<avk2::BufferData> buffer = engine().createBuffer(kOffset + kSize + 1000);
  engine().fillBuffer(*buffer, 0, 12344, 0xA5A5A5A5U);
  const std::vector<unsigned char> source = pattern(kSize, 3);
  const avk2::StagingTransferStats before = engine().stagingTransferStats();
  engine().writeBuffer(*buffer, kOffset, kSize, source.data());
  std::vector<unsigned char> back(kSize);
  engine().readBuffer(*buffer, kOffset, kSize, back.data());
  const avk2::StagingTransferStats after = engine().stagingTransferStats();
  EXPECT_EQ(after.write_chunks - before.write_chunks, 3U);
  EXPECT_EQ(after.read_chunks - before.read_chunks, 3U);
  EXPECT_TRUE(back == source);

  unsigned char head[12344] = {};
  engine().readBuffer(*buffer, 0, sizeof(head), head);
  EXPECT_EQ(head[0], 0xA5);
  EXPECT_EQ(head[12343], 0xA5);
}

TEST_F(VulkanEngineOnVulkanTest, ChunkBoundaries) {
  constexpr std::size_t kChunk = avk2::kStagingChunkBytes;
  const std::unique_ptr<avk2::BufferData> buffer = engine().createBuffer(kChunk + 64);
  const std::vector<unsigned char> source = pattern(kChunk + 1, 11);
  struct Row {
    std::size_t size;
    std::uint64_t chunks;
  };
  for (const Row row : {Row{0, 0}, Row{kChunk, 1}, Row{kChunk + 1, 2}}) {
    const avk2::StagingTransferStats before = engine().stagingTransferStats();
    engine().writeBuffer(*buffer, 4, row.size, source.data());
    std::vector<unsigned char> back(row.size);
    engine().readBuffer(*buffer, 4, row.size, back.data());
    const avk2::StagingTransferStats after = engine().stagingTransferStats();
    EXPECT_EQ(after.write_chunks - before.write_chunks, row.chunks) << row.size;
    EXPECT_EQ(after.read_chunks - before.read_chunks, row.chunks) << row.size;
    EXPECT_TRUE(std::equal(back.begin(), back.end(), source.begin())) << row.size;
  }
}

// The host reads what a device-to-host copy wrote only after a barrier from the copy to host reads:
// every chunk of a read is followed by one, and a write (where the host writes first) needs none.
TEST_F(VulkanEngineOnVulkanTest, ReadsMakeTheCopyVisibleToTheHost) {
  using Kind = halvestra::testing::RecordedCommand::Kind;
  constexpr std::size_t kSize = avk2::kStagingChunkBytes + 1;
  const std::unique_ptr<avk2::BufferData> buffer = engine().createBuffer(kSize);
  const std::vector<unsigned char> source = pattern(kSize, 5);
  std::vector<unsigned char> back(kSize);
  std::vector<halvestra::testing::RecordedCommand> read_commands;
  std::vector<halvestra::testing::RecordedCommand> write_commands;
  {
    halvestra::testing::CommandRecording recording(engine());
    engine().writeBuffer(*buffer, 0, kSize, source.data());
    write_commands = recording.commands();
    recording.clear();
    engine().readBuffer(*buffer, 0, kSize, back.data());
    read_commands = recording.commands();
  }
  EXPECT_TRUE(back == source);
  const auto is_host_read_barrier = [](const halvestra::testing::RecordedCommand& command) {
    return command.kind == Kind::MemoryBarrier && command.src_stages == VK_PIPELINE_STAGE_TRANSFER_BIT &&
           command.dst_stages == VK_PIPELINE_STAGE_HOST_BIT && command.src_access == VK_ACCESS_TRANSFER_WRITE_BIT &&
           command.dst_access == VK_ACCESS_HOST_READ_BIT;
  };
  std::size_t copies = 0;
  for (std::size_t i = 0; i < read_commands.size(); ++i) {
    if (read_commands[i].kind == Kind::CopyBuffer) {
      ++copies;
      ASSERT_LT(i + 1, read_commands.size());
      EXPECT_TRUE(is_host_read_barrier(read_commands[i + 1])) << "after copy " << copies;
    }
  }
  EXPECT_EQ(copies, 2U);
  EXPECT_EQ(std::count_if(read_commands.begin(), read_commands.end(), is_host_read_barrier), 2);
  EXPECT_EQ(std::count_if(write_commands.begin(), write_commands.end(), is_host_read_barrier), 0);
}

TEST_F(VulkanEngineOnVulkanTest, CopiesAndFillsChecked) {
  const std::unique_ptr<avk2::BufferData> source = engine().createBuffer(256);
  const std::unique_ptr<avk2::BufferData> target = engine().createBuffer(256);
  engine().fillBuffer(*source, 0, 256, 0x01020304U);
  engine().fillBuffer(*target, 0, 256, 0U);
  engine().copyBuffer(*source, 8, *target, 100, 16);
  engine().copyBuffer(*source, 0, *target, 0, 0);
  unsigned char back[256] = {};
  engine().readBuffer(*target, 0, sizeof(back), back);
  EXPECT_EQ(back[99], 0);
  EXPECT_EQ(back[100], 0x04);
  EXPECT_EQ(back[103], 0x01);
  EXPECT_EQ(back[115], 0x01);
  EXPECT_EQ(back[116], 0);
  EXPECT_EQ(back[0], 0);

  EXPECT_EQ(assertCondition([&] { engine().fillBuffer(*target, 2, 8, 1U); }), "offset % sizeof(uint32_t) == 0");
  EXPECT_EQ(assertCondition([&] { engine().fillBuffer(*target, 0, 6, 1U); }), "size % sizeof(uint32_t) == 0");
  EXPECT_EQ(assertCondition([&] { engine().createBuffer(0); }), "size > 0");
}

TEST_F(VulkanEngineOnVulkanTest, RetireRunsOnceAndReleasesStaging) {
  auto engine = std::make_shared<avk2::VulkanEngine>();
  engine->init(deviceIndex(), false);
  engine->retire();
  EXPECT_TRUE(engine->isRetired());
  engine->retire();
  EXPECT_EQ(engine->inflightComputeLaunchCount(), 0U);
}

TEST(VulkanValidationOnVulkanTest, BufferSuiteRunsCleanUnderValidationLayers) {
  std::uint64_t index = 0;
  HALVESTRA_REQUIRE_VULKAN_DEVICE(index);
  static_cast<void>(index);
  // The 20000 rounds of releases on two threads add little here and take long under the layer; the
  // launch suite's releases on another thread are checked by the kernel suites' run.
  halvestra::testing::expectCleanUnderValidationLayers(
      "SharedDeviceBufferOnVulkanTest.*:VulkanEngineOnVulkanTest.Copies*:VulkanEngineOnVulkanTest.ChunkBoundaries"
      "-SharedDeviceBufferOnVulkanTest.ViewsReleasedOnTwoThreadsAtOnceFreeTheAllocationOnce");
}

// Kernel launches, the in-flight queue (timed-out waits and retirement included) and images; the
// one long run over 2*10^7 elements is left out.
TEST(VulkanValidationOnVulkanTest, KernelSuitesRunCleanUnderValidationLayers) {
  std::uint64_t index = 0;
  HALVESTRA_REQUIRE_VULKAN_DEVICE(index);
  static_cast<void>(index);
  halvestra::testing::expectCleanUnderValidationLayers(
      "KernelSourceOnVulkanTest.*:ComputeLaunchesOnVulkanTest.*:SharedDeviceImageOnVulkanTest.*"
      "-KernelSourceOnVulkanTest.ScalesTwentyMillionElementsExactly");
}

}  // namespace
