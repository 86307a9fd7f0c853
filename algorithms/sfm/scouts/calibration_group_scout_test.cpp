#include "algorithms/sfm/scouts/calibration_group_scout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <limits>
#include <numeric>
#include <optional>
#include <unordered_map>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "algorithms/sfm/core/indexed_parallel_jobs.h"
#include "algorithms/sfm/core/sfm_log_line.h"
#include "algorithms/sfm/core/testing/sfm_log_text.h"
#include "algorithms/sfm/core/testing/synthetic_scene.h"
#include "algorithms/sfm/dataset/testing/synthetic_sfm_dataset.h"
#include "base/core/fnv1a.h"
#include "base/core/rassert.h"
#include "base/testing/failure_text.h"

namespace halvestra::algorithms::sfm {
namespace {

using base::rassert::RuntimeAssertError;

// A dense covisibility report of n images with the given symmetric counts.
CovisibilityReport covisibilityOf(std::uint64_t n,
                                  const std::vector<std::tuple<std::int32_t, std::int32_t, std::uint64_t>>& counts) {
  CovisibilityReport report;
  report.image_count = n;
  report.raw_support.resize(n * n);
  report.weighted_support.resize(n * n);
  for (const auto& [a, b, count] : counts) {
    report.raw_support.at(static_cast<std::uint64_t>(a) * n + static_cast<std::uint64_t>(b)) = count;
    report.raw_support.at(static_cast<std::uint64_t>(b) * n + static_cast<std::uint64_t>(a)) = count;
  }
  return report;
}

std::vector<std::int32_t> range(std::int32_t begin, std::int32_t end) {
  std::vector<std::int32_t> ids(static_cast<std::size_t>(end - begin));
  std::iota(ids.begin(), ids.end(), begin);
  return ids;
}

// --- Id lists -------------------------------------------------------------------------------------------

TEST(ScoutImageIdListTest, HashAndJoin) {
  EXPECT_EQ(hashImageIdSequence({}), base::kFnv1aBasis);
  std::uint64_t expected = base::kFnv1aBasis;
  for (const std::uint64_t word : {std::uint64_t{3}, std::uint64_t{0xffffffffU}}) {
    expected = (expected ^ word) * base::kFnv1aPrime;
  }
  EXPECT_EQ(hashImageIdSequence({3, -1}), expected);
  EXPECT_NE(hashImageIdSequence({1, 2}), hashImageIdSequence({2, 1}));
  EXPECT_EQ(joinImageIds({}), "");
  EXPECT_EQ(joinImageIds({7}), "7");
  EXPECT_EQ(joinImageIds({1, 5, 9}), "1,5,9");
}

TEST(ScoutThreadBudgetTest, Core8ThreadsAndTrialProfile) {
  EXPECT_EQ(productionCalibrationScoutCore8SolverThreads(40), 16);
  EXPECT_EQ(productionCalibrationScoutCore8SolverThreads(3), 3);
  EXPECT_THROW(productionCalibrationScoutCore8SolverThreads(0), RuntimeAssertError);
  const IncrementalSfmConfig config = makeCalibrationScoutTrialSfmConfig(4);
  EXPECT_EQ(config.track_id_layout, FeatureTrackIdLayout::OrderedOriginalIds);
  EXPECT_EQ(config.total_thread_budget, 4);
  EXPECT_EQ(config.solver_threads, 4);
  EXPECT_EQ(config.candidate_ba_solver_threads, 1);
  EXPECT_THROW(makeCalibrationScoutTrialSfmConfig(0), RuntimeAssertError);
}


// --- Shadow quality -------------------------------------------------------------------------------------

// Cameras at the origin looking along +z through a 1000 x 1000 frame camera of focal 1000 (centred
// principal point): the point (0, 0, 10) lands on pixel (500, 500).
class ShadowQualityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (std::int32_t image = 0; image < 4; ++image) {
      SfmFrameCalibration calibration;
      calibration.width = 1000;
      calibration.height = 1000;
      calibration.f = 1000.0;
      calibrations[image] = calibration;
    }
  }

  // A track with one observation per (image, pixel offset along x from the true projection).
  void addTrack(std::int32_t track_id, const std::vector<std::pair<std::int32_t, double>>& observations) {
    FeatureTrack track;
    track.track_id = static_cast<std::uint64_t>(track_id);
    for (const auto& [image, offset] : observations) {
      const std::uint64_t keypoint = next_keypoint++;
      keypoints.map[static_cast<std::uint64_t>(image)][keypoint] = {500.0 + offset, 500.0};
      track.observations.push_back({static_cast<std::uint64_t>(image), keypoint});
    }
    tracks.push_back(track);
    TriangulatedPoint point;
    point.track_id = track_id;
    point.z = 10.0;
    points.push_back(point);
  }

  static std::vector<RegisteredCamera> camerasOf(const std::vector<std::int32_t>& images) {
    std::vector<RegisteredCamera> cameras;
    for (const std::int32_t image : images) {
      RegisteredCamera camera;
      camera.image_id = image;
      cameras.push_back(camera);
    }
    return cameras;
  }

  ShadowQuality evaluate(const std::vector<std::int32_t>& registered) const {
    return evaluateShadowQuality(camerasOf(registered), points, tracks, keypoints, calibrations);
  }

  std::vector<FeatureTrack> tracks;
  std::vector<TriangulatedPoint> points;
  SfmKeypointMap keypoints;
  SfmFrameCalibrationByImage calibrations;
  std::uint64_t next_keypoint = 0;
};

TEST_F(ShadowQualityTest, ReliablePointsNeedTwoMeasuredObservationsWithinTwentyPixels) {
  addTrack(0, {{0, 20.0}, {1, -20.0}});      // two at exactly 20 px: reliable
  addTrack(1, {{0, 1.0}});                   // one measured observation: not reliable
  addTrack(2, {{0, 20.5}, {1, 0.0}});        // one above 20 px: counted, not reliable
  addTrack(3, {{0, 2.0}, {1, 3.0}, {2, 500.0}});  // image 2 unregistered: neither counts nor spoils
  const ShadowQuality quality = evaluate({0, 1});
  EXPECT_EQ(quality.reliable_points_20px, 2);
  EXPECT_EQ(quality.observations, 7);
  // Sorted: 0, 1, 2, 3, 20, 20, 20.5; median index 3, p95 index floor(6 x 0.95) = 5.
  EXPECT_DOUBLE_EQ(quality.median_px, 3.0);
  EXPECT_NEAR(quality.p95_px, 20.0, 1e-9);
}

TEST_F(ShadowQualityTest, LowerNearestRankQuantiles) {
  std::vector<std::pair<std::int32_t, double>> ten;
  for (std::int32_t i = 0; i < 10; ++i) {
    addTrack(i, {{0, static_cast<double>(i + 1)}});
  }
  const ShadowQuality quality = evaluate({0});
  EXPECT_EQ(quality.observations, 10);
  EXPECT_EQ(quality.reliable_points_20px, 0);
  EXPECT_NEAR(quality.median_px, 5.0, 1e-9);  // index 4
  EXPECT_NEAR(quality.p95_px, 9.0, 1e-9);     // index 8
}

TEST_F(ShadowQualityTest, SingleResidualAndEmptyInputs) {
  addTrack(0, {{0, 4.0}});
  const ShadowQuality one = evaluate({0});
  EXPECT_NEAR(one.median_px, 4.0, 1e-9);
  EXPECT_EQ(one.median_px, one.p95_px);
  // No point of a track: the defaults.
  points.clear();
  EXPECT_EQ(evaluate({0}), ShadowQuality{});
}

TEST_F(ShadowQualityTest, PointsBehindTheCameraSpoilTheTrackWithoutResidual) {
  addTrack(0, {{0, 0.0}, {1, 0.0}});
  points[0].z = -10.0;
  const ShadowQuality quality = evaluate({0, 1});
  EXPECT_EQ(quality.observations, 0);
  EXPECT_EQ(quality.reliable_points_20px, 0);
  EXPECT_EQ(quality.p95_px, -1.0);
}

TEST_F(ShadowQualityTest, MissingCalibrationOrPixelRaises) {
  addTrack(0, {{0, 0.0}, {1, 0.0}});
  calibrations.erase(1);
  EXPECT_THROW(evaluate({0, 1}), RuntimeAssertError);
  SetUp();
  keypoints.map[1].clear();
  EXPECT_THROW(evaluate({0, 1}), RuntimeAssertError);
  // Observations of unregistered images are never looked up.
  EXPECT_NO_THROW(evaluate({0}));
}

TEST_F(ShadowQualityTest, PairBearingSupportKeepsTheFirstFourThousandInTrackOrder) {
  for (std::int32_t i = 0; i < 5000; ++i) {
    addTrack(i, {{0, static_cast<double>(i % 100)}, {1, 0.0}});
  }
  addTrack(5000, {{0, 0.0}, {2, 0.0}});
  const std::vector<BearingCorrespondence> support = pairBearingSupport(0, 1, tracks, keypoints, calibrations);
  ASSERT_EQ(support.size(), 4000U);
  EXPECT_NEAR(support[3].a[0] / support[3].a[2], 3.0 / 1000.0, 1e-12);
  EXPECT_NEAR(support[3].b[0], 0.0, 1e-12);
  EXPECT_NEAR(support[0].a[2], 1.0, 1e-12);
  EXPECT_THROW(pairBearingSupport(0, 0, tracks, keypoints, calibrations), RuntimeAssertError);
  EXPECT_THROW(pairBearingSupport(0, 9, tracks, keypoints, calibrations), RuntimeAssertError);
}

TEST_F(ShadowQualityTest, RigDispersionAndCycleClosureDefaults) {
  addTrack(0, {{0, 0.0}, {1, 0.0}});
  const RigRelativePoseDispersion none = rigRelativePoseDispersion(nullptr, tracks, keypoints, calibrations);
  EXPECT_EQ(none.pose_count, 0U);
  EXPECT_EQ(none.median_rotation_difference_deg, -1.0);
  RigModel three_roles;
  three_roles.rigs.resize(1);
  three_roles.rigs[0].roles.resize(3);
  EXPECT_EQ(rigRelativePoseDispersion(&three_roles, tracks, keypoints, calibrations).pose_count, 0U);
  // Too few correspondences for a relative pose: no closure.
  const RotationCycleClosure closure = measureRotationCycleClosure(0, 1, {2}, tracks, keypoints, calibrations);
  EXPECT_EQ(closure.cycle_count, 0);
  EXPECT_EQ(closure.median_closure_deg, -1.0);
}

// A ring of rig captures with two roles, role 1 at 0.6 to the side of role 0 and turned 4 degrees: every
// capture gives the same relative pose, so the dispersion stays small.
TEST(RigRelativePoseDispersionTest, ConsistentRigGivesSmallDispersion) {
  testing::SyntheticSceneConfig config;
  config.camera_count = 5;
  config.point_count = 400;
  config.noise_sigma_pixels = 0.3;
  config.seed = 5;
  const testing::Pose right{std::cos(0.0349066), 0.0, std::sin(0.0349066), 0.0, 0.6, 0.0, 0.0};
  config.rig_roles = {testing::SyntheticRigRole{0, testing::kIdentityPose}, testing::SyntheticRigRole{0, right}};
  const testing::SyntheticScene scene = testing::makeSyntheticScene(config);
  const testing::SyntheticSfmDatasetOptions options{true, true, 2.0};
  const testing::SyntheticSfmDataset data(scene, options);
  ASSERT_EQ(data.rig_model.rigs.size(), 1U);
  const RigRelativePoseDispersion dispersion =
      rigRelativePoseDispersion(&data.rig_model, data.tracks, data.keypoints, data.adapters.frame_by_image);
  EXPECT_EQ(dispersion.pose_count, 5U);
  EXPECT_GE(dispersion.median_rotation_difference_deg, 0.0);
  EXPECT_LT(dispersion.median_rotation_difference_deg, 0.5);
  EXPECT_GE(dispersion.median_translation_direction_difference_deg, 0.0);
  EXPECT_LT(dispersion.median_translation_direction_difference_deg, 5.0);

  // One capture only: one pose and no medians.
  RigModel single = data.rig_model;
  single.captures.resize(1);
  const RigRelativePoseDispersion one =
      rigRelativePoseDispersion(&single, data.tracks, data.keypoints, data.adapters.frame_by_image);
  EXPECT_EQ(one.pose_count, 1U);
  EXPECT_EQ(one.median_rotation_difference_deg, -1.0);
  EXPECT_EQ(one.median_translation_direction_difference_deg, -1.0);
}

// --- Shadow image selection ---------------------------------------------------------------------------

TEST(DenseShadowImagesTest, FilterAndTrivialResults) {
  const CovisibilityReport covisibility = covisibilityOf(6, {{1, 2, 5}});
  const std::set<std::int32_t> eligible{1, 2, 3};
  // One eligible in-range id comes back even with required ids that it does not hold.
  EXPECT_EQ(denseConnectedShadowImagesImpl({3, 4, 9, -1}, eligible, covisibility, 3, {0, 5}),
            (std::vector<std::int32_t>{3}));
  // Out-of-range, ineligible and repeated ids drop out; the component {1, 2} wins over {3}.
  EXPECT_EQ(denseConnectedShadowImagesImpl({2, 2, 1, 3, 4, 7}, eligible, covisibility, 3, {}),
            (std::vector<std::int32_t>{1, 2}));
  // Two images without covisibility are two components; required {1, 3} lie in neither alone.
  EXPECT_TRUE(denseConnectedShadowImagesImpl({1, 3}, eligible, covisibility, 3, {1, 3}).empty());
  EXPECT_THROW(denseConnectedShadowImagesImpl({1, 2}, eligible, covisibility, 2, {}), RuntimeAssertError);
  CovisibilityReport short_matrix = covisibility;
  short_matrix.image_count = 7;
  EXPECT_THROW(denseConnectedShadowImagesImpl({1, 2}, eligible, short_matrix, 3, {}), RuntimeAssertError);
}

TEST(DenseShadowImagesTest, ComponentTiesGoToTheLexicographicallySmallerList) {
  // {1, 5} and {2, 3}: same size and weight.
  const CovisibilityReport covisibility = covisibilityOf(6, {{1, 5, 4}, {2, 3, 4}});
  EXPECT_EQ(denseConnectedShadowImagesImpl(range(0, 6), {1, 2, 3, 5}, covisibility, 3, {}),
            (std::vector<std::int32_t>{1, 5}));
  // A heavier component of the same size wins.
  const CovisibilityReport heavier = covisibilityOf(6, {{1, 5, 4}, {2, 3, 5}});
  EXPECT_EQ(denseConnectedShadowImagesImpl(range(0, 6), {1, 2, 3, 5}, heavier, 3, {}),
            (std::vector<std::int32_t>{2, 3}));
}

