// The GPU matching dispatch on its CUDA routes, run here by the CPU stand-in of the CUDA matcher
// (testing/reference_cuda_routes.h). The routes' default, the CUDA matcher itself, is tested in
// hamming_matcher_cuda_routes_test.cpp (on the emulated CUDA device and on this machine's runtime), the
// Vulkan routes on lavapipe in gpu_matching_dispatch_vulkan_test.cpp.

#include "algorithms/keypoints_matching/matching/gpu_matching_dispatch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "algorithms/keypoints_matching/cluster_cell_size.h"
#include "algorithms/keypoints_matching/matching/testing/dispatch_test_data.h"
#include "algorithms/keypoints_matching/matching/testing/hamming_test_codes.h"
#include "algorithms/keypoints_matching/matching/testing/reference_cuda_routes.h"
#include "base/testing/failure_text.h"
#include "base/testing/fresh_process.h"
#include "base/testing/scoped_environment.h"

namespace halvestra::algorithms {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::SizeIs;
using halvestra::testing::assertCondition;
using halvestra::testing::assertError;
using halvestra::testing::ScopedEnvironment;
using testing::capturedStdout;
using testing::allOrderedPairs;
using testing::ClusterBatch;
using testing::clusterBatch;
using testing::ClusterPair;
using testing::expectSameSets;
using testing::imageWithoutRows;
using testing::CodeSet;
using testing::matchingImage;
using testing::predictionsAtKeypoints;
using testing::randomCodes;
using testing::referenceBasicSets;
using testing::referenceClusterFilter;
using testing::relatedImages;
using testing::ScopedReferenceCudaRoutes;
using testing::syntheticClusterPair;

// Flattening packs the rows back to back; conversion keeps the order, sign-extends the rows, converts
// distances exactly and gives natural evidence.
TEST(GpuMatchingDispatchTest, FlattenAndConvert) {
  CodeSet codes = randomCodes(3, 128, 7);
  const ImageMatchingData image = matchingImage(codes, 0, 1);
  EXPECT_EQ(flattenDescriptors(image), codes.bytes);
  EXPECT_THAT(flattenDescriptors(imageWithoutRows()), IsEmpty());

  ImageMatchingData short_row = image;
  short_row.descriptors_binary_packed[1].pop_back();
  const auto error = assertError([&] { flattenDescriptors(short_row); });
  EXPECT_EQ(error.condition(), "descriptors_binary_packed[i].size() == row_bytes");
  EXPECT_EQ(error.message(), "1 15 16");

  const std::vector<KeypointMatch> converted = toKeypointMatches({{2, 5, 7}, {-1, 0, 512}, {0, 1, 0}});
  ASSERT_THAT(converted, SizeIs(3));
  EXPECT_EQ(converted[0].keypoint_index_a, 2U);
  EXPECT_EQ(converted[0].keypoint_index_b, 5U);
  EXPECT_EQ(converted[0].distance, 7.0F);
  EXPECT_EQ(converted[1].keypoint_index_a, std::numeric_limits<std::size_t>::max());
  EXPECT_EQ(converted[1].distance, 512.0F);
  EXPECT_EQ(converted[2].keypoint_index_b, 1U);
  for (const KeypointMatch& match : converted) {
    EXPECT_EQ(match.evidence, CorrespondenceEvidence{});
  }
}

// Single pairs: the configuration handed to the matcher, the ratio-test survivors without the mutual
// check and only the mutual ones with it, and the basic sets of both with their comparison count.
TEST(GpuMatchingDispatchTest, UnguidedPairsOnTheCudaRoute) {
  ScopedReferenceCudaRoutes cuda;
  const std::vector<ImageMatchingData> images = relatedImages({40, 33}, 256, 21);
  const BasicMatchSets expected = referenceBasicSets(images[0], images[1], 0.8, false);
  ASSERT_LT(expected.reciprocal_matches.size(), expected.ratio_matches.size());
  ASSERT_FALSE(expected.reciprocal_matches.empty());

  EXPECT_EQ(matchUnguidedHamming(images[0], images[1], 0.8, true), expected.reciprocal_matches);
  EXPECT_EQ(cuda.log().last_config.bidirectional, true);
  EXPECT_EQ(cuda.log().last_config.max_angle_degrees, 30.0F);
  EXPECT_FALSE(cuda.log().last_config.collect_nearest);
  EXPECT_EQ(matchUnguidedHamming(images[0], images[1], 0.8, false), expected.ratio_matches);
  EXPECT_EQ(cuda.log().last_config.ratio_test, 0.8);
  EXPECT_FALSE(cuda.log().last_config.bidirectional);

  expectSameSets(matchUnguidedHammingBasicSets(images[0], images[1], 0.8), expected);
  EXPECT_TRUE(cuda.log().last_config.bidirectional);
  EXPECT_EQ(cuda.log().pair_calls, 3);

  const std::vector<ImageMatchingData> large = relatedImages({1000, 2000}, 128, 4);
  EXPECT_EQ(matchUnguidedHammingBasicSets(large[0], large[1], 0.8).directional_candidate_count, 4000000U);
}

// Empty sets and mixed bit counts stop every single-pair operation before any GPU work.
TEST(GpuMatchingDispatchTest, SinglePairPreconditions) {
  ScopedReferenceCudaRoutes cuda;
  const std::vector<ImageMatchingData> images = relatedImages({5, 4}, 256, 2);
  const std::vector<ImageMatchingData> other_bits = relatedImages({5}, 128, 2);
  const std::vector<CudaGuidedHammingPrediction> five(5);
  EXPECT_EQ(assertCondition([&] { matchUnguidedHamming(imageWithoutRows(), images[1], 0.8, true); }), "query_count > 0U");
  EXPECT_EQ(assertCondition([&] { matchUnguidedHamming(images[0], imageWithoutRows(), 0.8, true); }), "train_count > 0U");
  EXPECT_EQ(assertCondition([&] { matchUnguidedHamming(images[0], other_bits[0], 0.8, true); }),
            "query.descriptor_bit_count == train.descriptor_bit_count");
  const std::string basic = "query_count > 0U && train_count > 0U && query.descriptor_bit_count == train.descriptor_bit_count";
  EXPECT_EQ(assertCondition([&] { matchUnguidedHammingBasicSets(imageWithoutRows(), images[1], 0.8); }), basic);
  EXPECT_EQ(assertCondition([&] { matchUnguidedHammingBasicSets(images[0], other_bits[0], 0.8); }), basic);
  EXPECT_EQ(assertCondition([&] { matchGuidedHamming(imageWithoutRows(), images[1], {}, nullptr, 0.8, false, 30.0, nullptr); }),
            "query_count > 0U");
  EXPECT_EQ(assertCondition([&] { matchGuidedHamming(images[0], imageWithoutRows(), five, nullptr, 0.8, false, 30.0, nullptr); }),
            "train_count > 0U");
  EXPECT_EQ(assertCondition([&] { matchGuidedHamming(images[0], other_bits[0], five, nullptr, 0.8, false, 30.0, nullptr); }),
            "query_fine.descriptor_bit_count == train_fine.descriptor_bit_count");
  EXPECT_EQ(assertCondition([&] { matchGuidedHamming(images[0], images[1], {}, nullptr, 0.8, false, 30.0, nullptr); }),
            "forward_predictions.size() == query_count");
  EXPECT_EQ(cuda.log().pair_calls + cuda.log().guided_calls, 0);
}

// Guided matching: with bidirectional and no reverse predictions the matcher gets windows admitting
// every keypoint; a reverse list of the wrong size is refused only when it is read; diagnostics are
// written even when the matcher then fails.
TEST(GpuMatchingDispatchTest, GuidedPairsOnTheCudaRoute) {
  ScopedReferenceCudaRoutes cuda;
  const std::vector<ImageMatchingData> images = relatedImages({12, 9}, 256, 8);
  const std::vector<CudaGuidedHammingPrediction> forward = predictionsAtKeypoints(images[0], 400.0F, 0.0F, 100.0F);
  GuidedMatchDiagnostics diagnostics;
  const std::vector<KeypointMatch> both = matchGuidedHamming(images[0], images[1], forward, nullptr, 0.9, true, 180.0,
                                                             &diagnostics);
  ASSERT_THAT(cuda.log().last_reverse_predictions, SizeIs(9));
  for (const CudaGuidedHammingPrediction& p : cuda.log().last_reverse_predictions) {
    EXPECT_EQ(p.x, 0.0F);
    EXPECT_EQ(p.y, 0.0F);
    EXPECT_EQ(p.radius, 1e9F);
    EXPECT_EQ(p.orientation, 0.0F);
    EXPECT_EQ(p.min_scale, 0.0F);
    EXPECT_EQ(p.max_scale, 1e9F);
  }
  EXPECT_EQ(cuda.log().last_config.max_angle_degrees, 180.0F);
  EXPECT_EQ(diagnostics.backend_calls, 1U);
  EXPECT_GT(diagnostics.directional_candidate_count, 0U);
  EXPECT_FALSE(both.empty());

  const std::vector<CudaGuidedHammingPrediction> wrong(3);
  EXPECT_EQ(assertCondition([&] { matchGuidedHamming(images[0], images[1], forward, &wrong, 0.9, true, 30.0, nullptr); }),
            "reverse_predictions->size() == train_count");
  EXPECT_NO_THROW(matchGuidedHamming(images[0], images[1], forward, &wrong, 0.9, false, 30.0, nullptr));

  cuda.log().fail_guided = true;
  GuidedMatchDiagnostics failed;
  const auto error = assertError([&] { matchGuidedHamming(images[0], images[1], forward, nullptr, 0.9, true, 180.0, &failed); });
  EXPECT_EQ(error.condition(), "gpu_result.executed");
  EXPECT_EQ(error.message(), "reference guided failure 12 9");
  EXPECT_EQ(failed.backend_calls, 1U);
  EXPECT_EQ(failed.directional_candidate_count, diagnostics.directional_candidate_count);
}

// Profiling is off unless the variable is "1" when first read: the counters then stay zero.
TEST(GpuMatchingDispatchTest, ProfileCountersStayZeroWhenProfilingIsOff) {
  if (basicMatchingProfileEnabled()) {
    GTEST_SKIP() << "HALVESTRA_BASIC_MATCHING_PROFILE is set for this run";
  }
  ScopedReferenceCudaRoutes cuda;
  const std::vector<ImageMatchingData> images = relatedImages({8, 7}, 256, 3);
  resetBasicMatchingProfile();
  matchUnguidedHamming(images[0], images[1], 0.8, true);
  capturedStdout([&] { matchUnguidedHammingBasicBatch(images, {{0, 1}}, 0.8, false); });
  const BasicMatchingProfileCounters counters = basicMatchingProfileSnapshot();
  EXPECT_EQ(counters.flatten_calls + counters.flatten_bytes + counters.flatten_nanoseconds + counters.backend_calls +
                counters.backend_nanoseconds,
            0U);
}

// With profiling on, a single-pair call counts two flattened sets and one matcher call, a batch call
// every image and one matcher call per chunk; guided matching counts nothing; a reset zeroes them.
TEST(GpuMatchingDispatchTest, ProfileCountersCountBasicWork) {
  HALVESTRA_EXPECT_IN_FRESH_PROCESS([](halvestra::testing::ChildChecks& checks) {
    ScopedEnvironment profile("HALVESTRA_BASIC_MATCHING_PROFILE", "1");
    checks.expect(basicMatchingProfileEnabled(), "profiling on");
    ScopedReferenceCudaRoutes cuda;
    const std::vector<ImageMatchingData> images = relatedImages({8, 7, 5}, 256, 3);
    resetBasicMatchingProfile();
    matchUnguidedHamming(images[0], images[1], 0.8, false);
    BasicMatchingProfileCounters counters = basicMatchingProfileSnapshot();
    checks.expect(counters.flatten_calls == 2, "two sets flattened");
    checks.expect(counters.flatten_bytes == (8 + 7) * 32, "their bytes");
    checks.expect(counters.backend_calls == 1, "one matcher call");
    std::vector<CudaGuidedHammingPrediction> forward(8);
    matchGuidedHamming(images[0], images[1], forward, nullptr, 0.8, false, 30.0, nullptr);
    checks.expect(basicMatchingProfileSnapshot().flatten_calls == 2, "guided matching not counted");
    matchUnguidedHammingBasicBatch(images, {{0, 1}, {1, 2}}, 0.8, false);
    counters = basicMatchingProfileSnapshot();
    checks.expect(counters.flatten_calls == 5, "three images flattened once each");
    checks.expect(counters.flatten_bytes == (8 + 7) * 32 + (8 + 7 + 5) * 32, "batch bytes");
    checks.expect(counters.backend_calls == 2, "one chunk");
    resetBasicMatchingProfile();
    checks.expect(basicMatchingProfileSnapshot().flatten_calls == 0, "reset");
  });
}

// Dense batches on the CUDA route equal single-pair matching and the brute-force reference for every
// pair in pair order, including pairs with an empty image; the workspace is created for the call and
// released with it.
TEST(GpuMatchingDispatchTest, DenseBatchEqualsSinglePairsOnTheCudaRoute) {
  ScopedReferenceCudaRoutes cuda;
  std::vector<ImageMatchingData> images = relatedImages({30, 17, 1, 24}, 256, 31);
  images.push_back(imageWithoutRows());
  const std::vector<ImageIndexPair> pairs = allOrderedPairs(images.size());
  std::vector<BasicMatchSets> batched;
  const std::string log = capturedStdout([&] { batched = matchUnguidedHammingBasicBatch(images, pairs, 0.8, false); });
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
  EXPECT_EQ(cuda.log().batch_calls, 1);
  EXPECT_EQ(cuda.log().workspaces_opened, 1);
  EXPECT_EQ(cuda.log().plans_prepared, 0);
  EXPECT_EQ(testing::activeReferenceCudaBatchWorkspace(), nullptr);
  // 72 rows of 32 bytes; every image is the query of 4 pairs and the train image of 4.
  EXPECT_THAT(log, MatchesRegex(
                       "\\[basic-matching-batch\\] backend=cuda implementation=bounded_preallocated_chunks "
                       "pair_count=20 pairs_per_chunk=8192 descriptor_sets=5 descriptor_bytes=2304 "
                       "maximum_descriptor_bytes=[0-9]+ maximum_query_rows=576 forward_query_rows=288 "
                       "data_dependent_compact_reverse_possible=1 retained_outer_workspace=0\n"));
}

// An outer workspace of the calling thread is used when it is large enough (and refused when it is
// not); masked batches always open their own, so an outer one is then a nesting error.
TEST(GpuMatchingDispatchTest, DenseBatchUsesTheCallersWorkspace) {
  ScopedReferenceCudaRoutes cuda;
  const std::vector<ImageMatchingData> images = relatedImages({10, 12}, 256, 5, 2);
  const std::shared_ptr<testing::ReferenceCudaLog> log(&cuda.log(), [](testing::ReferenceCudaLog*) {});
  {
    testing::ReferenceCudaBatchWorkspace outer(log, 1 << 20, 1 << 20, 0, 0);
    std::string line;
    line = capturedStdout([&] { matchUnguidedHammingBasicBatch(images, {{0, 1}, {1, 0}}, 0.8, false); });
    EXPECT_THAT(line, HasSubstr(" retained_outer_workspace=1\n"));
    EXPECT_EQ(cuda.log().workspaces_opened, 1);
    EXPECT_EQ(assertCondition([&] { matchUnguidedHammingBasicBatch(images, {{0, 1}}, 0.8, true); }),
              "active_workspace == nullptr");
  }
  {
    testing::ReferenceCudaBatchWorkspace small(log, 16, 16, 0, 0);
    EXPECT_THAT(assertCondition([&] { matchUnguidedHammingBasicBatch(images, {{0, 1}}, 0.8, false); }),
                HasSubstr("cuda_workspace->supports("));
  }
}

// 8192 pairs are one chunk and one matcher call, 8193 two; the output keeps the pair order.
TEST(GpuMatchingDispatchTest, BatchChunksOf8192Pairs) {
  ScopedReferenceCudaRoutes cuda;
  const std::vector<ImageMatchingData> images = relatedImages({2, 3, 1}, 128, 9);
  std::vector<ImageIndexPair> pairs;
  for (std::size_t i = 0; i < 8193; ++i) {
    pairs.emplace_back(i % 3, (i + 1 + i / 3 % 2) % 3);
  }
  std::vector<BasicMatchSets> one_chunk;
  capturedStdout([&] {
    one_chunk = matchUnguidedHammingBasicBatch(images, std::vector<ImageIndexPair>(pairs.begin(), pairs.end() - 1), 0.9,
                                               false);
  });
  EXPECT_EQ(cuda.log().batch_job_counts, (std::vector<std::size_t>{8192}));
  std::vector<BasicMatchSets> two_chunks;
  capturedStdout([&] { two_chunks = matchUnguidedHammingBasicBatch(images, pairs, 0.9, false); });
  EXPECT_EQ(cuda.log().batch_job_counts, (std::vector<std::size_t>{8192, 8192, 1}));
  ASSERT_THAT(two_chunks, SizeIs(8193));
  for (const std::size_t p : {std::size_t{0}, std::size_t{1}, std::size_t{8191}, std::size_t{8192}}) {
    SCOPED_TRACE(p);
    expectSameSets(two_chunks[p], referenceBasicSets(images[pairs[p].first], images[pairs[p].second], 0.9, false));
    if (p < one_chunk.size()) {
      expectSameSets(one_chunk[p], two_chunks[p]);
    }
  }
}

// Masked batches compare a query row only with train rows sharing a mask bit: every pair equals the
// brute-force masked match, the comparison count is twice the mask histogram product (0 for images
// whose masks never meet), and the descriptor plan is uploaded once.
TEST(GpuMatchingDispatchTest, MaskedBatchOnTheCudaRoute) {
  ScopedReferenceCudaRoutes cuda;
  std::vector<ImageMatchingData> images = relatedImages({20, 16, 9}, 256, 41, 4);
  images.push_back(relatedImages({6}, 256, 3)[0]);
  images.back().basic_bucket_membership_masks.assign(6, std::uint64_t{1} << 40);  // meets no other image
  images.push_back(imageWithoutRows());
  const std::vector<ImageIndexPair> pairs = allOrderedPairs(images.size());
  std::vector<BasicMatchSets> batched;
  const std::string log = capturedStdout([&] { batched = matchUnguidedHammingBasicBucketBatch(images, pairs, 0.8); });
  ASSERT_THAT(batched, SizeIs(pairs.size()));
  for (std::size_t p = 0; p < pairs.size(); ++p) {
    SCOPED_TRACE(p);
    expectSameSets(batched[p], referenceBasicSets(images[pairs[p].first], images[pairs[p].second], 0.8, true));
    if (pairs[p].first == 3 || pairs[p].second == 3) {
      EXPECT_EQ(batched[p].directional_candidate_count, 0U);
    }
  }
  EXPECT_EQ(cuda.log().plans_prepared, 1);
  EXPECT_THAT(log, HasSubstr("implementation=direct_masked_bounded_preallocated_chunks pair_count=20 "));
  EXPECT_THAT(log, HasSubstr(" retained_outer_workspace=0\n"));
}

// Masks: at most 128 distinct values over all images, and one per row of every image.
TEST(GpuMatchingDispatchTest, MaskedBatchPreconditions) {
  ScopedReferenceCudaRoutes cuda;
  std::vector<ImageMatchingData> images = relatedImages({129, 3}, 128, 6);
  for (std::size_t r = 0; r < 129; ++r) {
    images[0].basic_bucket_membership_masks.push_back(r + 1);
  }
  images[1].basic_bucket_membership_masks = {1, 2, 3};
  EXPECT_EQ(assertCondition([&] { matchUnguidedHammingBasicBatch(images, {{0, 1}}, 0.8, true); }),
            "!signatures.empty() && signatures.size() <= 128U && features.size() <= std::numeric_limits<std::size_t>::max() / signatures.size()");
  images[0].basic_bucket_membership_masks[128] = 128;
  std::vector<BasicMatchSets> ok;
  capturedStdout([&] { ok = matchUnguidedHammingBasicBatch(images, {{0, 1}}, 0.8, true); });
  expectSameSets(ok[0], referenceBasicSets(images[0], images[1], 0.8, true));

  images[1].basic_bucket_membership_masks.clear();
  EXPECT_EQ(assertCondition([&] { matchUnguidedHammingBasicBatch(images, {{0, 1}}, 0.8, true); }),
            "!masked_candidates || feature.basic_bucket_membership_masks.size() == feature.descriptorCount()");
  EXPECT_EQ(assertCondition([&] { matchUnguidedHammingBasicBatch(images, {{0, 2}}, 0.8, false); }),
            "pair.first < views.size() && pair.second < views.size()");
  EXPECT_EQ(cuda.log().batch_calls, 1);

  EXPECT_THAT(matchUnguidedHammingBasicBucketBatch({}, {}, 0.8), IsEmpty());
  EXPECT_EQ(assertCondition([&] { matchUnguidedHammingBasicBucketBatch({}, {{0, 1}}, 0.8); }), "!features.empty()");
  EXPECT_EQ(capturedStdout([&] { EXPECT_THAT(matchUnguidedHammingBasicBatch(images, {}, 0.8, false), IsEmpty()); }), "");
}

struct SupportCase {
  std::int32_t configured;
  double threshold;
  std::int32_t expected;
};

// The single-pair filter: no matches means no work and no checks; the minimum support comes from the
// configuration or the threshold; cell sizes are per image unless configured; kept matches are those
// of the CPU reference, in input order.
TEST(GpuMatchingDispatchTest, SinglePairClusterFilterOnTheCudaRoute) {
  ScopedReferenceCudaRoutes cuda;
  const ImageMatchingData nothing;
  EXPECT_THAT(filterApproximateClustersCuda(nothing, nothing, {}, -1, -1, 9, 0, 7.0), IsEmpty());
  EXPECT_EQ(cuda.log().cluster_calls, 0);

  ClusterPair pair = syntheticClusterPair(60, 30, 13);
  pair.target.width = 4000;
  pair.target.height = 3000;
  const SupportCase cases[] = {{0, 0.5, 3}, {0, 1.0, 5}, {0, 0.1, 1}, {-1, 0.5, 3}, {4, 0.5, 4}, {1, 1.0, 1}};
  for (const SupportCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.configured << " " << c.threshold);
    const std::vector<KeypointMatch> kept =
        filterApproximateClustersCuda(pair.source, pair.target, pair.matches, 0, 1, c.configured, 11, c.threshold);
    const ApproximateGridClusterConfig config = cuda.log().cluster_configs.back();
    EXPECT_EQ(config.min_support, c.expected);
    EXPECT_EQ(config.neighbor_count, 5);
    EXPECT_EQ(config.cell_radius, 1);
    EXPECT_EQ(config.source_cell_size, clusterCellSize(320, 240, 90, 0));
    EXPECT_EQ(config.target_cell_size, clusterCellSize(4000, 3000, 90, 0));
    EXPECT_EQ(kept, referenceClusterFilter(pair.source, pair.target, pair.matches, config));
  }
  EXPECT_NE(cuda.log().cluster_configs.back().source_cell_size, cuda.log().cluster_configs.back().target_cell_size);
  filterApproximateClustersCuda(pair.source, pair.target, pair.matches, 16, 2, 0, 11, 0.5);
  EXPECT_EQ(cuda.log().cluster_configs.back().source_cell_size, 16);
  EXPECT_EQ(cuda.log().cluster_configs.back().target_cell_size, 16);
  EXPECT_EQ(cuda.log().cluster_configs.back().cell_radius, 2);

