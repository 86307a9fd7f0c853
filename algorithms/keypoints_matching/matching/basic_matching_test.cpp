#include "algorithms/keypoints_matching/matching/basic_matching.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

constexpr auto kLegacy = BasicMatchingSearchPolicy::LegacyDuplicateForward;
constexpr auto kFused = BasicMatchingSearchPolicy::FusedForwardReverse;
constexpr auto kBatched = BasicMatchingSearchPolicy::BatchedForwardReverse;
constexpr auto kDense = BasicMatchingCandidatePolicy::Dense;
constexpr auto kBuckets = BasicMatchingCandidatePolicy::BucketMembershipIntersection;

std::vector<PairwiseMatches> basic(const std::vector<ImageMatchingData>& images, const std::vector<ImageIndexPair>& pairs,
                                   const MatchingConfig& config, BasicMatchingSearchPolicy search,
                                   BasicMatchingCandidatePolicy candidates = kDense,
                                   BasicMatchingCandidateDiagnostics* diagnostics = nullptr,
                                   const GpuWorkerExecutionConfig& workers = {},
                                   std::vector<GpuStageWorkerTelemetry>* telemetry = nullptr) {
  return matchBasicPairs(images, pairs, config, search, candidates, diagnostics, workers, telemetry);
}

// Sequential runs on the CPU stand-in of the CUDA matcher (the calling thread's back end is CUDA).
class BasicMatchingTest : public ::testing::Test {
 protected:
  testing::ScopedReferenceCudaRoutes cuda_;
};

// The three search policies give the same pairs: forward ratio matches, the cluster score of the
// reciprocal matches, verification by the match count; the counts of comparisons differ by policy.
TEST_F(BasicMatchingTest, EverySearchPolicyGivesTheRatioMatchesScoredByTheClusterFilter) {
  const std::vector<ImageMatchingData> images = testing::matchingScene({.views = 3, .bits = 128, .seed = 3});
  const std::vector<ImageIndexPair> pairs = testing::allPairs(3);
  MatchingConfig config;
  config.min_verified_inliers = 8;
  std::vector<PairwiseMatches> results[3];
  BasicMatchingCandidateDiagnostics diagnostics[3];
  const BasicMatchingSearchPolicy policies[3] = {kLegacy, kFused, kBatched};
  for (int p = 0; p < 3; ++p) {
    const std::string log = capturedStdout([&] { results[p] = basic(images, pairs, config, policies[p], kDense, &diagnostics[p]); });
    EXPECT_THAT(log, HasSubstr(" outputs=ratio_and_reciprocal directional_dense_passes_per_pair=" +
                               std::string(p == 0 ? "3" : "2") +
                               " pair_count=3 descriptor_bits=128 ratio_test=0.75 min_verified_inliers=8\n"));
  }
  ASSERT_EQ(results[0].size(), 3U);
  EXPECT_EQ(results[1], results[0]);
  EXPECT_EQ(results[2], results[0]);
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    const auto [i, j] = pairs[k];
    const BasicMatchSets expected = testing::referenceBasicSets(images[i], images[j], 0.75, false);
    const PairwiseMatches& pair = results[0][k];
    EXPECT_EQ(pair.image_index_a, i);
    EXPECT_EQ(pair.image_index_b, j);
    EXPECT_EQ(pair.matches, expected.ratio_matches);
    const std::size_t kept = filterApproximateClustersCuda(images[i], images[j], expected.reciprocal_matches, 0, 1,
                                                           -1, 11, 0.5).size();
    EXPECT_EQ(pair.selection_score, static_cast<std::int32_t>(kept));
    EXPECT_GT(kept, 80U);
    EXPECT_TRUE(pair.verified);
    EXPECT_EQ(pair.effective_support, 0U);
  }
  const std::uint64_t dense = 3U * 2U * 160U * 160U;
  EXPECT_EQ(diagnostics[0].directional_candidate_count, dense);
  EXPECT_EQ(diagnostics[1].directional_candidate_count, dense);
  EXPECT_EQ(diagnostics[2].directional_candidate_count, dense);
}

