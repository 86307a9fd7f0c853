#include "base/gpu/libgpu/vulkan/memory_allocator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "base/gpu/libgpu/vulkan/engine.h"
#include "base/gpu/libgpu/vulkan/vulkan_test_support.h"

namespace {

using ::testing::ElementsAre;

constexpr VkMemoryPropertyFlags kLocal = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
constexpr VkMemoryPropertyFlags kVisible = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
constexpr VkMemoryPropertyFlags kCoherent = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
constexpr VkMemoryPropertyFlags kCached = VK_MEMORY_PROPERTY_HOST_CACHED_BIT;

// A discrete GPU: device memory, write-combined and cached system memory, a small visible VRAM
// window, and protected device memory.
const std::vector<VkMemoryPropertyFlags> kDiscrete = {
    kLocal, kVisible | kCoherent, kVisible | kCoherent | kCached, kLocal | kVisible | kCoherent,
    kLocal | VK_MEMORY_PROPERTY_PROTECTED_BIT};

avk2::MemoryTypeRequest request(std::uint32_t flags, avk2::VmaMemoryUsage usage, bool device_access) {
  avk2::MemoryTypeRequest result;
  result.allocation_flags = flags;
  result.usage = usage;
  result.device_access = device_access;
  return result;
}

TEST(MemoryTypeChoiceTest, DeviceBuffersPreferDeviceLocalMemory) {
  const auto device_buffer = request(avk2::VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT,
                                     avk2::VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE, true);
  EXPECT_THAT(avk2::rankMemoryTypes(kDiscrete, 0xFFFFFFFFU, device_buffer), ElementsAre(0U, 3U, 1U, 2U));
  EXPECT_THAT(avk2::rankMemoryTypes(kDiscrete, 0b0110U, device_buffer), ElementsAre(1U, 2U));
}

TEST(MemoryTypeChoiceTest, StagingBuffersGetHostMemoryOfTheirKind) {
  const auto upload = request(avk2::VMA_ALLOCATION_CREATE_MAPPED_BIT |
                                  avk2::VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT,
                              avk2::VMA_MEMORY_USAGE_AUTO, false);
  EXPECT_THAT(avk2::rankMemoryTypes(kDiscrete, 0xFFFFFFFFU, upload), ElementsAre(1U, 2U, 3U));
  const auto download = request(avk2::VMA_ALLOCATION_CREATE_MAPPED_BIT | avk2::VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT,
                                avk2::VMA_MEMORY_USAGE_AUTO, false);
  EXPECT_EQ(avk2::rankMemoryTypes(kDiscrete, 0xFFFFFFFFU, download).front(), 2U);
  // A device that reads the host-written buffer directly prefers the visible VRAM window.
  const auto direct = request(avk2::VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT,
                              avk2::VMA_MEMORY_USAGE_AUTO, true);
  EXPECT_EQ(avk2::rankMemoryTypes(kDiscrete, 0xFFFFFFFFU, direct).front(), 3U);
  // Host access needs host-visible memory: none among the allowed types.
  EXPECT_TRUE(avk2::rankMemoryTypes(kDiscrete, 0b0001U, upload).empty());
}

// A mapped allocation is reached through its host mapping: only host-visible types qualify, also
// when an automatic usage names no host access.
TEST(MemoryTypeChoiceTest, MappedAllocationsGetHostVisibleMemoryOnly) {
  for (const avk2::VmaMemoryUsage usage :
       {avk2::VMA_MEMORY_USAGE_AUTO, avk2::VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE}) {
    EXPECT_THAT(avk2::rankMemoryTypes(kDiscrete, 0xFFFFFFFFU, request(avk2::VMA_ALLOCATION_CREATE_MAPPED_BIT, usage, true)),
                ElementsAre(3U, 1U, 2U))
        << usage;
  }
  EXPECT_THAT(avk2::rankMemoryTypes(kDiscrete, 0xFFFFFFFFU,
                                    request(avk2::VMA_ALLOCATION_CREATE_MAPPED_BIT,
                                            avk2::VMA_MEMORY_USAGE_AUTO_PREFER_HOST, true)),
              ElementsAre(1U, 2U, 3U));
  EXPECT_TRUE(
      avk2::rankMemoryTypes(kDiscrete, 0b10001U, request(avk2::VMA_ALLOCATION_CREATE_MAPPED_BIT,
                                                         avk2::VMA_MEMORY_USAGE_AUTO, true))
          .empty());
}

TEST(MemoryTypeChoiceTest, UnifiedMemoryServesEverything) {
  const std::vector<VkMemoryPropertyFlags> unified = {kLocal | kVisible | kCoherent | kCached};
  for (const std::uint32_t flags :
       {0U, static_cast<std::uint32_t>(avk2::VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT),
        static_cast<std::uint32_t>(avk2::VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT)}) {
    EXPECT_THAT(avk2::rankMemoryTypes(unified, 1U, request(flags, avk2::VMA_MEMORY_USAGE_AUTO, false)),
                ElementsAre(0U));
  }
}

TEST(MemoryRangeTest, NonCoherentRangesCoverWholeAtoms) {
  // Allocation at block offset 100, 300 bytes, atoms of 64, block of 1024.
  const avk2::MappedRange range = avk2::nonCoherentRange(100, 300, 10, 20, 64, 1024);
  EXPECT_EQ(range.offset, 64U);
  EXPECT_EQ(range.size, 192U - 64U);
  const avk2::MappedRange whole = avk2::nonCoherentRange(960, 64, 0, VK_WHOLE_SIZE, 256, 1000);
  EXPECT_EQ(whole.offset, 768U);
  EXPECT_EQ(whole.size, 1000U - 768U);
}

class MemoryAllocatorOnVulkanTest : public halvestra::testing::VulkanContextTest {};

TEST_F(MemoryAllocatorOnVulkanTest, SmallBuffersShareBlocksAndLargeOnesHaveTheirOwn) {
  const auto engine = context().vk();
  avk2::VmaAllocator allocator = engine->getVma();
  VkBufferCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  info.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  avk2::VmaAllocationCreateInfo allocation_info;
  allocation_info.usage = avk2::VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;

  std::vector<avk2::VmaBudget> before(VK_MAX_MEMORY_HEAPS);
  avk2::vmaGetHeapBudgets(allocator, before.data());

  VkBuffer small[2] = {};
  avk2::VmaAllocation small_allocations[2] = {};
  avk2::VmaAllocationInfo small_infos[2];
  info.size = 1000;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(avk2::vmaCreateBuffer(allocator, &info, &allocation_info, &small[i], &small_allocations[i], &small_infos[i]),
              VK_SUCCESS);
  }
  EXPECT_EQ(small_infos[0].deviceMemory, small_infos[1].deviceMemory);
  EXPECT_NE(small_infos[0].offset, small_infos[1].offset);

