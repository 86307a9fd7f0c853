#include "algorithms/sfm/held_out_validator.h"

#include <gtest/gtest.h>

#include <cmath>

#include "algorithms/sfm/final_ba_test_support.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {
namespace {

using base::rassert::RuntimeAssertError;

TriangulatedPoint pointAt(std::int32_t track, double x, double y, double z) {
  TriangulatedPoint point;
  point.track_id = track;
  point.x = x;
  point.y = y;
  point.z = z;
  point.triangulation_angle_deg = 7.0;
  point.observation_count = 3;
  point.label = "kept";
  return point;
}

TrackTriangulationResult resultWith(std::vector<TriangulatedPoint> points) {
  TrackTriangulationResult result;
  result.points = std::move(points);
  return result;
}

TEST(PassiveRetriangulationMerge, EmptyInputsChangeNothing) {
  std::vector<TriangulatedPoint> points{pointAt(1, 1, 2, 3)};
  const std::vector<TriangulatedPoint> before = points;
  const PassiveRetriangulationMerge merge = mergeRetriangulatedPassivePointsRetainingRejected(&points, {}, {});
  EXPECT_EQ(merge.replaced_points, 0U);
  EXPECT_EQ(merge.retained_points, 0U);
  EXPECT_EQ(points, before);
}

TEST(PassiveRetriangulationMerge, ReplacesPositionsAndRetainsRejected) {
  std::vector<TriangulatedPoint> points{pointAt(4, 1, 1, 1), pointAt(2, 2, 2, 2), pointAt(9, 3, 3, 3),
                                        pointAt(5, 5, 5, 5)};
  TriangulatedPoint fresh = pointAt(9, 30, 31, 32);
  fresh.triangulation_angle_deg = 99.0;
  fresh.label = "fresh";
  const PassiveRetriangulationMerge merge =
      mergeRetriangulatedPassivePointsRetainingRejected(&points, {9, 4, 2}, resultWith({fresh, pointAt(2, 20, 21, 22)}));
  EXPECT_EQ(merge.replaced_points, 2U);
  EXPECT_EQ(merge.retained_points, 1U);
  EXPECT_EQ(merge.replaced_track_ids, (std::vector<std::int32_t>{2, 9}));
  EXPECT_EQ(merge.retained_track_ids, (std::vector<std::int32_t>{4}));
  EXPECT_EQ(points[0], pointAt(4, 1, 1, 1));
  EXPECT_EQ(points[1], pointAt(2, 20, 21, 22));
  EXPECT_EQ(points[2], pointAt(9, 30, 31, 32));  // only x, y, z change
  EXPECT_EQ(points[3], pointAt(5, 5, 5, 5));
}

TEST(PassiveRetriangulationMerge, BrokenInvariantsRaise) {
  const auto merge = [](std::vector<TriangulatedPoint> points, std::unordered_set<std::int32_t> passive,
                        std::vector<TriangulatedPoint> fresh) {
    mergeRetriangulatedPassivePointsRetainingRejected(&points, passive, resultWith(std::move(fresh)));
  };
  EXPECT_THROW(merge({pointAt(1, 0, 0, 0), pointAt(1, 0, 0, 0)}, {}, {}), RuntimeAssertError);  // repeated id
  EXPECT_THROW(merge({pointAt(1, 0, 0, 0)}, {}, {pointAt(1, 1, 1, 1)}), RuntimeAssertError);      // not passive
  EXPECT_THROW(merge({pointAt(1, 0, 0, 0)}, {1}, {pointAt(1, 1, 1, 1), pointAt(1, 1, 1, 1)}), RuntimeAssertError);
  EXPECT_THROW(merge({}, {1}, {pointAt(1, 1, 1, 1)}), RuntimeAssertError);                        // no point
  EXPECT_THROW(merge({pointAt(1, 0, 0, 0)}, {1, 2}, {}), RuntimeAssertError);                      // passive w/o point
  EXPECT_THROW(mergeRetriangulatedPassivePointsRetainingRejected(nullptr, {}, {}), RuntimeAssertError);
}

// A 4000 x 3000 frame camera with its principal point at the image centre (from the top-left corner):
// the retriangulated points land on the true ones, so the calibration reached the camera model with a
// zero centre offset.
TEST(FrameRetriangulation, TopLeftPrincipalPointIsRecentred) {
  testing::SyntheticSceneConfig config = testing::orbitScene(6, 80, 0.0, 3);
  config.width = 4000;
  config.height = 3000;
  config.principal_offset_x = 0.0;
  config.principal_offset_y = 0.0;
  const testing::SyntheticScene scene = testing::makeSyntheticScene(config);
  const testing::SyntheticReconstruction state =
      testing::makeSyntheticReconstruction(scene, testing::exactEstimate(scene));
  ASSERT_EQ(state.calibrations.groups[0].calibration.cx, 2000.0);
  ASSERT_EQ(state.calibrations.groups[0].calibration.cy, 1500.0);
  std::unordered_map<std::int32_t, CentralCameraCalibration> calibrations;
  for (const RegisteredCamera& camera : state.cameras) {
    calibrations[camera.image_id] = state.calibrations.groups[0].calibration;
  }
  TrackTriangulationConfig triangulation = strictFrameRetriangulationConfig();
  triangulation.maximum_workers = 3;
  testing::ConsoleCapture capture;
  const TrackTriangulationResult result =
      retriangulateTracksFrame(state.cameras, state.data->tracks, state.data->keypoints, calibrations, triangulation);
  ASSERT_EQ(result.points.size(), state.points.size());
  for (const TriangulatedPoint& point : result.points) {
    const TriangulatedPoint& truth = state.points[static_cast<std::size_t>(point.track_id)];
    EXPECT_NEAR(point.x, truth.x, 1e-6);
    EXPECT_NEAR(point.y, truth.y, 1e-6);
    EXPECT_NEAR(point.z, truth.z, 1e-6);
  }
  // The rig bundle adjustment's form gives the same points.
  const std::vector<TriangulatedPoint> rig =
      frameRetriangulationForRigBa()(state.cameras, state.data->tracks, state.data->keypoints, calibrations);
  ASSERT_EQ(rig.size(), result.points.size());
  EXPECT_EQ(rig.front().x, result.points.front().x);
}

}  // namespace
}  // namespace halvestra::algorithms::sfm
