#include "base/gpu/libgpu/vulkan/device.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/core/rassert.h"
#include "base/gpu/libgpu/vulkan/instance.h"
#include "base/gpu/libgpu/vulkan/vk_common.h"
#include "base/gpu/libgpu/vulkan/vulkan_test_support.h"

namespace {

using halvestra::base::DataType;
using halvestra::base::rassert::RuntimeAssertError;
using ::testing::HasSubstr;

constexpr std::uint32_t kColorFeatures = VK_FORMAT_FEATURE_TRANSFER_SRC_BIT | VK_FORMAT_FEATURE_TRANSFER_DST_BIT |
                                         VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT | VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT |
                                         VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT;
constexpr std::uint32_t kDepthFeatures = VK_FORMAT_FEATURE_TRANSFER_SRC_BIT | VK_FORMAT_FEATURE_TRANSFER_DST_BIT |
                                         VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT |
                                         VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT;

// A device that passes every rule with the smallest accepted values.
avk2::PhysicalDeviceFacts minimalFacts() {
  avk2::PhysicalDeviceFacts facts;
  facts.device_type = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
  facts.name = "Probe";
  facts.vendor_id = 0x10DE;
  facts.api_version = VK_MAKE_API_VERSION(0, 1, 2, 0);
  facts.driver_version = (538U << 22U) | (203U << 14U);
  facts.max_work_group_invocations = 256;
  facts.min_storage_buffer_offset_alignment = 64;
  facts.max_storage_buffer_range = 1U << 30U;
  facts.max_fragment_output_attachments = 5;
  facts.max_image_array_layers = 20;
  facts.max_image_dimension_2d = 16384;
  facts.max_work_group_count = {65535, 65535, 65535};
  facts.device_local_heap_size = 419430400;
  facts.has_graphics_compute_queue = true;
  facts.uniform_buffer_standard_layout = true;
  facts.geometry_shader = true;
  facts.fill_mode_non_solid = true;
  facts.extensions = {"VK_EXT_pci_bus_info"};
  facts.pci = std::array<std::uint32_t, 4>{0, 3, 0, 0};
  facts.image_format_features = std::vector<std::uint32_t>(5, kColorFeatures);
  facts.depth_format_features = kDepthFeatures;
  return facts;
}

struct Verdict {
  bool accepted;
  std::string out;
  std::string err;
};

Verdict judge(const avk2::PhysicalDeviceFacts& facts, bool quiet = false) {
  avk2::Device device(0);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const bool accepted = device.accept(facts, quiet);
  Verdict verdict{accepted, ::testing::internal::GetCapturedStdout(), ::testing::internal::GetCapturedStderr()};
  return verdict;
}

TEST(VulkanDeviceRulesTest, MinimalDevicePassesAndFillsTheRecord) {
  avk2::Device device(0);
  ASSERT_TRUE(device.accept(minimalFacts(), false));
  EXPECT_EQ(device.vendor, "Nvidia Corporation");
  EXPECT_EQ(device.vulkan_api_version, "1.2.0");
  EXPECT_EQ(device.vulkan_driver_version, "538.203.0.0");
  EXPECT_EQ(device.memory_size, 419430400U);
  EXPECT_EQ(device.pci_bus, 3U);
  EXPECT_TRUE(device.hasExtension("VK_EXT_pci_bus_info"));
  EXPECT_FALSE(device.supportsFreeMemoryRequest());
}

TEST(VulkanDeviceRulesTest, EachRuleRefusesWithItsLine) {
  struct Row {
    const char* what;
    std::function<void(avk2::PhysicalDeviceFacts&)> change;
    const char* line;
  };
  const Row rows[] = {
      {"work group", [](auto& f) { f.max_work_group_invocations = 255; },
       "Vulkan device Probe skipped: too small max workgroup size 255 (at least 256 required)\n"},
      {"alignment", [](auto& f) { f.min_storage_buffer_offset_alignment = 256; },
       "Vulkan device Probe skipped: min storage buffer offset alignment 256 does not divide required fixed subview "
       "alignment 64\n"},
      {"outputs", [](auto& f) { f.max_fragment_output_attachments = 4; },
       "Vulkan device Probe skipped: too small max fragment output attachments 4 (at least 5 required)\n"},
      {"layers", [](auto& f) { f.max_image_array_layers = 19; },
       "Vulkan device Probe skipped: too small max image array layers 19 (at least 20 required)\n"},
      {"counts", [](auto& f) { f.max_work_group_count = {65535, 65535, 1024}; },
       "Vulkan device Probe skipped: too small max compute workgroup count 65535x65535x1024 (at least "
       "65535x65535x65535 required)\n"},
      {"api 1.1", [](auto& f) { f.api_version = VK_MAKE_API_VERSION(0, 1, 1, 7); },
       "Vulkan device Probe skipped: at least 1.2.0 Vulkan API version required (found: 1.1.7)\n"},
      {"api 0.9", [](auto& f) { f.api_version = VK_MAKE_API_VERSION(0, 0, 9, 0); },
       "Vulkan device Probe skipped: at least 1.2.0 Vulkan API version required (found: 0.9.0)\n"},
      {"heap", [](auto& f) { f.device_local_heap_size.reset(); },
       "Vulkan device Probe skipped: no device-local memory heap found\n"},
      {"queue", [](auto& f) { f.has_graphics_compute_queue = false; },
       "Vulkan device Probe skipped: no queue with compute+graphics support found\n"},
      {"std layout", [](auto& f) { f.uniform_buffer_standard_layout = false; },
       "Vulkan device Probe skipped: uniform buffer standard layout support is not found\n"},
      {"geometry", [](auto& f) { f.geometry_shader = false; },
       "Vulkan device Probe skipped: geometry shader support is not found\n"},
      {"fill mode", [](auto& f) { f.fill_mode_non_solid = false; },
       "Vulkan device Probe skipped: fillModeNonSolid support is not found\n"},
      {"storage image", [](auto& f) { f.image_format_features[1] &= ~VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT; },
       "Vulkan device Probe skipped: optimalTilingFeatures support doesn't include StorageImage for R16Unorm\n"},
      {"depth", [](auto& f) { f.depth_format_features &= ~VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT; },
       "Vulkan device Probe skipped: optimalTilingFeatures support doesn't include DepthStencilAttachment for "
       "D32Sfloat\n"},
  };
  for (const Row& row : rows) {
    avk2::PhysicalDeviceFacts facts = minimalFacts();
    row.change(facts);
    const Verdict verdict = judge(facts);
    EXPECT_FALSE(verdict.accepted) << row.what;
    EXPECT_EQ(verdict.out, row.line) << row.what;
    const Verdict quiet = judge(facts, true);
    EXPECT_FALSE(quiet.accepted) << row.what;
    EXPECT_EQ(quiet.out, "") << row.what;
  }
}

TEST(VulkanDeviceRulesTest, BoundaryValuesAndNotes) {
  for (const std::uint32_t alignment : {16U, 32U, 64U}) {
    avk2::PhysicalDeviceFacts facts = minimalFacts();
    facts.min_storage_buffer_offset_alignment = alignment;
    EXPECT_TRUE(judge(facts).accepted) << alignment;
  }
  for (const std::uint32_t version : {VK_MAKE_API_VERSION(0, 1, 3, 250), VK_MAKE_API_VERSION(0, 2, 0, 0)}) {
    avk2::PhysicalDeviceFacts facts = minimalFacts();
    facts.api_version = version;
    EXPECT_TRUE(judge(facts).accepted) << version;
  }

  avk2::PhysicalDeviceFacts other = minimalFacts();
  other.device_type = VK_PHYSICAL_DEVICE_TYPE_OTHER;
  const Verdict silent = judge(other);
  EXPECT_FALSE(silent.accepted);
  EXPECT_EQ(silent.out, "");

  avk2::PhysicalDeviceFacts no_pci = minimalFacts();
  no_pci.pci.reset();
  const Verdict noted = judge(no_pci);
  EXPECT_TRUE(noted.accepted);
  EXPECT_EQ(noted.out, "Vulkan device Probe: no pci bus info extension\n");

  avk2::PhysicalDeviceFacts small = minimalFacts();
  small.device_local_heap_size = 419430399;
  const Verdict refused = judge(small);
  EXPECT_FALSE(refused.accepted);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "Vulkan device Probe skipped: too small memory size - 399 MB\n");
}

