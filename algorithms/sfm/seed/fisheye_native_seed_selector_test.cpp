#include "algorithms/sfm/seed/fisheye_native_seed_selector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>
#include <vector>

#include "algorithms/sfm/core/testing/synthetic_scene.h"
#include "algorithms/sfm/dataset/testing/synthetic_sfm_dataset.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {
namespace {

using base::rassert::RuntimeAssertError;
using CalibrationByImage = std::unordered_map<std::int32_t, CentralCameraCalibration>;

// One verified record per image pair that shares tracks, matches in track order.
std::vector<PairwiseMatches> pairsFromTracks(const std::vector<Track>& tracks, std::int32_t image_count) {
  std::vector<PairwiseMatches> pairs;
  for (std::int32_t a = 0; a < image_count; ++a) {
    for (std::int32_t b = a + 1; b < image_count; ++b) {
      PairwiseMatches pair = testing::pairMatchesFromTracks(tracks, static_cast<std::uint64_t>(a),
                                                            static_cast<std::uint64_t>(b));
      if (!pair.matches.empty()) {
        pairs.push_back(std::move(pair));
      }
    }
  }
  return pairs;
}

class FisheyeNativeSeedTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::SyntheticSceneConfig config;
    config.camera_count = 7;
    config.point_count = 300;
    config.projection = CentralCameraProjection::Equidistant;
    config.field_of_view_degrees = 190.0;
    config.point_layout = testing::SyntheticPointLayout::Shell;
    config.noise_sigma_pixels = 0.3;
    config.seed = 21;
    scene_ = new testing::SyntheticScene(testing::makeSyntheticScene(config));
    testing::SyntheticSfmDatasetOptions options;
    options.true_focal = true;
    data_ = new testing::SyntheticSfmDataset(*scene_, options);
  }
  static void TearDownTestSuite() {
    delete data_;
    delete scene_;
  }

  static std::vector<std::int32_t> ids() {
    std::vector<std::int32_t> out(static_cast<std::size_t>(data_->image_count));
    std::iota(out.begin(), out.end(), 0);
    return out;
  }

  static testing::SyntheticScene* scene_;
  static testing::SyntheticSfmDataset* data_;
};

testing::SyntheticScene* FisheyeNativeSeedTest::scene_ = nullptr;
testing::SyntheticSfmDataset* FisheyeNativeSeedTest::data_ = nullptr;

TEST_F(FisheyeNativeSeedTest, ChoosesAnEligiblePairWithWideAxisSeparation) {
  const std::vector<PairwiseMatches> pairs = pairsFromTracks(data_->tracks, data_->image_count);
  const FisheyeNativeSeedResult result =
      selectFisheyeNativeSeedPair(ids(), pairs, data_->keypoints, data_->adapters.frame_by_image, 3);
  ASSERT_TRUE(result.success) << result.reason;
  EXPECT_EQ(result.reason, "NATIVE_OPPOSITION_RADIAL_WINNER_SELECTED");
  ASSERT_EQ(result.candidates.size(), pairs.size());
  const FisheyeNativeSeedCandidate& winner = result.candidates[result.selected_index];
  EXPECT_EQ(winner.status, "ELIGIBLE");
  EXPECT_EQ(winner.image_a, result.image_a);
  EXPECT_GE(winner.native_inliers, 24);
  EXPECT_GT(winner.axis_separation_deg, 0.0);
  EXPECT_EQ(winner.score, std::min({winner.full_score, winner.even_score, winner.odd_score}));
  for (const FisheyeNativeSeedCandidate& candidate : result.candidates) {
    if (candidate.status == "ELIGIBLE") {
      EXPECT_LE(candidate.score, winner.score);
    }
  }
  EXPECT_GE(result.workers, 1);
  EXPECT_LE(result.workers, 3);
  // The true angle between the two optical axes.
  const auto axis = [&](std::int32_t image) {
    const testing::Pose& p = scene_->poses[static_cast<std::size_t>(image)];
    const std::array<double, 9> r = testing::rotationFromQuaternion({p[0], p[1], p[2], p[3]});
    return std::array<double, 3>{r[2], r[5], r[8]};
  };
  const auto za = axis(winner.image_a);
  const auto zb = axis(winner.image_b);
  const double truth = std::acos(std::clamp(za[0] * zb[0] + za[1] * zb[1] + za[2] * zb[2], -1.0, 1.0)) * 180.0 / M_PI;
  EXPECT_NEAR(winner.axis_separation_deg, truth, 0.5);
}