  const ClusterPair clustered = syntheticClusterPair(80, 40, 17);
  const std::vector<KeypointMatch> kept =
      filterApproximateClustersCuda(clustered.source, clustered.target, clustered.matches, 0, 1, 0, 11, 0.5);
  EXPECT_GT(kept.size(), 40U);
  EXPECT_LT(kept.size(), clustered.matches.size());
}

// Every parameter and index of the single-pair filter is checked before the GPU call.
TEST(GpuMatchingDispatchTest, SinglePairClusterFilterPreconditions) {
  ScopedReferenceCudaRoutes cuda;
  const ClusterPair pair = syntheticClusterPair(10, 0, 3);
  struct Case {
    std::function<void(ClusterPair&, std::int32_t&, std::int32_t&, std::int32_t&, double&)> change;
    std::string condition;
  };
  const std::vector<Case> cases = {
      {[](ClusterPair& p, auto&, auto&, auto&, auto&) { p.matches[3].keypoint_index_a = 10; },
       "input_matches[i].keypoint_index_a < source.keypoints.size()"},
      {[](ClusterPair& p, auto&, auto&, auto&, auto&) { p.matches[9].keypoint_index_b = 99; },
       "input_matches[i].keypoint_index_b < target.keypoints.size()"},
      {[](ClusterPair& p, auto&, auto&, auto&, auto&) { p.source.width = 0; }, "source.width > 0"},
      {[](ClusterPair& p, auto&, auto&, auto&, auto&) { p.source.height = -2; }, "source.height > 0"},
      {[](ClusterPair& p, auto&, auto&, auto&, auto&) { p.target.width = 0; }, "target.width > 0"},
      {[](ClusterPair& p, auto&, auto&, auto&, auto&) { p.target.height = 0; }, "target.height > 0"},
      {[](ClusterPair&, std::int32_t& radius, auto&, auto&, auto&) { radius = -1; }, "approx_big_cluster_cell_radius >= 0"},
      {[](ClusterPair&, auto&, auto&, std::int32_t& k, auto&) { k = 0; }, "big_cluster_k > 0"},
      {[](ClusterPair&, auto&, auto&, auto&, double& threshold) { threshold = 0.0; },
       "big_cluster_threshold > 0.0 && big_cluster_threshold <= 1.0"},
      {[](ClusterPair&, auto&, auto&, auto&, double& threshold) { threshold = 1.5; },
       "big_cluster_threshold > 0.0 && big_cluster_threshold <= 1.0"},
      {[](ClusterPair&, auto&, std::int32_t& support, auto&, auto&) { support = 6; },
       "gpu_min_support > 0 && gpu_min_support <= gpu_neighbor_count"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.condition);
    ClusterPair changed = pair;
    std::int32_t radius = 1;
    std::int32_t support = 0;
    std::int32_t k = 11;
    double threshold = 0.5;
    c.change(changed, radius, support, k, threshold);
    EXPECT_EQ(assertCondition([&] {
                filterApproximateClustersCuda(changed.source, changed.target, changed.matches, 0, radius, support, k,
                                              threshold);
              }),
              c.condition);
  }
  EXPECT_EQ(cuda.log().cluster_calls, 0);
}

