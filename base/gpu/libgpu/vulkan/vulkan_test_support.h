#pragma once

// The Vulkan device that tests run on, and the rule for a machine without one: the test is skipped
// with the reason, unless HALVESTRA_TEST_REQUIRE_VULKAN is "1", where it fails.
//
//   class BufferOnVulkanTest : public halvestra::testing::VulkanContextTest {};
//   TEST_F(BufferOnVulkanTest, ...) { ... context().vk() ... }

#include <gtest/gtest.h>
#include <vulkan/vulkan_core.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/gpu/libgpu/context.h"

namespace avk2 {
class VulkanEngine;
}  // namespace avk2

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

// One command an engine recorded while a CommandRecording was alive.
struct RecordedCommand {
  enum class Kind { CopyBuffer, MemoryBarrier, Dispatch, DispatchBase, PushConstants };
  Kind kind = Kind::CopyBuffer;
  VkPipelineStageFlags src_stages = 0;  // MemoryBarrier: one entry per memory barrier of the call
  VkPipelineStageFlags dst_stages = 0;
  VkAccessFlags src_access = 0;
  VkAccessFlags dst_access = 0;
  std::array<std::uint32_t, 3> base{};   // Dispatch (always 0) and DispatchBase
  std::array<std::uint32_t, 3> count{};  // Dispatch and DispatchBase
  std::uint32_t offset = 0;              // PushConstants: the range's offset and bytes
  std::vector<unsigned char> bytes;
};

// Routes an engine's buffer copies, pipeline barriers, dispatches and push constants through
// recorders in its device's function table for its life, so that a test sees what the engine
// records. The commands still reach the device. One recording at a time per process.
class CommandRecording {
 public:
  explicit CommandRecording(const avk2::VulkanEngine& engine);
  CommandRecording(const CommandRecording&) = delete;
  CommandRecording& operator=(const CommandRecording&) = delete;
  ~CommandRecording();

  // The commands recorded since construction or the last clear(), in order.
  const std::vector<RecordedCommand>& commands() const;
  void clear();

 private:
  const avk2::VulkanEngine& engine_;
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
