#include "algorithms/sfm/registration/incremental_triangulation_growth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "algorithms/sfm/core/sfm_log_line.h"
#include "algorithms/sfm/core/testing/synthetic_scene.h"
#include "algorithms/sfm/dataset/testing/synthetic_sfm_dataset.h"
#include "algorithms/sfm/tracks/testing/track_test_support.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {
namespace {

using base::rassert::RuntimeAssertError;
using geometry::PinholeIntrinsics;
using CalibrationMap = std::unordered_map<std::int32_t, CentralCameraCalibration>;

using LogLines = testing::CapturedLog;

// Everything of a result but the elapsed time.
void expectSameResult(const TrackTriangulationResult& a, const TrackTriangulationResult& b) {
  EXPECT_EQ(a.attempted, b.attempted);
  EXPECT_EQ(a.accepted, b.accepted);
  EXPECT_EQ(a.attempted_track_ids, b.attempted_track_ids);
  EXPECT_EQ(a.points, b.points);  // bitwise equal doubles
  EXPECT_EQ(a.already, b.already);
  EXPECT_EQ(a.insufficient, b.insufficient);
  EXPECT_EQ(a.conflicted, b.conflicted);
  EXPECT_EQ(a.low_angle, b.low_angle);
  EXPECT_EQ(a.behind, b.behind);
  EXPECT_EQ(a.invalid, b.invalid);
  EXPECT_EQ(a.numerical, b.numerical);
  EXPECT_EQ(a.reprojection, b.reprojection);
}

std::vector<RegisteredCamera> camerasOfScene(const testing::SyntheticScene& scene, std::size_t count) {
  std::vector<RegisteredCamera> cameras;
  for (std::size_t i = 0; i < count; ++i) {
    cameras.push_back(RegisteredCamera{static_cast<std::int32_t>(i), scene.poses[i]});
  }
  return cameras;
}

double distanceToTruth(const TriangulatedPoint& point, const testing::Point3& truth) {
  return std::sqrt((point.x - truth[0]) * (point.x - truth[0]) + (point.y - truth[1]) * (point.y - truth[1]) +
                   (point.z - truth[2]) * (point.z - truth[2]));
}

// --- Noise-free synthetic scenes -------------------------------------------------------------------------

class TriangulationGrowthSynthetic : public ::testing::Test {
 protected:
  static testing::SyntheticSceneConfig sceneConfig() {
    testing::SyntheticSceneConfig config;
    config.camera_count = 12;
    config.point_count = 400;
    config.seed = 34;
    return config;
  }
};

// Every mode and worker count recovers every point within 1e-6 of the truth, and the result (points,
// ids, counters) is identical for 1, 2 and 8 workers; only the logged worker count differs.
TEST_F(TriangulationGrowthSynthetic, NoiseFreePointsAreExactAndIndependentOfTheWorkerCount) {
  const testing::SyntheticScene scene = testing::makeSyntheticScene(sceneConfig());
  const testing::SyntheticSfmDataset data(scene);
  const std::vector<RegisteredCamera> cameras = camerasOfScene(scene, scene.poses.size());
  const std::unordered_set<std::int32_t> existing{0, 5, 17};
  for (const TrackTriangulationValidation mode :
       {TrackTriangulationValidation::adjacent_pair_angle, TrackTriangulationValidation::observing_track_strict}) {
    std::vector<TrackTriangulationResult> results;
    for (const std::int32_t workers : {1, 2, 8}) {
      TrackTriangulationConfig config;
      config.validation = mode;
      config.maximum_workers = workers;
      config.minimum_angle_deg = 0.5;
      const LogLines log;
      results.push_back(triangulateNewTracksWithKeypointsMetashape(cameras, data.tracks, existing, data.keypoints,
                                                                  data.adapters.frame_by_image, config));
      const std::vector<std::string> lines = log.linesStartingWith("[triangulation_metashape] attempted=400 workers=");
      ASSERT_EQ(lines.size(), 1U);
      EXPECT_NE(lines[0].find(" workers=" + std::to_string(workers) + " "), std::string::npos) << lines[0];
    }
    const TrackTriangulationResult& result = results.front();
    EXPECT_EQ(result.attempted, 400);
    EXPECT_EQ(result.already, 3);
    EXPECT_EQ(result.attempted_track_ids.size(), 397U);
    EXPECT_GT(result.accepted, 390);
    EXPECT_EQ(result.accepted + result.low_angle, 397) << "only low-angle tracks may be missing";
    for (const TriangulatedPoint& point : result.points) {
      EXPECT_LT(distanceToTruth(point, scene.points[static_cast<std::size_t>(point.track_id)]), 1e-6)
          << point.track_id;
      EXPECT_GE(point.triangulation_angle_deg, 0.5);
      EXPECT_GE(point.observation_count, 2);
      EXPECT_TRUE(point.label.empty());
    }
    expectSameResult(results[0], results[1]);
    expectSameResult(results[0], results[2]);
  }
}

// The pinhole variant on the same kind of scene without decentring: the observations are undistorted
// (k1, k2 are set), and the points come out exact too.
TEST_F(TriangulationGrowthSynthetic, PinholeVariantIsExactOnNoiseFreeData) {
  testing::SyntheticSceneConfig config = sceneConfig();
  config.p1 = 0.0;
  config.p2 = 0.0;
  const testing::SyntheticScene scene = testing::makeSyntheticScene(config);
  const testing::SyntheticSfmDataset data(scene);
  TrackTriangulationConfig triangulation;
  triangulation.minimum_angle_deg = 0.5;
  triangulation.locate_first_camera_by_image = true;
  const LogLines log;
  const TrackTriangulationResult result = triangulateNewTracksWithKeypointsPerImage(
      camerasOfScene(scene, scene.poses.size()), data.tracks, {}, data.adapters.pinhole_by_image, data.keypoints,
      triangulation);
  EXPECT_EQ(result.attempted, 400);
  EXPECT_GT(result.accepted, 390);
  EXPECT_EQ(result.accepted + result.low_angle, 400);
  for (const TriangulatedPoint& point : result.points) {
    EXPECT_LT(distanceToTruth(point, scene.points[static_cast<std::size_t>(point.track_id)]), 1e-6)
        << point.track_id;
  }
  const std::vector<std::string> lines = log.linesStartingWith("[triangulation] attempted=400 accepted=");
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0].find(" workers="), std::string::npos);
  EXPECT_EQ(lines[0].find(" reprojection="), std::string::npos);
  EXPECT_NE(lines[0].find(" invalid=0 numerical="), std::string::npos);
}