TEST(DenseShadowImagesTest, GreedyGrowthFromTheStrongestPairOrTheRequiredIds) {
  // A chain 0-1-2-3-4-5 with a strong pair (3, 4) and a side link 2-4.
  const CovisibilityReport covisibility =
      covisibilityOf(6, {{0, 1, 2}, {1, 2, 2}, {2, 3, 3}, {3, 4, 9}, {4, 5, 1}, {2, 4, 1}});
  const std::set<std::int32_t> all{0, 1, 2, 3, 4, 5};
  // Exactly the cap: the whole component without growth.
  EXPECT_EQ(denseConnectedShadowImagesImpl(range(0, 6), all, covisibility, 6, {}), range(0, 6));
  // From (3, 4): 2 links to both, then 1 (one link, support 2) over 5 (one link, support 1).
  EXPECT_EQ(denseConnectedShadowImagesImpl(range(0, 6), all, covisibility, 4, {}),
            (std::vector<std::int32_t>{1, 2, 3, 4}));
  // From the required pair (0, 5): 1 and 4 link once each; 1 with support 2 first.
  EXPECT_EQ(denseConnectedShadowImagesImpl(range(0, 6), all, covisibility, 3, {5, 0}),
            (std::vector<std::int32_t>{0, 1, 5}));
  // Growth stops below the cap when nothing remaining links to the selection.
  const CovisibilityReport star = covisibilityOf(5, {{0, 1, 5}, {1, 2, 1}, {2, 3, 1}, {3, 4, 1}});
  EXPECT_EQ(denseConnectedShadowImagesImpl(range(0, 5), {0, 1, 2, 3, 4}, star, 3, {}),
            (std::vector<std::int32_t>{0, 1, 2}));
  // Too many required ids for the cap.
  EXPECT_THROW(denseConnectedShadowImagesImpl(range(0, 6), all, covisibility, 3, {0, 1, 2, 3}), RuntimeAssertError);
}

TEST(DenseShadowImagesTest, EqualPairCountsPickTheSmallerPair) {
  const CovisibilityReport covisibility = covisibilityOf(5, {{0, 1, 1}, {1, 2, 7}, {3, 4, 7}, {2, 3, 2}});
  // (1, 2) and (3, 4) both count 7: (1, 2) seeds; then 0 and 3 link once; 3 has the larger support.
  EXPECT_EQ(denseConnectedShadowImagesImpl(range(0, 5), {0, 1, 2, 3, 4}, covisibility, 3, {}),
            (std::vector<std::int32_t>{1, 2, 3}));
  // At equal links and support the smaller id joins.
  const CovisibilityReport even = covisibilityOf(5, {{0, 1, 1}, {1, 2, 7}, {3, 4, 7}, {2, 3, 1}});
  EXPECT_EQ(denseConnectedShadowImagesImpl(range(0, 5), {0, 1, 2, 3, 4}, even, 3, {}),
            (std::vector<std::int32_t>{0, 1, 2}));
}

TEST(ProbeImagesTest, EvenlySpreadWithoutTheSeedPair) {
  std::vector<std::int32_t> ids{100, 101};
  for (std::int32_t i = 0; i < 10; ++i) {
    ids.push_back(i * 10);
  }
  EXPECT_EQ(boundedIndependentProbeImages(ids, 100, 101, 4), (std::vector<std::int32_t>{0, 30, 60, 90}));
  EXPECT_EQ(boundedIndependentProbeImages(ids, 100, 101, 10).size(), 10U);
  EXPECT_EQ(boundedIndependentProbeImages(ids, 100, 101, 25), boundedIndependentProbeImages(ids, 100, 101, 10));
  EXPECT_TRUE(boundedIndependentProbeImages(ids, 100, 101, 0).empty());
  EXPECT_EQ(boundedIndependentProbeImages(ids, 100, 101, 1), (std::vector<std::int32_t>{0}));
  EXPECT_EQ(boundedIndependentProbeImages(ids, 100, 101, 2), (std::vector<std::int32_t>{0, 90}));
}

TEST(ThirdImagesTest, StrongestCyclesByStrengthThenId) {
  const CovisibilityReport covisibility = covisibilityOf(
      7, {{0, 1, 10}, {1, 2, 4}, {2, 0, 6}, {1, 3, 8}, {3, 0, 8}, {1, 4, 4}, {4, 0, 4}, {1, 5, 9}, {1, 6, 3}, {6, 0, 3}});
  // Strengths: 2 -> 4, 3 -> 8, 4 -> 4, 5 -> 0 (no link to 0), 6 -> 3.
  EXPECT_EQ(strongestCycleThirdImages(0, 1, range(0, 7), covisibility), (std::vector<std::int32_t>{3, 2, 4}));
  EXPECT_EQ(strongestCycleThirdImages(0, 1, {5, 6}, covisibility), (std::vector<std::int32_t>{6}));
  EXPECT_THROW(strongestCycleThirdImages(0, 1, {9}, covisibility), RuntimeAssertError);
}

TEST(RegisteredCameraIdsMatchTest, SetsWithoutRepeats) {
  const auto cameras = [](const std::vector<std::int32_t>& ids) {
    std::vector<RegisteredCamera> out;
    for (const std::int32_t id : ids) {
      RegisteredCamera camera;
      camera.image_id = id;
      out.push_back(camera);
    }
    return out;
  };
  EXPECT_TRUE(registeredCameraIdsMatch(cameras({3, 5}), {5, 3}));
  EXPECT_FALSE(registeredCameraIdsMatch(cameras({3, 3}), {3, 5}));
  EXPECT_FALSE(registeredCameraIdsMatch(cameras({3, 5}), {3, 3}));
  EXPECT_FALSE(registeredCameraIdsMatch(cameras({3}), {3, 5}));
  EXPECT_TRUE(registeredCameraIdsMatch(cameras({}), {}));
}

// --- Covisibility subset search -------------------------------------------------------------------------

TEST(CovisibilitySubsetTest, SingleSubsetTakenUnlessAMemberIsIsolated) {
  std::vector<std::tuple<std::int32_t, std::int32_t, std::uint64_t>> ring;
  for (std::int32_t i = 0; i < 8; ++i) {
    ring.emplace_back(i, (i + 1) % 8, 2);
  }
  CovisibilitySubsetBest best;
  selectBestCovisibilitySubset(range(0, 8), 8, covisibilityOf(8, ring), best);
  EXPECT_EQ(best.best_subset, range(0, 8));
  EXPECT_EQ(best.best_pair_sum, 16U);
  EXPECT_EQ(best.best_minimum_total, 4U);

  ring.pop_back();
  ring.pop_back();  // image 7 loses both links
  CovisibilitySubsetBest none;
  selectBestCovisibilitySubset(range(0, 8), 8, covisibilityOf(8, ring), none);
  EXPECT_TRUE(none.best_subset.empty());
}

TEST(CovisibilitySubsetTest, PairSumThenMinimumTotalThenGreaterIds) {
  // Triangle {0, 1, 2} sums 6 with minimum 4; {1, 2, 3}: 2 + 2 + 2 = 6 with minimum 4 too; {0, 1, 3}
  // and {0, 2, 3} have isolated members or lower sums.
  const CovisibilityReport covisibility = covisibilityOf(4, {{0, 1, 2}, {1, 2, 2}, {0, 2, 2}, {1, 3, 2}, {2, 3, 2}});
  CovisibilitySubsetBest best;
  selectBestCovisibilitySubset(range(0, 4), 3, covisibility, best);
  EXPECT_EQ(best.best_subset, (std::vector<std::int32_t>{1, 2, 3}));
  EXPECT_EQ(best.best_pair_sum, 6U);
  // A larger minimum total wins at equal pair sums, even for the smaller id list: {0, 1, 2} as (2, 2, 2)
  // with totals 4, 4, 4 against {3, 4, 5} as (4, 1, 1) with totals 5, 5, 2.
  const CovisibilityReport lopsided =
      covisibilityOf(6, {{0, 1, 2}, {1, 2, 2}, {0, 2, 2}, {3, 4, 4}, {4, 5, 1}, {3, 5, 1}});
  CovisibilitySubsetBest second;
  selectBestCovisibilitySubset(range(0, 6), 3, lopsided, second);
  EXPECT_EQ(second.best_subset, (std::vector<std::int32_t>{0, 1, 2}));
  EXPECT_EQ(second.best_minimum_total, 4U);
  // An equal subset never replaces the best.
  CovisibilitySubsetBest again = best;
  scoreCovisibilitySubset({1, 2, 3}, covisibility, again);
  EXPECT_EQ(again.best_subset, best.best_subset);
}

TEST(CovisibilitySubsetTest, CellOutsideTheReportRaises) {
  CovisibilityReport covisibility = covisibilityOf(4, {{0, 1, 1}});
  CovisibilitySubsetBest best;
  EXPECT_THROW(scoreCovisibilitySubset({0, 4}, covisibility, best), RuntimeAssertError);
  covisibility.image_count = 5;  // the report claims more images than its matrix holds
  EXPECT_THROW(scoreCovisibilitySubset({0, 4}, covisibility, best), RuntimeAssertError);
}

TEST(OwnerShadowDomainTest, ExhaustiveSearchBetweenNineAndSixteenOwnerImages) {
  // Pseudo-random symmetric counts over 20 images, some of them zero.
  std::vector<std::tuple<std::int32_t, std::int32_t, std::uint64_t>> counts;
  std::uint64_t state = 12345;
  for (std::int32_t a = 0; a < 20; ++a) {
    for (std::int32_t b = a + 1; b < 20; ++b) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      const std::uint64_t value = (state >> 33U) % 40U;
      counts.emplace_back(a, b, value < 8U ? 0U : value);
    }
  }
  const CovisibilityReport covisibility = covisibilityOf(20, counts);
  const std::vector<std::int32_t> all = range(0, 20);

  const std::vector<std::int32_t> eleven = range(3, 14);
  CovisibilitySubsetBest best;
  selectBestCovisibilitySubset(eleven, 8, covisibility, best);
  ASSERT_EQ(best.best_subset.size(), 8U);
  const auto [domain, hash] = selectOwnerShadowDomain(all, covisibility, eleven, 8);
  EXPECT_EQ(domain, best.best_subset);
  EXPECT_EQ(hash, hashImageIdSequence(domain));
  // Here the greedy growth would have chosen differently.
  EXPECT_NE(domain, denseConnectedShadowImagesImpl(all, std::set<std::int32_t>(eleven.begin(), eleven.end()),
                                                   covisibility, 8, {}));

  const std::vector<std::int32_t> seventeen = range(2, 19);
  const std::set<std::int32_t> eligible(seventeen.begin(), seventeen.end());
  const auto [dense, dense_hash] = selectOwnerShadowDomain(all, covisibility, seventeen, 8);
  EXPECT_EQ(dense, denseConnectedShadowImagesImpl(all, eligible, covisibility, 8, {}));
  EXPECT_EQ(dense.size(), 8U);
  EXPECT_EQ(dense_hash, hashImageIdSequence(dense));

  // Eight owners or fewer: the dense selection, which keeps the whole connected component.
  const auto [few, few_hash] = selectOwnerShadowDomain(all, covisibility, range(0, 8), 8);
  EXPECT_EQ(few, denseConnectedShadowImagesImpl(all, {0, 1, 2, 3, 4, 5, 6, 7}, covisibility, 8, {}));
  EXPECT_EQ(few_hash, hashImageIdSequence(few));
}

// --- Scout records --------------------------------------------------------------------------------------

TEST(ScoutCandidateTest, SelectionEligibility) {
  CalibrationGroupScoutCandidate baseline;
  baseline.baseline = true;
  baseline.seed_validated_points = 7;
  EXPECT_TRUE(isSelectionEligible(baseline, baseline));
  CalibrationGroupScoutCandidate candidate;
  candidate.seed_success = true;
  candidate.unified_micro_attempted = true;
  candidate.shadow_p95_px = 3.0;
  candidate.seed_validated_points = 5;  // floor(0.8 x 7) = 5
  EXPECT_TRUE(isSelectionEligible(candidate, baseline));
  CalibrationGroupScoutCandidate fewer = candidate;
  fewer.seed_validated_points = 4;
  EXPECT_FALSE(isSelectionEligible(fewer, baseline));
  CalibrationGroupScoutCandidate no_shadow = candidate;
  no_shadow.shadow_p95_px = -1.0;
  EXPECT_FALSE(isSelectionEligible(no_shadow, baseline));
  CalibrationGroupScoutCandidate nan_shadow = candidate;
  nan_shadow.shadow_p95_px = std::nan("");
  EXPECT_FALSE(isSelectionEligible(nan_shadow, baseline));
  CalibrationGroupScoutCandidate no_micro = candidate;
  no_micro.unified_micro_attempted = false;
  EXPECT_FALSE(isSelectionEligible(no_micro, baseline));
  CalibrationGroupScoutCandidate failed_seed = candidate;
  failed_seed.seed_success = false;
  EXPECT_FALSE(isSelectionEligible(failed_seed, baseline));
}

// --- Fixed-focal rank key ---------------------------------------------------------------------------------

FixedFocalShadowCandidate rung(std::int32_t id, std::int32_t exponent, std::int32_t cameras, std::int32_t reliable,
                               double p95, std::int32_t points) {
  FixedFocalShadowCandidate candidate;
  candidate.candidate_id = id;
  candidate.exponent = exponent;
  candidate.cameras = cameras;
  candidate.reliable_points_20px = reliable;
  candidate.p95_px = p95;
  candidate.points = points;
  return candidate;
}

TEST(FixedFocalShadowRankKeyTest, LexicographicOrder) {
  using Key = FixedFocalShadowRankKey;
  EXPECT_GT(Key(rung(0, 3, 8, 10, 9.0, 10)), Key(rung(1, 0, 7, 99, 0.1, 99)));   // cameras first
  EXPECT_GT(Key(rung(0, 3, 8, 11, 9.0, 10)), Key(rung(1, 0, 8, 10, 0.1, 99)));   // then reliable points
  EXPECT_GT(Key(rung(0, 3, 8, 10, 0.5, 10)), Key(rung(1, 0, 8, 10, 0.6, 99)));   // then the lower p95
  EXPECT_GT(Key(rung(0, 3, 8, 10, 0.5, 11)), Key(rung(1, 0, 8, 10, 0.5, 10)));   // then points
  EXPECT_GT(Key(rung(0, 1, 8, 10, 0.5, 10)), Key(rung(1, -2, 8, 10, 0.5, 10)));  // then |exponent|
  EXPECT_GT(Key(rung(0, -2, 8, 10, 0.5, 10)), Key(rung(1, 2, 8, 10, 0.5, 10)));  // then the lower id
  // No residuals ranks below any finite p95 at equal cameras and reliable points.
  EXPECT_LT(Key(rung(0, 0, 8, 10, -1.0, 50)), Key(rung(1, 4, 8, 10, 1e9, 1)));
  EXPECT_LT(Key(rung(0, 0, 8, 10, std::nan(""), 50)), Key(rung(1, 4, 8, 10, 1e9, 1)));
  EXPECT_EQ(Key(rung(2, 1, 8, 10, 0.5, 10)), Key(rung(2, 1, 8, 10, 0.5, 10)));
}

