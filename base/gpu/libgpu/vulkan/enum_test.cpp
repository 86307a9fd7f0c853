#include "base/gpu/libgpu/vulkan/enum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/gpu/libgpu/vulkan/instance.h"
#include "base/gpu/libgpu/vulkan/vk_common.h"
#include "base/gpu/libgpu/vulkan/vulkan_test_support.h"

namespace {

TEST(VulkanEnumerationOnVulkanTest, AppendsTheAcceptedDevicesByName) {
  std::uint64_t index = 0;
  HALVESTRA_REQUIRE_VULKAN_DEVICE(index);
  std::vector<avk2::Device> devices = {avk2::Device(99)};
  devices.front().name = "kept as it was";
  ASSERT_TRUE(avk2::enumDevices(devices, true));
  ASSERT_GE(devices.size(), 2U);
  EXPECT_EQ(devices.front().name, "kept as it was");
  EXPECT_TRUE(std::is_sorted(devices.begin() + 1, devices.end(), [](const avk2::Device& a, const avk2::Device& b) {
    return a.name != b.name ? a.name < b.name : a.device_id_vulkan < b.device_id_vulkan;
  }));
  const auto physical = avk2::getGlobalInstanceContext(false)->instance().enumeratePhysicalDevices();
  const auto found = std::find_if(devices.begin() + 1, devices.end(),
                                  [&](const avk2::Device& device) { return device.device_id_vulkan == index; });
  ASSERT_NE(found, devices.end());
  EXPECT_EQ(found->name, std::string(physical[index].getProperties().deviceName.data()));
  EXPECT_GE(found->memory_size, avk2::kMinimumDeviceMemoryBytes);
  avk2::clearGlobalInstanceContext();
}

}  // namespace