// Growth after a registration: only the tracks of the new image are re-triangulated and merged back.
TEST_F(TriangulationGrowthSynthetic, GrowthOverTheObservationIndexMergesOnlyTheNewImagesTracks) {
  const testing::SyntheticScene scene = testing::makeSyntheticScene(sceneConfig());
  const testing::SyntheticSfmDataset data(scene);
  TrackTriangulationConfig config;
  config.maximum_workers = 4;
  config.minimum_angle_deg = 0.5;
  const LogLines log;
  const std::vector<RegisteredCamera> first = camerasOfScene(scene, 6);
  const TrackTriangulationResult before = triangulateNewTracksWithKeypointsMetashape(
      first, data.tracks, {}, data.keypoints, data.adapters.frame_by_image, config);
  const TrackObservationIndex index = buildTrackObservationIndex(data.tracks, scene.poses.size());
  const std::vector<std::size_t> touched = selectTrackIndicesObservedInImages(data.tracks.size(), index, {6});
  ASSERT_FALSE(touched.empty());
  std::unordered_set<std::int32_t> existing;
  for (const TriangulatedPoint& point : before.points) {
    existing.insert(point.track_id);
  }
  const std::vector<RegisteredCamera> seven = camerasOfScene(scene, 7);
  const TrackTriangulationResult grown = triangulateNewTracksWithKeypointsMetashape(
      seven, data.tracks, existing, data.keypoints, data.adapters.frame_by_image, config, &touched);
  EXPECT_EQ(grown.attempted, static_cast<std::int32_t>(touched.size()));
  // Retriangulate the touched tracks from scratch and merge: untouched points survive unchanged.
  const TrackTriangulationResult redone = triangulateNewTracksWithKeypointsMetashape(
      seven, data.tracks, {}, data.keypoints, data.adapters.frame_by_image, config, &touched);
  const std::vector<TriangulatedPoint> merged =
      mergeRetriangulatedTrackIndexSubset(data.tracks, before.points, touched, redone.points);
  std::map<std::int32_t, TriangulatedPoint> by_id;
  for (const TriangulatedPoint& point : merged) {
    by_id[point.track_id] = point;
  }
  EXPECT_EQ(by_id.size(), merged.size());
  for (std::size_t i = 1; i < merged.size(); ++i) {
    EXPECT_LT(merged[i - 1].track_id, merged[i].track_id);
  }
  for (const TriangulatedPoint& point : redone.points) {
    EXPECT_EQ(by_id.at(point.track_id), point);
  }
  for (const TriangulatedPoint& point : before.points) {
    if (!std::binary_search(touched.begin(), touched.end(), static_cast<std::size_t>(point.track_id))) {
      EXPECT_EQ(by_id.at(point.track_id), point);
    }
  }
}