TEST_F(FisheyeNativeSeedTest, ChoiceDoesNotDependOnImageIdsPairOrderMatchOrderOrWorkers) {
  const std::vector<PairwiseMatches> pairs = pairsFromTracks(data_->tracks, data_->image_count);
  const FisheyeNativeSeedResult reference =
      selectFisheyeNativeSeedPair(ids(), pairs, data_->keypoints, data_->adapters.frame_by_image, 1);
  ASSERT_TRUE(reference.success);

  // Renumber the images by a permutation, reverse the pair list, swap each pair's orientation and
  // reverse its matches.
  const std::vector<std::int32_t> permutation{4, 6, 0, 5, 2, 1, 3};  // old id -> new id
  ASSERT_EQ(permutation.size(), static_cast<std::size_t>(data_->image_count));
  SfmKeypointMap keypoints;
  keypoints.dense_coordinates.resize(permutation.size());
  CalibrationByImage calibrations;
  for (std::size_t old_id = 0; old_id < permutation.size(); ++old_id) {
    const auto new_id = static_cast<std::size_t>(permutation[old_id]);
    keypoints.dense_coordinates[new_id] = data_->keypoints.dense_coordinates[old_id];
    calibrations[permutation[old_id]] = data_->adapters.frame_by_image.at(static_cast<std::int32_t>(old_id));
  }
  std::vector<PairwiseMatches> renumbered;
  for (auto it = pairs.rbegin(); it != pairs.rend(); ++it) {
    PairwiseMatches pair;
    pair.image_index_a = static_cast<std::size_t>(permutation[it->image_index_b]);
    pair.image_index_b = static_cast<std::size_t>(permutation[it->image_index_a]);
    for (auto match = it->matches.rbegin(); match != it->matches.rend(); ++match) {
      pair.matches.push_back({match->keypoint_index_b, match->keypoint_index_a, 0.0F, {}});
    }
    renumbered.push_back(pair);
  }
  std::vector<std::int32_t> new_ids = ids();
  std::reverse(new_ids.begin(), new_ids.end());
  const FisheyeNativeSeedResult permuted =
      selectFisheyeNativeSeedPair(new_ids, renumbered, keypoints, calibrations, 4);
  ASSERT_TRUE(permuted.success);
  const auto unordered = [](std::int32_t a, std::int32_t b) { return std::pair(std::min(a, b), std::max(a, b)); };
  EXPECT_EQ(unordered(permuted.image_a, permuted.image_b),
            unordered(permutation[static_cast<std::size_t>(reference.image_a)],
                      permutation[static_cast<std::size_t>(reference.image_b)]));
  // The same figures for every pair.
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const FisheyeNativeSeedCandidate& a = reference.candidates[i];
    const FisheyeNativeSeedCandidate& b = permuted.candidates[pairs.size() - 1 - i];
    EXPECT_EQ(a.status, b.status);
    EXPECT_EQ(a.native_inliers, b.native_inliers);
    EXPECT_EQ(a.score, b.score);
    EXPECT_EQ(a.axis_separation_deg, b.axis_separation_deg);
  }
}

TEST_F(FisheyeNativeSeedTest, PairEligibilityAndBearingCounts) {
  std::vector<PairwiseMatches> pairs = pairsFromTracks(data_->tracks, data_->image_count);
  ASSERT_GE(pairs.size(), 4U);
  pairs.resize(4);
  pairs[0].matches.resize(8);   // exactly 8 matches: evaluated (and too few inliers)
  pairs[1].matches.resize(7);   // 7: not eligible
  pairs[2].verified = false;    // not verified: not eligible
  // 20 matches of which only 7 convert: the rest sit on the optical axis's far side (theta >= pi).
  pairs[3].matches.resize(20);
  SfmKeypointMap keypoints = data_->keypoints;
  CalibrationByImage calibrations = data_->adapters.frame_by_image;
  const auto image = static_cast<std::size_t>(pairs[3].image_index_b);
  for (std::size_t m = 7; m < 20; ++m) {
    const std::uint64_t k = pairs[3].matches[m].keypoint_index_b;
    keypoints.dense_coordinates[image][k] = {-1e6, -1e6};
  }
  const FisheyeNativeSeedResult result = selectFisheyeNativeSeedPair(ids(), pairs, keypoints, calibrations, 2);
  EXPECT_NE(result.candidates[0].status, "PAIR_NOT_ELIGIBLE");
  EXPECT_EQ(result.candidates[0].valid_bearings, 8);
  EXPECT_EQ(result.candidates[1].status, "PAIR_NOT_ELIGIBLE");
  EXPECT_EQ(result.candidates[2].status, "PAIR_NOT_ELIGIBLE");
  EXPECT_EQ(result.candidates[3].status, "INSUFFICIENT_VALID_BEARINGS");
  EXPECT_EQ(result.candidates[3].valid_bearings, 7);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.reason, "NO_ELIGIBLE_NATIVE_FISHEYE_PAIR");

  // A pair outside the group is not eligible either.
  const FisheyeNativeSeedResult subset =
      selectFisheyeNativeSeedPair({static_cast<std::int32_t>(pairs[0].image_index_a)}, {pairs[0]}, data_->keypoints,
                                  data_->adapters.frame_by_image, 1);
  EXPECT_EQ(subset.candidates[0].status, "PAIR_NOT_ELIGIBLE");
}

