#include "base/gpu/libgpu/vulkan/instance.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/core/rassert.h"
#include "base/gpu/libgpu/vulkan/vulkan_test_support.h"
#include "base/testing/failure_text.h"
#include "base/testing/temp_dir.h"

namespace {

using halvestra::base::rassert::RuntimeAssertError;
using halvestra::testing::assertError;
using halvestra::testing::ScopedTempDir;

class LayerFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "with");
    std::filesystem::create_directories(dir_ / "without");
    std::ofstream(dir_ / "with" / "VkLayer_khronos_validation.json") << "{}";
  }

  std::string folder(const char* name) const { return (dir_ / name).string() + "/"; }

  ScopedTempDir dir_;
};

TEST_F(LayerFolders, FirstExistingCandidateWithTheManifestIsUsedWithoutTouchingTheEnvironment) {
  EXPECT_EQ(avk2::validationLayerFolder(nullptr, {folder("missing"), folder("with"), folder("without")}),
            folder("with"));
}

TEST_F(LayerFolders, NoCandidateNamesTheLastOne) {
  const RuntimeAssertError error =
      assertError([&] { avk2::validationLayerFolder(nullptr, {folder("missing"), folder("gone")}); });
  EXPECT_EQ(error.condition(), "layer_path != nullptr && !std::string(layer_path).empty()");
  EXPECT_EQ(error.message(), "Install Validation Layers and set VK_LAYER_PATH=" + folder("gone") +
                                 " environment variable to specify dir with VkLayer_khronos_validation.json file inside");
}

TEST_F(LayerFolders, ExplicitLayerPathWins) {
  EXPECT_EQ(avk2::validationLayerFolder(folder("with").c_str(), {folder("without")}), folder("with"));
  const RuntimeAssertError empty = assertError([&] { avk2::validationLayerFolder("", {folder("with")}); });
  EXPECT_EQ(empty.condition(), "layer_path != nullptr && !std::string(layer_path).empty()");
  const std::string without = folder("without");
  const RuntimeAssertError missing =
      assertError([&] { avk2::validationLayerFolder(without.c_str(), {folder("with")}); });
  EXPECT_EQ(missing.condition(),
            "std::filesystem::exists(std::string(layer_path) + \"/VkLayer_khronos_validation.json\")");
  EXPECT_EQ(missing.message(), "environment variable VK_LAYER_PATH=" + without +
                                   ", but no VkLayer_khronos_validation.json file was found in it");
}

TEST(ValidationMessageRulesTest, SoftwareRasterizerStorageRangeWarningIsSuppressed) {
  EXPECT_TRUE(avk2::isSoftwareRasterizer("llvmpipe (LLVM 15.0.6, 256 bits)"));
  EXPECT_TRUE(avk2::isSoftwareRasterizer("LLVMPIPE"));
  EXPECT_TRUE(avk2::isSoftwareRasterizer("Mesa LavaPipe"));
  EXPECT_FALSE(avk2::isSoftwareRasterizer("NVIDIA GeForce RTX 4090"));

  const char* id = "VUID-VkWriteDescriptorSet-descriptorType-00333";
  const char* text = "range exceeds maxStorageBufferRange";
  EXPECT_TRUE(avk2::isSuppressedValidationMessage("llvmpipe (LLVM)", id, text));
  EXPECT_FALSE(avk2::isSuppressedValidationMessage("Radeon", id, text));
  EXPECT_FALSE(avk2::isSuppressedValidationMessage("llvmpipe", id, "another problem"));
  EXPECT_FALSE(avk2::isSuppressedValidationMessage("llvmpipe", "VUID-other", text));
  EXPECT_FALSE(avk2::isSuppressedValidationMessage("llvmpipe", nullptr, nullptr));
  EXPECT_FALSE(avk2::isSuppressedValidationMessage(
      "llvmpipe", "VUID-VkShaderModuleCreateInfo-pCode-08740",
      "SPIR-V Capability Geometry was declared, but one of the following requirements is required "
      "(VkPhysicalDeviceFeatures::geometryShader)"));
  EXPECT_FALSE(avk2::isPortabilityPlatform());
}

TEST(VulkanInstanceOnVulkanTest, SlotsAreSharedUntilCleared) {
  std::uint64_t index = 0;
  HALVESTRA_REQUIRE_VULKAN_DEVICE(index);
  static_cast<void>(index);
  avk2::clearGlobalInstanceContext();
  const auto plain = avk2::getGlobalInstanceContext(false);
  EXPECT_EQ(avk2::getGlobalInstanceContext(false), plain);
  EXPECT_FALSE(plain->hasDebugMessenger());
  EXPECT_EQ(plain->deviceName(), "");
  plain->setDeviceName("llvmpipe");
  EXPECT_EQ(plain->deviceName(), "llvmpipe");
  avk2::clearGlobalInstanceContext();
  const auto again = avk2::getGlobalInstanceContext(false);
  EXPECT_NE(again, plain);
  EXPECT_EQ(again->id(), plain->id() + 1);
  avk2::clearGlobalInstanceContext();
}

TEST(VulkanInstanceOnVulkanTest, ValidationSlotHasTheLayerAndAMessenger) {
  std::uint64_t index = 0;
  HALVESTRA_REQUIRE_VULKAN_DEVICE(index);
  static_cast<void>(index);
  ::testing::internal::CaptureStdout();
  const auto validated = avk2::getGlobalInstanceContext(true);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Validation Layers enabled\n");
  EXPECT_TRUE(validated->hasDebugMessenger());
  const auto plain = avk2::getGlobalInstanceContext(false);
  EXPECT_NE(plain->id(), validated->id());
  avk2::clearGlobalInstanceContext();
  // Still held here: the instance lives on until the last holder lets go.
  EXPECT_TRUE(validated->hasDebugMessenger());
}

}  // namespace
