#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "algorithms/keypoints_detector/testing/vulkan_sift_test_support.h"
#include "algorithms/keypoints_matching/matching/hamming_matcher_vulkan.h"
#include "algorithms/keypoints_matching/matching/hamming_matcher_vulkan_internal.h"
#include "algorithms/keypoints_matching/matching/testing/hamming_test_codes.h"
#include "base/gpu/libgpu/shared_vulkan_context.h"
#include "base/gpu/libgpu/vulkan/embedded_shader.h"
#include "base/gpu/libgpu/vulkan/kernel_catalogue_check.h"

namespace halvestra::algorithms {
namespace {

using ::testing::IsEmpty;

TEST(HammingMatcherKernelCatalogue, EveryKernelObeysTheCatalogueRules) {
  std::size_t matcher_kernels = 0;
  for (const avk2::EmbeddedShaderProgram* program : avk2::embeddedShaderCatalogue()) {
    EXPECT_THAT(halvestra::testing::catalogueRuleViolations(*program), IsEmpty()) << program->name();
    const std::string name = program->name();
    matcher_kernels += name.find("_match_hamming_") != std::string::npos || name.find("_compact_basic") != std::string::npos ||
                               name.find("_cluster_filter") != std::string::npos ||
                               name.find("_generate_masked_queries") != std::string::npos
                           ? 1U
                           : 0U;
  }
  EXPECT_EQ(matcher_kernels, 11U);
}

class HammingMatcherContextOnVulkanTest : public testing::VulkanSiftTest {};

// The matcher context follows the thread's Vulkan context: one per thread, kept while that context
// stays, and a thread that exits releases its matcher state with whatever it still holds.
TEST_F(HammingMatcherContextOnVulkanTest, ContextIsPerThreadAndFollowsTheVulkanContext) {
  vulkan_matcher::VulkanMatcherContext& first = vulkan_matcher::vulkanMatcherContext();
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_EQ(first.context, gpu::acquireSharedVulkanContext()->context);
  EXPECT_EQ(&vulkan_matcher::vulkanMatcherContext(), &first);
  const std::shared_ptr<gpu::Context> worker_context = first.context;

  std::shared_ptr<gpu::Context> other_thread_context;
  std::thread([&] {
    const gpu::VulkanWorkerContextScope scope(deviceIndex());
    vulkan_matcher::VulkanMatcherContext& mine = vulkan_matcher::vulkanMatcherContext();
    other_thread_context = mine.context;
    EXPECT_NE(&mine, &first);
    // Buffers still installed when the thread exits are released with the rest of its state.
    vulkan_matcher::vulkanMatcherThreadState().retained_dense_pair =
        vulkan_matcher::makePairWorkspaceBuffers(mine.context, 16, 16, 4);
    const testing::CodeSet codes = testing::randomCodes(16, 128, 1);
    EXPECT_TRUE(matchBinaryDescriptorsVulkan(codes.view(), codes.view(), HammingMatcherConfig{}).executed);
  }).join();
  EXPECT_NE(other_thread_context, nullptr);
  EXPECT_EQ(vulkan_matcher::vulkanMatcherContext().context, worker_context);
}

TEST(HammingMatcherValidationOnVulkanTest, MatcherSuitesRunCleanUnderValidationLayers) {
  testing::expectSuiteCleanUnderValidationLayers(
      "HammingPairOnVulkanTest.*:HammingMaskedBatchOnVulkanTest.*:HammingGuidedOnVulkanTest.*:"
      "ClusterFilterOnVulkanTest.*:HammingMatcherContextOnVulkanTest.*");
}

}  // namespace
}  // namespace halvestra::algorithms