// --- Frame focal consensus vote ---------------------------------------------------------------------------

// A domain sweep whose winner (candidate 0) has the exponent and camera count given.
CalibrationOwnerFocalSweepResult domainResult(std::int32_t exponent, bool complete = true, bool accepted = true) {
  CalibrationOwnerFocalSweepResult result;
  result.attempted = true;
  result.accepted = accepted;
  FixedFocalShadowCandidate winner = rung(0, exponent, complete ? 8 : 7, 10, 1.0, 100);
  winner.seed_success = true;
  winner.domain_images = 8;
  winner.median_px = 0.5;
  result.candidates.push_back(winner);
  result.selected_candidate_id = 0;
  return result;
}

TEST(FrameFocalSweepConsensusTest, VotingTable) {
  struct Case {
    std::vector<CalibrationOwnerFocalSweepResult> domains;
    bool accepted;
    std::string reason;
    std::int32_t exponent;
    std::uint64_t representative;
    std::int32_t span;
    bool boundary;
  };
  const std::vector<Case> cases{
      {{domainResult(2), domainResult(-1), domainResult(2)}, true, "FRAME_FOCAL_THREE_DOMAIN_MAJORITY_ACCEPTED", 2, 0, 3,
       false},
      {{domainResult(-1), domainResult(2), domainResult(2)}, true, "FRAME_FOCAL_THREE_DOMAIN_MAJORITY_ACCEPTED", 2, 1, 3,
       false},
      {{domainResult(4, true, false), domainResult(4, true, false), domainResult(3)}, true,
       "FRAME_FOCAL_THREE_DOMAIN_MAJORITY_BOUNDARY_ACCEPTED", 4, 0, 1, true},
      {{domainResult(0), domainResult(0), domainResult(3)}, false, "FRAME_FOCAL_THREE_DOMAIN_MAJORITY_INITIAL_NO_CHANGE",
       0, 0, 3, false},
      {{domainResult(1), domainResult(0), domainResult(-1)}, false, "FRAME_FOCAL_THREE_DOMAIN_ALL_DIFFERENT_KEEP_INITIAL",
       0, 0, 2, false},
      {{domainResult(-2), domainResult(-2, false), domainResult(-2)}, false, "FRAME_FOCAL_THREE_DOMAIN_INCOMPLETE", 0, 0,
       -1, false},
      {{domainResult(-2), domainResult(-2)}, false, "FRAME_FOCAL_UNSUPPORTED_DOMAIN_COUNT", 0, 0, -1, false},
      {{}, false, "FRAME_FOCAL_UNSUPPORTED_DOMAIN_COUNT", 0, 0, -1, false},
      {{domainResult(-2)}, true, "FRAME_FOCAL_SINGLE_DOMAIN_ACCEPTED", -2, 0, -1, false},
      {{domainResult(0)}, false, "FRAME_FOCAL_SINGLE_DOMAIN_IDENTITY_NO_CHANGE", 0, 0, -1, false},
      {{domainResult(-2, true, false)}, false, "FRAME_FOCAL_SINGLE_DOMAIN_REJECTED", 0, 0, -1, false},
      {{domainResult(-2, false)}, false, "FRAME_FOCAL_SINGLE_DOMAIN_REJECTED", 0, 0, -1, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const FrameFocalSweepConsensus verdict = selectFrameFocalSweepConsensus(c.domains);
    EXPECT_EQ(verdict.accepted, c.accepted) << i;
    EXPECT_EQ(verdict.reason, c.reason) << i;
    EXPECT_EQ(verdict.selected_exponent, c.exponent) << i;
    EXPECT_DOUBLE_EQ(verdict.selected_scale, std::pow(1.1, c.exponent)) << i;
    EXPECT_EQ(verdict.representative, c.representative) << i;
    EXPECT_EQ(verdict.exponent_span, c.span) << i;
    EXPECT_EQ(verdict.selected_boundary, c.boundary) << i;
    EXPECT_EQ(verdict.domain_count, c.domains.size()) << i;
  }
}

TEST(FrameFocalSweepConsensusTest, EligibilityOfDomainWinners) {
  CalibrationOwnerFocalSweepResult not_attempted = domainResult(1);
  not_attempted.attempted = false;
  CalibrationOwnerFocalSweepResult no_winner = domainResult(1);
  no_winner.selected_candidate_id = -1;
  CalibrationOwnerFocalSweepResult two_cameras = domainResult(1);
  two_cameras.candidates[0].cameras = 2;
  two_cameras.candidates[0].domain_images = 2;
  CalibrationOwnerFocalSweepResult nan_median = domainResult(1);
  nan_median.candidates[0].median_px = std::nan("");
  CalibrationOwnerFocalSweepResult failed_seed = domainResult(1);
  failed_seed.candidates[0].seed_success = false;
  for (const CalibrationOwnerFocalSweepResult& weak : {not_attempted, no_winner, two_cameras, nan_median, failed_seed}) {
    const FrameFocalSweepConsensus verdict = selectFrameFocalSweepConsensus({domainResult(1), weak, domainResult(1)});
    EXPECT_EQ(verdict.eligible_domains, 2U);
    EXPECT_EQ(verdict.reason, "FRAME_FOCAL_THREE_DOMAIN_INCOMPLETE");
  }
  CalibrationOwnerFocalSweepResult missing = domainResult(1);
  missing.selected_candidate_id = 5;
  EXPECT_THROW(selectFrameFocalSweepConsensus({missing}), RuntimeAssertError);
}

// --- Scout runs on a synthetic frame group ---------------------------------------------------------------

// Tilted aerial views over strong relief (24 images, one frame group) whose calibration starts at 1.21
// times the true focal length, the focal exponent -2 of the grid.
class FrameFocalScoutSceneTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::SyntheticSceneConfig config;
    config.camera_layout = testing::SyntheticCameraLayout::Grid;
    config.camera_count = 24;
    config.grid_columns = 6;
    config.grid_altitude = 10.0;
    config.grid_tilt_degrees = 20.0;
    config.ground_relief = 4.0;
    config.point_count = 1500;
    config.field_of_view_degrees = 70.0;
    config.k1 = 0.0;
    config.k2 = 0.0;
    config.p1 = 0.0;
    config.p2 = 0.0;
    config.noise_sigma_pixels = 0.3;
    config.seed = 17;
    config.nominal_focal_scale = 1.21;
    scene_ = new testing::SyntheticScene(testing::makeSyntheticScene(config));
    data_ = new testing::SyntheticSfmDataset(*scene_);
    pairs_ = new std::vector<PairwiseMatches>();
    for (std::int32_t a = 0; a < 24; ++a) {
      for (std::int32_t step = 1; step <= 3; ++step) {
        pairs_->push_back(testing::pairMatchesFromTracks(data_->tracks, static_cast<std::uint64_t>(a),
                                                         static_cast<std::uint64_t>((a + step) % 24)));
      }
    }
  }
  static void TearDownTestSuite() {
    delete pairs_;
    delete data_;
    delete scene_;
  }

  static std::vector<std::pair<std::uint64_t, std::uint64_t>> imageSizes() {
    return std::vector<std::pair<std::uint64_t, std::uint64_t>>(24, {1600U, 1200U});
  }

  static CalibrationOwnerFocalSweepResult consensus(std::int32_t threads) {
    CalibrationOwnerFocalSweepResult result;
    runFrameThreeDomainFocalConsensus(result, range(0, 24), data_->tracks, data_->covisibility, *pairs_,
                                      data_->keypoints, imageSizes(), data_->calibration_state, 0, threads,
                                      CameraInsertionMode::LegacyPnp);
    return result;
  }

  static testing::SyntheticScene* scene_;
  static testing::SyntheticSfmDataset* data_;
  static std::vector<PairwiseMatches>* pairs_;
};

testing::SyntheticScene* FrameFocalScoutSceneTest::scene_ = nullptr;
testing::SyntheticSfmDataset* FrameFocalScoutSceneTest::data_ = nullptr;
std::vector<PairwiseMatches>* FrameFocalScoutSceneTest::pairs_ = nullptr;

using LogCapture = testing::SfmLogText;

std::size_t occurrences(const std::string& text, const std::string& piece) {
  std::size_t count = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1U)) {
    ++count;
  }
  return count;
}

// The group's focal length in a state.
double groupFocal(const SfmCalibrationState& state, std::int32_t group_id) {
  for (const SfmCalibrationGroup& group : state.groups) {
    if (group.group_id == group_id) {
      return group.calibration.f;
    }
  }
  return -1.0;
}

// Everything of a rung report but its wall time.
void expectSameRung(const FixedFocalShadowCandidate& a, const FixedFocalShadowCandidate& b) {
  EXPECT_EQ(a.candidate_id, b.candidate_id);
  EXPECT_EQ(a.exponent, b.exponent);
  EXPECT_EQ(a.fixed_f, b.fixed_f);
  EXPECT_EQ(a.seed_image_a, b.seed_image_a);
  EXPECT_EQ(a.seed_image_b, b.seed_image_b);
  EXPECT_EQ(a.cameras, b.cameras);
  EXPECT_EQ(a.points, b.points);
  EXPECT_EQ(a.reliable_points_20px, b.reliable_points_20px);
  EXPECT_EQ(a.observations, b.observations);
  EXPECT_EQ(a.median_px, b.median_px);
  EXPECT_EQ(a.p95_px, b.p95_px);
  EXPECT_EQ(a.reason, b.reason);
}

void expectSameOutcome(const CalibrationOwnerFocalSweepResult& a, const CalibrationOwnerFocalSweepResult& b) {
  EXPECT_EQ(a.accepted, b.accepted);
  EXPECT_EQ(a.reason, b.reason);
  EXPECT_EQ(a.domain_image_ids, b.domain_image_ids);
  EXPECT_EQ(a.domain_hash, b.domain_hash);
  EXPECT_EQ(a.selected_candidate_id, b.selected_candidate_id);
  EXPECT_EQ(a.selected_scale, b.selected_scale);
  EXPECT_EQ(a.cameras, b.cameras);
  EXPECT_EQ(a.reliable_points_20px, b.reliable_points_20px);
  EXPECT_EQ(a.median_px, b.median_px);
  EXPECT_EQ(a.p95_px, b.p95_px);
  EXPECT_EQ(a.calibration_state, b.calibration_state);
  ASSERT_EQ(a.candidates.size(), b.candidates.size());
  for (std::size_t i = 0; i < a.candidates.size(); ++i) {
    expectSameRung(a.candidates[i], b.candidates[i]);
  }
}

TEST_F(FrameFocalScoutSceneTest, ThreeDomainConsensusAcceptsTheTrueFocal) {
  const SfmCalibrationState before = data_->calibration_state;
  const double initial_f = groupFocal(before, 0);
  LogCapture log;
  const CalibrationOwnerFocalSweepResult result = consensus(8);
  EXPECT_EQ(data_->calibration_state, before);
  ASSERT_TRUE(result.accepted) << result.reason;
  EXPECT_EQ(result.reason, "FRAME_FOCAL_THREE_DOMAIN_MAJORITY_ACCEPTED");
  EXPECT_DOUBLE_EQ(result.selected_scale, std::pow(1.1, -2));
  ASSERT_GE(result.selected_candidate_id, 0);
  EXPECT_EQ(result.candidates[static_cast<std::size_t>(result.selected_candidate_id)].exponent, -2);
  EXPECT_EQ(result.candidates.size(), 13U);
  EXPECT_EQ(result.domain_image_ids.size(), 8U);
  EXPECT_EQ(result.cameras, 8);
  EXPECT_LT(result.p95_px, 3.0);
  // f and b1 scaled from the initial calibration; nothing else of the state moves.
  SfmCalibrationState expected = before;
  expected.groups[0].calibration.f = std::pow(1.1, -2) * initial_f;
  expected.groups[0].calibration.b1 = std::pow(1.1, -2) * before.groups[0].calibration.b1;
  EXPECT_EQ(result.calibration_state, expected);
  EXPECT_NEAR(result.calibration_state.groups[0].calibration.f, scene_->calibration.f, 0.01 * scene_->calibration.f);

  const std::string text = log.text();
  EXPECT_EQ(occurrences(text, "[frame-focal-domain] group_id=0 domain_index="), 3U);
  EXPECT_EQ(occurrences(text, "[calibration-owner-focal-sweep] START group_id=0 projection=frame"), 3U);
  EXPECT_EQ(occurrences(text, "[calibration-owner-focal-sweep] CANDIDATE group_id=0 "), 39U);
  EXPECT_NE(text.find("[frame-focal-consensus] group_id=0 domain_count=3 eligible_domains=3 exponent_span=0 "
                      "selected_exponent=-2 selected_scale=0.826446 selected_boundary=0 boundary_warning=none "
                      "accepted=1 reason=FRAME_FOCAL_THREE_DOMAIN_MAJORITY_ACCEPTED elapsed_seconds="),
            std::string::npos);
}

TEST_F(FrameFocalScoutSceneTest, ConsensusKeepsTheInitialCalibrationWhenItIsRight) {
  SfmCalibrationState truth = data_->calibration_state;
  truth.groups[0].calibration.f = scene_->calibration.f;
  CalibrationOwnerFocalSweepResult result;
  runFrameThreeDomainFocalConsensus(result, range(0, 24), data_->tracks, data_->covisibility, *pairs_,
                                    data_->keypoints, imageSizes(), truth, 0, 4, CameraInsertionMode::LegacyPnp);
  EXPECT_FALSE(result.accepted);
  EXPECT_EQ(result.reason, "FRAME_FOCAL_THREE_DOMAIN_MAJORITY_INITIAL_NO_CHANGE");
  EXPECT_EQ(result.calibration_state, truth);
}