TEST(VulkanDeviceFormatsTest, ElementTypesMapToSingleComponentFormats) {
  EXPECT_EQ(avk2::supportedImageTypes(), (std::vector<DataType>{DataType::UInt8, DataType::UInt16, DataType::UInt32,
                                                                DataType::Int32, DataType::Float32}));
  EXPECT_EQ(avk2::typeToVkFormat(DataType::UInt8), vk::Format::eR8Unorm);
  EXPECT_EQ(avk2::typeToVkFormat(DataType::UInt16), vk::Format::eR16Unorm);
  EXPECT_EQ(avk2::typeToVkFormat(DataType::UInt32), vk::Format::eR32Uint);
  EXPECT_EQ(avk2::typeToVkFormat(DataType::Int32), vk::Format::eR32Sint);
  EXPECT_EQ(avk2::typeToVkFormat(DataType::Float32), vk::Format::eR32Sfloat);
  EXPECT_EQ(static_cast<int>(avk2::typeToVkDepthStencilFormat(DataType::Float32)), 126);
  try {
    avk2::typeToVkFormat(DataType::Int8);
    FAIL();
  } catch (const RuntimeAssertError& e) {
    EXPECT_EQ(e.message(), "Unsupported image type 8i");
  }
  try {
    avk2::typeToVkDepthStencilFormat(DataType::UInt8);
    FAIL();
  } catch (const RuntimeAssertError& e) {
    EXPECT_EQ(e.condition(), "type == DataType::Float32");
  }
}

TEST(VulkanDeviceOnVulkanTest, TestDeviceIsAcceptedAndDescribed) {
  std::uint64_t index = 0;
  HALVESTRA_REQUIRE_VULKAN_DEVICE(index);
  avk2::Device device(index);
  ASSERT_TRUE(device.init(true));
  EXPECT_FALSE(device.name.empty());
  EXPECT_GE(device.memory_size, avk2::kMinimumDeviceMemoryBytes);
  EXPECT_EQ(64U % device.min_storage_buffer_offset_alignment, 0U);
  ::testing::internal::CaptureStdout();
  device.printInfo();
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(printed, ::testing::StartsWith("Using device: " + device.name + ", "));
  EXPECT_THAT(printed, HasSubstr(", Vulkan API " + device.vulkan_api_version + "\n  driver version: "));
  if (device.supportsFreeMemoryRequest()) {
    EXPECT_GT(device.freeMemory(), 0U);
  }
  avk2::Device past(avk2::getGlobalInstanceContext(false)->instance().enumeratePhysicalDevices().size());
  EXPECT_THROW(past.init(true), RuntimeAssertError);
  avk2::clearGlobalInstanceContext();
}

}  // namespace
