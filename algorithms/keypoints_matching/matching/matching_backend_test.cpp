#include "algorithms/keypoints_matching/matching/matching_backend.h"

#include <gtest/gtest.h>

#include <thread>

namespace halvestra::algorithms {
namespace {

using base::gpu::GpuExecutionApi;

TEST(MatchingBackendTest, NestedScopesRestoreInReverseOrderPerThread) {
  EXPECT_EQ(currentMatchingBackend(), GpuExecutionApi::Cuda);
  {
    ScopedMatchingBackend outer(GpuExecutionApi::Cuda);
    {
      ScopedMatchingBackend inner(GpuExecutionApi::Vulkan);
      EXPECT_TRUE(isVulkanMatchingBackend());
      // Another thread starts at CUDA whatever this one uses.
      bool other_is_vulkan = true;
      std::thread([&] { other_is_vulkan = isVulkanMatchingBackend(); }).join();
      EXPECT_FALSE(other_is_vulkan);
    }
    EXPECT_EQ(currentMatchingBackend(), GpuExecutionApi::Cuda);
    setCurrentMatchingBackend(GpuExecutionApi::Vulkan);
    EXPECT_TRUE(isVulkanMatchingBackend());
  }
  // The outer scope restores what it found, not what was set inside it.
  EXPECT_EQ(currentMatchingBackend(), GpuExecutionApi::Cuda);
}

}  // namespace
}  // namespace halvestra::algorithms
