#pragma once

// The fixture of the Vulkan SIFT tests: the test's thread bound to a Vulkan worker context on the test
// device for the test's life, so that pipelines and detectors made on it find that context. Without a
// usable device the test is skipped (or fails when HALVESTRA_TEST_REQUIRE_VULKAN is "1").

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "base/gpu/libgpu/shared_vulkan_context.h"

namespace halvestra::algorithms::testing {

class VulkanSiftTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::uint64_t deviceIndex() const { return device_index_; }

 private:
  std::uint64_t device_index_ = 0;
  std::unique_ptr<gpu::VulkanWorkerContextScope> scope_;
};

// Reruns the filtered tests of this binary under the validation layers (see
// halvestra::testing::expectCleanUnderValidationLayers), after checking for a device.
void expectSuiteCleanUnderValidationLayers(const std::string& filter);

}  // namespace halvestra::algorithms::testing