TEST_F(FrameFocalScoutSceneTest, ConsensusWithoutThreeDomainsReportsTheSelectionReason) {
  // Only the first twelve images belong to the group: too few for three disjoint domains of eight.
  SfmCalibrationState split = data_->calibration_state;
  SfmCalibrationGroup second = split.groups[0];
  second.group_id = 1;
  split.groups.push_back(second);
  for (std::int32_t image = 12; image < 24; ++image) {
    split.group_by_image[image] = 1;
  }
  CalibrationOwnerFocalSweepResult result;
  result.selected_candidate_id = 99;  // the result is reset
  runFrameThreeDomainFocalConsensus(result, range(0, 24), data_->tracks, data_->covisibility, *pairs_,
                                    data_->keypoints, imageSizes(), split, 0, 2, CameraInsertionMode::LegacyPnp);
  EXPECT_TRUE(result.attempted);
  EXPECT_FALSE(result.accepted);
  EXPECT_EQ(result.reason, "INSUFFICIENT_SPLIT_STABLE_FRAME_DOMAINS");
  EXPECT_EQ(result.group_id, 0);
  EXPECT_EQ(result.selected_candidate_id, -1);
  EXPECT_TRUE(result.candidates.empty());
  EXPECT_EQ(result.calibration_state, split);
}

// One frame sweep on an explicit domain with a forced seed, for several thread budgets.
class FrameFocalSweepTest : public FrameFocalScoutSceneTest {
 protected:
  static CalibrationOwnerFocalSweepResult sweep(const SfmCalibrationState& state, std::int32_t threads) {
    CalibrationOwnerFocalSweepResult result;
    runCalibrationOwnerFocalSweepThenCore8Impl(result, range(0, 24), data_->tracks, data_->covisibility, *pairs_,
                                               data_->keypoints, imageSizes(), state, 0, threads, true,
                                               {0, 1, 2, 3, 9, 14, 20, 22}, 20, 22, CameraInsertionMode::LegacyPnp);
    return result;
  }

  static SfmCalibrationState withFocal(double f) {
    SfmCalibrationState state = data_->calibration_state;
    state.groups[0].calibration.f = f;
    return state;
  }
};

TEST_F(FrameFocalSweepTest, WinnerTransfersOnlyTheFocalAndDoesNotDependOnTheThreadBudget) {
  LogCapture log;
  const CalibrationOwnerFocalSweepResult four = sweep(data_->calibration_state, 4);
  const std::string text = log.text();
  ASSERT_TRUE(four.accepted) << four.reason;
  EXPECT_EQ(four.reason, "FRAME_FOCAL_SWEEP_FIXED_WINNER_ACCEPTED");
  EXPECT_EQ(four.candidates[static_cast<std::size_t>(four.selected_candidate_id)].exponent, -2);
  EXPECT_EQ(four.domain_hash, hashImageIdSequence({0, 1, 2, 3, 9, 14, 20, 22}));
  for (const FixedFocalShadowCandidate& rung : four.candidates) {
    EXPECT_EQ(rung.seed_image_a, 20);
    EXPECT_EQ(rung.seed_image_b, 22);
    EXPECT_EQ(rung.domain_images, 8);
    EXPECT_DOUBLE_EQ(rung.scale, std::pow(1.1, rung.exponent));
    EXPECT_DOUBLE_EQ(rung.fixed_f, groupFocal(data_->calibration_state, 0) * rung.scale);
  }
  SfmCalibrationState expected = data_->calibration_state;
  expected.groups[0].calibration.f = four.candidates[static_cast<std::size_t>(four.selected_candidate_id)].fixed_f;
  EXPECT_EQ(four.calibration_state, expected);
  EXPECT_EQ(occurrences(text, " worker_count=4 deterministic_seed=2391"), 13U);
  EXPECT_NE(text.find("focal_exponents=-8,-7,-6,-5,-4,-3,-2,-1,0,1,2,3,4 candidate_count=13"), std::string::npos);
  EXPECT_NE(text.find("domain_ids=0,1,2,3,9,14,20,22"), std::string::npos);
  EXPECT_NE(text.find("calibration_transfer=focal_only_exact_owner"), std::string::npos);

  expectSameOutcome(four, sweep(data_->calibration_state, 1));
}

TEST_F(FrameFocalSweepTest, BoundaryAndBaselineWinnersAreNotAccepted) {
  // The true focal at the grid's upper end.
  const CalibrationOwnerFocalSweepResult boundary = sweep(withFocal(scene_->calibration.f / std::pow(1.1, 4)), 4);
  EXPECT_FALSE(boundary.accepted);
  EXPECT_EQ(boundary.reason, "FRAME_FOCAL_SWEEP_UNBRACKETED_BOUNDARY_WINNER");
  EXPECT_EQ(boundary.candidates[static_cast<std::size_t>(boundary.selected_candidate_id)].exponent, 4);
  EXPECT_EQ(boundary.calibration_state, withFocal(scene_->calibration.f / std::pow(1.1, 4)));
  // The true focal at the baseline.
  const CalibrationOwnerFocalSweepResult baseline = sweep(withFocal(scene_->calibration.f), 4);
  EXPECT_FALSE(baseline.accepted);
  EXPECT_EQ(baseline.reason, "FRAME_FOCAL_SWEEP_NO_STRICT_BASELINE_GAIN");
  EXPECT_EQ(baseline.candidates[static_cast<std::size_t>(baseline.selected_candidate_id)].exponent, 0);
  EXPECT_EQ(baseline.cameras, 8);
}

TEST_F(FrameFocalSweepTest, IneligibleProjectionsAndSmallDomains) {
  LogCapture log;
  CalibrationOwnerFocalSweepResult fisheye_policy;
  runCalibrationOwnerFocalSweepThenCore8(fisheye_policy, range(0, 24), data_->tracks, data_->covisibility, *pairs_,
                                         data_->keypoints, imageSizes(), data_->calibration_state, 0, 2, false, {});
  EXPECT_FALSE(fisheye_policy.attempted);
  EXPECT_EQ(fisheye_policy.reason, "PROJECTION_NOT_FISHEYE");
  EXPECT_EQ(fisheye_policy.calibration_state, data_->calibration_state);
  EXPECT_NE(log.text().find("[calibration-owner-focal-sweep] RESULT group_id=0 attempted=0 accepted=0 "
                            "reason=PROJECTION_NOT_FISHEYE projection=frame eligible_projection=fisheye "
                            "policy=fisheye_winner_core8 calibration_transfer=keep_initial elapsed_seconds="),
            std::string::npos);

  // A group of images 22 and 23 only: its domain holds two images.
  SfmCalibrationState split = data_->calibration_state;
  SfmCalibrationGroup second = split.groups[0];
  second.group_id = 7;
  split.groups.push_back(second);
  split.group_by_image[22] = 7;
  split.group_by_image[23] = 7;
  CalibrationOwnerFocalSweepResult small;
  runCalibrationOwnerFocalSweepThenCore8(small, range(0, 24), data_->tracks, data_->covisibility, *pairs_,
                                         data_->keypoints, imageSizes(), split, 7, 2, true, {});
  EXPECT_TRUE(small.attempted);
  EXPECT_FALSE(small.accepted);
  EXPECT_EQ(small.reason, "OWNER_POSITIVE_EDGE_COMPONENT_TOO_SMALL");
  EXPECT_EQ(small.domain_image_ids, (std::vector<std::int32_t>{22, 23}));
  EXPECT_TRUE(small.candidates.empty());
}

TEST_F(FrameFocalSweepTest, NoViableShadowWhenNoRungSeeds) {
  // Three images at opposite corners of the grid share no track: every rung's seed fails.
  LogCapture log;
  CalibrationOwnerFocalSweepResult result;
  runCalibrationOwnerFocalSweepThenCore8(result, range(0, 24), data_->tracks, data_->covisibility, *pairs_,
                                         data_->keypoints, imageSizes(), data_->calibration_state, 0, 2, true,
                                         {0, 5, 23}, CameraInsertionMode::LegacyPnp);
  EXPECT_TRUE(result.attempted);
  EXPECT_FALSE(result.accepted);
  EXPECT_EQ(result.reason, "NO_VIABLE_FIXED_FOCAL_SHADOW");
  EXPECT_EQ(result.selected_candidate_id, -1);
  EXPECT_EQ(result.calibration_state, data_->calibration_state);
  ASSERT_EQ(result.candidates.size(), 13U);
  for (const FixedFocalShadowCandidate& rung : result.candidates) {
    EXPECT_FALSE(rung.seed_success);
    EXPECT_EQ(rung.cameras, 0);
    EXPECT_EQ(rung.p95_px, -1.0);
    EXPECT_FALSE(rung.reason.empty());
    EXPECT_NE(rung.reason, "FIXED_FOCAL_SHADOW_ATTEMPTED");
  }
  EXPECT_NE(log.text().find("reason=NO_VIABLE_FIXED_FOCAL_SHADOW candidates=13 viable_candidates=0 "),
            std::string::npos);
}

TEST_F(FrameFocalSweepTest, FailingRungsPropagateAfterTheLoop) {
  // Image 9's keypoints are gone while its tracks still point at them: every rung fails, and the sweep
  // raises after the loop instead of returning a result.
  SfmKeypointMap broken = data_->keypoints;
  broken.dense_coordinates[9].clear();
  CalibrationOwnerFocalSweepResult result;
  EXPECT_THROW(runCalibrationOwnerFocalSweepThenCore8Impl(result, range(0, 24), data_->tracks, data_->covisibility,
                                                          *pairs_, broken, imageSizes(), data_->calibration_state, 0,
                                                          4, true, {0, 1, 2, 3, 9, 14, 20, 22}, 20, 22,
                                                          CameraInsertionMode::LegacyPnp),
               RuntimeAssertError);
}

TEST_F(FrameFocalSweepTest, BrokenPreconditionsRaise) {
  const auto run = [&](std::int32_t group, std::int32_t threads, const std::vector<std::int32_t>& domain,
                       std::int32_t seed_a, std::int32_t seed_b) {
    CalibrationOwnerFocalSweepResult result;
    runCalibrationOwnerFocalSweepThenCore8Impl(result, range(0, 24), data_->tracks, data_->covisibility, *pairs_,
                                               data_->keypoints, imageSizes(), data_->calibration_state, group,
                                               threads, true, domain, seed_a, seed_b, CameraInsertionMode::LegacyPnp);
  };
  EXPECT_THROW(run(5, 1, {}, -1, -1), RuntimeAssertError);                 // no such group
  EXPECT_THROW(run(0, 0, {}, -1, -1), RuntimeAssertError);                 // no thread
  EXPECT_THROW(run(0, 1, {}, 3, -1), RuntimeAssertError);                  // half a forced seed
  EXPECT_THROW(run(0, 1, {}, 3, 3), RuntimeAssertError);                   // a forced seed of one image
  EXPECT_THROW(run(0, 1, {0, 1}, -1, -1), RuntimeAssertError);             // explicit domain below 3
  EXPECT_THROW(run(0, 1, range(0, 9), -1, -1), RuntimeAssertError);        // above 8
  EXPECT_THROW(run(0, 1, {2, 1, 3}, -1, -1), RuntimeAssertError);          // unsorted
  EXPECT_THROW(run(0, 1, {1, 2, 24}, -1, -1), RuntimeAssertError);         // not an owner image
}

TEST_F(FrameFocalSweepTest, FailingRungsLeaveDefaultReportsAndStoreTheirException) {
  const std::vector<std::int32_t> exponents{-5, 0, 2};
  const std::vector<std::int32_t> ids = range(0, 24);
  const std::vector<std::int32_t> domain{0, 1, 2, 3, 9, 14, 20, 22};
  const auto sizes = imageSizes();
  std::vector<FixedFocalShadowCandidate> candidates(3);
  std::vector<std::optional<ScoutTrialState>> states(3);
  std::vector<std::exception_ptr> failures(3);
  FixedFocalShadowTrialContext context;
  context.exponents = &exponents;
  context.candidate_state = &data_->calibration_state;
  context.owner_group_id = 4;  // absent
  context.sorted_image_ids = &ids;
  context.domain_image_ids = &domain;
  context.tracks = &data_->tracks;
  context.covisibility = &data_->covisibility;
  context.correspondence_evidence = pairs_;
  context.keypoints = &data_->keypoints;
  context.image_sizes = &sizes;
  context.candidates = &candidates;
  context.candidate_states = &states;
  context.failures = &failures;
  for (std::uint64_t i = 0; i < 3; ++i) {
    EXPECT_NO_THROW(runFixedFocalShadowTrial(context, i));
    ASSERT_TRUE(failures[i]);
    EXPECT_EQ(candidates[i].candidate_id, -1);
    EXPECT_EQ(candidates[i].reason, "");
    EXPECT_FALSE(states[i].has_value());
  }
  EXPECT_THROW(std::rethrow_exception(failures[0]), RuntimeAssertError);

  // A real owner: rung 0 at exponent -5 scales f by 1.1^-5 and keeps its seed.
  context.owner_group_id = 0;
  context.forced_seed_image_a = 20;
  context.forced_seed_image_b = 22;
  context.camera_insertion_mode = CameraInsertionMode::LegacyPnp;
  failures.assign(3, nullptr);
  runFixedFocalShadowTrial(context, 0);
  EXPECT_FALSE(failures[0]);
  EXPECT_EQ(candidates[0].candidate_id, 0);
  EXPECT_NEAR(candidates[0].scale, 0.620921, 1e-6);
  EXPECT_DOUBLE_EQ(candidates[0].fixed_f, groupFocal(data_->calibration_state, 0) * candidates[0].scale);
  EXPECT_GT(candidates[0].elapsed_seconds, 0.0);
  ASSERT_TRUE(states[0].has_value());
  ASSERT_TRUE(states[0]->seed.has_value());
  EXPECT_EQ(states[0]->seed->image_a, 20);
  EXPECT_EQ(static_cast<std::int32_t>(states[0]->cameras.size()), candidates[0].cameras);
  EXPECT_EQ(groupFocal(states[0]->calibration_state, 0), candidates[0].fixed_f);
  EXPECT_EQ(candidates[0].reason, candidates[0].cameras == 8 ? "COMPLETE_FIXED_FOCAL_SHADOW"
                                                              : "PARTIAL_FIXED_FOCAL_SHADOW");
  // An index beyond the rungs is a failure of that call, stored nowhere it could be read: it raises.
  EXPECT_THROW(runFixedFocalShadowTrial(context, 3), std::out_of_range);
}

