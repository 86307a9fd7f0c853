#include "algorithms/keypoints_matching/matching/fine_matching.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "algorithms/keypoints_detector/testing/vulkan_sift_test_support.h"
#include "algorithms/keypoints_matching/matching/coarse_matching.h"
#include "algorithms/keypoints_matching/matching/matching_backend.h"
#include "algorithms/keypoints_matching/matching/testing/hamming_test_codes.h"
#include "algorithms/keypoints_matching/matching/testing/matching_scene.h"
#include "algorithms/keypoints_matching/matching/testing/reference_cuda_routes.h"
#include "base/testing/failure_text.h"
#include "base/testing/scoped_environment.h"

namespace halvestra::algorithms {
namespace {

using ::testing::HasSubstr;
using halvestra::testing::assertCondition;
using halvestra::testing::ScopedEnvironment;
using testing::capturedStdout;

SiftKeypoint keypointAt(float x, float y, float scale = 2.0F, float orientation = 0.0F) {
  SiftKeypoint keypoint;
  keypoint.x = x;
  keypoint.y = y;
  keypoint.scale = scale;
  keypoint.orientation = orientation;
  return keypoint;
}

GuidanceCorrespondence correspondence(double sx, double sy, double tx, double ty, double source_scale = 2.0,
                                      double target_scale = 2.0, double source_orientation = 0.0,
                                      double target_orientation = 0.0) {
  return {sx, sy, source_scale, source_orientation, tx, ty, target_scale, target_orientation};
}

TEST(FineMatchingWindowsTest, OneCorrespondencePredictsItsPartner) {
  const std::vector<SiftKeypoint> query{keypointAt(10.0F, 20.0F, 3.0F, 40.0F), keypointAt(300.0F, 10.0F, 1.0F, 350.0F)};
  const std::vector<CudaGuidedHammingPrediction> predictions =
      predictGuidedWindows(query, {correspondence(50, 60, 80, 90, 2.0, 4.0, 10.0, 30.0)}, 25.0F, 10, 2.0);
  ASSERT_EQ(predictions.size(), 2U);
  for (std::size_t q = 0; q < 2; ++q) {
    EXPECT_FLOAT_EQ(predictions[q].x, 80.0F);
    EXPECT_FLOAT_EQ(predictions[q].y, 90.0F);
    EXPECT_FLOAT_EQ(predictions[q].radius, 25.0F);
    EXPECT_FLOAT_EQ(predictions[q].min_scale, 2.0F / 2.0F * query[q].scale);
    EXPECT_FLOAT_EQ(predictions[q].max_scale, 2.0F * 2.0F * query[q].scale);
  }
  EXPECT_FLOAT_EQ(predictions[0].orientation, 60.0F);
  EXPECT_FLOAT_EQ(predictions[1].orientation, 10.0F);  // 350 + 20 wraps

  // Wraps into (-180, 180]: 170 + 20 is -170, and -180 is 180.
  EXPECT_FLOAT_EQ(predictGuidedWindows(std::vector<SiftKeypoint>{keypointAt(0, 0, 1, 170)},
                                       {correspondence(0, 0, 0, 0, 1, 1, 0, 20)}, 1.0F, 1, 1.0)[0].orientation,
                  -170.0F);
  EXPECT_FLOAT_EQ(predictGuidedWindows(std::vector<SiftKeypoint>{keypointAt(0, 0, 1, 0)},
                                       {correspondence(0, 0, 0, 0, 1, 1, 180, 0)}, 1.0F, 1, 1.0)[0].orientation,
                  180.0F);
}

TEST(FineMatchingWindowsTest, NeighboursGiveCentreSpreadScaleRangeAndConsensus) {
  // Two correspondences: the spread is the distance of their targets, the centre the nearer one.
  std::vector<CudaGuidedHammingPrediction> p = predictGuidedWindows(
      std::vector<SiftKeypoint>{keypointAt(0, 0)}, {correspondence(5, 0, 100, 100), correspondence(1, 0, 130, 140)},
      10.0F, 8, 2.0);
  EXPECT_FLOAT_EQ(p[0].x, 130.0F);
  EXPECT_FLOAT_EQ(p[0].y, 140.0F);
  EXPECT_FLOAT_EQ(p[0].radius, 50.0F);
  // Targets closer than 1 pixel: spread 1, then the minimum radius.
  p = predictGuidedWindows(std::vector<SiftKeypoint>{keypointAt(0, 0)},
                           {correspondence(1, 0, 10, 10), correspondence(2, 0, 10.2, 10)}, 0.5F, 8, 2.0);
  EXPECT_FLOAT_EQ(p[0].radius, 1.0F);

  // Five neighbours: targets around (100, 100) and one far away; ratios 1..5; deltas 10, 12, 14, 200, 11.
  std::vector<GuidanceCorrespondence> five;
  const double deltas[5] = {10, 12, 14, 200, 11};
  const double targets[5][2] = {{100, 100}, {103, 100}, {100, 104}, {400, 400}, {98, 99}};
  for (int j = 0; j < 5; ++j) {
    five.push_back(correspondence(j, 0, targets[j][0], targets[j][1], 1.0, 1.0 + j, 0.0, deltas[j]));
  }
  p = predictGuidedWindows(std::vector<SiftKeypoint>{keypointAt(0, 0, 2.0F, 0.0F)}, five, 2.0F, 8, 2.0);
  // Centre: the target whose second-nearest other target is nearest: (100, 100), whose others lie
  // 2.24, 3 and 4 away, so the spread is 3.
  EXPECT_FLOAT_EQ(p[0].x, 100.0F);
  EXPECT_FLOAT_EQ(p[0].y, 100.0F);
  EXPECT_FLOAT_EQ(p[0].radius, 3.0F);
  // Consensus: the delta with the least circular distance to all (200 counts as -160): 11.
  EXPECT_FLOAT_EQ(p[0].orientation, 11.0F);
  EXPECT_FLOAT_EQ(p[0].min_scale, 2.0F / 2.0F * 2.0F);      // ratio index floor(4 x 0.25) = 1: ratio 2
  EXPECT_FLOAT_EQ(p[0].max_scale, 2.0F * 4.0F * 2.0F);      // index 3: ratio 4
  // Only the nearest min(count, 8) are used: with one neighbour the first alone decides.
  p = predictGuidedWindows(std::vector<SiftKeypoint>{keypointAt(0, 0)}, five, 2.0F, 1, 2.0);
  EXPECT_FLOAT_EQ(p[0].x, 100.0F);
  EXPECT_FLOAT_EQ(p[0].radius, 2.0F);
}

TEST(FineMatchingWindowsTest, WithoutCorrespondencesOrNeighboursEveryWindowIsNeutral) {
  const std::vector<SiftKeypoint> query{keypointAt(1, 1), keypointAt(2, 2)};
  const CudaGuidedHammingPrediction neutral = neutralGuidedPrediction();
  EXPECT_EQ(neutral.radius, 1e9F);
  EXPECT_EQ(neutral.max_scale, 1e9F);
  for (const auto& p : {predictGuidedWindows(query, {}, 5.0F, 8, 2.0),
                        predictGuidedWindows(query, {correspondence(0, 0, 1, 1)}, 5.0F, 0, 2.0)}) {
    ASSERT_EQ(p.size(), 2U);
    for (const CudaGuidedHammingPrediction& prediction : p) {
      EXPECT_EQ(prediction.x, neutral.x);
      EXPECT_EQ(prediction.radius, neutral.radius);
      EXPECT_EQ(prediction.min_scale, neutral.min_scale);
    }
  }
}

// The ring search finds exactly what a full scan finds (ties by index), for queries inside and
// outside the points' extent; degenerate and oversized grids.
TEST(FineMatchingWindowsTest, RingSearchEqualsFullScan) {
  std::mt19937 random(17);
  std::uniform_real_distribution<double> coordinate(0.0, 900.0);
  std::vector<GuidanceCorrespondence> points;
  for (int i = 0; i < 700; ++i) {
    // Every tenth point repeats an earlier one: equal distances.
    points.push_back(i % 10 == 9 ? points[static_cast<std::size_t>(i) - 5]
                                 : correspondence(coordinate(random), coordinate(random) * 0.6, 0, 0));
  }
  const CorrespondenceGrid grid = buildCorrespondenceGrid(points);
  ASSERT_TRUE(grid.valid);
  EXPECT_GT(grid.columns * grid.rows, 100);
  CorrespondenceGrid scan = grid;
  scan.valid = false;
  std::uniform_real_distribution<double> query(-300.0, 1200.0);
  for (int q = 0; q < 400; ++q) {
    const double x = query(random);
    const double y = query(random);
    for (const std::size_t k : {1U, 5U, 8U}) {
      ASSERT_EQ(nearestCorrespondences(grid, points, x, y, k), nearestCorrespondences(scan, points, x, y, k))
          << x << "," << y << " k=" << k;
    }
  }

  const CorrespondenceGrid same = buildCorrespondenceGrid({correspondence(7, 7, 0, 0), correspondence(7, 7, 1, 1)});
  EXPECT_TRUE(same.valid);
  EXPECT_EQ(same.cell_size, 32.0);
  EXPECT_EQ(same.columns, 1);
  EXPECT_EQ(same.rows, 1);
  EXPECT_EQ(nearestCorrespondences(same, {correspondence(7, 7, 0, 0), correspondence(7, 7, 1, 1)}, 0, 0, 1),
            std::vector<std::uint32_t>{0});

  // 10000 points along a 1e9-pixel line would need about 1.6 million cells: no grid, a full scan.
  std::vector<GuidanceCorrespondence> line;
  for (int i = 0; i < 10000; ++i) {
    line.push_back(correspondence(i * 1e5, 0, 0, 0));
  }
  const CorrespondenceGrid none = buildCorrespondenceGrid(line);
  EXPECT_FALSE(none.valid);
  EXPECT_TRUE(none.cells.empty());
  EXPECT_EQ(none.cell_size, 1.0);
  EXPECT_EQ(nearestCorrespondences(none, line, 250049.0, 3.0, 2), (std::vector<std::uint32_t>{3, 2}));
}

TEST(FineMatchingSettingsTest, ParallelPairCountFromConfigurationAndEnvironment) {
  const auto hardware = static_cast<std::int32_t>(std::max(1U, std::thread::hardware_concurrency()));
  {
    ScopedEnvironment unset("HALVESTRA_FINE_PARALLEL_PAIRS", nullptr);
    EXPECT_EQ(resolveFineParallelPairCount(1, 4), 1);
    EXPECT_EQ(resolveFineParallelPairCount(0, -2), 1);
    EXPECT_EQ(resolveFineParallelPairCount(100, 2), std::min(2, hardware));
    EXPECT_EQ(resolveFineParallelPairCount(3, 1000), std::min(3, hardware));
    EXPECT_EQ(assertCondition([] { resolveFineParallelPairCount(2, 0); }), "configured_parallel_pairs > 0");
  }
  struct Case {
    const char* value;
    std::int32_t expected;
  };
  for (const Case& c : {Case{"abc", std::min(3, hardware)}, Case{"0", std::min(3, hardware)},
                        Case{"-4", std::min(3, hardware)}, Case{"", std::min(3, hardware)},
                        Case{"1000", std::min(64, hardware)}, Case{"2 pairs", std::min(2, hardware)}}) {
    ScopedEnvironment set("HALVESTRA_FINE_PARALLEL_PAIRS", c.value);
    EXPECT_EQ(resolveFineParallelPairCount(100, 3), c.expected) << c.value;
    EXPECT_EQ(resolveFineParallelPairCount(1, 3), 1) << c.value;
  }
}

TEST(FineMatchingSettingsTest, BucketFilterDropsMatchesWithoutACommonBucket) {
  ImageMatchingData query;
  query.descriptor_bit_count = 8;
  query.descriptors_binary_packed.assign(3, {0});
  query.basic_bucket_membership_masks = {0b011, 0b100, 0b001};
  ImageMatchingData train = query;
  train.basic_bucket_membership_masks = {0b100, 0b010, 0b001};
  std::vector<KeypointMatch> matches{{0, 1, 1.0F, {}}, {1, 1, 2.0F, {}}, {2, 2, 3.0F, {}}, {1, 0, 4.0F, {}}};
  EXPECT_EQ(filterFineReciprocalMatchesByBucketMembership(query, train, matches), 1U);
  ASSERT_EQ(matches.size(), 3U);
  EXPECT_EQ(matches[0].distance, 1.0F);
  EXPECT_EQ(matches[1].distance, 3.0F);
  EXPECT_EQ(matches[2].distance, 4.0F);

  std::vector<KeypointMatch> outside{{3, 0, 1.0F, {}}};
  EXPECT_EQ(assertCondition([&] { filterFineReciprocalMatchesByBucketMembership(query, train, outside); }),
            "match.keypoint_index_a < query.basic_bucket_membership_masks.size() && match.keypoint_index_b < train.basic_bucket_membership_masks.size()");
  train.basic_bucket_membership_masks.clear();
  EXPECT_EQ(assertCondition([&] { filterFineReciprocalMatchesByBucketMembership(query, train, matches); }),
            "query.basic_bucket_membership_masks.size() == query.descriptorCount() && train.basic_bucket_membership_masks.size() == train.descriptorCount()");
}

// Fine images of every row; coarse images of the first 150 rows of each, matched by the coarse stage
// (the windows come from the nearest coarse matches, so these must be dense around the fine keypoints).
struct GuidedScene {
  std::vector<ImageMatchingData> fine;
  std::vector<ImageMatchingData> coarse;
  std::vector<PairwiseMatches> coarse_matches;
  std::vector<ImageIndexPair> pairs;
};

GuidedScene guidedScene(std::size_t views, std::uint32_t seed) {
  GuidedScene scene;
  scene.fine = testing::matchingScene({.views = views, .shared_rows = 200, .unique_rows = 60, .seed = seed});
  for (const ImageMatchingData& image : scene.fine) {
    ImageMatchingData coarse = image;
    coarse.keypoints.resize(150);
    coarse.descriptors_binary_packed.resize(150);
    scene.coarse.push_back(std::move(coarse));
  }
  scene.pairs = testing::allPairs(views);
  MatchingConfig config;
  config.min_verified_inliers = 5;
  capturedStdout([&] { scene.coarse_matches = matchCoarse(scene.coarse, scene.pairs, config, false, {}, nullptr); });
  return scene;
}

std::vector<PairwiseMatches> fine(const GuidedScene& scene, const std::vector<PairwiseMatches>& guidance,
                                  const MatchingConfig& config,
                                  FinePairAcceptance acceptance = FinePairAcceptance::Immediate,
                                  const GpuWorkerExecutionConfig& workers = {}, std::string* log = nullptr) {
  std::vector<PairwiseMatches> result;
  const std::string text = capturedStdout([&] {
    result = matchFine(scene.fine, scene.coarse, guidance, scene.pairs, config, false, workers, nullptr, acceptance);
  });
  if (log != nullptr) {
    *log = text;
  }
  return result;
}

MatchingConfig sequentialConfig() {
  MatchingConfig config;
  config.fine_parallel_pairs = 1;
  return config;
}

class FineMatchingTest : public ::testing::Test {
 protected:
  testing::ScopedReferenceCudaRoutes cuda_;
};

// The guided stage finds the shared features the coarse stage left out, every match consistent with the
// views' shift; both log lines.
TEST_F(FineMatchingTest, GuidedMatchingFindsWhatTheCoarseStageLeftOut) {
  const GuidedScene scene = guidedScene(3, 51);
  ASSERT_EQ(scene.coarse_matches.size(), 3U);
  std::string log;
  const std::vector<PairwiseMatches> result =
      fine(scene, scene.coarse_matches, sequentialConfig(), FinePairAcceptance::Immediate, {}, &log);
  EXPECT_THAT(log, HasSubstr("[fine-matching] backend=cuda candidate_pairs=3 api_propagation=explicit_per_pair "
                             "candidate_policy=dense post_reciprocal_filter=disabled min_verified=24\n"));
  EXPECT_THAT(log, HasSubstr("[fine-matching-diagnostics] candidate_policy=dense counters_scope=this_invocation "
                             "post_reciprocal_filter=disabled directional_candidates="));
  EXPECT_THAT(log, HasSubstr(" backend_calls=3 "));
  EXPECT_THAT(log, HasSubstr(" filter_input_matches=0 filter_rejected_matches=0 filter_rejected_fraction=0 "));
  ASSERT_EQ(result.size(), 3U);
  for (std::size_t k = 0; k < result.size(); ++k) {
    const PairwiseMatches& pair = result[k];
    EXPECT_EQ(pair.image_index_a, scene.pairs[k].first);
    EXPECT_TRUE(pair.verified);
    EXPECT_EQ(pair.selection_score, -1);
    EXPECT_GT(pair.matches.size(), scene.coarse_matches[k].matches.size() + 60U);
    const float dx = 9.0F * static_cast<float>(pair.image_index_b - pair.image_index_a);
    for (const KeypointMatch& match : pair.matches) {
      const SiftKeypoint& a = scene.fine[pair.image_index_a].keypoints[match.keypoint_index_a];
      const SiftKeypoint& b = scene.fine[pair.image_index_b].keypoints[match.keypoint_index_b];
      EXPECT_NEAR(b.x - a.x, dx, 1.0F);
    }
  }
}

// A guidance entry stored as (b, a) is read with its keypoint indices swapped: the same result as the
// entry stored in the pair's own orientation.
TEST_F(FineMatchingTest, GuidanceStoredTheOtherWayRoundIsReadSwapped) {
  const GuidedScene scene = guidedScene(3, 53);
  std::vector<PairwiseMatches> reversed = scene.coarse_matches;
  for (PairwiseMatches& entry : reversed) {
    std::swap(entry.image_index_a, entry.image_index_b);
    for (KeypointMatch& match : entry.matches) {
      std::swap(match.keypoint_index_a, match.keypoint_index_b);
    }
  }
  const std::vector<PairwiseMatches> expected = fine(scene, scene.coarse_matches, sequentialConfig());
  ASSERT_EQ(expected.size(), 3U);
  EXPECT_EQ(fine(scene, reversed, sequentialConfig()), expected);
}

TEST_F(FineMatchingTest, PairsWithoutGuidanceOrEnoughMatches) {
  const GuidedScene scene = guidedScene(3, 55);
  std::vector<PairwiseMatches> partial{scene.coarse_matches[0], scene.coarse_matches[2]};
  partial[1].matches.clear();
  const std::vector<PairwiseMatches> result = fine(scene, partial, sequentialConfig());
  ASSERT_EQ(result.size(), 1U);
  EXPECT_EQ(result[0].image_index_b, 1U);

  MatchingConfig strict = sequentialConfig();
  strict.min_verified_inliers = 100000;
  EXPECT_TRUE(fine(scene, scene.coarse_matches, strict).empty());
  const int cluster_calls = cuda_.log().cluster_calls;
  const std::vector<PairwiseMatches> deferred = fine(scene, scene.coarse_matches, strict, FinePairAcceptance::AfterClassUnion);
  ASSERT_EQ(deferred.size(), 3U);
  EXPECT_FALSE(deferred[0].verified);
  EXPECT_EQ(cuda_.log().cluster_calls, cluster_calls);
}

TEST_F(FineMatchingTest, ModeCombinationsAreCheckedEvenWithoutInput) {
  const std::string rule =
      "(acceptance == FinePairAcceptance::Immediate || acceptance == FinePairAcceptance::AfterClassUnion) && (!config.same_class || (!use_bucket_match_filter && acceptance == FinePairAcceptance::Immediate))";
  MatchingConfig by_class;
  by_class.same_class = true;
  EXPECT_EQ(assertCondition([&] { matchFine({}, {}, {}, {}, MatchingConfig{}, false, {}, nullptr, static_cast<FinePairAcceptance>(2)); }), rule);
  EXPECT_EQ(assertCondition([&] { matchFine({}, {}, {}, {}, by_class, true, {}, nullptr, FinePairAcceptance::Immediate); }), rule);
  EXPECT_EQ(assertCondition([&] { matchFine({}, {}, {}, {}, by_class, false, {}, nullptr, FinePairAcceptance::AfterClassUnion); }), rule);
  EXPECT_EQ(capturedStdout([&] {
              EXPECT_TRUE(matchFine({}, {}, {}, {{0, 1}}, MatchingConfig{}, false, {}, nullptr, FinePairAcceptance::Immediate).empty());
            }),
            "");
}

// Person and background keypoints apart: the class passes join into the same pairs.
TEST_F(FineMatchingTest, ClassSeparatedMatchingRunsOnePassPerClass) {
  GuidedScene scene = guidedScene(2, 57);
  for (std::vector<ImageMatchingData>* images : {&scene.fine, &scene.coarse}) {
    for (ImageMatchingData& image : *images) {
      image.semantic_flags.clear();
      for (std::size_t r = 0; r < image.keypoints.size(); ++r) {
        // A shared feature keeps its scale in every view, so a class never splits a match.
        image.semantic_flags.push_back(image.keypoints[r].scale < 3.5F ? 3U : 1U);
      }
    }
  }
  MatchingConfig config = sequentialConfig();
  config.same_class = true;
  config.min_verified_inliers = 12;
  std::string log;
  const std::vector<PairwiseMatches> result =
      fine(scene, scene.coarse_matches, config, FinePairAcceptance::Immediate, {}, &log);
  EXPECT_EQ(testing::linesStartingWith(log, "[fine-matching] ").size(), 2U);
  EXPECT_EQ(testing::linesStartingWith(log, "stage=same_class_pass matching_stage=2").size(), 2U);
  ASSERT_EQ(result.size(), 1U);
  EXPECT_GT(result[0].matches.size(), 100U);
}

class FineMatchingOnVulkanTest : public testing::VulkanSiftTest {
 protected:
  ScopedMatchingBackend backend_{base::gpu::GpuExecutionApi::Vulkan};
};

// On the calling thread, on local pair threads (which must get the caller's back end) and on one or two
// executor workers: identical results.
TEST_F(FineMatchingOnVulkanTest, EveryWayOfRunningPairsGivesTheSameResult) {
  const GuidedScene scene = guidedScene(4, 59);
  std::string log;
  const std::vector<PairwiseMatches> sequential =
      fine(scene, scene.coarse_matches, sequentialConfig(), FinePairAcceptance::Immediate, {}, &log);
  EXPECT_THAT(log, HasSubstr("[fine-matching] backend=vulkan candidate_pairs=6 "));
  ASSERT_EQ(sequential.size(), 6U);
  MatchingConfig threads;
  threads.fine_parallel_pairs = 3;
  {
    ScopedEnvironment unset("HALVESTRA_FINE_PARALLEL_PAIRS", nullptr);
    EXPECT_EQ(fine(scene, scene.coarse_matches, threads), sequential);
  }
  for (const int workers : {1, 2}) {
    SCOPED_TRACE(workers);
    EXPECT_EQ(fine(scene, scene.coarse_matches, sequentialConfig(), FinePairAcceptance::Immediate,
                   testing::workerDevices(1, workers, 0)),
              sequential);
  }
}

}  // namespace
}  // namespace halvestra::algorithms
