#pragma once

// The Vulkan device that tests run on, and the rule for a machine without one: the test is skipped
// with the reason, unless HALVESTRA_TEST_REQUIRE_VULKAN is "1", where it fails.
//
//   class BufferOnVulkanTest : public ::testing::Test {
//     void SetUp() override { HALVESTRA_REQUIRE_VULKAN_DEVICE(device_index_); ... }
//   };

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace halvestra::testing {

struct VulkanTestDevice {
  std::optional<std::uint64_t> index;  // the device, when one is usable
  std::string name;                    // its name
  std::string reason;                  // why there is none
};

// The first device the engine accepts and that is not a refused software device; looked up once.
const VulkanTestDevice& vulkanTestDevice();
// HALVESTRA_TEST_REQUIRE_VULKAN is exactly "1".
bool isVulkanRequired();

}  // namespace halvestra::testing

#define HALVESTRA_REQUIRE_VULKAN_DEVICE(index_variable)                                               \
  do {                                                                                                \
    const ::halvestra::testing::VulkanTestDevice& halvestra_vulkan_device =                           \
        ::halvestra::testing::vulkanTestDevice();                                                     \
    if (!halvestra_vulkan_device.index) {                                                             \
      if (::halvestra::testing::isVulkanRequired()) {                                                 \
        FAIL() << "no usable Vulkan device: " << halvestra_vulkan_device.reason;                      \
      }                                                                                               \
      GTEST_SKIP() << "no usable Vulkan device: " << halvestra_vulkan_device.reason;                  \
    }                                                                                                 \
    (index_variable) = *halvestra_vulkan_device.index;                                                \
  } while (false)