  VkBuffer large = VK_NULL_HANDLE;
  avk2::VmaAllocation large_allocation = nullptr;
  avk2::VmaAllocationInfo large_info;
  info.size = 48U << 20U;
  ASSERT_EQ(avk2::vmaCreateBuffer(allocator, &info, &allocation_info, &large, &large_allocation, &large_info), VK_SUCCESS);
  EXPECT_NE(large_info.deviceMemory, small_infos[0].deviceMemory);
  EXPECT_EQ(large_info.offset, 0U);

  avk2::vmaDestroyBuffer(allocator, large, large_allocation);
  for (int i = 0; i < 2; ++i) {
    avk2::vmaDestroyBuffer(allocator, small[i], small_allocations[i]);
  }
  std::vector<avk2::VmaBudget> after(VK_MAX_MEMORY_HEAPS);
  avk2::vmaGetHeapBudgets(allocator, after.data());
  for (std::size_t heap = 0; heap < after.size(); ++heap) {
    EXPECT_EQ(after[heap].blockBytes, before[heap].blockBytes);
    EXPECT_EQ(after[heap].allocationBytes, before[heap].allocationBytes);
  }
}

TEST_F(MemoryAllocatorOnVulkanTest, BudgetWithoutTheExtensionIsEightyPercentOfTheHeap) {
  const auto engine = context().vk();
  if (engine->device().supportsFreeMemoryRequest()) {
    GTEST_SKIP() << "the device reports its own budget";
  }
  std::vector<avk2::VmaBudget> budgets(VK_MAX_MEMORY_HEAPS);
  avk2::vmaGetHeapBudgets(engine->getVma(), budgets.data());
  EXPECT_EQ(budgets[0].budget, engine->device().memory_size / 10 * 8);
  // The four staging buffers live in host-visible blocks.
  EXPECT_GE(budgets[0].allocationBytes, 4 * avk2::kStagingChunkBytes);
}

}  // namespace