// --- A small hand-made world ---------------------------------------------------------------------------

// Cameras looking along +z (identity rotation) from given centres; a 640 x 480 frame lens, f = 500,
// principal point at the image centre. Tracks are built from world points observed in chosen images.
class TriangulationGrowthWorld : public ::testing::Test {
 protected:
  void addCamera(std::int32_t image, double cx, double cy, double cz) {
    cameras_.push_back(RegisteredCamera{image, {1.0, 0.0, 0.0, 0.0, cx, cy, cz}});
    CentralCameraCalibration lens;
    lens.width = 640;
    lens.height = 480;
    lens.f = 500.0;
    calibrations_[image] = lens;
    pinholes_[image] = PinholeIntrinsics{500.0, 320.0, 240.0, 0.0, 0.0};
    centres_[image] = {cx, cy, cz};
  }

  // An observation of the world point in the image (shifted by a pixel offset), appended to the track.
  // (A shift along v leaves the epipolar plane of cameras side by side on x, a shift along u does not.)
  void observe(Track& track, std::int32_t image, const std::array<double, 3>& point, double shift_v = 0.0) {
    const std::array<double, 3>& c = centres_.at(image);
    const double u = 500.0 * (point[0] - c[0]) / (point[2] - c[2]) + 320.0;
    const double v = 500.0 * (point[1] - c[1]) / (point[2] - c[2]) + 240.0 + shift_v;
    const std::uint64_t keypoint = next_keypoint_[image]++;
    keypoints_.map[static_cast<std::uint64_t>(image)][keypoint] = {u, v};
    track.observations.push_back(Observation{static_cast<std::uint64_t>(image), keypoint});
  }

  Track& addTrack(std::uint64_t id) {
    tracks_.push_back(Track{});
    tracks_.back().track_id = id;
    return tracks_.back();
  }

  TrackTriangulationResult run(const TrackTriangulationConfig& config,
                               const std::unordered_set<std::int32_t>& existing = {}) {
    return triangulateNewTracksWithKeypointsMetashape(cameras_, tracks_, existing, keypoints_, calibrations_, config);
  }

  std::vector<RegisteredCamera> cameras_;
  CalibrationMap calibrations_;
  std::unordered_map<std::int32_t, PinholeIntrinsics> pinholes_;
  std::map<std::int32_t, std::array<double, 3>> centres_;
  std::map<std::int32_t, std::uint64_t> next_keypoint_;
  SfmKeypointMap keypoints_;
  std::vector<Track> tracks_;
  LogLines log_;
};