// The fisheye policy on an equidistant group started at 1.21 times its focal length: the winner's
// shadow is refined by a core-8 bundle adjustment of the owner group.
TEST(FisheyeOwnerFocalSweepTest, WinnerRefinedByCore8) {
  testing::SyntheticSceneConfig config;
  config.camera_count = 8;
  config.point_count = 300;
  config.projection = CentralCameraProjection::Equidistant;
  config.field_of_view_degrees = 150.0;
  config.noise_sigma_pixels = 0.3;
  config.seed = 23;
  config.nominal_focal_scale = 1.21;
  const testing::SyntheticScene scene = testing::makeSyntheticScene(config);
  const testing::SyntheticSfmDataset data(scene);
  std::vector<PairwiseMatches> pairs;
  for (std::int32_t a = 0; a < data.image_count; ++a) {
    for (std::int32_t b = a + 1; b < data.image_count; ++b) {
      pairs.push_back(testing::pairMatchesFromTracks(data.tracks, static_cast<std::uint64_t>(a),
                                                     static_cast<std::uint64_t>(b)));
    }
  }
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> sizes(
      static_cast<std::size_t>(data.image_count), {static_cast<std::uint64_t>(config.width),
                                                   static_cast<std::uint64_t>(config.height)});
  LogCapture log;
  CalibrationOwnerFocalSweepResult result;
  runCalibrationOwnerFocalSweepThenCore8(result, range(0, data.image_count), data.tracks, data.covisibility, pairs,
                                         data.keypoints, sizes, data.calibration_state, 0, 4, false, {},
                                         CameraInsertionMode::LegacyPnp);
  EXPECT_TRUE(result.attempted);
  ASSERT_TRUE(result.accepted) << result.reason;
  EXPECT_EQ(result.reason, "FOCAL_SWEEP_WINNER_CORE8_ACCEPTED");
  ASSERT_EQ(result.candidates.size(), 10U);
  EXPECT_EQ(result.candidates[static_cast<std::size_t>(result.selected_candidate_id)].exponent, -2);
  EXPECT_EQ(result.cameras, 8);
  EXPECT_LE(result.p95_px, 20.0);
  EXPECT_NEAR(groupFocal(result.calibration_state, 0), scene.calibration.f, 0.01 * scene.calibration.f);
  // The owner's whole calibration is the refined one; the image ownership stays.
  EXPECT_EQ(result.calibration_state.group_by_image, data.calibration_state.group_by_image);
  EXPECT_NE(result.calibration_state.groups[0].calibration, data.calibration_state.groups[0].calibration);
  EXPECT_NE(log.text().find("[calibration-owner-focal-sweep] START group_id=0 projection=equidistant"),
            std::string::npos);
  EXPECT_NE(log.text().find("focal_exponents=-5,-4,-3,-2,-1,0,1,2,3,4 candidate_count=10"), std::string::npos);
  EXPECT_NE(log.text().find(" core8_applied=1 core8_authorized=1 cameras=8/8 "), std::string::npos);
  EXPECT_NE(log.text().find(" calibration_transfer=core8_exact_owner "), std::string::npos);

  // The frame policy refuses the fisheye group.
  CalibrationOwnerFocalSweepResult frame;
  runCalibrationOwnerFocalSweepThenCore8(frame, range(0, data.image_count), data.tracks, data.covisibility, pairs,
                                         data.keypoints, sizes, data.calibration_state, 0, 1, true, {});
  EXPECT_FALSE(frame.attempted);
  EXPECT_EQ(frame.reason, "PROJECTION_NOT_FRAME");
}

// The slots and the trial context of a hand-driven scout run over a synthetic dataset.
struct ScoutTrialSlots {
  // Points the context at the slots and at the dataset (all images are geometry images of group 0).
  void bind(const testing::SyntheticSfmDataset& data, const std::vector<PairwiseMatches>& pairs) {
    context.trials = &trials;
    context.result = &result;
    context.trial_seeds = &trial_seeds;
    context.candidate_states = &candidate_states;
    context.config = &config;
    context.sorted_image_ids = &ids;
    context.tracks = &data.tracks;
    context.covisibility = &data.covisibility;
    context.pair_support = &pairs;
    context.keypoints = &data.keypoints;
    context.image_sizes = &sizes;
    context.calibration_state = &data.calibration_state;
    context.pinhole_by_image = &data.adapters.pinhole_by_image;
    context.frame_calibrations = &data.adapters.frame_by_image;
    context.geometry_image_ids = &ids;
    context.scalable_group_ids = &scalable;
    context.baseline_seed = &baseline_seed;
    context.third_images = &thirds;
  }

  std::vector<CalibrationGroupScoutTrial> trials;
  CalibrationGroupScoutResult result;
  std::vector<StandaloneQualitySeedResult> trial_seeds;
  std::vector<std::optional<ScoutTrialState>> candidate_states;
  CalibrationGroupScoutConfig config;
  std::vector<std::int32_t> ids;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> sizes;
  std::set<std::int32_t> scalable{0};
  StandaloneQualitySeedResult baseline_seed;
  std::vector<std::int32_t> thirds;
  CalibrationGroupScoutTrialContext context;
};

// The equidistant scout's trial bodies on the frame group: hypotheses at exponents 0 (baseline), -2 (the
// true focal) and 2 with a radial term, on the eight-image domain seeded from images 20 and 22.
class ScoutTrialRunTest : public FrameFocalScoutSceneTest, protected ScoutTrialSlots {
 protected:
  void SetUp() override {
    trials = {CalibrationGroupScoutTrial{1.0, 0.0, 0.0, 0.0, 0.0, true},
              CalibrationGroupScoutTrial{std::pow(1.1, -2), 0.0, 0.0, 0.0, 0.0, false},
              CalibrationGroupScoutTrial{std::pow(1.1, 2), 0.01, 0.0, 0.0, 0.0, false}};
    result.shadow_domain_image_ids = {0, 1, 2, 3, 9, 14, 20, 22};
    result.candidates.resize(trials.size());
    trial_seeds.resize(trials.size());
    candidate_states.resize(trials.size());
    ids = range(0, 24);
    sizes = imageSizes();
    initializeStandaloneQualitySeed(baseline_seed, result.shadow_domain_image_ids, data_->tracks, data_->covisibility,
                                    *pairs_, data_->keypoints, data_->adapters.pinhole_by_image,
                                    data_->adapters.frame_by_image, sizes, 20, 22, 50, 20, 1, true);
    ASSERT_TRUE(baseline_seed.success) << baseline_seed.failure_reason;
    bind(*data_, *pairs_);
    context.camera_insertion_mode = CameraInsertionMode::LegacyPnp;
  }

  void runDense(const std::vector<std::int32_t>& finalists, std::int32_t workers,
                base::parallel::ExceptionDispatcher& dispatcher) {
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> threads;
    for (std::int32_t w = 0; w < workers; ++w) {
      threads.emplace_back([&] { runCalibrationGroupScoutDenseShadowWorker(context, finalists, next, dispatcher); });
    }
    for (std::thread& thread : threads) {
      thread.join();
    }
  }

};

TEST_F(ScoutTrialRunTest, CoarseMicroAndDenseStagesFillTheirSlots) {
  config.pair_geometry_diagnostics = true;
  thirds = strongestCycleThirdImages(20, 22, result.shadow_domain_image_ids, data_->covisibility);
  ASSERT_FALSE(thirds.empty());
  const std::int32_t coarse_workers = runBoundedIndexedOpenMpJobs(
      trials.size(), 2, [this](std::uint64_t i) { runCalibrationGroupScoutCoarseTrial(context, i); });
  EXPECT_GE(coarse_workers, 1);
  for (std::size_t i = 0; i < trials.size(); ++i) {
    const CalibrationGroupScoutCandidate& report = result.candidates[i];
    EXPECT_EQ(report.candidate_id, static_cast<std::int32_t>(i));
    EXPECT_TRUE(report.seed_success) << i << " " << report.failure_reason;
    EXPECT_EQ(report.seed_a, 20);
    EXPECT_EQ(report.seed_b, 22);
    EXPECT_GT(report.seed_validated_points, 100);
    EXPECT_EQ(report.seed_validated_points, trial_seeds[i].calibration_validated_points);
    EXPECT_FALSE(report.shadow_evaluated);
  }
  EXPECT_EQ(result.candidates[0].exponent, 0);
  EXPECT_TRUE(result.candidates[0].baseline);
  EXPECT_EQ(trial_seeds[0].points, baseline_seed.points);  // the baseline reuses the baseline seed
  EXPECT_EQ(result.candidates[1].exponent, -2);
  EXPECT_EQ(result.candidates[2].exponent, 2);
  EXPECT_EQ(result.candidates[2].k1, 0.01);
  // Pair geometry under the true focal closes its rotation cycles.
  EXPECT_GT(result.candidates[1].rotation_cycle_closure.cycle_count, 0);
  EXPECT_LT(result.candidates[1].rotation_cycle_closure.median_closure_deg, 1.0);
  EXPECT_EQ(result.candidates[1].rig_relative_pose_dispersion.pose_count, 0U);  // no rig

  runBoundedIndexedOpenMpJobs(trials.size(), coarse_workers,
                              [this](std::uint64_t i) { runCalibrationGroupScoutMicroShadowJobs(context, i); });
  for (std::size_t i = 0; i < trials.size(); ++i) {
    const CalibrationGroupScoutCandidate& report = result.candidates[i];
    EXPECT_TRUE(report.shadow_evaluated);
    EXPECT_TRUE(report.unified_micro_attempted);
    EXPECT_FALSE(report.unified_dense_shortlisted);
    EXPECT_LE(report.shadow_cameras, 4);  // the seed pair and two probes
    EXPECT_EQ(report.unified_micro_cameras, report.shadow_cameras);
    EXPECT_EQ(report.shadow_rounds, std::max(report.shadow_cameras - 2, 0));
    ASSERT_TRUE(candidate_states[i].has_value());
    EXPECT_EQ(static_cast<std::int32_t>(candidate_states[i]->cameras.size()), report.shadow_cameras);
    EXPECT_TRUE(isSelectionEligible(report, result.candidates[0]));
  }
  EXPECT_EQ(candidate_states[1]->calibration_state.groups[0].calibration.f,
            std::pow(1.1, -2) * data_->calibration_state.groups[0].calibration.f);
  EXPECT_EQ(candidate_states[2]->calibration_state.groups[0].calibration.k1, 0.01);
  EXPECT_EQ(candidate_states[0]->calibration_state, data_->calibration_state);

  const std::int32_t micro_cameras = result.candidates[1].unified_micro_cameras;
  base::parallel::ExceptionDispatcher dispatcher;
  runDense({1, 0}, 2, dispatcher);
  EXPECT_NO_THROW(dispatcher.rethrowIfFailed());
  const CalibrationGroupScoutCandidate& dense = result.candidates[1];
  EXPECT_TRUE(dense.unified_dense_shortlisted);
  EXPECT_EQ(dense.unified_dense_rank, 0);
  EXPECT_EQ(result.candidates[0].unified_dense_rank, 1);
  EXPECT_FALSE(result.candidates[2].unified_dense_shortlisted);
  EXPECT_EQ(dense.unified_micro_cameras, micro_cameras);  // kept from the micro shadow
  EXPECT_EQ(dense.shadow_cameras, 8);
  EXPECT_EQ(dense.quality_before.p95_px, dense.shadow_p95_px);
  EXPECT_LT(dense.shadow_p95_px, 3.0);
  EXPECT_GT(result.candidates[0].shadow_p95_px, dense.shadow_p95_px);  // the wrong focal reprojects worse
  EXPECT_EQ(candidate_states[1]->cameras.size(), 8U);
}

TEST_F(ScoutTrialRunTest, IndependentProbesRegisterAgainstTheSeedCameras) {
  config.independent_pnp_probe_diagnostics = true;
  runCalibrationGroupScoutCoarseTrial(context, 1);
  const CalibrationGroupScoutCandidate& report = result.candidates[1];
  // Four probes spread over the six domain images beside the seed pair: 0, 2, 3 and 14.
  EXPECT_EQ(report.independent_camera_attempts, 4);
  EXPECT_GE(report.independent_cameras, 1);
  EXPECT_GE(report.independent_total_inliers, 6 * report.independent_cameras);
  // Without the switch nothing is probed.
  config.independent_pnp_probe_diagnostics = false;
  runCalibrationGroupScoutCoarseTrial(context, 1);
  EXPECT_EQ(result.candidates[1].independent_camera_attempts, 0);
}

TEST_F(ScoutTrialRunTest, BrokenInputsAndSeedsWithoutTwoCameras) {
  // A geometry image missing from the calibration maps.
  std::vector<std::int32_t> geometry{0, 99};
  context.geometry_image_ids = &geometry;
  EXPECT_THROW(runCalibrationGroupScoutCoarseTrial(context, 1), RuntimeAssertError);
  EXPECT_NO_THROW(runCalibrationGroupScoutCoarseTrial(context, 0));  // the baseline changes nothing
  EXPECT_THROW(runCalibrationGroupScoutCoarseTrial(context, 3), std::out_of_range);

  // A seed of one camera: no shadow.
  trial_seeds[0].cameras.resize(1);
  runCalibrationGroupScoutMicroShadowJobs(context, 0);
  runCalibrationGroupScoutShadowTrial(context, 0, result.shadow_domain_image_ids, true, 0, 1);
  EXPECT_FALSE(result.candidates[0].shadow_evaluated);
  EXPECT_FALSE(result.candidates[0].unified_micro_attempted);
  EXPECT_FALSE(candidate_states[0].has_value());
  EXPECT_THROW(runCalibrationGroupScoutShadowTrial(context, 3, result.shadow_domain_image_ids, true, 0, 1),
               RuntimeAssertError);
  EXPECT_THROW(runCalibrationGroupScoutShadowTrial(context, 0, result.shadow_domain_image_ids, true, 0, 0),
               RuntimeAssertError);

  // A finalist id outside the reports stops every worker; the failure reaches the driver after the join.
  base::parallel::ExceptionDispatcher dispatcher;
  runDense({7, 0, 1}, 1, dispatcher);
  EXPECT_TRUE(dispatcher.failed());
  EXPECT_THROW(dispatcher.rethrowIfFailed(), RuntimeAssertError);
  EXPECT_FALSE(result.candidates[1].unified_dense_shortlisted);  // no claim after the failure
}

// The whole consensus at budgets 1 and 8: the same verdict, rungs and calibration.
class FrameFocalScoutSlowTest : public FrameFocalScoutSceneTest {};

TEST_F(FrameFocalScoutSlowTest, ConsensusDoesNotDependOnTheThreadBudget) {
  const CalibrationOwnerFocalSweepResult eight = consensus(8);
  const CalibrationOwnerFocalSweepResult one = consensus(1);
  EXPECT_TRUE(eight.accepted);
  expectSameOutcome(eight, one);
}

// The matches of every image pair of a synthetic dataset.
std::vector<PairwiseMatches> allPairs(const testing::SyntheticSfmDataset& data) {
  std::vector<PairwiseMatches> pairs;
  for (std::int32_t a = 0; a < data.image_count; ++a) {
    for (std::int32_t b = a + 1; b < data.image_count; ++b) {
      pairs.push_back(testing::pairMatchesFromTracks(data.tracks, static_cast<std::uint64_t>(a),
                                                     static_cast<std::uint64_t>(b)));
    }
  }
  return pairs;
}

