#include "algorithms/keypoints_matching/matching/coarse_matching.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "algorithms/keypoints_detector/testing/vulkan_sift_test_support.h"
#include "algorithms/keypoints_matching/matching/gpu_matching_dispatch.h"
#include "algorithms/keypoints_matching/matching/matching_backend.h"
#include "algorithms/keypoints_matching/matching/testing/dispatch_test_data.h"
#include "algorithms/keypoints_matching/matching/testing/hamming_test_codes.h"
#include "algorithms/keypoints_matching/matching/testing/matching_scene.h"
#include "algorithms/keypoints_matching/matching/testing/reference_cuda_routes.h"
#include "base/testing/failure_text.h"

namespace halvestra::algorithms {
namespace {

using ::testing::HasSubstr;
using halvestra::testing::assertCondition;
using testing::capturedStdout;

std::vector<PairwiseMatches> coarse(const std::vector<ImageMatchingData>& features,
                                    const std::vector<ImageIndexPair>& pairs, const MatchingConfig& config,
                                    bool buckets = false, const GpuWorkerExecutionConfig& workers = {},
                                    std::vector<GpuStageWorkerTelemetry>* telemetry = nullptr) {
  return matchCoarse(features, pairs, config, buckets, workers, telemetry);
}

class CoarseMatchingTest : public ::testing::Test {
 protected:
  testing::ScopedReferenceCudaRoutes cuda_;
};

// Mutual ratio matches, verified by one batched cluster-filter call; pairs in candidate order with
// duplicates kept; a pair with an image without rows is left out and costs no comparisons.
TEST_F(CoarseMatchingTest, MutualMatchesVerifiedInOneBatchInCandidateOrder) {
  std::vector<ImageMatchingData> images = testing::matchingScene({.views = 4, .seed = 31});
  images[3] = testing::imageWithoutRows(256);
  const std::vector<ImageIndexPair> pairs{{1, 2}, {0, 3}, {0, 1}, {1, 2}};
  std::vector<PairwiseMatches> result;
  const std::string log = capturedStdout([&] { result = coarse(images, pairs, MatchingConfig{}); });
  EXPECT_THAT(log, HasSubstr("[coarse-matching] candidate_policy=dense pair_count=4 ratio_test=0.75\n"));
  EXPECT_THAT(log, HasSubstr("[coarse-matching-diagnostics] candidate_policy=dense directional_candidates=" +
                             std::to_string(3U * 2U * 160U * 160U) + " output_pairs=3\n"));
  EXPECT_EQ(cuda_.log().cluster_batch_calls, 1);
  ASSERT_EQ(result.size(), 3U);
  EXPECT_EQ(result[0], result[2]);
  EXPECT_EQ(result[1].image_index_a, 0U);
  EXPECT_EQ(result[1].image_index_b, 1U);
  for (const PairwiseMatches& pair : result) {
    const BasicMatchSets expected = testing::referenceBasicSets(images[pair.image_index_a], images[pair.image_index_b], 0.75, false);
    const std::vector<KeypointMatch> kept = filterApproximateClustersCuda(
        images[pair.image_index_a], images[pair.image_index_b], expected.reciprocal_matches, 0, 1, -1, 11, 0.5);
    EXPECT_EQ(pair.matches, kept);
    EXPECT_GT(kept.size(), 80U);
    EXPECT_TRUE(pair.verified);
    EXPECT_EQ(pair.selection_score, -1);
  }
}

// Below the minimum the candidates stay unfiltered and unverified; candidates the filter rejects all
// leave an empty, unverified record.
TEST_F(CoarseMatchingTest, UnverifiedPairsKeepTheirRecord) {
  const std::vector<ImageMatchingData> images = testing::matchingScene({.views = 2, .seed = 33});
  const BasicMatchSets sets = testing::referenceBasicSets(images[0], images[1], 0.75, false);
  MatchingConfig config;
  config.min_verified_inliers = static_cast<std::int32_t>(sets.reciprocal_matches.size()) + 1;
  std::vector<PairwiseMatches> result;
  capturedStdout([&] { result = coarse(images, {{0, 1}}, config); });
  ASSERT_EQ(result.size(), 1U);
  EXPECT_EQ(result[0].matches, sets.reciprocal_matches);
  EXPECT_FALSE(result[0].verified);

  // Scattered copies: every mutual match has a random partner position, so the filter keeps none.
  std::vector<ImageMatchingData> scattered = testing::matchingScene({.views = 2, .unique_rows = 0, .seed = 34});
  std::mt19937 random(5);
  for (SiftKeypoint& keypoint : scattered[1].keypoints) {
    keypoint.x = static_cast<float>(random() % 600);
    keypoint.y = static_cast<float>(random() % 440);
  }
  MatchingConfig strict;
  strict.min_verified_inliers = 10;
  capturedStdout([&] { result = coarse(scattered, {{0, 1}}, strict); });
  ASSERT_EQ(result.size(), 1U);
  EXPECT_LT(result[0].matches.size(), 10U);
  EXPECT_FALSE(result[0].verified);
}

TEST_F(CoarseMatchingTest, EmptyInputsAndFailures) {
  const std::vector<ImageMatchingData> images = testing::matchingScene({.views = 2, .seed = 37});
  std::string log = capturedStdout([&] {
    EXPECT_TRUE(coarse({}, {{0, 1}}, MatchingConfig{}, false, testing::workerDevices(1, 1, 0)).empty());
    EXPECT_TRUE(coarse(images, {}, MatchingConfig{}, false, testing::workerDevices(1, 1, 0)).empty());
  });
  EXPECT_EQ(log, "");
  log = capturedStdout([&] {
    EXPECT_EQ(assertCondition([&] { coarse(images, {{0, 1}, {1, 5}}, MatchingConfig{}); }),
              "img_idx_a < features.size() && img_idx_b < features.size()");
  });
  EXPECT_EQ(cuda_.log().pair_calls, 1);  // the first pair was matched before the second failed
  MatchingConfig by_class;
  by_class.same_class = true;
  EXPECT_EQ(assertCondition([&] { coarse(images, {{0, 1}}, by_class, true); }), "!use_bucket_candidate_admission");
}

// Bucket admission: the reciprocal matches of one masked batch, its comparison counts.
TEST_F(CoarseMatchingTest, BucketAdmissionTakesTheMaskedBatch) {
  const std::vector<ImageMatchingData> images = testing::relatedImages({60, 50, 40}, 256, 41, 6);
  const std::vector<ImageIndexPair> pairs{{0, 1}, {0, 2}};
  MatchingConfig config;
  config.min_verified_inliers = 1000;
  std::vector<PairwiseMatches> result;
  const std::string log = capturedStdout([&] { result = coarse(images, pairs, config, true); });
  EXPECT_THAT(log, HasSubstr("[coarse-matching] candidate_policy=bucket_membership_intersection pair_count=2"));
  EXPECT_EQ(cuda_.log().batch_calls, 1);
  ASSERT_EQ(result.size(), 2U);
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    EXPECT_EQ(result[k].matches,
              testing::referenceBasicSets(images[pairs[k].first], images[pairs[k].second], 0.75, true).reciprocal_matches);
  }
}

class CoarseMatchingOnVulkanTest : public testing::VulkanSiftTest {
 protected:
  ScopedMatchingBackend backend_{base::gpu::GpuExecutionApi::Vulkan};
};

TEST_F(CoarseMatchingOnVulkanTest, WorkersGiveTheSameResultAsTheCallingThread) {
  const std::vector<ImageMatchingData> images = testing::matchingScene({.views = 4, .seed = 43});
  const std::vector<ImageIndexPair> pairs = testing::allPairs(4);
  std::vector<PairwiseMatches> sequential;
  capturedStdout([&] { sequential = coarse(images, pairs, MatchingConfig{}); });
  ASSERT_EQ(sequential.size(), 6U);
  for (const int workers : {1, 2}) {
    SCOPED_TRACE(workers);
    std::vector<GpuStageWorkerTelemetry> telemetry;
    std::vector<PairwiseMatches> parallel;
    const std::string log = capturedStdout(
        [&] { parallel = coarse(images, pairs, MatchingConfig{}, false, testing::workerDevices(1, workers, 0), &telemetry); });
    EXPECT_EQ(parallel, sequential);
    EXPECT_EQ(testing::linesStartingWith(log, "[coarse-matching] ").size(), static_cast<std::size_t>(workers));
    EXPECT_EQ(telemetry.size(), static_cast<std::size_t>(workers));
  }
}

}  // namespace
}  // namespace halvestra::algorithms
