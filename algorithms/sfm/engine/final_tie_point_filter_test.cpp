#include "algorithms/sfm/engine/final_tie_point_filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "algorithms/sfm/engine/complete_ba_inputs.h"
#include "algorithms/sfm/engine/testing/final_ba_test_support.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {
namespace {

using base::rassert::RuntimeAssertError;
using testing::ConsoleCapture;
using testing::SyntheticReconstruction;

TEST(FinalTiePointSampling, DrawsStayInBoundsAndRepeatPerSeed) {
  std::mt19937 a = finalTiePointPairSampler(2391, 17);
  std::mt19937 b = finalTiePointPairSampler(2391, 17);
  for (std::uint32_t bound : {1U, 2U, 3U, 7U, 1000U, 4294967295U}) {
    for (int i = 0; i < 50; ++i) {
      const std::uint32_t x = drawBoundedUniform(a, bound);
      EXPECT_LT(x, bound);
      EXPECT_EQ(x, drawBoundedUniform(b, bound));
    }
  }
  EXPECT_THROW(drawBoundedUniform(a, 0U), RuntimeAssertError);
}

TEST(FinalTiePointSampling, SamplesWithoutReplacementPerTrack) {
  std::mt19937 first = finalTiePointPairSampler(2391, 5);
  std::mt19937 again = finalTiePointPairSampler(2391, 5);
  std::mt19937 other = finalTiePointPairSampler(2391, 6);
  const std::vector<std::size_t> sample = sampleWithoutReplacement(55, 10, first);
  ASSERT_EQ(sample.size(), 10U);
  EXPECT_EQ(std::set<std::size_t>(sample.begin(), sample.end()).size(), 10U);
  EXPECT_TRUE(std::all_of(sample.begin(), sample.end(), [](std::size_t i) { return i < 55U; }));
  EXPECT_EQ(sample, sampleWithoutReplacement(55, 10, again));
  EXPECT_NE(sample, sampleWithoutReplacement(55, 10, other));
  // The forward pass over a full keep is a permutation.
  std::mt19937 full = finalTiePointPairSampler(1, 1);
  std::vector<std::size_t> permutation = sampleWithoutReplacement(9, 20, full);
  std::sort(permutation.begin(), permutation.end());
  EXPECT_EQ(permutation, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
}

// A reconstruction whose first `bad` points have lost their geometry: each keeps three observations,
// every one moved to a random pixel of its image.
class FinalTiePointFilterScene : public ::testing::Test {
 protected:
  void SetUp() override {
    const testing::SyntheticScene scene = testing::makeSyntheticScene(testing::orbitScene(10, 400, 0.5, 23));
    state_ = testing::makeSyntheticReconstruction(scene, testing::exactEstimate(scene));
    testing::SceneRandom random(99);
    for (std::size_t t = 0; t < kBad; ++t) {
      Track& track = state_.data->tracks[t];
      track.observations.resize(3);
      for (const Observation& observation : track.observations) {
        SfmKeypointCoordinate& pixel =
            state_.data->keypoints.dense_coordinates[observation.image_index][observation.keypoint_index];
        pixel = {random.uniform(0.0, 1600.0), random.uniform(0.0, 1200.0)};
      }
    }
  }

  FinalTiePointFilterReport filter(std::int32_t workers) {
    FinalTiePointFilterConfig config;
    config.maximum_workers = workers;
    const auto calibrations = frameCalibrationsByImage(state_.cameras, state_.calibrations.group_by_image,
                                                       state_.calibrations.groups);
    const std::vector<Track> view = finalFilterTrackView(state_.cameras, state_.points, state_.data->tracks);
    ConsoleCapture capture;
    FinalTiePointFilterReport report =
        filterFinalTiePoints(state_.cameras, state_.points, view, state_.data->keypoints, calibrations, config);
    log_ = capture.text();
    return report;
  }

  static constexpr std::size_t kBad = 40;
  SyntheticReconstruction state_;
  std::string log_;
};

TEST_F(FinalTiePointFilterScene, RemovesBadPointsKeepsGoodOnesWhateverTheWorkers) {
  const FinalTiePointFilterReport report = filter(1);
  std::size_t bad_removed = 0;
  for (const std::int32_t id : report.removed_track_ids) {
    bad_removed += static_cast<std::size_t>(id) < kBad ? 1U : 0U;
  }
  const std::size_t good_kept = report.retained_points - (kBad - bad_removed);
  EXPECT_GE(bad_removed * 100U, kBad * 95U) << bad_removed;
  EXPECT_GE(good_kept * 100U, (state_.points.size() - kBad) * 99U) << good_kept;
  EXPECT_EQ(report.input_points, state_.points.size());
  EXPECT_EQ(report.retained_points + report.removed_points, report.input_points);
  EXPECT_EQ(report.consensus_track_ids, report.retained_track_ids);
  EXPECT_GT(report.points_with_sampled_pair_seeds, 0U);  // tracks of more than five images are sampled
  EXPECT_NE(log_.find("[final-tie-point-filter] pair_seed_policy maximum_pairs=10 "
                      "sampling=deterministic_without_replacement seed=2391 maximum_workers=1 "
                      "all_pairs_at_or_below_limit=1\n"),
            std::string::npos);
  EXPECT_NE(log_.find("[final-tie-point-filter] consensus_execution points=400 workers=1\n"), std::string::npos);
  // Kept good points sit near their true position and carry their support size.
  for (const TriangulatedPoint& point : report.points) {
    if (static_cast<std::size_t>(point.track_id) < kBad) {
      continue;
    }
    const TriangulatedPoint& truth = state_.points[static_cast<std::size_t>(point.track_id)];
    EXPECT_NEAR(point.x, truth.x, 0.05);
    EXPECT_GE(point.observation_count, 3);
    EXPECT_GE(point.triangulation_angle_deg, 2.0);
  }

  const FinalTiePointFilterReport parallel = filter(8);
  EXPECT_EQ(parallel.points, report.points);
  EXPECT_EQ(parallel.retained_track_ids, report.retained_track_ids);
  EXPECT_EQ(parallel.removed_track_ids, report.removed_track_ids);
  EXPECT_EQ(parallel.restored_track_ids, report.restored_track_ids);
  EXPECT_EQ(parallel.candidate_seeds, report.candidate_seeds);
  EXPECT_EQ(parallel.stable_candidate_seeds, report.stable_candidate_seeds);
  EXPECT_EQ(parallel.excluded_observations, report.excluded_observations);
}

TEST_F(FinalTiePointFilterScene, ReorderingPointsKeepsEveryVerdict) {
  const FinalTiePointFilterReport forward = filter(2);
  std::reverse(state_.points.begin(), state_.points.end());
  const FinalTiePointFilterReport backward = filter(2);
  EXPECT_EQ(backward.retained_track_ids, forward.retained_track_ids);
  ASSERT_EQ(backward.points.size(), forward.points.size());
  for (std::size_t i = 0; i < forward.points.size(); ++i) {
    EXPECT_EQ(backward.points[forward.points.size() - 1 - i], forward.points[i]);
  }
}

TEST_F(FinalTiePointFilterScene, SecondObservationInOneImageIsExcludedAndRestored) {
  // Point kBad gets a second keypoint in the image of its first observation, 30 pixels off.
  Track& track = state_.data->tracks[kBad];
  const Observation first = track.observations.front();
  std::vector<SfmKeypointCoordinate>& row = state_.data->keypoints.dense_coordinates[first.image_index];
  const SfmKeypointCoordinate moved{row[first.keypoint_index].first + 30.0, row[first.keypoint_index].second};
  row.push_back(moved);
  track.observations.push_back(Observation{first.image_index, row.size() - 1U});
  std::sort(track.observations.begin(), track.observations.end());
  const FinalTiePointFilterReport report = filter(1);
  const auto kept = std::find_if(report.points.begin(), report.points.end(),
                                 [](const TriangulatedPoint& point) { return point.track_id == kBad; });
  ASSERT_NE(kept, report.points.end());
  EXPECT_EQ(kept->observation_count, static_cast<std::int32_t>(track.observations.size()) - 1);
  EXPECT_TRUE(std::binary_search(report.restored_track_ids.begin(), report.restored_track_ids.end(),
                                 static_cast<std::int32_t>(kBad)));
  EXPECT_GE(report.points_with_excluded_observations, 1U);
}

TEST_F(FinalTiePointFilterScene, BrokenPreconditionsRaise) {
  const auto calibrations =
      frameCalibrationsByImage(state_.cameras, state_.calibrations.group_by_image, state_.calibrations.groups);
  ConsoleCapture capture;
  const std::vector<RegisteredCamera> one{state_.cameras.front()};
  EXPECT_THROW(filterFinalTiePoints(one, {}, {}, state_.data->keypoints, calibrations, {}), RuntimeAssertError);
  for (int field = 0; field < 5; ++field) {
    FinalTiePointFilterConfig config;
    switch (field) {
      case 0: config.minimum_observing_angle_degrees = 0.0; break;
      case 1: config.maximum_reprojection_error_pixels = std::numeric_limits<double>::infinity(); break;
      case 2: config.maximum_support_refinement_iterations = 0; break;
      case 3: config.maximum_pair_seed_count = 0; break;
      default: config.maximum_workers = 0; break;
    }
    EXPECT_THROW(filterFinalTiePoints(state_.cameras, state_.points, state_.data->tracks, state_.data->keypoints,
                                      calibrations, config),
                 RuntimeAssertError)
        << field;
  }
  std::vector<TriangulatedPoint> orphan{state_.points.front()};
  orphan.front().track_id = 100000;
  EXPECT_THROW(filterFinalTiePoints(state_.cameras, orphan, state_.data->tracks, state_.data->keypoints, calibrations,
                                    {}),
               RuntimeAssertError);
  std::vector<RegisteredCamera> repeated = state_.cameras;
  repeated.push_back(repeated.front());
  EXPECT_THROW(filterFinalTiePoints(repeated, state_.points, state_.data->tracks, state_.data->keypoints,
                                    calibrations, {}),
               RuntimeAssertError);
}

}  // namespace
}  // namespace halvestra::algorithms::sfm
