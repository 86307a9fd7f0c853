#include "base/gpu/libgpu/vulkan/utils.h"

#include <gtest/gtest.h>

#include <vulkan/vulkan_core.h>

#include <optional>
#include <string>
#include <vector>

#include "base/core/rassert.h"
#include "base/gpu/libgpu/gpu_exceptions.h"
#include "base/testing/failure_text.h"
#include "base/testing/scoped_environment.h"

namespace {

TEST(VulkanCheckResultTest, SuccessPasses) { EXPECT_NO_THROW(avk2::checkResult(0, 1, 2, "x")); }

TEST(VulkanCheckResultTest, OutOfDeviceMemoryIsABadAlloc) {
  try {
    avk2::checkResult(-2, 0x7e750a8854c78abdULL, 321, "vmaCreateBuffer(...): ");
    FAIL();
  } catch (const avk2::vk_bad_alloc& e) {
    EXPECT_STREQ(e.what(),
                 "vmaCreateBuffer(...): ErrorOutOfDeviceMemory (-2) with code 9112201001708260029 at line 321");
  }
}

TEST(VulkanCheckResultTest, OtherFailuresAreVkExceptions) {
  struct Row {
    std::int64_t result;
    const char* text;
  };
  const Row rows[] = {
      {-4, "p: ErrorDeviceLost (-4) with code 5 at line 6"},
      {-1, "p: ErrorOutOfHostMemory (-1) with code 5 at line 6"},
      {2, "p: Timeout (2) with code 5 at line 6"},
  };
  for (const Row& row : rows) {
    try {
      avk2::checkResult(row.result, 5, 6, "p: ");
      ADD_FAILURE() << row.result;
    } catch (const avk2::vk_bad_alloc&) {
      ADD_FAILURE() << "not an allocation failure: " << row.result;
    } catch (const avk2::vk_exception& e) {
      EXPECT_STREQ(e.what(), row.text);
    }
  }
}

}  // namespace

namespace {

using halvestra::base::rassert::RuntimeAssertError;
using halvestra::testing::expectRaise;
using halvestra::testing::ScopedEnvironment;

TEST(VulkanTextsTest, VendorsAndVersions) {
  EXPECT_EQ(avk2::vendorName(4318), "Nvidia Corporation");
  EXPECT_EQ(avk2::vendorName(0x10005), "Mesa");
  EXPECT_EQ(avk2::vendorName(0x1002), "Advanced Micro Devices Inc.");
  EXPECT_EQ(avk2::vendorName(0x8086), "Intel Corporation");
  EXPECT_EQ(avk2::vendorName(0x106B), "Apple Inc.");
  EXPECT_EQ(avk2::vendorName(1234), "VendorID#1234");
  EXPECT_EQ(avk2::vendorName(0x10001), "VIV");

  EXPECT_EQ(avk2::apiVersionText((1U << 22U) | (3U << 12U) | 230U), "1.3.230");
  EXPECT_EQ(avk2::driverVersionText((538U << 22U) | (203U << 14U), 0x10DE), "538.203.0.0");
  EXPECT_EQ(avk2::driverVersionText((101U << 14U) | 4502U, 0x8086), "101.4502");
  const std::uint32_t amd = (2U << 22U) | (0U << 12U) | 279U;
  EXPECT_EQ(avk2::driverVersionText(amd, 0x1002), avk2::apiVersionText(amd));
}

TEST(VulkanSearchesTest, DeviceLocalHeapAndGraphicsComputeFamily) {
  VkPhysicalDeviceMemoryProperties memory{};
  memory.memoryHeapCount = 2;
  memory.memoryHeaps[0].flags = 0;
  memory.memoryHeaps[1].flags = VK_MEMORY_HEAP_DEVICE_LOCAL_BIT;
  memory.memoryTypeCount = 3;
  memory.memoryTypes[0] = {VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT, 0};
  memory.memoryTypes[1] = {VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0};  // device-local type on a host heap
  memory.memoryTypes[2] = {VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 1};
  EXPECT_EQ(avk2::getIndexOfDeviceLocalHeap(memory), std::optional<std::uint32_t>(1));
  memory.memoryTypeCount = 2;
  EXPECT_FALSE(avk2::getIndexOfDeviceLocalHeap(memory).has_value());
  memory.memoryTypes[1].heapIndex = 5;
  EXPECT_THROW(avk2::getIndexOfDeviceLocalHeap(memory), RuntimeAssertError);

  std::vector<VkQueueFamilyProperties> families(3);
  families[0].queueFlags = VK_QUEUE_GRAPHICS_BIT;
  families[1].queueFlags = VK_QUEUE_COMPUTE_BIT;
  families[2].queueFlags = VK_QUEUE_TRANSFER_BIT;
  EXPECT_FALSE(avk2::findGraphicsComputeQueueFamily(families.data(), families.size()).has_value());
  families[2].queueFlags = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT | VK_QUEUE_TRANSFER_BIT;
  EXPECT_EQ(avk2::findGraphicsComputeQueueFamily(families.data(), families.size()), std::optional<std::uint32_t>(2));
}

TEST(VulkanEnvironmentTest, SwitchesAndTheSoftwareDeviceRule) {
  const char* name = "HALVESTRA_TEST_SWITCH_UNDER_TEST";
  {
    const ScopedEnvironment unset(name, nullptr);
    EXPECT_TRUE(avk2::isEnvEnabled(name, true));
    EXPECT_FALSE(avk2::isEnvEnabled(name, false));
  }
  struct Row {
    const char* value;
    bool expected;
  };
  for (const Row row : {Row{"1", true}, Row{" TRUE ", true}, Row{"On", true}, Row{"yes", true}, Row{"0", false},
                        Row{" Off ", false}, Row{"FALSE", false}, Row{"no", false}}) {
    const ScopedEnvironment value(name, row.value);
    EXPECT_EQ(avk2::isEnvEnabled(name, !row.expected), row.expected) << row.value;
  }
  for (const char* wrong : {"", "disabled", "2", "\tno"}) {
    const ScopedEnvironment value(name, wrong);
    EXPECT_EQ(expectRaise([&] { avk2::isEnvEnabled(name, true); }, "false"), std::string(name) + " " + wrong) << wrong;
  }

  for (const Row row : {Row{"1", false}, Row{"true", true}, Row{" 1", true}}) {
    const ScopedEnvironment allow("HALVESTRA_VK_ALLOW_SOFTWARE_DEVICE", row.value);
    EXPECT_EQ(avk2::isRefusedSoftwareDevice(avk2::kVendorIdMesa), row.expected) << row.value;
    EXPECT_FALSE(avk2::isRefusedSoftwareDevice(avk2::kVendorIdNvidia));
  }
  const ScopedEnvironment unset("HALVESTRA_VK_ALLOW_SOFTWARE_DEVICE", nullptr);
  EXPECT_TRUE(avk2::isRefusedSoftwareDevice(avk2::kVendorIdMesa));
}

TEST(VulkanEnvironmentTest, AllocatorAssertionHookOnlyPrints) {
  ::testing::internal::CaptureStderr();
  avk2::vmaAssertHook(true, 1);
  avk2::vmaAssertHook(false, 42);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "assertion in VMA failed at line 42\n");
}

}  // namespace