// The batch equals the single-pair filter pair by pair; pairs below min_verified pass unchanged (and
// unchecked), a pair with exactly min_verified matches is filtered; one summary line; with
// HALVESTRA_COARSE_CLUSTER_BATCH_VERIFY_SERIAL=1 (exactly) every job is re-run alone and agrees.
TEST(GpuMatchingDispatchTest, ClusterFilterBatchOnTheCudaRoute) {
  ScopedReferenceCudaRoutes cuda;
  ClusterBatch batch = clusterBatch({{40, 20}, {3, 1}, {25, 25}, {60, 5}, {6, 0}}, 100, 16);
  batch.matches[4][0].keypoint_index_a = 1000;  // a direct small job: never looked at
  const std::int32_t min_verified = 8;
  std::vector<std::vector<KeypointMatch>> filtered;
  const std::string log = capturedStdout([&] {
    filtered = filterApproximateClustersBatch(batch.features, batch.pairs, batch.matches, min_verified, 0, 1, 0, 11, 0.5);
  });
  ASSERT_THAT(filtered, SizeIs(5));
  EXPECT_EQ(cuda.log().cluster_batch_calls, 1);
  EXPECT_EQ(filtered[1], batch.matches[1]);
  EXPECT_EQ(filtered[4], batch.matches[4]);
  for (const std::size_t p : {0U, 2U, 3U}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(filtered[p], filterApproximateClustersCuda(batch.features[2 * p], batch.features[2 * p + 1],
                                                          batch.matches[p], 0, 1, 0, 11, 0.5));
    EXPECT_LT(filtered[p].size(), batch.matches[p].size());
  }
  const std::size_t input = 60 + 50 + 65;
  const std::size_t output = filtered[0].size() + filtered[2].size() + filtered[3].size();
  EXPECT_THAT(log, MatchesRegex("\\[coarse-cluster-filter-batch\\] backend=cuda pair_count=5 gpu_jobs=3 "
                                "direct_small_jobs=2 input_matches=" + std::to_string(input) +
                                " output_matches=" + std::to_string(output) +
                                " elapsed_ms=[0-9.e+-]+ semantics=forward_or_reverse_k5_mask\n"));

  // Exactly min_verified matches is a GPU job, one fewer is not.
  ClusterBatch edge = clusterBatch({{40, 20}, {3, 1}, {25, 25}, {60, 5}, {6, 0}}, 100, 16);
  edge.matches[3].resize(8);
  capturedStdout([&] { filterApproximateClustersBatch(edge.features, {edge.pairs[3]}, {edge.matches[3]}, 8, 0, 1, 0, 11, 0.5); });
  EXPECT_EQ(cuda.log().cluster_batch_calls, 2);
  const std::string none = capturedStdout([&] {
    EXPECT_EQ(filterApproximateClustersBatch(edge.features, {edge.pairs[3]}, {edge.matches[3]}, 9, 0, 1, 0, 11, 0.5)[0],
              edge.matches[3]);
  });
  EXPECT_EQ(none, "");
  EXPECT_EQ(cuda.log().cluster_batch_calls, 2);

  for (const char* value : {"true", "01", "0"}) {
    ScopedEnvironment verify("HALVESTRA_COARSE_CLUSTER_BATCH_VERIFY_SERIAL", value);
    EXPECT_THAT(capturedStdout([&] {
                  filterApproximateClustersBatch(batch.features, batch.pairs, batch.matches, 8, 0, 1, 0, 11, 0.5);
                }),
                ::testing::Not(HasSubstr("verify")));
  }
  ScopedEnvironment verify("HALVESTRA_COARSE_CLUSTER_BATCH_VERIFY_SERIAL", "1");
  const int singles_before = cuda.log().cluster_calls;
  const std::string verified = capturedStdout([&] {
    EXPECT_EQ(filterApproximateClustersBatch(batch.features, batch.pairs, batch.matches, 8, 0, 1, 0, 11, 0.5), filtered);
  });
  EXPECT_THAT(verified, HasSubstr("[coarse-cluster-filter-batch-verify] result=PASS pair_count=5\n"));
  EXPECT_EQ(cuda.log().cluster_calls - singles_before, 3);
  // A batched answer that differs from the serial one is an assertion, never a silent fallback.
  cuda.log().corrupt_cluster_batch = true;
  EXPECT_EQ(assertCondition([&] {
              filterApproximateClustersBatch(batch.features, batch.pairs, batch.matches, 8, 0, 1, 0, 11, 0.5);
            }),
            "serial.size() == batched.size()");
}