// --- The equidistant scout: thread plan, growth order and write-back ----------------------------------------

TEST(EquidistantScoutPlanTest, DenseFinalistThreads) {
  const std::tuple<std::int32_t, std::int32_t, std::int32_t, std::int32_t> cases[] = {
      {8, 3, 3, 2}, {2, 3, 2, 1}, {1, 1, 1, 1}, {16, 4, 4, 4}, {0, 3, 0, 0}, {4, 0, 0, 0}};
  for (const auto& [budget, count, workers, threads] : cases) {
    EXPECT_EQ(planDenseFinalistThreads(budget, count), std::make_pair(workers, threads)) << budget << " " << count;
  }
}

TEST(EquidistantScoutPlanTest, GrowthOrderIsLexicographicAndNanIsUnordered) {
  CalibrationGroupScoutCandidate a;
  a.candidate_id = 4;
  a.shadow_cameras = 8;
  a.shadow_reliable_points_20px = 100;
  a.shadow_p95_px = 1.0;
  CalibrationGroupScoutCandidate b = a;
  b.candidate_id = 2;
  EXPECT_TRUE(candidateGrowthPrecedes(b, a));  // ties end on the smaller id
  EXPECT_FALSE(candidateGrowthPrecedes(a, b));
  b.shadow_p95_px = 1.5;
  EXPECT_TRUE(candidateGrowthPrecedes(a, b));  // the smaller p95 first
  b.shadow_reliable_points_20px = 101;
  EXPECT_TRUE(candidateGrowthPrecedes(b, a));  // reliable points before p95
  b.shadow_cameras = 7;
  EXPECT_TRUE(candidateGrowthPrecedes(a, b));  // cameras before everything
  CalibrationGroupScoutCandidate c = a;
  c.candidate_id = 1;
  c.shadow_p95_px = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(candidateGrowthPrecedes(a, c));
  EXPECT_FALSE(candidateGrowthPrecedes(c, a));
  c.shadow_points = 1;
  a.seed_validated_points = 9;
  EXPECT_FALSE(candidateGrowthPrecedes(c, a));  // later keys do not break an unordered p95
}

TEST(EquidistantScoutPlanTest, RefinementWriteBackReplacesOneWholeGroupOrNothing) {
  SfmCalibrationState state;
  for (const std::int32_t id : {0, 3}) {
    SfmCalibrationGroup group;
    group.group_id = id;
    group.calibration.projection = CentralCameraProjection::Equidistant;
    group.calibration.width = 1600;
    group.calibration.height = 1200;
    group.calibration.f = 500.0 + id;
    state.groups.push_back(group);
  }
  state.group_by_image = {{0, 0}, {1, 3}};
  SfmFrameCalibration refined = state.groups[1].calibration;
  refined.f = 450.0;
  refined.cx = 801.0;
  refined.k1 = 0.02;
  refined.p4 = 1e-6;
  SfmCalibrationState written = state;
  applyCalibrationGroupScoutRefinement(&written, 3, refined);
  EXPECT_EQ(written.groups[1].calibration, refined);
  EXPECT_EQ(written.groups[0], state.groups[0]);
  EXPECT_EQ(written.group_by_image, state.group_by_image);

  const std::string group_condition =
      "group != calibration_state->groups.end() && group->calibration.projection == refined_calibration.projection "
      "&& group->calibration.width == refined_calibration.width && group->calibration.height == "
      "refined_calibration.height";
  SfmFrameCalibration wider = refined;
  wider.width = 1601;
  SfmFrameCalibration frame = refined;
  frame.projection = CentralCameraProjection::Frame;
  SfmCalibrationState untouched = state;
  EXPECT_EQ(halvestra::testing::assertCondition([&] { applyCalibrationGroupScoutRefinement(&untouched, 3, wider); }),
            group_condition);
  EXPECT_EQ(halvestra::testing::assertCondition([&] { applyCalibrationGroupScoutRefinement(&untouched, 3, frame); }),
            group_condition);
  EXPECT_EQ(halvestra::testing::assertCondition([&] { applyCalibrationGroupScoutRefinement(&untouched, 7, refined); }),
            group_condition);
  EXPECT_EQ(untouched, state);
  EXPECT_EQ(halvestra::testing::assertCondition([&] { applyCalibrationGroupScoutRefinement(nullptr, 3, refined); }),
            "calibration_state != nullptr && group_id >= 0");
  EXPECT_EQ(halvestra::testing::assertCondition([&] { applyCalibrationGroupScoutRefinement(&untouched, -1, refined); }),
            "calibration_state != nullptr && group_id >= 0");
}

TEST(EquidistantScoutPlanTest, HypothesisGridLeavesOutTheBaselineAndNonFiniteValues) {
  std::vector<double> scales;
  for (const std::int32_t e : {-6, -5, -4, -3, -2, -1, 0, 1, 2, 3, 4, 5, 7}) {
    scales.push_back(std::pow(1.1, e));
  }
  std::vector<CalibrationGroupScoutTrial> trials = buildCalibrationScoutTrials(scales, {-0.1, 0.0, 0.1}, {0.0}, {0.0},
                                                                              {0.0});
  ASSERT_EQ(trials.size(), 39U);  // 39 combinations without (1, 0, 0, 0, 0), plus the baseline
  EXPECT_TRUE(trials[0].baseline);
  EXPECT_EQ(trials[0].scale, 1.0);
  EXPECT_EQ(std::count_if(trials.begin(), trials.end(), [](const CalibrationGroupScoutTrial& t) { return t.baseline; }),
            1);
  EXPECT_EQ(trials[1].scale, scales[0]);
  EXPECT_EQ(trials[1].k1, -0.1);
  EXPECT_EQ(trials[3].k1, 0.1);
  EXPECT_EQ(trials[19].scale, 1.0);  // scale 1 keeps its two radial hypotheses
  EXPECT_EQ(trials[19].k1, -0.1);
  EXPECT_EQ(trials[20].k1, 0.1);
  EXPECT_EQ(trials[21].scale, scales[7]);

  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  trials = buildCalibrationScoutTrials({-1.0, 0.0, 0.9, 1.1, inf}, {0.0, nan}, {0.0}, {0.0, inf}, {0.0});
  ASSERT_EQ(trials.size(), 3U);
  EXPECT_EQ(trials[1].scale, 0.9);
  EXPECT_EQ(trials[2].scale, 1.1);
}

TEST(EquidistantScoutPlanTest, FinalistsTakeOneCandidatePerScaleFirst) {
  CalibrationGroupScoutResult result;
  const std::vector<double> scales{1.0, 1.1, 1.1, 1.21};  // baseline, A, B, C
  for (std::size_t i = 0; i < scales.size(); ++i) {
    CalibrationGroupScoutCandidate candidate;
    candidate.candidate_id = static_cast<std::int32_t>(i);
    candidate.scale = scales[i];
    candidate.baseline = i == 0U;
    result.candidates.push_back(candidate);
  }
  CalibrationGroupScoutConfig config;
  EXPECT_EQ(selectDenseFinalists(result, {1, 0, 2, 3}, 0, config), (std::vector<std::int32_t>{0, 1, 3}));
  EXPECT_EQ(selectDenseFinalists(result, {1, 2, 0}, 0, config), (std::vector<std::int32_t>{0, 1, 2}));
  config.maximum_dense_unified_candidates = 1;
  EXPECT_EQ(selectDenseFinalists(result, {1, 2, 3}, 0, config), (std::vector<std::int32_t>{0}));
  config.maximum_dense_unified_candidates = 3;
  config.diagnostic_forced_dense_candidate_id = 0;
  EXPECT_EQ(selectDenseFinalists(result, {1, 2, 3}, 0, config), (std::vector<std::int32_t>{0}));
  config.diagnostic_forced_dense_candidate_id = 2;
  EXPECT_EQ(selectDenseFinalists(result, {1, 3}, 0, config), (std::vector<std::int32_t>{0, 2}));
  config.diagnostic_forced_dense_candidate_id = 4;
  EXPECT_THROW(selectDenseFinalists(result, {1}, 0, config), RuntimeAssertError);
}

// --- The equidistant scout on a synthetic fisheye group -----------------------------------------------------

// Eight equidistant views whose calibration starts at 1.1 times the true focal length (exponent -1 of the
// driver's grid is the truth); no radial terms.
class EquidistantScoutSceneTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::SyntheticSceneConfig config;
    config.camera_count = 8;
    config.point_count = 300;
    config.projection = CentralCameraProjection::Equidistant;
    config.field_of_view_degrees = 150.0;
    config.k1 = 0.0;
    config.k2 = 0.0;
    config.p1 = 0.0;
    config.p2 = 0.0;
    config.noise_sigma_pixels = 0.3;
    config.seed = 23;
    config.nominal_focal_scale = 1.1;
    scene_ = new testing::SyntheticScene(testing::makeSyntheticScene(config));
    data_ = new testing::SyntheticSfmDataset(*scene_);
    pairs_ = new std::vector<PairwiseMatches>(allPairs(*data_));
    sizes_ = new std::vector<std::pair<std::uint64_t, std::uint64_t>>(
        static_cast<std::size_t>(data_->image_count),
        std::pair<std::uint64_t, std::uint64_t>{static_cast<std::uint64_t>(config.width),
                                                static_cast<std::uint64_t>(config.height)});
  }
  static void TearDownTestSuite() {
    delete sizes_;
    delete pairs_;
    delete data_;
    delete scene_;
  }

  // The driver's focal scales: 1.1^e for e in -6 .. 5 and 7.
  static std::vector<double> driverScales() {
    std::vector<double> scales;
    for (const std::int32_t e : {-6, -5, -4, -3, -2, -1, 0, 1, 2, 3, 4, 5, 7}) {
      scales.push_back(std::pow(1.1, e));
    }
    return scales;
  }

  static CalibrationGroupScoutResult scout(const CalibrationGroupScoutConfig& config,
                                           const std::vector<double>& scales,
                                           std::optional<CameraInsertionMode> mode = std::nullopt,
                                           const SfmCalibrationState* state = nullptr) {
    return estimateEquidistantCalibrationFromSeedAndThirdView(
        range(0, data_->image_count), data_->tracks, data_->covisibility, *pairs_, data_->keypoints, *sizes_,
        data_->adapters, data_->adapters.frame_by_image, state == nullptr ? data_->calibration_state : *state,
        range(0, data_->image_count), scales, {0.0}, {0.0}, {0.0}, {0.0}, -1, -1, 4, config, mode);
  }

  static testing::SyntheticScene* scene_;
  static testing::SyntheticSfmDataset* data_;
  static std::vector<PairwiseMatches>* pairs_;
  static std::vector<std::pair<std::uint64_t, std::uint64_t>>* sizes_;
};

testing::SyntheticScene* EquidistantScoutSceneTest::scene_ = nullptr;
testing::SyntheticSfmDataset* EquidistantScoutSceneTest::data_ = nullptr;
std::vector<PairwiseMatches>* EquidistantScoutSceneTest::pairs_ = nullptr;
std::vector<std::pair<std::uint64_t, std::uint64_t>>* EquidistantScoutSceneTest::sizes_ = nullptr;

// The whole scout with the trial profile's own (unified) camera insertion.
TEST_F(EquidistantScoutSceneTest, FocalTenPercentOffIsRefinedAndAccepted) {
  CalibrationGroupScoutConfig config;
  config.coarse_candidate_workers = 2;
  config.dense_total_thread_budget = 2;
  LogCapture log;
  const CalibrationGroupScoutResult result = scout(config, driverScales());
  ASSERT_EQ(result.candidates.size(), 13U);  // the baseline and the twelve scales other than 1
  EXPECT_TRUE(result.candidates[0].baseline);
  EXPECT_EQ(result.shadow_domain_image_ids, range(0, 8));
  EXPECT_EQ(result.reason, "DENSE_SHADOW_REFINEMENT_GAIN_ACCEPTED");
  ASSERT_TRUE(result.accepted);
  const CalibrationGroupScoutCandidate& selected = result.candidates[static_cast<std::size_t>(result.selected_candidate_id)];
  EXPECT_TRUE(selected.selected);
  EXPECT_TRUE(selected.coarse_winner);
  EXPECT_TRUE(selected.transfer_authorized);
  EXPECT_EQ(selected.transfer_reason, "REFINED_DENSE_SHADOW_TRANSFER_GATES_PASSED");
  EXPECT_EQ(selected.shortlist_rank, 0);
  EXPECT_EQ(selected.near_null_dimensions, 0);
  EXPECT_FALSE(selected.focal_boundary);
  EXPECT_NEAR(groupFocal(result.selected_calibration_state, 0), scene_->calibration.f, 0.02 * scene_->calibration.f);
  EXPECT_EQ(result.selected_calibration_state, selected.refined_calibration_state);
  // The authorized leader took its shadow values from the refined reconstruction.
  EXPECT_EQ(selected.shadow_p95_px, selected.quality_after.p95_px);
  EXPECT_EQ(selected.shadow_reliable_points_20px, selected.quality_after.reliable_points_20px);
  EXPECT_EQ(result.dense_workers, 2);
  EXPECT_EQ(occurrences(log.text(), "[calibration-group-scout] TRANSFER_GATE "), 1U);
  EXPECT_NE(log.text().find(" refined_dense_cameras=8/8 refined_dense_camera_ids_match=1 "), std::string::npos);
  EXPECT_NE(log.text().find(" diagnostic_clean_replay_camera_ids_match=-1 "), std::string::npos);
  EXPECT_NE(log.text().find(" authorized=1 reason=REFINED_DENSE_SHADOW_TRANSFER_GATES_PASSED seed=2391"),
            std::string::npos);
}

