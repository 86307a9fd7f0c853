// The GPU matching dispatch on its Vulkan routes (lavapipe in tests): single pairs, batched basic
// matching and the grid-cluster filter against single-pair results and the brute-force references.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "algorithms/keypoints_detector/testing/vulkan_sift_test_support.h"
#include "algorithms/keypoints_matching/cluster_cell_size.h"
#include "algorithms/keypoints_matching/matching/gpu_matching_dispatch.h"
#include "algorithms/keypoints_matching/matching/hamming_reference.h"
#include "algorithms/keypoints_matching/matching/matching_backend.h"
#include "algorithms/keypoints_matching/matching/testing/dispatch_test_data.h"
#include "algorithms/keypoints_matching/matching/testing/hamming_test_codes.h"
#include "base/testing/scoped_environment.h"

namespace halvestra::algorithms {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::SizeIs;
using halvestra::testing::ScopedEnvironment;
using testing::capturedStdout;
using testing::allOrderedPairs;
using testing::ClusterBatch;
using testing::clusterBatch;
using testing::ClusterPair;
using testing::expectSameSets;
using testing::imageWithoutRows;
using testing::predictionsAtKeypoints;
using testing::referenceBasicSets;
using testing::referenceClusterFilter;
using testing::relatedImages;
using testing::syntheticClusterPair;

class GpuMatchingDispatchOnVulkanTest : public testing::VulkanSiftTest {
 protected:
  ScopedMatchingBackend backend_{base::gpu::GpuExecutionApi::Vulkan};
};

// Unguided pairs at every bit count: ratio survivors without the mutual check, mutual matches with it,
// and the basic sets, all equal to brute force.
TEST_F(GpuMatchingDispatchOnVulkanTest, UnguidedPairsEqualBruteForce) {
  for (const std::int32_t bits : {128, 256, 512}) {
    SCOPED_TRACE(bits);
    const std::vector<ImageMatchingData> images = relatedImages({45, 31}, bits, 60 + static_cast<std::uint32_t>(bits));
    const BasicMatchSets expected = referenceBasicSets(images[0], images[1], 0.8, false);
    ASSERT_FALSE(expected.reciprocal_matches.empty());
    EXPECT_EQ(matchUnguidedHamming(images[0], images[1], 0.8, false), expected.ratio_matches);
    EXPECT_EQ(matchUnguidedHamming(images[0], images[1], 0.8, true), expected.reciprocal_matches);
    expectSameSets(matchUnguidedHammingBasicSets(images[0], images[1], 0.8), expected);
  }
}

// Guided pairs in both directions equal brute-force guided matching, default reverse windows included.
TEST_F(GpuMatchingDispatchOnVulkanTest, GuidedPairsEqualBruteForce) {
  const std::vector<ImageMatchingData> images = relatedImages({40, 36}, 256, 77);
  const std::vector<CudaGuidedHammingPrediction> forward = predictionsAtKeypoints(images[0], 120.0F, 0.5F, 8.0F);
  const std::vector<std::uint8_t> query_block = flattenDescriptors(images[0]);
  const std::vector<std::uint8_t> train_block = flattenDescriptors(images[1]);
  const DescriptorView query{query_block.data(), 40, 256, nullptr};
  const DescriptorView train{train_block.data(), 36, 256, nullptr};
  std::vector<CudaKeypoint> train_keypoints;
  for (const SiftKeypoint& k : images[1].keypoints) {
    train_keypoints.push_back({k.x, k.y, k.scale, k.orientation});
  }
  std::vector<CudaKeypoint> query_keypoints;
  for (const SiftKeypoint& k : images[0].keypoints) {
    query_keypoints.push_back({k.x, k.y, k.scale, k.orientation});
  }
  const std::vector<CudaGuidedHammingPrediction> reverse(36, {0.0F, 0.0F, 1e9F, 0.0F, 0.0F, 1e9F});
  for (const bool bidirectional : {false, true}) {
    SCOPED_TRACE(bidirectional);
    const ReferenceMatches cpu =
        referenceGuidedMatchCpu(query, train, forward.data(), train_keypoints.data(), reverse.data(),
                                query_keypoints.data(), {0.85, bidirectional, 200.0F, false});
    GuidedMatchDiagnostics diagnostics;
    EXPECT_EQ(matchGuidedHamming(images[0], images[1], forward, nullptr, 0.85, bidirectional, 200.0, &diagnostics),
              toKeypointMatches(cpu.matches));
    EXPECT_EQ(diagnostics.backend_calls, 1U);
  }
}

// Masked batches: with one common mask they equal single-pair matching pair for pair (comparison
// counts included); with random masks they equal brute-force masked matching. Images without rows
// and pairs in both orders included.
TEST_F(GpuMatchingDispatchOnVulkanTest, MaskedBatchEqualsSinglePairsAndBruteForce) {
  std::vector<ImageMatchingData> images = relatedImages({50, 37, 1, 44}, 256, 91, 5);
  images.push_back(imageWithoutRows(256));
  const std::vector<ImageIndexPair> pairs = allOrderedPairs(images.size());

  std::vector<BasicMatchSets> batched;
  const std::string log = capturedStdout([&] { batched = matchUnguidedHammingBasicBucketBatch(images, pairs, 0.8); });
  ASSERT_THAT(batched, SizeIs(pairs.size()));
  for (std::size_t p = 0; p < pairs.size(); ++p) {
    SCOPED_TRACE(p);
    expectSameSets(batched[p], referenceBasicSets(images[pairs[p].first], images[pairs[p].second], 0.8, true));
  }
  EXPECT_THAT(log, MatchesRegex("(.|\n)*\\[basic-matching-batch\\] backend=vulkan "
                                "implementation=direct_masked_bounded_preallocated_chunks pair_count=20 "
                                "pairs_per_chunk=8192 descriptor_sets=5 descriptor_bytes=4224 (.|\n)*"
                                "retained_outer_workspace=0\n(.|\n)*"));

  for (ImageMatchingData& image : images) {
    image.basic_bucket_membership_masks.assign(image.descriptors_binary_packed.size(), 1U);
  }
  capturedStdout([&] { batched = matchUnguidedHammingBasicBatch(images, pairs, 0.8, true); });
  ASSERT_THAT(batched, SizeIs(pairs.size()));
  for (std::size_t p = 0; p < pairs.size(); ++p) {
    SCOPED_TRACE(p);
    const ImageMatchingData& query = images[pairs[p].first];
    const ImageMatchingData& train = images[pairs[p].second];
    expectSameSets(batched[p], referenceBasicSets(query, train, 0.8, false));
    if (!query.keypoints.empty() && !train.keypoints.empty()) {
      expectSameSets(batched[p], matchUnguidedHammingBasicSets(query, train, 0.8));
    }
  }
}

// Dense batches on Vulkan are replayed pair by pair: equal to single pairs and brute force, with pairs
// of an image without rows answered empty and counted.
TEST_F(GpuMatchingDispatchOnVulkanTest, DenseBatchReplaysSinglePairs) {
  std::vector<ImageMatchingData> images = relatedImages({33, 20, 27}, 128, 5);
  images.push_back(imageWithoutRows(128));
  const std::vector<ImageIndexPair> pairs = {{0, 1}, {1, 0}, {2, 3}, {0, 2}, {3, 1}, {2, 1}};
  std::vector<BasicMatchSets> batched;
  const std::string log = capturedStdout([&] { batched = matchUnguidedHammingBasicBatch(images, pairs, 0.75, false); });
  EXPECT_EQ(log,
            "[basic-matching-batch] backend=vulkan implementation=dense_semantic_serial_pair_replay pair_count=6\n"
            "[basic-matching-batch] backend=vulkan empty_endpoint_pairs=2 empty_jobs_preserved=1\n");
  ASSERT_THAT(batched, SizeIs(6));
  for (std::size_t p = 0; p < pairs.size(); ++p) {
    SCOPED_TRACE(p);
    const ImageMatchingData& query = images[pairs[p].first];
    const ImageMatchingData& train = images[pairs[p].second];
    if (query.keypoints.empty() || train.keypoints.empty()) {
      EXPECT_THAT(batched[p].ratio_matches, IsEmpty());
      EXPECT_EQ(batched[p].directional_candidate_count, 0U);
      continue;
    }
    expectSameSets(batched[p], referenceBasicSets(query, train, 0.75, false));
    expectSameSets(batched[p], matchUnguidedHammingBasicSets(query, train, 0.75));
  }
}

// The single-pair filter equals the CPU reference; the batch equals the single-pair filter pair by
// pair, and with HALVESTRA_COARSE_CLUSTER_BATCH_VERIFY_SERIAL=1 it proves so itself and prints
// result=PASS. Scores on Vulkan come from the batch filter and log its line.
TEST_F(GpuMatchingDispatchOnVulkanTest, ClusterFilterBatchEqualsSinglePairsAndReference) {
  const ClusterBatch batch = clusterBatch({{70, 30}, {4, 2}, {30, 40}, {90, 10}}, 300, 32);
  std::vector<std::vector<KeypointMatch>> singles;
  capturedStdout([&] {
    for (std::size_t p = 0; p < batch.pairs.size(); ++p) {
      singles.push_back(filterApproximateClustersCuda(batch.features[2 * p], batch.features[2 * p + 1], batch.matches[p],
                                                      0, 1, 0, 11, 0.5));
    }
  });
  for (std::size_t p = 0; p < batch.pairs.size(); ++p) {
    SCOPED_TRACE(p);
    const ImageMatchingData& source = batch.features[2 * p];
    const ImageMatchingData& target = batch.features[2 * p + 1];
    const std::uint64_t count = batch.matches[p].size();
    ApproximateGridClusterConfig config{source.width, source.height, target.width, target.height,
                                        0, 0, 1, 5, 3};
    config.source_cell_size = clusterCellSize(source.width, source.height, count, 0);
    config.target_cell_size = clusterCellSize(target.width, target.height, count, 0);
    EXPECT_EQ(singles[p], referenceClusterFilter(source, target, batch.matches[p], config));
  }
  EXPECT_GT(singles[0].size(), 0U);
  EXPECT_LT(singles[0].size(), batch.matches[0].size());

  ScopedEnvironment verify("HALVESTRA_COARSE_CLUSTER_BATCH_VERIFY_SERIAL", "1");
  std::vector<std::vector<KeypointMatch>> filtered;
  const std::string log = capturedStdout([&] {
    filtered = filterApproximateClustersBatch(batch.features, batch.pairs, batch.matches, 10, 0, 1, 0, 11, 0.5);
  });
  EXPECT_THAT(log, HasSubstr("[coarse-cluster-filter-batch-verify] result=PASS pair_count=4\n"));
  EXPECT_THAT(log, HasSubstr("[coarse-cluster-filter-batch] backend=vulkan pair_count=4 gpu_jobs=3 direct_small_jobs=1 "));
  ASSERT_THAT(filtered, SizeIs(4));
  EXPECT_EQ(filtered[0], singles[0]);
  EXPECT_EQ(filtered[1], batch.matches[1]);
  EXPECT_EQ(filtered[2], singles[2]);
  EXPECT_EQ(filtered[3], singles[3]);

  std::vector<BasicMatchSets> sets(batch.pairs.size());
  for (std::size_t p = 0; p < sets.size(); ++p) {
    sets[p].reciprocal_matches = batch.matches[p];
  }
  std::vector<std::int32_t> scores;
  const std::string score_log = capturedStdout([&] {
    scores = scoreApproximateClustersBatchCuda(batch.features, batch.pairs, sets, 10, 0, 1, 0, 11, 0.5);
  });
  EXPECT_THAT(score_log, HasSubstr("[coarse-cluster-filter-batch] backend=vulkan "));
  EXPECT_THAT(score_log, Not(HasSubstr("[basic-cluster-score-batch]")));
  ASSERT_THAT(scores, SizeIs(4));
  for (std::size_t p = 0; p < scores.size(); ++p) {
    EXPECT_EQ(static_cast<std::size_t>(scores[p]), filtered[p].size());
  }
}

TEST(GpuMatchingDispatchValidationOnVulkanTest, DispatchSuiteRunsCleanUnderValidationLayers) {
  testing::expectSuiteCleanUnderValidationLayers("GpuMatchingDispatchOnVulkanTest.*");
}

}  // namespace
}  // namespace halvestra::algorithms