TEST_F(FisheyeNativeSeedTest, IdenticalKeypointContentIsRefusedAndEmptyImagesAreLeftOut) {
  SfmKeypointMap keypoints = data_->keypoints;
  keypoints.dense_coordinates[3] = keypoints.dense_coordinates[1];
  const std::vector<PairwiseMatches> pairs = pairsFromTracks(data_->tracks, data_->image_count);
  const FisheyeNativeSeedResult ambiguous =
      selectFisheyeNativeSeedPair(ids(), pairs, keypoints, data_->adapters.frame_by_image, 4);
  EXPECT_FALSE(ambiguous.success);
  EXPECT_EQ(ambiguous.reason, "AMBIGUOUS_GEOMETRY_CONTENT_IDENTITY");
  EXPECT_TRUE(ambiguous.candidates.empty());
  EXPECT_EQ(ambiguous.workers, 1);

  // An image without keypoints (id 9) is no error; without pairs nothing is eligible.
  std::vector<std::int32_t> with_empty = ids();
  with_empty.push_back(9);
  const FisheyeNativeSeedResult none =
      selectFisheyeNativeSeedPair(with_empty, {}, data_->keypoints, data_->adapters.frame_by_image, 4);
  EXPECT_EQ(none.reason, "NO_ELIGIBLE_NATIVE_FISHEYE_PAIR");
  EXPECT_EQ(none.workers, 1);
}

TEST_F(FisheyeNativeSeedTest, BrokenInvariantsRaise) {
  const std::vector<PairwiseMatches> pairs = pairsFromTracks(data_->tracks, data_->image_count);
  const auto& calibrations = data_->adapters.frame_by_image;
  EXPECT_THROW(selectFisheyeNativeSeedPair({}, pairs, data_->keypoints, calibrations, 1), RuntimeAssertError);
  EXPECT_THROW(selectFisheyeNativeSeedPair(ids(), pairs, data_->keypoints, calibrations, 0), RuntimeAssertError);
  EXPECT_THROW(selectFisheyeNativeSeedPair({0, 1, 1}, pairs, data_->keypoints, calibrations, 1), RuntimeAssertError);
  CalibrationByImage frame = calibrations;
  frame[0].projection = CentralCameraProjection::Frame;
  EXPECT_THROW(selectFisheyeNativeSeedPair(ids(), pairs, data_->keypoints, frame, 2), RuntimeAssertError);
  std::vector<PairwiseMatches> missing_keypoint = pairs;
  missing_keypoint[0].matches[0].keypoint_index_a = 1U << 30U;
  EXPECT_THROW(selectFisheyeNativeSeedPair(ids(), missing_keypoint, data_->keypoints, calibrations, 2),
               RuntimeAssertError);
}

TEST(NativeSplitFoldTest, ParallelAxesScoreNothing) {
  // Camera b is camera a moved sideways: both optical axes point the same way.
  testing::SceneRandom random(3);
  std::vector<BearingCorrespondence> correspondences;
  std::vector<std::array<double, 2>> radii;
  for (int i = 0; i < 60; ++i) {
    const std::array<double, 3> x{random.uniform(-2.0, 2.0), random.uniform(-2.0, 2.0), random.uniform(3.0, 8.0)};
    const std::array<double, 3> y{x[0] - 0.5, x[1], x[2]};
    const double na = std::hypot(x[0], x[1], x[2]);
    const double nb = std::hypot(y[0], y[1], y[2]);
    correspondences.push_back({{x[0] / na, x[1] / na, x[2] / na}, {y[0] / nb, y[1] / nb, y[2] / nb}});
    radii.push_back({0.5, 0.25});
  }
  const NativeSplitFold fold = evaluateNativeSplitFold(correspondences, {}, radii, 77);
  EXPECT_NEAR(fold.axis_separation_deg, 0.0, 1e-3);
  EXPECT_GE(fold.inliers, 50);
  EXPECT_NEAR(fold.radial_leverage, 0.0625 * fold.inliers, 1e-9);
  EXPECT_NEAR(fold.score, 0.0, 1e-6);
}

TEST(NormalizedImageRadiusTest, CentreIsZeroAndCornersAreOne) {
  CentralCameraCalibration calibration;
  calibration.width = 200;
  calibration.height = 100;
  calibration.cx = 10.0;
  EXPECT_DOUBLE_EQ(normalizedImageRadius(calibration, 110.0, 50.0), 0.0);
  calibration.cx = 0.0;
  EXPECT_DOUBLE_EQ(normalizedImageRadius(calibration, 0.0, 0.0), 1.0);
  calibration.width = 0;
  calibration.height = 0;
  EXPECT_EQ(normalizedImageRadius(calibration, 5.0, 5.0), 0.0);
}

}  // namespace
}  // namespace halvestra::algorithms::sfm
