#include "algorithms/keypoints_detector/testing/vulkan_sift_test_support.h"

#include "base/gpu/libgpu/context.h"
#include "base/gpu/libgpu/vulkan/vulkan_test_support.h"

namespace halvestra::algorithms::testing {

void VulkanSiftTest::SetUp() {
  HALVESTRA_REQUIRE_VULKAN_DEVICE(device_index_);
  scope_ = std::make_unique<gpu::VulkanWorkerContextScope>(device_index_);
}

void VulkanSiftTest::TearDown() {
  scope_.reset();
  gpu::detachCurrentContext();
}

void expectSuiteCleanUnderValidationLayers(const std::string& filter) {
  std::uint64_t index = 0;
  HALVESTRA_REQUIRE_VULKAN_DEVICE(index);
  static_cast<void>(index);
  halvestra::testing::expectCleanUnderValidationLayers(filter);
}

}  // namespace halvestra::algorithms::testing