TEST_F(EquidistantScoutSceneTest, EarlyReasonsKeepTheInitialCalibration) {
  CalibrationGroupScoutConfig config;
  // Two distinct scales only.
  CalibrationGroupScoutResult result = scout(config, {1.1, 1.1, 1.0});
  EXPECT_EQ(result.reason, "INSUFFICIENT_CALIBRATION_CANDIDATES");
  EXPECT_FALSE(result.accepted);
  EXPECT_EQ(result.selected_calibration_state, data_->calibration_state);
  EXPECT_TRUE(result.candidates.empty());
  result = estimateEquidistantCalibrationFromSeedAndThirdView(
      range(0, 8), data_->tracks, data_->covisibility, *pairs_, data_->keypoints, *sizes_, data_->adapters,
      data_->adapters.frame_by_image, data_->calibration_state, range(0, 8), driverScales(), {0.0}, {0.0}, {0.0}, {},
      -1, -1, 4, config);
  EXPECT_EQ(result.reason, "INSUFFICIENT_CALIBRATION_CANDIDATES");
  result = estimateEquidistantCalibrationFromSeedAndThirdView(
      range(0, 8), data_->tracks, data_->covisibility, *pairs_, data_->keypoints, *sizes_, data_->adapters,
      data_->adapters.frame_by_image, data_->calibration_state, {5}, driverScales(), {0.0}, {0.0}, {0.0}, {0.0}, -1,
      -1, 4, config);
  EXPECT_EQ(result.reason, "FEWER_THAN_TWO_SCALABLE_IMAGES");

  // A frame group is refused before any trial, with one RESULT line.
  SfmCalibrationState frame = data_->calibration_state;
  frame.groups[0].calibration.projection = CentralCameraProjection::Frame;
  LogCapture log;
  result = scout(config, driverScales(), std::nullopt, &frame);
  EXPECT_EQ(result.reason, "PROJECTION_NOT_FISHEYE");
  EXPECT_FALSE(result.accepted);
  EXPECT_EQ(result.selected_calibration_state, frame);
  EXPECT_EQ(log.text(),
            "[calibration-group-scout] RESULT accepted=0 reason=PROJECTION_NOT_FISHEYE policy=fisheye_central_only "
            "scalable_images=8 calibration_groups=1 action=keep_initial seed=2391\n");

  CalibrationGroupScoutConfig bad;
  bad.maximum_shadow_cameras = 2;
  EXPECT_TRUE(halvestra::testing::assertCondition([&] { scout(bad, driverScales()); })
                  .starts_with("config.maximum_shadow_cameras >= 3U && config.maximum_dense_unified_candidates >= 1U"));
  bad = CalibrationGroupScoutConfig{};
  bad.diagnostic_clean_replay_full_scene = true;  // needs the clean replay
  EXPECT_THROW(scout(bad, driverScales()), RuntimeAssertError);
}

// Scales that end at the true focal: the authorized leader is on the largest scale and is not accepted.
TEST_F(EquidistantScoutSceneTest, BoundaryLeaderIsSelectedButNotAccepted) {
  CalibrationGroupScoutConfig config;
  const CalibrationGroupScoutResult result =
      scout(config, {std::pow(1.1, -3), std::pow(1.1, -2), std::pow(1.1, -1)});
  ASSERT_EQ(result.candidates.size(), 4U);
  EXPECT_EQ(result.reason, "BOUNDARY_FOCAL_CANDIDATE_SELECTED");
  EXPECT_FALSE(result.accepted);
  const CalibrationGroupScoutCandidate& selected = result.candidates[static_cast<std::size_t>(result.selected_candidate_id)];
  EXPECT_EQ(selected.exponent, -1);
  EXPECT_TRUE(selected.focal_boundary);
  EXPECT_TRUE(selected.transfer_authorized);
  EXPECT_TRUE(result.candidates[1].focal_boundary);   // the smallest scale
  EXPECT_FALSE(result.candidates[2].focal_boundary);
  EXPECT_FALSE(result.candidates[0].focal_boundary);  // never the baseline
  EXPECT_EQ(selected.selection_rank, 0);
}

// A group whose initial calibration is right: the baseline leads, is refined like any other leader, and
// the scout keeps it without accepting a change, but hands over its refined state.
TEST_F(EquidistantScoutSceneTest, BaselineLeaderIsRefinedButNotAccepted) {
  SfmCalibrationState truth = data_->calibration_state;
  truth.groups[0].calibration.f = scene_->calibration.f;
  const SfmProjectionAdapters adapters =
      buildSfmProjectionAdapters(truth, static_cast<std::int32_t>(data_->image_count), true);
  CalibrationGroupScoutConfig config;
  const CalibrationGroupScoutResult result = estimateEquidistantCalibrationFromSeedAndThirdView(
      range(0, 8), data_->tracks, data_->covisibility, *pairs_, data_->keypoints, *sizes_, adapters,
      adapters.frame_by_image, truth, range(0, 8), {1.0 / 1.21, 1.0 / 1.1, 1.0, 1.1, 1.21}, {0.0}, {0.0}, {0.0},
      {0.0}, -1, -1, 4, config);
  EXPECT_EQ(result.reason, "NO_CANDIDATE_IMPROVED_GROWTH_SHADOW");
  EXPECT_FALSE(result.accepted);
  EXPECT_EQ(result.selected_candidate_id, 0);
  const CalibrationGroupScoutCandidate& baseline = result.candidates[0];
  EXPECT_TRUE(baseline.coarse_winner);
  EXPECT_TRUE(baseline.shortlisted);
  ASSERT_TRUE(baseline.transfer_authorized) << baseline.transfer_reason;
  EXPECT_EQ(result.selected_calibration_state, baseline.refined_calibration_state);
  EXPECT_NEAR(groupFocal(result.selected_calibration_state, 0), scene_->calibration.f, 0.02 * scene_->calibration.f);
}

// The refinement of one dense shadow (candidate 1, the true focal) and its gates.
class ScoutRefinementTest : public EquidistantScoutSceneTest, protected ScoutTrialSlots {
 protected:
  void SetUp() override {
    trials = {CalibrationGroupScoutTrial{1.0, 0.0, 0.0, 0.0, 0.0, true},
              CalibrationGroupScoutTrial{1.0 / 1.1, 0.0, 0.0, 0.0, 0.0, false}};
    result.shadow_domain_image_ids = range(0, 8);
    result.candidates.resize(trials.size());
    trial_seeds.resize(trials.size());
    candidate_states.resize(trials.size());
    ids = range(0, 8);
    initializeStandaloneQualitySeed(baseline_seed, ids, data_->tracks, data_->covisibility, *pairs_,
                                    data_->keypoints, data_->adapters.pinhole_by_image,
                                    data_->adapters.frame_by_image, *sizes_, -1, -1, 50, 20, 1, true);
    ASSERT_TRUE(baseline_seed.success) << baseline_seed.failure_reason;
    sizes = *sizes_;
    bind(*data_, *pairs_);
    context.fisheye_group = true;
    for (std::uint64_t i = 0; i < trials.size(); ++i) {
      runCalibrationGroupScoutCoarseTrial(context, i);
    }
    runCalibrationGroupScoutShadowTrial(context, 1, ids, true, 0, 1);
    ASSERT_TRUE(candidate_states[1].has_value());
    ASSERT_EQ(candidate_states[1]->cameras.size(), 8U);
  }

  CalibrationGroupScoutCandidate refine() {
    refineCalibrationScoutCandidate(context, 1, 0);
    return result.candidates[1];
  }

};

TEST_F(ScoutRefinementTest, GatesOfTheRefinedDenseShadow) {
  const CalibrationGroupScoutCandidate before = result.candidates[1];
  const CalibrationGroupScoutCandidate passed = refine();
  EXPECT_TRUE(passed.shortlisted);
  EXPECT_EQ(passed.shortlist_rank, 0);
  EXPECT_TRUE(passed.applied) << passed.reason;
  EXPECT_TRUE(passed.transfer_authorized) << passed.transfer_reason;
  EXPECT_EQ(passed.clean_full_owner_replay_reason, "DISABLED_BY_PRODUCTION_POLICY");
  EXPECT_EQ(passed.shadow_cameras, before.shadow_cameras);
  EXPECT_GT(passed.quality_after.reliable_points_20px, 0);
  EXPECT_LE(passed.quality_after.p95_px, 20.0);
  const double refined_p95 = passed.quality_after.p95_px;

  // A gate exactly at the refined p95 passes; just below it fails on p95 alone.
  result.candidates[1] = before;
  config.core8_transfer_maximum_complete_p95_px = refined_p95;
  EXPECT_TRUE(refine().transfer_authorized);
  result.candidates[1] = before;
  config.core8_transfer_maximum_complete_p95_px = std::nextafter(refined_p95, 0.0);
  CalibrationGroupScoutCandidate above;
  {
    LogCapture log;
    above = refine();
    EXPECT_NE(log.text().find(" authorized=0 reason=REFINED_DENSE_SHADOW_P95_ABOVE_GATE "), std::string::npos);
  }
  EXPECT_FALSE(above.transfer_authorized);
  EXPECT_EQ(above.transfer_reason, "REFINED_DENSE_SHADOW_P95_ABOVE_GATE");
  EXPECT_EQ(above.shadow_p95_px, before.shadow_p95_px);  // not authorized: the dense values stay

  // A shadow that lost one domain camera is incomplete whatever its p95.
  config.core8_transfer_maximum_complete_p95_px = 20.0;
  result.candidates[1] = before;
  candidate_states[1]->cameras.pop_back();
  const CalibrationGroupScoutCandidate incomplete = refine();
  EXPECT_FALSE(incomplete.transfer_authorized);
  EXPECT_EQ(incomplete.transfer_reason, "REFINED_DENSE_SHADOW_INCOMPLETE");
}

TEST_F(ScoutRefinementTest, ProductionReplayAndCleanReplay) {
  const CalibrationGroupScoutCandidate before = result.candidates[1];
  config.production_engine_replay = true;
  const CalibrationGroupScoutCandidate replayed = refine();
  EXPECT_TRUE(replayed.production_replay_seed_success) << replayed.production_replay_seed_message;
  EXPECT_EQ(replayed.production_replay_reason, "COMPLETE_PRODUCTION_ENGINE_REPLAY");
  EXPECT_EQ(replayed.production_replay_cameras, 8);
  EXPECT_EQ(replayed.continuation_reason, "COMPLETE_PRODUCTION_ENGINE_CONTINUATION");
  EXPECT_EQ(replayed.continuation_cameras, 8);
  EXPECT_TRUE(replayed.transfer_authorized) << replayed.transfer_reason;

  // The clean replay decides instead of the refined dense shadow.
  config.production_engine_replay = false;
  config.enable_clean_transfer_replay = true;
  config.clean_replay_total_thread_budget = 2;
  result.candidates[1] = before;
  const CalibrationGroupScoutCandidate clean = refine();
  EXPECT_TRUE(clean.clean_full_owner_replay_enabled);
  EXPECT_TRUE(clean.clean_replay_seed_success);
  EXPECT_EQ(clean.clean_full_owner_replay_domain_cameras, 8);
  EXPECT_EQ(clean.clean_full_owner_replay_cameras, 8);
  EXPECT_EQ(clean.clean_full_owner_replay_reason, "COMPLETE_PRODUCTION_ENGINE_REPLAY");
  EXPECT_EQ(result.clean_replay_thread_budget, 2);
  EXPECT_TRUE(clean.transfer_authorized) << clean.transfer_reason;
  EXPECT_EQ(clean.transfer_reason, "ALL_DIAGNOSTIC_CLEAN_REPLAY_TRANSFER_GATES_PASSED");

  // A configured replay seed pair is announced; a gate no run can meet refuses the transfer.
  config.diagnostic_clean_replay_seed_image_a = 1;
  config.diagnostic_clean_replay_seed_image_b = 5;
  config.core8_transfer_maximum_complete_p95_px = 1e-9;
  result.candidates[1] = before;
  LogCapture log;
  const CalibrationGroupScoutCandidate strict = refine();
  EXPECT_EQ(strict.clean_replay_seed_a, 1);
  EXPECT_EQ(strict.clean_replay_seed_b, 5);
  EXPECT_FALSE(strict.transfer_authorized);
  EXPECT_TRUE(strict.clean_replay_seed_success);
  EXPECT_EQ(strict.transfer_reason, "DIAGNOSTIC_CLEAN_REPLAY_P95_ABOVE_GATE");
  EXPECT_NE(log.text().find("[calibration-scout-proof] stage=clean_replay_seed_override proof_only=1 original_seed="),
            std::string::npos);
  EXPECT_NE(log.text().find(" replay_seed=1,5 replay_domain_cameras=8 full_scene_domain=0 pair_support=verified_input"
                            " count=28 target_projections_per_camera=4000 total_thread_budget=2 "),
            std::string::npos);
  EXPECT_NE(log.text().find(" diagnostic_clean_replay_camera_ids_match="), std::string::npos);
}

// A dense shadow without points gives the bundle adjustment nothing to refine: no transfer and no gate line.
TEST_F(ScoutRefinementTest, RefinementThatIsNotAppliedIsNeverTransferred) {
  candidate_states[1]->points.clear();
  LogCapture log;
  const CalibrationGroupScoutCandidate refused = refine();
  EXPECT_FALSE(refused.applied);
  EXPECT_FALSE(refused.transfer_authorized);
  EXPECT_EQ(refused.transfer_reason, "REFINEMENT_TRANSACTION_NOT_APPLIED:" + refused.reason);
  EXPECT_FALSE(refused.reason.empty());
  EXPECT_EQ(log.text().find("TRANSFER_GATE"), std::string::npos);
}

TEST_F(ScoutRefinementTest, OverridesAndBrokenInvariants) {
  const CalibrationGroupScoutCandidate before = result.candidates[1];
  std::unordered_map<std::int32_t, std::pair<double, double>> overrides{{0, {scene_->calibration.f, 0.0}}};
  config.diagnostic_refinement_overrides = &overrides;
  {
    LogCapture log;
    const CalibrationGroupScoutCandidate overridden = refine();
    EXPECT_TRUE(overridden.refinement_override_applied);
    EXPECT_EQ(overridden.override_f_after, scene_->calibration.f);
    EXPECT_EQ(groupFocal(overridden.refined_calibration_state, 0), scene_->calibration.f);
    EXPECT_NE(log.text().find("[calibration-scout-proof] stage=refinement_override proof_only=1 group_id=0 f="),
              std::string::npos);
  }
  result.candidates[1] = before;
  overrides[0].first = 0.0;
  EXPECT_EQ(halvestra::testing::assertCondition([&] { refine(); }),
            "std::isfinite(diagnostic->second.first) && diagnostic->second.first > 0.0 && "
            "std::isfinite(diagnostic->second.second)");
  result.candidates[1] = before;
  overrides = {{5, {400.0, 0.0}}};
  config.coupled_all_owners = true;
  EXPECT_EQ(halvestra::testing::assertCondition([&] { refine(); }),
            "refined_group != report.refined_calibration_state.groups.end()");
  EXPECT_TRUE(halvestra::testing::assertCondition([&] { refineCalibrationScoutCandidate(context, 2, 0); })
                  .starts_with("shortlisted_id >= 0"));
  EXPECT_TRUE(halvestra::testing::assertCondition([&] { refineCalibrationScoutCandidate(context, 0, 0); })
                  .starts_with("shortlisted_id >= 0"));  // the baseline has no dense state here
}