TEST(GpuMatchingDispatchTest, ClusterFilterBatchPreconditions) {
  ScopedReferenceCudaRoutes cuda;
  ClusterBatch batch = clusterBatch({{40, 20}, {3, 1}, {25, 25}, {60, 5}, {6, 0}}, 100, 16);
  EXPECT_EQ(assertCondition([&] { filterApproximateClustersBatch(batch.features, batch.pairs, {}, 8, 0, 1, 0, 11, 0.5); }),
            "pairs.size() == input_matches.size() && min_verified > 0");
  EXPECT_EQ(assertCondition([&] { filterApproximateClustersBatch(batch.features, batch.pairs, batch.matches, 0, 0, 1, 0, 11, 0.5); }),
            "pairs.size() == input_matches.size() && min_verified > 0");
  const std::string parameters =
      "approx_big_cluster_cell_radius >= 0 && big_cluster_k > 0 && big_cluster_threshold > 0.0 && "
      "big_cluster_threshold <= 1.0 && gpu_min_support > 0 && gpu_min_support <= gpu_neighbor_count";
  EXPECT_EQ(assertCondition([&] { filterApproximateClustersBatch(batch.features, batch.pairs, batch.matches, 8, 0, -1, 0, 11, 0.5); }),
            parameters);
  EXPECT_EQ(assertCondition([&] { filterApproximateClustersBatch(batch.features, batch.pairs, batch.matches, 8, 0, 1, 0, 0, 0.5); }),
            parameters);
  EXPECT_EQ(assertCondition([&] { filterApproximateClustersBatch(batch.features, batch.pairs, batch.matches, 8, 0, 1, 6, 11, 0.5); }),
            parameters);
  std::vector<ImageIndexPair> outside = batch.pairs;
  outside[0].second = 99;
  EXPECT_EQ(assertCondition([&] { filterApproximateClustersBatch(batch.features, outside, batch.matches, 8, 0, 1, 0, 11, 0.5); }),
            "pair.first < features.size() && pair.second < features.size()");
  batch.matches[2][5].keypoint_index_b = 50;
  EXPECT_EQ(assertCondition([&] { filterApproximateClustersBatch(batch.features, batch.pairs, batch.matches, 8, 0, 1, 0, 11, 0.5); }),
            "match.keypoint_index_a < source.keypoints.size() && match.keypoint_index_b < target.keypoints.size()");
  EXPECT_EQ(cuda.log().cluster_batch_calls, 0);
}