// 1000 x 2000 descriptors: 4,000,000 directional comparisons with legacy and fused matching.
TEST_F(BasicMatchingTest, DenseComparisonsAreTwiceTheRowProduct) {
  const std::vector<ImageMatchingData> images = testing::relatedImages({1000, 2000}, 128, 11);
  for (const BasicMatchingSearchPolicy policy : {kLegacy, kFused}) {
    BasicMatchingCandidateDiagnostics diagnostics{123};
    capturedStdout([&] { basic(images, {{0, 1}}, MatchingConfig{}, policy, kDense, &diagnostics); });
    EXPECT_EQ(diagnostics.directional_candidate_count, 4000000U);
  }
}

// Score and verification are independent: a pair with fewer reciprocal matches than the minimum scores
// their count without the filter, and a pair with enough ratio matches is verified whatever its score.
TEST_F(BasicMatchingTest, ScoreBelowTheMinimumIsTheUnfilteredReciprocalCount) {
  const std::vector<ImageMatchingData> images = testing::matchingScene({.views = 2, .bits = 128, .seed = 5});
  const BasicMatchSets sets = testing::referenceBasicSets(images[0], images[1], 0.75, false);
  MatchingConfig config;
  config.min_verified_inliers = static_cast<std::int32_t>(sets.reciprocal_matches.size()) + 1;
  std::vector<PairwiseMatches> result;
  capturedStdout([&] { result = basic(images, {{0, 1}}, config, kFused); });
  ASSERT_EQ(result.size(), 1U);
  EXPECT_EQ(result[0].selection_score, static_cast<std::int32_t>(sets.reciprocal_matches.size()));
  EXPECT_EQ(cuda_.log().cluster_calls, 0);
  EXPECT_EQ(result[0].verified, sets.ratio_matches.size() >= sets.reciprocal_matches.size() + 1);
}

TEST_F(BasicMatchingTest, EmptyInputsAndImagesWithoutDescriptors) {
  BasicMatchingCandidateDiagnostics diagnostics{77};
  std::string log = capturedStdout([&] {
    EXPECT_TRUE(basic({}, {{0, 1}}, MatchingConfig{}, kBatched, kDense, &diagnostics, testing::workerDevices(1, 1, 0)).empty());
  });
  EXPECT_EQ(log, "");
  EXPECT_EQ(diagnostics.directional_candidate_count, 77U);

  std::vector<ImageMatchingData> images = testing::matchingScene({.views = 3, .bits = 128, .seed = 8});
  log = capturedStdout([&] { EXPECT_TRUE(basic(images, {}, MatchingConfig{}, kFused).empty()); });
  EXPECT_THAT(log, HasSubstr(" pair_count=0 "));
  images[1] = testing::imageWithoutRows(128);
  std::vector<PairwiseMatches> result;
  capturedStdout([&] { result = basic(images, testing::allPairs(3), MatchingConfig{}, kBatched, kDense, &diagnostics); });
  ASSERT_EQ(result.size(), 1U);
  EXPECT_EQ(result[0].image_index_a, 0U);
  EXPECT_EQ(result[0].image_index_b, 2U);
  EXPECT_EQ(diagnostics.directional_candidate_count, 2U * 160U * 160U);
}

TEST_F(BasicMatchingTest, PreconditionsOfPairsAndPolicies) {
  const std::vector<ImageMatchingData> images = testing::matchingScene({.views = 3, .bits = 128, .seed = 9});
  const MatchingConfig config;
  const std::string order = "std::is_sorted(pairs.cbegin(), pairs.cend()) && std::adjacent_find(pairs.cbegin(), pairs.cend()) == pairs.cend()";
  struct Case {
    std::vector<ImageIndexPair> pairs;
    std::string condition;
  };
  for (const Case& c : std::vector<Case>{{{{0, 2}, {0, 1}}, order},
                                         {{{0, 1}, {0, 1}}, order},
                                         {{{1, 1}}, "i < j && j < image_count"},
                                         {{{2, 1}}, "i < j && j < image_count"},
                                         {{{1, 3}}, "i < j && j < image_count"}}) {
    capturedStdout([&] { EXPECT_EQ(assertCondition([&] { basic(images, c.pairs, config, kFused); }), c.condition); });
  }
  const std::string bucket_rule =
      "candidate_policy_name != nullptr && (candidate_policy == BasicMatchingCandidatePolicy::Dense || search_policy == BasicMatchingSearchPolicy::BatchedForwardReverse)";
  EXPECT_EQ(assertCondition([&] { basic(images, {{0, 1}}, config, kFused, kBuckets); }), bucket_rule);
  EXPECT_EQ(assertCondition([&] { basic(images, {{0, 1}}, config, kLegacy, kBuckets); }), bucket_rule);
  EXPECT_EQ(assertCondition([&] { basic(images, {{0, 1}}, config, static_cast<BasicMatchingSearchPolicy>(7)); }),
            "search_policy_name != nullptr && directional_dense_passes_per_pair > 0");
  MatchingConfig by_class;
  by_class.same_class = true;
  EXPECT_EQ(assertCondition([&] { basic(images, {{0, 1}}, by_class, kBatched, kBuckets); }),
            "candidate_policy == BasicMatchingCandidatePolicy::Dense");
  EXPECT_EQ(cuda_.log().pair_calls + cuda_.log().batch_calls, 0);
}

