#include "algorithms/sfm/engine/track_reactivation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "algorithms/sfm/calibration/intrinsics_mask.h"
#include "algorithms/sfm/core/testing/synthetic_scene.h"
#include "algorithms/sfm/dataset/testing/synthetic_sfm_dataset.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {
namespace {

using base::rassert::RuntimeAssertError;

// A noise-free ring of eight cameras at their true poses; every track is deferred.
struct Fixture {
  testing::SyntheticScene scene = testing::makeSyntheticScene([] {
    testing::SyntheticSceneConfig config;
    config.camera_count = 8;
    config.point_count = 120;
    config.seed = 3;
    return config;
  }());
  testing::SyntheticSfmDataset data{scene, testing::SyntheticSfmDatasetOptions{true, true, 2.0}};
  std::vector<RegisteredCamera> cameras;
  CameraInsertionCalibrationState calibrations =
      makeCameraInsertionCalibrationState(data.calibration_state, emptyIntrinsicsMask());

  Fixture() {
    for (std::size_t image = 0; image < scene.poses.size(); ++image) {
      cameras.push_back(RegisteredCamera{static_cast<std::int32_t>(image), scene.poses[image]});
    }
  }

  std::size_t heldOutIndex(const FeatureTrack& track, std::size_t n) const {
    return static_cast<std::size_t>((2391ULL + track.track_id * 0x9E3779B97F4A7C15ULL) % n);
  }
};

TEST(DeferredTrackValidationTest, NoiseFreeTracksComeBackWithConsecutiveIdsAndTruePoints) {
  const Fixture f;
  DeferredTrackValidationResult result;
  validateDeferredTracks(result, f.data.tracks, f.cameras, f.data.keypoints, f.calibrations, 500, {});
  EXPECT_EQ(result.input_pending, f.data.tracks.size());
  std::uint64_t eligible = 0;
  for (const FeatureTrack& track : f.data.tracks) {
    eligible += track.observations.size() >= 3U ? 1U : 0U;
  }
  EXPECT_EQ(result.eligible, eligible);
  ASSERT_GT(result.accepted_tracks.size(), 20U);
  ASSERT_EQ(result.accepted_points.size(), result.accepted_tracks.size());
  ASSERT_EQ(result.source_track_ids.size(), result.accepted_tracks.size());
  std::uint64_t previous_source = 0;
  for (std::size_t i = 0; i < result.accepted_tracks.size(); ++i) {
    EXPECT_EQ(result.accepted_tracks[i].track_id, 500U + i);
    EXPECT_EQ(result.accepted_points[i].track_id, static_cast<std::int32_t>(500U + i));
    const std::uint64_t source = result.source_track_ids[i];
    EXPECT_TRUE(i == 0U || source > previous_source);  // deferred-list order
    previous_source = source;
    EXPECT_EQ(result.accepted_tracks[i].observations, f.data.tracks[source].observations);
    const testing::Point3& truth = f.scene.points[source];
    EXPECT_NEAR(result.accepted_points[i].x, truth[0], 1e-6);
    EXPECT_NEAR(result.accepted_points[i].y, truth[1], 1e-6);
    EXPECT_NEAR(result.accepted_points[i].z, truth[2], 1e-6);
    EXPECT_EQ(result.accepted_points[i].observation_count,
              static_cast<std::int32_t>(f.data.tracks[source].observations.size()));
    EXPECT_GE(result.accepted_points[i].triangulation_angle_deg, 2.0);
  }
  std::uint64_t rejected = 0;
  for (const auto& [reason, count] : result.rejection_counts) {
    rejected += count;
  }
  EXPECT_EQ(rejected + result.accepted_tracks.size(), f.data.tracks.size());
}

TEST(DeferredTrackValidationTest, RejectionsAreCountedByReason) {
  Fixture f;
  // Track 0: a second observation in its first image.
  std::vector<FeatureTrack> tracks;
  FeatureTrack duplicate = f.data.tracks[0];
  duplicate.observations.push_back(duplicate.observations.front());
  tracks.push_back(duplicate);
  // A track with three observations whose withheld keypoint is 6 px off: held out, not max or mean.
  FeatureTrack shifted = f.data.tracks[2];
  ASSERT_GE(shifted.observations.size(), 3U);
  shifted.observations.resize(3);
  const Observation withheld = shifted.observations[f.heldOutIndex(shifted, 3)];
  f.data.keypoints.dense_coordinates[withheld.image_index][withheld.keypoint_index].first += 6.0;
  tracks.push_back(shifted);
  // A track seen by two cameras only.
  FeatureTrack short_track = f.data.tracks[1];
  short_track.observations.resize(2);
  tracks.push_back(short_track);
  DeferredTrackValidationResult result;
  validateDeferredTracks(result, tracks, f.cameras, f.data.keypoints, f.calibrations, 0, {});
  EXPECT_TRUE(result.accepted_tracks.empty());
  EXPECT_EQ(result.rejection_counts, (std::map<std::string, std::uint64_t>{
                                         {"duplicate_image", 1}, {"held_out_error", 1},
                                         {"insufficient_registered_observations", 1}}));
  EXPECT_EQ(result.eligible, 1U);

  // The angle test is strict: a track whose widest ray angle equals the minimum passes, a hair above fails.
  const std::vector<FeatureTrack> one = {f.data.tracks[3]};
  validateDeferredTracks(result, one, f.cameras, f.data.keypoints, f.calibrations, 0, {});
  ASSERT_EQ(result.accepted_points.size(), 1U);
  DeferredTrackValidationConfig at_limit;
  at_limit.minimum_triangulation_angle_deg = result.accepted_points[0].triangulation_angle_deg;
  validateDeferredTracks(result, one, f.cameras, f.data.keypoints, f.calibrations, 0, at_limit);
  EXPECT_EQ(result.accepted_points.size(), 1U);
  at_limit.minimum_triangulation_angle_deg = std::nextafter(at_limit.minimum_triangulation_angle_deg, 360.0);
  validateDeferredTracks(result, one, f.cameras, f.data.keypoints, f.calibrations, 0, at_limit);
  EXPECT_TRUE(result.accepted_points.empty());
  EXPECT_EQ(result.rejection_counts, (std::map<std::string, std::uint64_t>{{"low_angle", 1}}));
}

// A frame camera that looks away from a point it is said to observe: its withheld reprojection fails as
// nonpositive depth.
TEST(DeferredTrackValidationTest, APointBehindAFrameCameraIsNonpositiveDepth) {
  Fixture f;
  RegisteredCamera away = f.cameras[0];
  away.image_id = 100;
  // Turned half a revolution about its own y axis: q * (0, 0, 1, 0).
  const auto& q = f.cameras[0].pose;
  away.pose = {-q[2], q[3], q[0], -q[1], q[4], q[5], q[6]};
  f.cameras.push_back(away);
  f.calibrations.group_by_image[100] = f.calibrations.group_by_image.at(0);
  f.data.keypoints.map[100][0] = {800.0, 600.0};
  // A track of three good observations plus the one on the turned camera, which sorts last and must be
  // the withheld one so that the point itself is sound.
  for (const FeatureTrack& candidate : f.data.tracks) {
    if (candidate.observations.size() < 3U || f.heldOutIndex(candidate, 4) != 3U) {
      continue;
    }
    FeatureTrack track = candidate;
    track.observations.resize(3);
    track.observations.push_back({100, 0});
    DeferredTrackValidationResult result;
    validateDeferredTracks(result, {track}, f.cameras, f.data.keypoints, f.calibrations, 0, {});
    EXPECT_EQ(result.rejection_counts, (std::map<std::string, std::uint64_t>{{"nonpositive_depth", 1}}));
    return;
  }
  FAIL() << "no track withholds its fourth observation";
}

TEST(DeferredTrackValidationTest, CamerasWithoutCalibrationAreCountedOnce) {
  Fixture f;
  f.calibrations.group_by_image.erase(1);
  f.calibrations.group_by_image[2] = 99;
  DeferredTrackValidationResult result;
  validateDeferredTracks(result, {}, f.cameras, f.data.keypoints, f.calibrations, 0, {});
  EXPECT_EQ(result.input_pending, 0U);
  EXPECT_EQ(result.rejection_counts,
            (std::map<std::string, std::uint64_t>{{"missing_calibration_group", 1}, {"missing_calibration_owner", 1}}));
  Fixture clean;
  validateDeferredTracks(result, {}, clean.cameras, clean.data.keypoints, clean.calibrations, 0, {});
  EXPECT_TRUE(result.rejection_counts.empty());
}

TEST(DeferredTrackValidationTest, BrokenArgumentsRaise) {
  const Fixture f;
  DeferredTrackValidationResult result;
  DeferredTrackValidationConfig config;
  config.minimum_registered_observations = 2;
  EXPECT_THROW(validateDeferredTracks(result, {}, f.cameras, f.data.keypoints, f.calibrations, 0, config),
               RuntimeAssertError);
  config = {};
  config.deterministic_seed = 7;
  EXPECT_THROW(validateDeferredTracks(result, {}, f.cameras, f.data.keypoints, f.calibrations, 0, config),
               RuntimeAssertError);
  EXPECT_THROW(validateDeferredTracks(result, {}, f.cameras, f.data.keypoints, f.calibrations, -1, {}),
               RuntimeAssertError);
  std::vector<RegisteredCamera> twice = f.cameras;
  twice.push_back(twice.front());
  EXPECT_THROW(validateDeferredTracks(result, {}, twice, f.data.keypoints, f.calibrations, 0, {}), RuntimeAssertError);
}

}  // namespace
}  // namespace halvestra::algorithms::sfm