// Basic-stage scores on the CUDA route: the kept count of every pair's reciprocal matches from the
// count batch, the reciprocal count below min_verified; the serial check agrees; one summary line.
TEST(GpuMatchingDispatchTest, ClusterScoresOnTheCudaRoute) {
  ScopedReferenceCudaRoutes cuda;
  const ClusterBatch batch = clusterBatch({{40, 20}, {3, 1}, {25, 25}, {60, 5}, {6, 0}}, 100, 16);
  std::vector<BasicMatchSets> sets(batch.pairs.size());
  for (std::size_t p = 0; p < sets.size(); ++p) {
    sets[p].reciprocal_matches = batch.matches[p];
    sets[p].ratio_matches = batch.matches[p];
  }
  std::vector<std::int32_t> scores;
  ScopedEnvironment verify("HALVESTRA_BASIC_CLUSTER_BATCH_VERIFY_SERIAL", "1");
  const std::string log = capturedStdout([&] {
    scores = scoreApproximateClustersBatchCuda(batch.features, batch.pairs, sets, 8, 0, 1, 0, 11, 0.5);
  });
  ASSERT_THAT(scores, SizeIs(5));
  EXPECT_EQ(cuda.log().count_batch_calls, 1);
  std::int64_t kept = 0;
  for (std::size_t p = 0; p < scores.size(); ++p) {
    SCOPED_TRACE(p);
    const std::size_t expected =
        batch.matches[p].size() < 8
            ? batch.matches[p].size()
            : referenceClusterFilter(batch.features[2 * p], batch.features[2 * p + 1], batch.matches[p],
                                     cuda.log().cluster_configs[p == 0 ? 0 : p == 2 ? 1 : 2])
                  .size();
    EXPECT_EQ(static_cast<std::size_t>(scores[p]), expected);
    kept += scores[p];
  }
  EXPECT_THAT(log, HasSubstr("[basic-cluster-score-batch-verify] result=PASS pair_count=5\n"));
  EXPECT_THAT(log, MatchesRegex("(.|\n)*\\[basic-cluster-score-batch\\] backend=cuda pair_count=5 gpu_jobs=3 "
                                "direct_small_jobs=2 reciprocal_matches=" + std::to_string(60 + 4 + 50 + 65 + 6) +
                                " kept_union=" + std::to_string(kept) +
                                " cell_radius=1 min_support=3 elapsed_ms=[0-9.e+-]+ "
                                "semantics=forward_or_reverse_k5_count\n"));
  cuda.log().corrupt_cluster_batch = true;
  EXPECT_EQ(assertCondition([&] { scoreApproximateClustersBatchCuda(batch.features, batch.pairs, sets, 8, 0, 1, 0, 11, 0.5); }),
            "serial_score == scores.at(pair_index)");
  EXPECT_EQ(assertCondition([&] { scoreApproximateClustersBatchCuda(batch.features, batch.pairs, {}, 8, 0, 1, 0, 11, 0.5); }),
            "pairs.size() == match_sets.size() && min_verified > 0");
}

}  // namespace
}  // namespace halvestra::algorithms
