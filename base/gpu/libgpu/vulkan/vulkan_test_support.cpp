#include "base/gpu/libgpu/vulkan/vulkan_test_support.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "base/gpu/libgpu/vulkan/device.h"
#include "base/gpu/libgpu/vulkan/instance.h"
#include "base/gpu/libgpu/vulkan/utils.h"
#include "base/gpu/libgpu/vulkan/vk_common.h"
#include "base/testing/command.h"

namespace halvestra::testing {

namespace {

VulkanTestDevice findDevice() {
  VulkanTestDevice found;
  try {
    const auto instance_context = avk2::getGlobalInstanceContext(false);
    const std::size_t count = instance_context->instance().enumeratePhysicalDevices().size();
    if (count == 0) {
      found.reason = "the Vulkan loader reports no physical device";
      return found;
    }
    for (std::uint64_t index = 0; index < count; ++index) {
      avk2::Device device(index);
      if (!device.init(instance_context, true)) {
        found.reason += "device " + std::to_string(index) + " is refused by the device checks; ";
        continue;
      }
      if (avk2::isRefusedSoftwareDevice(device.vendor_id)) {
        found.reason += "device " + std::to_string(index) + " (" + device.name +
                        ") is a software device and HALVESTRA_VK_ALLOW_SOFTWARE_DEVICE is not 1; ";
        continue;
      }
      found.index = index;
      found.name = device.name;
      return found;
    }
  } catch (const std::exception& e) {
    found.reason = std::string("Vulkan is unavailable: ") + e.what();
  }
  return found;
}

}  // namespace

const VulkanTestDevice& vulkanTestDevice() {
  static const VulkanTestDevice device = findDevice();
  return device;
}

bool isVulkanRequired() {
  const char* value = std::getenv("HALVESTRA_TEST_REQUIRE_VULKAN");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

void expectCleanUnderValidationLayers(const std::string& filter) {
  const CommandResult child = runCommand("HALVESTRA_VK_VALIDATION=1 /proc/" + std::to_string(getpid()) +
                                         "/exe --gtest_filter=" + shellQuote(filter) + " 2>&1");
  const std::string& output = child.output;
  const auto contains = [&output](const char* part) { return output.find(part) != std::string::npos; };
  EXPECT_EQ(child.status, 0) << output;
  EXPECT_TRUE(contains("Validation Layers enabled")) << output;
  EXPECT_TRUE(contains("[  PASSED  ]")) << output;
  EXPECT_FALSE(contains("[  SKIPPED ]")) << output;
  std::size_t problems = 0;
  std::size_t start = 0;
  while (start < output.size()) {
    const std::size_t end = std::min(output.find('\n', start), output.size());
    const std::string line = output.substr(start, end - start);
    if (line.rfind("Vulkan debug callback triggered with ", 0) == 0 &&
        line.rfind("Vulkan debug callback triggered with suppressed message ", 0) != 0) {
      ++problems;
    }
    start = end + 1;
  }
  EXPECT_EQ(problems, 0U) << output;
}

}  // namespace halvestra::testing

namespace halvestra::testing {

std::unique_ptr<gpu::Context> VulkanContextTest::makeContext(std::uint64_t device_index, bool memory_guards) {
  auto context = std::make_unique<gpu::Context>();
  context->initVulkan(device_index);
  const char* validation = std::getenv("HALVESTRA_VK_VALIDATION");
  context->setVKValidationLayers(validation != nullptr && std::strcmp(validation, "1") == 0);
  context->setMemoryGuards(memory_guards);
  return context;
}

void VulkanContextTest::SetUp() {
  HALVESTRA_REQUIRE_VULKAN_DEVICE(device_index_);
  context_ = makeContext(device_index_, true);
  context_->activate();
}

void VulkanContextTest::TearDown() {
  gpu::detachCurrentContext();
  context_.reset();
  gpu::Context::clearGlobalVulkanInstance();
}

}  // namespace halvestra::testing
