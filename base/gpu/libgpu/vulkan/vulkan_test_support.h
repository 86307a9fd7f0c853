#pragma once

// The Vulkan device that tests run on, and the rule for a machine without one: the test is skipped
// with the reason, unless HALVESTRA_TEST_REQUIRE_VULKAN is "1", where it fails.
//
//   class BufferOnVulkanTest : public halvestra::testing::VulkanContextTest {};
//   TEST_F(BufferOnVulkanTest, ...) { ... context().vk() ... }

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/gpu/libgpu/context.h"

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

// Runs the tests of this binary that the gtest filter selects in a child process with the validation
// layers on (HALVESTRA_VK_VALIDATION=1) and expects the layer to load, the tests to pass, none to be
// skipped and no message of the layer to reach the debug callback as a problem.
void expectCleanUnderValidationLayers(const std::string& filter);

// A Vulkan context on the test device, active on the test's thread, with memory guards on and
// validation layers when HALVESTRA_VK_VALIDATION is "1". Torn down, with the process's instances,
// after each test.
class VulkanContextTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  gpu::Context& context() { return *context_; }
  std::uint64_t deviceIndex() const { return device_index_; }
  // A further context on the same device, not active.
  static std::unique_ptr<gpu::Context> makeContext(std::uint64_t device_index, bool memory_guards);

 private:
  std::uint64_t device_index_ = 0;
  std::unique_ptr<gpu::Context> context_;
};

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