// Person and background keypoints matched apart: one "[basic-matching]" line per class, the union's
// score the sum of the class scores, comparisons summed over the classes.
TEST_F(BasicMatchingTest, ClassSeparatedMatchingJoinsTheClassPasses) {
  std::vector<ImageMatchingData> images = testing::matchingScene({.views = 2, .bits = 128, .seed = 12});
  for (ImageMatchingData& image : images) {
    for (const SiftKeypoint& keypoint : image.keypoints) {
      image.semantic_flags.push_back(keypoint.scale < 3.5F ? 3U : 1U);
    }
  }
  MatchingConfig config;
  config.same_class = true;
  config.min_verified_inliers = 8;
  BasicMatchingCandidateDiagnostics diagnostics;
  std::vector<PairwiseMatches> result;
  const std::string log = capturedStdout([&] { result = basic(images, {{0, 1}}, config, kFused, kDense, &diagnostics); });
  EXPECT_EQ(testing::linesStartingWith(log, "[basic-matching] ").size(), 2U);
  ASSERT_EQ(result.size(), 1U);
  EXPECT_TRUE(result[0].verified);
  EXPECT_GT(result[0].matches.size(), 60U);
  std::uint64_t expected = 0;
  for (const std::uint32_t person : {3U, 1U}) {
    std::uint64_t rows[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
      rows[i] = static_cast<std::uint64_t>(std::count(images[i].semantic_flags.begin(), images[i].semantic_flags.end(), person));
    }
    expected += 2U * rows[0] * rows[1];
  }
  EXPECT_EQ(diagnostics.directional_candidate_count, expected);
}

class BasicMatchingOnVulkanTest : public testing::VulkanSiftTest {
 protected:
  ScopedMatchingBackend backend_{base::gpu::GpuExecutionApi::Vulkan};
};

// The same pairs matched on the calling thread, on one worker and on two: identical output and
// comparison counts; one "[basic-matching]" line per range.
TEST_F(BasicMatchingOnVulkanTest, WorkersGiveTheSameResultAsTheCallingThread) {
  const std::vector<ImageMatchingData> images = testing::matchingScene({.views = 4, .bits = 128, .seed = 21});
  const std::vector<ImageIndexPair> pairs = testing::allPairs(4);
  MatchingConfig config;
  config.min_verified_inliers = 8;
  BasicMatchingCandidateDiagnostics sequential_count;
  std::vector<PairwiseMatches> sequential;
  capturedStdout([&] { sequential = basic(images, pairs, config, kBatched, kDense, &sequential_count); });
  ASSERT_EQ(sequential.size(), 6U);
  for (const int workers : {1, 2}) {
    SCOPED_TRACE(workers);
    BasicMatchingCandidateDiagnostics count;
    std::vector<GpuStageWorkerTelemetry> telemetry(1);
    std::vector<PairwiseMatches> parallel;
    const std::string log = capturedStdout([&] {
      parallel = basic(images, pairs, config, kBatched, kDense, &count, testing::workerDevices(1, workers, 0), &telemetry);
    });
    EXPECT_EQ(parallel, sequential);
    EXPECT_EQ(count.directional_candidate_count, sequential_count.directional_candidate_count);
    EXPECT_EQ(testing::linesStartingWith(log, "[basic-matching] ").size(), static_cast<std::size_t>(workers));
    ASSERT_EQ(telemetry.size(), 1U + static_cast<std::size_t>(workers));
    EXPECT_EQ(telemetry[1].stage, "basic_matching");
  }
}

}  // namespace
}  // namespace halvestra::algorithms