// --- Fast two-role equidistant rig bootstrap ----------------------------------------------------------------

// A ring of two-role rig captures, one equidistant lens per role, calibrations started at nominal_scale
// times the true focal lengths.
std::unique_ptr<testing::SyntheticScene> fisheyeRigRing(int captures, double nominal_scale = 1.1) {
  testing::SyntheticSceneConfig config;
  config.camera_count = captures;
  config.point_count = 600;
  config.noise_sigma_pixels = 0.3;
  config.seed = 31;
  config.nominal_focal_scale = nominal_scale;
  for (const double fov : {150.0, 140.0}) {
    testing::SyntheticLens lens;
    lens.projection = CentralCameraProjection::Equidistant;
    lens.field_of_view_degrees = fov;
    lens.k1 = 0.0;
    lens.k2 = 0.0;
    lens.p1 = 0.0;
    lens.p2 = 0.0;
    config.lenses.push_back(lens);
  }
  const testing::Pose right{std::cos(0.0349066), 0.0, std::sin(0.0349066), 0.0, 0.6, 0.0, 0.0};
  config.rig_roles = {testing::SyntheticRigRole{0, testing::kIdentityPose}, testing::SyntheticRigRole{1, right}};
  return std::make_unique<testing::SyntheticScene>(testing::makeSyntheticScene(config));
}

TEST(FastRigBootstrapTest, RoleGroupsNeedOneEquidistantGroupPerRoleOfOneSize) {
  const std::unique_ptr<testing::SyntheticScene> scene = fisheyeRigRing(4);
  const testing::SyntheticSfmDataset data(*scene);
  ASSERT_EQ(data.calibration_state.groups.size(), 2U);
  const std::int32_t g0 = data.calibration_state.group_by_image.at(data.rig_model.captures[0].images[0].image_id);
  const std::int32_t g1 = g0 == data.calibration_state.groups[0].group_id ? data.calibration_state.groups[1].group_id
                                                                          : data.calibration_state.groups[0].group_id;
  const std::vector<std::int32_t> candidates{g0, g1};
  ASSERT_EQ(data.rig_model.captures[0].images[0].role_id, data.rig_model.rigs[0].roles[0].role_id);
  const auto roles = selectFastRigBootstrapRoleGroups(data.rig_model, data.calibration_state, candidates);
  ASSERT_TRUE(roles.has_value());
  EXPECT_EQ(*roles, std::make_pair(g0, g1));

  // The order of the role definitions does not matter: role 0 is the smaller role id.
  RigModel reversed = data.rig_model;
  std::swap(reversed.rigs[0].roles[0], reversed.rigs[0].roles[1]);
  EXPECT_EQ(selectFastRigBootstrapRoleGroups(reversed, data.calibration_state, candidates), roles);

  // One role-1 image in the role-0 group splits that role.
  SfmCalibrationState split = data.calibration_state;
  const RigImageAssignment role1 = data.rig_model.captures[1].images[1];
  split.group_by_image[role1.image_id] = g0;
  EXPECT_FALSE(selectFastRigBootstrapRoleGroups(data.rig_model, split, candidates).has_value());

  SfmCalibrationState sizes = data.calibration_state;
  sizes.groups[1].calibration.height += 2;
  EXPECT_FALSE(selectFastRigBootstrapRoleGroups(data.rig_model, sizes, candidates).has_value());
  SfmCalibrationState frame = data.calibration_state;
  frame.groups[0].calibration.projection = CentralCameraProjection::Frame;
  EXPECT_FALSE(selectFastRigBootstrapRoleGroups(data.rig_model, frame, candidates).has_value());
  EXPECT_FALSE(selectFastRigBootstrapRoleGroups(data.rig_model, data.calibration_state, {g0}).has_value());
  EXPECT_FALSE(selectFastRigBootstrapRoleGroups(data.rig_model, data.calibration_state, {g0, 9}).has_value());
  EXPECT_FALSE(selectFastRigBootstrapRoleGroups(RigModel{}, data.calibration_state, candidates).has_value());
}

TEST(FastRigBootstrapTest, RigDomainIsTheDenseSelectionWithItsHash) {
  const std::unique_ptr<testing::SyntheticScene> scene = fisheyeRigRing(15);
  const testing::SyntheticSfmDataset data(*scene);
  const std::vector<std::int32_t> all = range(0, data.image_count);
  const auto [domain, hash] = selectRigShadowDomain(all, data.covisibility, all, 8);
  EXPECT_EQ(domain.size(), 8U);
  EXPECT_TRUE(std::is_sorted(domain.begin(), domain.end()));
  EXPECT_EQ(hash, hashImageIdSequence(domain));
}

TEST(FastRigBootstrapTest, DomainIsEveryRigImageUpToTwentyElseEightGrownFromTheSeedWhenNeeded) {
  const std::vector<std::int32_t> fourteen = range(0, 14);
  std::vector<std::tuple<std::int32_t, std::int32_t, std::uint64_t>> ring;
  for (std::int32_t a = 0; a < 30; ++a) {
    ring.emplace_back(a, (a + 1) % 30, 50U + static_cast<std::uint64_t>(a));  // strongest near image 29
    ring.emplace_back(a, (a + 2) % 30, 10U);
  }
  const CovisibilityReport ring_report = covisibilityOf(30, ring);
  EXPECT_EQ(fastRigBootstrapDomain(range(0, 30), ring_report, fourteen, 3, 4), fourteen);

  const std::vector<std::int32_t> thirty = range(0, 30);
  const std::vector<std::int32_t> dense = selectRigShadowDomain(thirty, ring_report, thirty, 8).first;
  ASSERT_EQ(dense.size(), 8U);
  ASSERT_FALSE(std::binary_search(dense.begin(), dense.end(), 5));
  EXPECT_EQ(fastRigBootstrapDomain(thirty, ring_report, thirty, dense[0], dense[1]), dense);
  // A seed pair outside the dense selection: grown along the ring towards the stronger side.
  const std::vector<std::int32_t> grown = fastRigBootstrapDomain(thirty, ring_report, thirty, 5, 6);
  EXPECT_EQ(grown, (std::vector<std::int32_t>{5, 6, 7, 8, 9, 10, 11, 12}));

  // Equal sums go to the smaller id.
  std::vector<std::tuple<std::int32_t, std::int32_t, std::uint64_t>> even;
  for (std::int32_t a = 0; a < 30; ++a) {
    even.emplace_back(a, (a + 1) % 30, 20U);
  }
  EXPECT_EQ(fastRigBootstrapDomain(thirty, covisibilityOf(30, even), thirty, 20, 21),
            (std::vector<std::int32_t>{14, 15, 16, 17, 18, 19, 20, 21}));

  // A seed pair that shares tracks with no other rig image stays alone.
  std::vector<std::tuple<std::int32_t, std::int32_t, std::uint64_t>> apart{{0, 1, 40U}};
  for (std::int32_t a = 2; a < 29; ++a) {
    apart.emplace_back(a, a + 1, 30U);
  }
  EXPECT_EQ(fastRigBootstrapDomain(thirty, covisibilityOf(30, apart), thirty, 0, 1),
            (std::vector<std::int32_t>{0, 1}));
}

// Both role groups move together, or neither does.
TEST(FastRigBootstrapTest, BothRoleGroupsTransferTogetherOrNotAtAll) {
  const std::unique_ptr<testing::SyntheticScene> scene = fisheyeRigRing(7);
  const testing::SyntheticSfmDataset data(*scene);
  ASSERT_EQ(data.image_count, 14);
  const std::vector<PairwiseMatches> pairs = allPairs(data);
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> sizes(static_cast<std::size_t>(data.image_count),
                                                                   {1600U, 1200U});
  const auto roles = selectFastRigBootstrapRoleGroups(
      data.rig_model, data.calibration_state,
      {data.calibration_state.groups[0].group_id, data.calibration_state.groups[1].group_id});
  ASSERT_TRUE(roles.has_value());
  const std::array<std::int32_t, 2> by_role{roles->first, roles->second};

  LogCapture log;
  FastRigBootstrapResult result;
  runFastTwoRoleEquidistantRigCalibrationBootstrap(result, range(0, data.image_count), data.tracks, data.covisibility,
                                                   pairs, data.keypoints, sizes, data.calibration_state,
                                                   data.rig_model, by_role, 2, -1, -1);
  EXPECT_TRUE(result.attempted);
  EXPECT_EQ(result.domain_cameras, 14);  // at most 20 rig images: all of them
  ASSERT_TRUE(result.accepted) << result.reason << " cameras=" << result.cameras << " p95=" << result.p95_px;
  EXPECT_EQ(result.reason, "FAST_RIG_BOOTSTRAP_CORE8_ACCEPTED");
  EXPECT_EQ(result.cameras, 14);
  EXPECT_LE(result.p95_px, 20.0);
  for (std::size_t role = 0; role < 2U; ++role) {
    const double true_f = scene->lens_calibrations.at(role).f;
    EXPECT_NEAR(groupFocal(result.calibration_state, by_role[role]), true_f, 0.02 * true_f) << role;
  }
  EXPECT_NE(log.text().find("[calibration-fast-rig-bootstrap] START policy=two_role_equidistant_adjacent_anchors_core8_v1"
                            " role0_group="),
            std::string::npos);
  EXPECT_NE(log.text().find(" role0_focal_scale=0.909091 role0_k1=0 "), std::string::npos);
  EXPECT_NE(log.text().find(" cameras=14/14 final_ba_applied=1 "), std::string::npos);
  EXPECT_NE(log.text().find(" calibration_transfer=atomic deterministic_seed=2391"), std::string::npos);

  // The driver writes both refined groups, each through the checked write-back.
  SfmCalibrationState written = data.calibration_state;
  for (const std::int32_t group_id : by_role) {
    for (const SfmCalibrationGroup& group : result.calibration_state.groups) {
      if (group.group_id == group_id) {
        applyCalibrationGroupScoutRefinement(&written, group_id, group.calibration);
      }
    }
  }
  EXPECT_EQ(written.groups, result.calibration_state.groups);

  // Swapped role groups lose the exact role ownership; one group for both roles is refused up front.
  EXPECT_TRUE(halvestra::testing::assertCondition([&] {
                runFastTwoRoleEquidistantRigCalibrationBootstrap(result, range(0, data.image_count), data.tracks,
                                                                 data.covisibility, pairs, data.keypoints, sizes,
                                                                 data.calibration_state, data.rig_model,
                                                                 {by_role[1], by_role[0]}, 2, -1, -1);
              }).starts_with("exact_role_ownership && "));
  EXPECT_TRUE(halvestra::testing::assertCondition([&] {
                runFastTwoRoleEquidistantRigCalibrationBootstrap(result, range(0, data.image_count), data.tracks,
                                                                 data.covisibility, pairs, data.keypoints, sizes,
                                                                 data.calibration_state, data.rig_model,
                                                                 {by_role[0], by_role[0]}, 2, -1, -1);
              }).starts_with("sorted_image_ids.size() == image_sizes.size()"));
}

// The last capture's two images lose every observation: the run cannot register the whole domain, and
// neither group moves.
TEST(FastRigBootstrapTest, IncompleteRunKeepsBothInitialCalibrations) {
  const std::unique_ptr<testing::SyntheticScene> scene = fisheyeRigRing(8);
  testing::SyntheticSfmDataset data(*scene);
  ASSERT_EQ(data.image_count, 16);
  std::vector<FeatureTrack> tracks;
  for (FeatureTrack track : data.tracks) {
    std::erase_if(track.observations, [](const Observation& o) { return o.image_index >= 14U; });
    if (track.observations.size() >= 2U) {
      track.track_id = tracks.size();
      tracks.push_back(std::move(track));
    }
  }
  data.tracks = tracks;
  data.covisibility = computeCovisibilityReport(data.tracks, 16U, CovisibilityStorage::Dense);
  const std::vector<PairwiseMatches> pairs = allPairs(data);
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> sizes(static_cast<std::size_t>(data.image_count),
                                                                   {1600U, 1200U});
  const auto roles = selectFastRigBootstrapRoleGroups(
      data.rig_model, data.calibration_state,
      {data.calibration_state.groups[0].group_id, data.calibration_state.groups[1].group_id});
  ASSERT_TRUE(roles.has_value());
  LogCapture log;
  FastRigBootstrapResult result;
  runFastTwoRoleEquidistantRigCalibrationBootstrap(result, range(0, data.image_count), data.tracks, data.covisibility,
                                                   pairs, data.keypoints, sizes, data.calibration_state,
                                                   data.rig_model, {roles->first, roles->second}, 2, -1, -1);
  EXPECT_FALSE(result.accepted) << result.reason << " cameras=" << result.cameras << " p95=" << result.p95_px;
  EXPECT_EQ(result.calibration_state, data.calibration_state);
  EXPECT_NE(log.text().find(" calibration_transfer=none "), std::string::npos) << log.text();
}

// The whole equidistant scout at budgets 1 and 4: the same verdict, candidates and calibration.
class EquidistantScoutSlowTest : public EquidistantScoutSceneTest {};

TEST_F(EquidistantScoutSlowTest, OutcomeDoesNotDependOnTheThreadBudget) {
  CalibrationGroupScoutConfig one;
  CalibrationGroupScoutConfig four;
  four.coarse_candidate_workers = 4;
  four.dense_total_thread_budget = 4;
  const CalibrationGroupScoutResult a = scout(one, driverScales());
  const CalibrationGroupScoutResult b = scout(four, driverScales());
  EXPECT_EQ(b.dense_workers, 3);
  EXPECT_EQ(b.dense_threads_per_finalist, 1);
  EXPECT_EQ(a.reason, b.reason);
  EXPECT_EQ(a.selected_candidate_id, b.selected_candidate_id);
  EXPECT_EQ(a.selected_calibration_state, b.selected_calibration_state);
  EXPECT_EQ(a.shadow_domain_image_ids, b.shadow_domain_image_ids);
  ASSERT_EQ(a.candidates.size(), b.candidates.size());
  for (std::size_t i = 0; i < a.candidates.size(); ++i) {
    EXPECT_EQ(a.candidates[i].shadow_cameras, b.candidates[i].shadow_cameras) << i;
    EXPECT_EQ(a.candidates[i].shadow_p95_px, b.candidates[i].shadow_p95_px) << i;
    EXPECT_EQ(a.candidates[i].unified_dense_rank, b.candidates[i].unified_dense_rank) << i;
    EXPECT_EQ(a.candidates[i].selection_rank, b.candidates[i].selection_rank) << i;
    EXPECT_EQ(a.candidates[i].transfer_reason, b.candidates[i].transfer_reason) << i;
  }
}

}  // namespace
}  // namespace halvestra::algorithms::sfm