TEST_F(TriangulationGrowthWorld, EveryTrackEndsWithExactlyOneStatus) {
  addCamera(0, 0.0, 0.0, 0.0);
  addCamera(1, 1.0, 0.0, 0.0);
  addCamera(2, 2.0, 0.0, 0.0);
  const std::array<double, 3> p{0.5, 0.2, 5.0};
  observe(addTrack(0), 0, p);                          // insufficient: one observation
  tracks_.back().observations.push_back({1, 999});     // ... its second keypoint has no position
  Track& good = addTrack(1);
  observe(good, 0, p);
  good.observations.push_back({9, 0});  // image 9 is not registered: ignored
  observe(good, 2, p);
  Track& twice = addTrack(2);                          // conflicted: image 1 twice
  observe(twice, 0, p);
  observe(twice, 1, p);
  observe(twice, 1, p);
  observe(twice, 2, p);
  Track& existing = addTrack(3);
  observe(existing, 0, p);
  observe(existing, 1, p);
  Track& no_calibration = addTrack(4);                 // numerical: image 3 registered without calibration
  observe(no_calibration, 0, p);
  observe(no_calibration, 1, p);
  cameras_.push_back(RegisteredCamera{3, {1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0}});
  no_calibration.observations.push_back({3, 0});
  Track& far = addTrack(5);                            // accepted
  observe(far, 0, {0.5, 0.2, 2.0});
  observe(far, 2, {0.5, 0.2, 2.0});

  TrackTriangulationConfig config;
  const TrackTriangulationResult result = run(config, {3});
  EXPECT_EQ(result.attempted, 6);
  EXPECT_EQ(result.attempted_track_ids, (std::vector<std::int32_t>{0, 1, 2, 4, 5}));
  EXPECT_EQ(result.insufficient, 1);
  EXPECT_EQ(result.conflicted, 1);
  EXPECT_EQ(result.already, 1);
  EXPECT_EQ(result.numerical, 1);
  EXPECT_EQ(result.accepted, 2);
  EXPECT_EQ(result.invalid, 0);
  ASSERT_EQ(result.points.size(), 2U);
  EXPECT_EQ(result.points[0].track_id, 1);
  EXPECT_EQ(result.points[0].observation_count, 2);
  EXPECT_NEAR(result.points[0].x, 0.5, 1e-9);
  EXPECT_NEAR(result.points[0].z, 5.0, 1e-9);

  // Without the conflict rule the doubled track uses all four observations.
  config.reject_conflicted_tracks = false;
  const TrackTriangulationResult relaxed = run(config, {3});
  EXPECT_EQ(relaxed.conflicted, 0);
  EXPECT_EQ(relaxed.accepted, 3);
  EXPECT_EQ(relaxed.points[1].track_id, 2);
  EXPECT_EQ(relaxed.points[1].observation_count, 4);

  const std::vector<std::string> lines = log_.linesStartingWith("[triangulation_metashape] attempted=6 workers=1 accepted=2");
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_NE(lines[0].find(" rejected(already=1 insufficient=1 conflicted=1 low_angle=0 behind=0 invalid=0 "
                          "numerical=1 reprojection=0) elapsed="),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[0].substr(lines[0].size() - 2), "s\n");
}

// A track whose registered images all lack keypoint positions is conflicted under the conflict rule and
// insufficient without it.
TEST_F(TriangulationGrowthWorld, TrackWithoutAnyPositionIsConflictedUnderTheRule) {
  addCamera(0, 0.0, 0.0, 0.0);
  addCamera(1, 1.0, 0.0, 0.0);
  Track& track = addTrack(7);
  track.observations = {{0, 50}, {1, 51}};
  TrackTriangulationConfig config;
  EXPECT_EQ(run(config).conflicted, 1);
  config.reject_conflicted_tracks = false;
  EXPECT_EQ(run(config).insufficient, 1);
}

