#include "base/gpu/libgpu/vulkan/vulkan_test_support.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include <unistd.h>

#include "base/core/rassert.h"
#include "base/gpu/libgpu/vulkan/device.h"
#include "base/gpu/libgpu/vulkan/engine.h"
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

namespace halvestra::testing {

namespace {

std::vector<RecordedCommand> recorded_commands;
bool recording = false;
PFN_vkCmdCopyBuffer forward_copy_buffer = nullptr;
PFN_vkCmdPipelineBarrier forward_pipeline_barrier = nullptr;
PFN_vkCmdDispatch forward_dispatch = nullptr;
PFN_vkCmdDispatchBase forward_dispatch_base = nullptr;
PFN_vkCmdPushConstants forward_push_constants = nullptr;

VKAPI_ATTR void VKAPI_CALL recordCopyBuffer(VkCommandBuffer command_buffer, VkBuffer source, VkBuffer destination,
                                            std::uint32_t region_count, const VkBufferCopy* regions) {
  RecordedCommand command;
  command.kind = RecordedCommand::Kind::CopyBuffer;
  recorded_commands.push_back(command);
  forward_copy_buffer(command_buffer, source, destination, region_count, regions);
}

VKAPI_ATTR void VKAPI_CALL recordPipelineBarrier(VkCommandBuffer command_buffer, VkPipelineStageFlags src_stages,
                                                 VkPipelineStageFlags dst_stages, VkDependencyFlags dependencies,
                                                 std::uint32_t memory_barrier_count,
                                                 const VkMemoryBarrier* memory_barriers,
                                                 std::uint32_t buffer_barrier_count,
                                                 const VkBufferMemoryBarrier* buffer_barriers,
                                                 std::uint32_t image_barrier_count,
                                                 const VkImageMemoryBarrier* image_barriers) {
  for (std::uint32_t i = 0; i < memory_barrier_count; ++i) {
    RecordedCommand command;
    command.kind = RecordedCommand::Kind::MemoryBarrier;
    command.src_stages = src_stages;
    command.dst_stages = dst_stages;
    command.src_access = memory_barriers[i].srcAccessMask;
    command.dst_access = memory_barriers[i].dstAccessMask;
    recorded_commands.push_back(command);
  }
  forward_pipeline_barrier(command_buffer, src_stages, dst_stages, dependencies, memory_barrier_count, memory_barriers,
                           buffer_barrier_count, buffer_barriers, image_barrier_count, image_barriers);
}

VKAPI_ATTR void VKAPI_CALL recordDispatch(VkCommandBuffer command_buffer, std::uint32_t x, std::uint32_t y,
                                          std::uint32_t z) {
  RecordedCommand command;
  command.kind = RecordedCommand::Kind::Dispatch;
  command.count = {x, y, z};
  recorded_commands.push_back(command);
  forward_dispatch(command_buffer, x, y, z);
}

VKAPI_ATTR void VKAPI_CALL recordDispatchBase(VkCommandBuffer command_buffer, std::uint32_t base_x,
                                              std::uint32_t base_y, std::uint32_t base_z, std::uint32_t x,
                                              std::uint32_t y, std::uint32_t z) {
  RecordedCommand command;
  command.kind = RecordedCommand::Kind::DispatchBase;
  command.base = {base_x, base_y, base_z};
  command.count = {x, y, z};
  recorded_commands.push_back(command);
  forward_dispatch_base(command_buffer, base_x, base_y, base_z, x, y, z);
}

VKAPI_ATTR void VKAPI_CALL recordPushConstants(VkCommandBuffer command_buffer, VkPipelineLayout layout,
                                               VkShaderStageFlags stages, std::uint32_t offset, std::uint32_t size,
                                               const void* values) {
  RecordedCommand command;
  command.kind = RecordedCommand::Kind::PushConstants;
  command.offset = offset;
  const auto* bytes = static_cast<const unsigned char*>(values);
  command.bytes.assign(bytes, bytes + size);
  recorded_commands.push_back(command);
  forward_push_constants(command_buffer, layout, stages, offset, size, values);
}

// The engine's device function table, which its command buffers call through.
vk::raii::DeviceDispatcher& dispatcherOf(const avk2::VulkanEngine& engine) {
  return const_cast<vk::raii::DeviceDispatcher&>(*engine.getDevice().getDispatcher());
}

}  // namespace

CommandRecording::CommandRecording(const avk2::VulkanEngine& engine) : engine_(engine) {
  RASSERT(!recording, 0x4f1e0b7d2c9a6e35ULL, "one command recording at a time");
  recording = true;
  recorded_commands.clear();
  vk::raii::DeviceDispatcher& dispatcher = dispatcherOf(engine_);
  forward_copy_buffer = dispatcher.vkCmdCopyBuffer;
  forward_pipeline_barrier = dispatcher.vkCmdPipelineBarrier;
  forward_dispatch = dispatcher.vkCmdDispatch;
  forward_dispatch_base = dispatcher.vkCmdDispatchBase;
  forward_push_constants = dispatcher.vkCmdPushConstants;
  dispatcher.vkCmdCopyBuffer = recordCopyBuffer;
  dispatcher.vkCmdPipelineBarrier = recordPipelineBarrier;
  dispatcher.vkCmdDispatch = recordDispatch;
  dispatcher.vkCmdDispatchBase = recordDispatchBase;
  dispatcher.vkCmdPushConstants = recordPushConstants;
}

CommandRecording::~CommandRecording() {
  vk::raii::DeviceDispatcher& dispatcher = dispatcherOf(engine_);
  dispatcher.vkCmdCopyBuffer = forward_copy_buffer;
  dispatcher.vkCmdPipelineBarrier = forward_pipeline_barrier;
  dispatcher.vkCmdDispatch = forward_dispatch;
  dispatcher.vkCmdDispatchBase = forward_dispatch_base;
  dispatcher.vkCmdPushConstants = forward_push_constants;
  recording = false;
}

const std::vector<RecordedCommand>& CommandRecording::commands() const { return recorded_commands; }

void CommandRecording::clear() { recorded_commands.clear(); }

}  // namespace halvestra::testing