TEST_F(TriangulationGrowthWorld, AngleDepthAndReprojectionRulesPerMode) {
  addCamera(0, 0.0, 0.0, 0.0);
  addCamera(1, 1.0, 0.0, 0.0);
  addCamera(2, 0.0, 0.0, 10.0);  // sees the point from behind (it lies at z = 5)
  const std::array<double, 3> p{0.5, 0.2, 5.0};
  Track& track = addTrack(0);
  observe(track, 0, p);
  observe(track, 1, p);
  const double angle = std::acos((0.5 * -0.5 + 0.04 + 25.0) / (std::sqrt(0.25 + 0.04 + 25.0) * std::sqrt(0.25 + 0.04 + 25.0))) *
                       180.0 / 3.141592653589793;

  TrackTriangulationConfig adjacent;
  // Adjacent mode: behind any registered camera, observing or not.
  EXPECT_EQ(run(adjacent).behind, 1);
  adjacent.require_positive_depth = false;
  ASSERT_EQ(run(adjacent).accepted, 1);
  EXPECT_NEAR(run(adjacent).points[0].triangulation_angle_deg, angle, 1e-9);
  adjacent.minimum_angle_deg = angle + 1e-6;
  EXPECT_EQ(run(adjacent).low_angle, 1);

  // Strict mode checks depth only in observing frame cameras.
  TrackTriangulationConfig strict;
  strict.validation = TrackTriangulationValidation::observing_track_strict;
  EXPECT_EQ(run(strict).accepted, 1);
  strict.minimum_angle_deg = angle + 1e-6;
  EXPECT_EQ(run(strict).low_angle, 1);

  // A 40-pixel error in one view: strict mode rejects it for reprojection, adjacent mode keeps it.
  Track& shifted = addTrack(1);
  observe(shifted, 0, p);
  observe(shifted, 1, p, 40.0);
  strict.minimum_angle_deg = 2.0;
  const TrackTriangulationResult strict_result = run(strict);
  EXPECT_EQ(strict_result.reprojection, 1);
  EXPECT_EQ(strict_result.accepted, 1);
  strict.max_reprojection_error_px = 100.0;
  EXPECT_EQ(run(strict).accepted, 2);
}

// Strict mode visits every pair and keeps the candidate with the smallest worst error over all
// observations. With a 3-pixel error in one of four views the pairs without that view reproject it at
// 3 pixels; a pair with it spreads the error and does better, so the chosen point is not exact.
TEST_F(TriangulationGrowthWorld, StrictModeKeepsTheCandidateWithTheSmallestWorstError) {
  addCamera(0, 0.0, 0.0, 0.0);
  addCamera(1, 1.0, 0.0, 0.0);
  addCamera(2, 2.5, 0.0, 0.0);
  addCamera(3, 3.0, 0.0, 0.0);
  const std::array<double, 3> p{1.5, -0.3, 6.0};
  Track& track = addTrack(0);
  observe(track, 0, p);
  observe(track, 1, p, -3.0);
  observe(track, 2, p);
  observe(track, 3, p);
  TrackTriangulationConfig strict;
  strict.validation = TrackTriangulationValidation::observing_track_strict;
  const TrackTriangulationResult result = run(strict);
  ASSERT_EQ(result.accepted, 1);
  const TriangulatedPoint& point = result.points[0];
  EXPECT_EQ(point.observation_count, 4);
  double worst = 0.0;
  for (const Observation& observation : track.observations) {
    const std::array<double, 3>& c = centres_.at(static_cast<std::int32_t>(observation.image_index));
    const SfmKeypointCoordinate& pixel = keypoints_.map.at(observation.image_index).at(observation.keypoint_index);
    const double u = 500.0 * (point.x - c[0]) / (point.z - c[2]) + 320.0;
    const double v = 500.0 * (point.y - c[1]) / (point.z - c[2]) + 240.0;
    worst = std::max(worst, std::hypot(u - pixel.first, v - pixel.second));
  }
  EXPECT_LT(worst, 2.5);
  // The adjacent mode keeps the widest pair (0, 2) among its pairs, which ignores the bad view.
  const TrackTriangulationResult adjacent = run(TrackTriangulationConfig{});
  ASSERT_EQ(adjacent.accepted, 1);
  EXPECT_NEAR(adjacent.points[0].x, 1.5, 1e-9);
  EXPECT_NEAR(adjacent.points[0].z, 6.0, 1e-9);
}

TEST_F(TriangulationGrowthWorld, FewCamerasOrNoTracks) {
  addCamera(0, 0.0, 0.0, 0.0);
  Track& track = addTrack(0);
  track.observations = {{0, 0}};
  TrackTriangulationConfig config;
  config.maximum_workers = 0;  // not even checked below two cameras
  const TrackTriangulationResult lonely = run(config);
  EXPECT_EQ(lonely.attempted, 0);
  EXPECT_EQ(lonely.minimum_angle_deg, 2.0);
  EXPECT_GE(lonely.elapsed, 0.0);
  EXPECT_TRUE(log_.linesStartingWith("[triangulation_metashape]").empty());

  addCamera(1, 1.0, 0.0, 0.0);
  tracks_.clear();
  config.maximum_workers = 8;
  config.minimum_angle_deg = 3.5;
  const TrackTriangulationResult empty = run(config);
  EXPECT_EQ(empty.attempted, 0);
  EXPECT_EQ(empty.minimum_angle_deg, 3.5);
  EXPECT_EQ(log_.linesStartingWith("[triangulation_metashape] attempted=0 workers=1 accepted=0").size(), 1U);
}

TEST_F(TriangulationGrowthWorld, BrokenPreconditionsRaise) {
  addCamera(0, 0.0, 0.0, 0.0);
  addCamera(1, 1.0, 0.0, 0.0);
  TrackTriangulationConfig config;
  config.maximum_workers = 0;
  EXPECT_THROW(run(config), RuntimeAssertError);
  config.maximum_workers = 1;
  config.validation = TrackTriangulationValidation::observing_track_strict;
  for (const double bad : {0.0, -1.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
    config.max_reprojection_error_px = bad;
    EXPECT_THROW(run(config), RuntimeAssertError) << bad;
  }
  config = TrackTriangulationConfig{};
  cameras_.push_back(cameras_.front());
  try {
    run(config);
    ADD_FAILURE() << "no assertion";
  } catch (const RuntimeAssertError& error) {
    EXPECT_EQ(error.condition(), "inserted.second");
  }
}

// Two bad track indices at job positions 3 and 7: the assertion of job 3 reaches the caller, whatever the
// worker count, after every other job ran.
TEST_F(TriangulationGrowthWorld, LowestFailingJobSurfacesForEveryWorkerCount) {
  addCamera(0, 0.0, 0.0, 0.0);
  addCamera(1, 1.0, 0.0, 0.0);
  for (std::uint64_t id = 0; id < 10; ++id) {
    Track& track = addTrack(id);
    observe(track, 0, {0.1 * static_cast<double>(id), 0.0, 5.0});
    observe(track, 1, {0.1 * static_cast<double>(id), 0.0, 5.0});
  }
  std::vector<std::size_t> indices{0, 1, 2, 333, 4, 5, 6, 777, 8, 9};
  for (const std::int32_t workers : {1, 2, 3, 4, 8, 10}) {
    TrackTriangulationConfig config;
    config.maximum_workers = workers;
    try {
      triangulateNewTracksWithKeypointsMetashape(cameras_, tracks_, {}, keypoints_, calibrations_, config, &indices);
      ADD_FAILURE() << "no assertion for " << workers;
    } catch (const RuntimeAssertError& error) {
      EXPECT_EQ(error.condition(), "track_index < all_tracks.size()");
      EXPECT_EQ(error.message(), "333 10") << workers;
    }
  }
}

TEST_F(TriangulationGrowthWorld, PinholeVariantRules) {
  addCamera(0, 0.0, 0.0, 0.0);
  addCamera(1, 1.0, 0.0, 0.0);
  addCamera(2, 0.0, 0.0, 10.0);
  const std::array<double, 3> p{0.5, 0.2, 5.0};
  Track& track = addTrack(0);
  observe(track, 0, p);
  observe(track, 1, p);
  TrackTriangulationConfig config;
  config.maximum_workers = 0;  // not read here
  config.validation = TrackTriangulationValidation::observing_track_strict;  // not read here

  // Behind camera 2, which does not even need intrinsics.
  pinholes_.erase(2);
  TrackTriangulationResult result =
      triangulateNewTracksWithKeypointsPerImage(cameras_, tracks_, {}, pinholes_, keypoints_, config);
  EXPECT_EQ(result.behind, 1);
  EXPECT_EQ(log_.linesStartingWith("[triangulation] missing pinhole intrinsics for registered image=2\n").size(), 1U);

  // A k1 of 1e-14 anywhere (here on an unregistered image) switches to normalized coordinates: the same
  // point comes out; 1e-15 does not switch.
  cameras_.pop_back();
  for (const double k1 : {1e-15, 1e-14}) {
    pinholes_[42] = PinholeIntrinsics{800.0, 10.0, 10.0, k1, 0.0};
    result = triangulateNewTracksWithKeypointsPerImage(cameras_, tracks_, {}, pinholes_, keypoints_, config);
    ASSERT_EQ(result.accepted, 1) << k1;
    EXPECT_NEAR(result.points[0].x, 0.5, 1e-9);
    EXPECT_NEAR(result.points[0].z, 5.0, 1e-9);
    EXPECT_EQ(result.reprojection, 0);
  }

  // All cameras without intrinsics: one line each, an empty result and no summary.
  const std::size_t summaries = log_.linesStartingWith("[triangulation] attempted=").size();
  result = triangulateNewTracksWithKeypointsPerImage(cameras_, tracks_, {}, {}, keypoints_, config);
  EXPECT_EQ(result.attempted, 0);
  EXPECT_EQ(log_.linesStartingWith("[triangulation] attempted=").size(), summaries);
  EXPECT_EQ(log_.linesStartingWith("[triangulation] missing pinhole intrinsics for registered image=0\n").size(), 1U);
}

// Without locating the first camera by image, the depth test and the first ray of every pair use the
// first camera of the list, even when it does not observe the track.
TEST_F(TriangulationGrowthWorld, PinholeFirstCameraIsTheListsFirstUnlessLocated) {
  addCamera(0, 0.0, 0.0, 10.0);  // first in the list; the point lies behind it, its negation too
  addCamera(1, 0.0, 0.0, 0.0);
  addCamera(2, 1.0, 0.0, 0.0);
  Track& track = addTrack(0);
  observe(track, 1, {0.5, 0.2, 5.0});
  observe(track, 2, {0.5, 0.2, 5.0});
  const auto run_pinhole = [this](bool require_positive_depth, bool locate) {
    TrackTriangulationConfig config;
    config.require_positive_depth = require_positive_depth;
    config.locate_first_camera_by_image = locate;
    return triangulateNewTracksWithKeypointsPerImage(cameras_, tracks_, {}, pinholes_, keypoints_, config);
  };
  EXPECT_EQ(run_pinhole(true, false).numerical, 1);  // the only pair fails the depth test in camera 0
  EXPECT_EQ(run_pinhole(true, true).behind, 1);      // located: the pair passes, camera 0 then rejects
  const TrackTriangulationResult unlocated = run_pinhole(false, false);
  const TrackTriangulationResult located = run_pinhole(false, true);
  ASSERT_EQ(unlocated.accepted, 1);
  ASSERT_EQ(located.accepted, 1);
  EXPECT_NEAR(located.points[0].triangulation_angle_deg,
              std::acos(24.79 / 25.29) * 180.0 / 3.141592653589793, 1e-9);
  // Measured from camera 0 at (0, 0, 10) instead of camera 1: the rays nearly oppose each other.
  EXPECT_GT(unlocated.points[0].triangulation_angle_deg, 150.0);
}

// --- Observation index and merges ---------------------------------------------------------------------

std::vector<Track> indexTracks() {
  std::vector<Track> tracks(4);
  tracks[0].track_id = 10;
  tracks[0].observations = {{0, 1}, {2, 1}};
  tracks[1].track_id = 11;
  tracks[1].observations = {{1, 4}, {1, 7}, {2, 2}};  // image 1 twice
  tracks[2].track_id = 12;
  tracks[2].observations = {{3, 0}};
  tracks[3].track_id = 13;
  tracks[3].observations = {{0, 5}, {3, 9}};
  return tracks;
}

TriangulatedPoint pointOf(std::int32_t id, double x) {
  TriangulatedPoint point;
  point.track_id = id;
  point.x = x;
  return point;
}

TEST(TrackObservationIndex, ListsEachTrackOncePerImageAndSelectsAscending) {
  const std::vector<Track> tracks = indexTracks();
  const TrackObservationIndex index = buildTrackObservationIndex(tracks, 5);
  ASSERT_EQ(index.track_indices_by_image.size(), 5U);
  EXPECT_EQ(index.track_indices_by_image[0], (std::vector<std::size_t>{0, 3}));
  EXPECT_EQ(index.track_indices_by_image[1], (std::vector<std::size_t>{1}));
  EXPECT_EQ(index.track_indices_by_image[2], (std::vector<std::size_t>{0, 1}));
  EXPECT_TRUE(index.track_indices_by_image[4].empty());
  EXPECT_TRUE(selectTrackIndicesObservedInImages(4, index, {}).empty());
  EXPECT_EQ(selectTrackIndicesObservedInImages(4, index, {3, 2, 2}), (std::vector<std::size_t>{0, 1, 2, 3}));
  EXPECT_EQ(selectTrackIndicesObservedInImages(4, index, {1, 1}), (std::vector<std::size_t>{1}));
  try {
    buildTrackObservationIndex(tracks, 3);
    ADD_FAILURE() << "no assertion";
  } catch (const RuntimeAssertError& error) {
    EXPECT_EQ(error.condition(), "observation.image_index < image_count");
  }
  EXPECT_THROW(selectTrackIndicesObservedInImages(4, index, {5}), RuntimeAssertError);
  EXPECT_THROW(selectTrackIndicesObservedInImages(4, index, {-1}), RuntimeAssertError);
  try {
    selectTrackIndicesObservedInImages(2, index, {0});
    ADD_FAILURE() << "no assertion";
  } catch (const RuntimeAssertError& error) {
    EXPECT_EQ(error.condition(), "track_index < track_count");
  }
}

TEST(TrackObservationIndex, MergesReplaceExactlyTheAffectedTracks) {
  const std::vector<Track> tracks = indexTracks();
  // Existing points out of track order, one for an id without a track.
  const std::vector<TriangulatedPoint> existing{pointOf(13, 3.0), pointOf(99, 9.0), pointOf(10, 0.0), pointOf(11, 1.0)};
  // Tracks 1 (id 11) and 2 (id 12) are affected; only id 12 got a new point: id 11 loses its point.
  const std::vector<TriangulatedPoint> merged =
      mergeRetriangulatedTrackIndexSubset(tracks, existing, {1, 2}, {pointOf(12, 2.5)});
  ASSERT_EQ(merged.size(), 3U);
  EXPECT_EQ(merged[0], pointOf(10, 0.0));
  EXPECT_EQ(merged[1], pointOf(12, 2.5));
  EXPECT_EQ(merged[2], pointOf(13, 3.0));
  // An empty new list removes the affected points and keeps the others.
  EXPECT_EQ(mergeRetriangulatedTrackIdSubset(tracks, existing, {10, 13}, {}), (std::vector<TriangulatedPoint>{pointOf(11, 1.0)}));

  struct Case {
    const char* condition;
    std::function<void()> call;
  };
  const std::vector<Case> failures{
      {"affected_ids.count(point.track_id) == 1U",
       [&] { mergeRetriangulatedTrackIdSubset(tracks, existing, {10}, {pointOf(11, 0.0)}); }},
      {"inserted.second",
       [&] { mergeRetriangulatedTrackIdSubset(tracks, existing, {10}, {pointOf(10, 0.0), pointOf(10, 1.0)}); }},
      {"inserted.second", [&] { mergeRetriangulatedTrackIdSubset(tracks, {pointOf(10, 0.0), pointOf(10, 1.0)}, {}, {}); }},
      {"inserted.second", [&] { mergeRetriangulatedTrackIndexSubset(tracks, existing, {1, 1}, {}); }},
      {"track_index < all_tracks.size()", [&] { mergeRetriangulatedTrackIndexSubset(tracks, existing, {4}, {}); }},
      {"canonical_inserted.second",
       [&] {
         std::vector<Track> doubled = tracks;
         doubled.push_back(tracks[0]);
         mergeRetriangulatedTrackIdSubset(doubled, existing, {}, {});
       }},
      {"track.track_id <= static_cast<std::size_t>(std::numeric_limits<int>::max())",
       [&] {
         std::vector<Track> huge = tracks;
         huge[3].track_id = std::uint64_t{1} << 31U;
         mergeRetriangulatedTrackIdSubset(huge, {}, {}, {});
       }},
  };
  for (const Case& c : failures) {
    try {
      c.call();
      ADD_FAILURE() << "no assertion for " << c.condition;
    } catch (const RuntimeAssertError& error) {
      EXPECT_EQ(error.condition(), c.condition);
    }
  }
}

}  // namespace
}  // namespace halvestra::algorithms::sfm
