#include "algorithms/sfm/engine/complete_ba_inputs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "algorithms/sfm/engine/testing/final_ba_test_support.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {
namespace {

using base::rassert::RuntimeAssertError;

RegisteredCamera cameraOf(std::int32_t image) {
  RegisteredCamera camera;
  camera.image_id = image;
  return camera;
}

TriangulatedPoint pointOf(std::int32_t track) {
  TriangulatedPoint point;
  point.track_id = track;
  return point;
}

Track trackOf(std::uint64_t id, std::vector<Observation> observations) {
  Track track;
  track.track_id = id;
  track.observations = std::move(observations);
  return track;
}

CameraInsertionCalibrationGroup groupOf(std::int32_t id, double cx, double cy, std::int32_t width,
                                        std::int32_t height) {
  CameraInsertionCalibrationGroup group;
  group.group_id = id;
  group.calibration.width = width;
  group.calibration.height = height;
  group.calibration.f = 1000.0;
  group.calibration.cx = cx;
  group.calibration.cy = cy;
  return group;
}

TEST(FinalFilterTrackView, KeepsRegisteredObservationsOfPointTracks) {
  const std::vector<Track> tracks{trackOf(0, {{0, 1}, {5, 2}}), trackOf(1, {{5, 0}, {6, 0}}),
                                  trackOf(2, {{0, 3}, {1, 3}, {4, 3}})};
  const std::vector<Track> view =
      finalFilterTrackView({cameraOf(0), cameraOf(1), cameraOf(4)}, {pointOf(2), pointOf(1)}, tracks);
  ASSERT_EQ(view.size(), 2U);
  EXPECT_EQ(view[0].track_id, 1U);
  EXPECT_TRUE(view[0].observations.empty());  // seen only by unregistered images, still present
  EXPECT_EQ(view[1].observations, tracks[2].observations);
  EXPECT_THROW(finalFilterTrackView({cameraOf(0)}, {pointOf(9)}, tracks), RuntimeAssertError);
  EXPECT_THROW(finalFilterTrackView({cameraOf(0), cameraOf(0)}, {}, tracks), RuntimeAssertError);
  EXPECT_THROW(finalFilterTrackView({cameraOf(0)}, {pointOf(1), pointOf(1)}, tracks), RuntimeAssertError);
}

TEST(CompleteBaCalibrationMaps, ByImageAndCentreOffset) {
  CameraInsertionCalibrationState state;
  state.groups = {groupOf(3, 1000.0, 750.0, 2000, 1500), groupOf(8, 10.0, 20.0, 40, 30)};
  state.group_by_image = {{0, 3}, {1, 8}};
  const auto by_image = frameCalibrationsByImage({cameraOf(0), cameraOf(1)}, state.group_by_image, state.groups);
  EXPECT_EQ(by_image.at(0).cx, 1000.0);
  EXPECT_EQ(by_image.at(1).cy, 20.0);
  const auto centred = buildCurrentMetashapeCalibrationMap(state, {cameraOf(0), cameraOf(1), cameraOf(0)});
  EXPECT_EQ(centred.at(0).cx, 0.0);
  EXPECT_EQ(centred.at(0).cy, 0.0);
  EXPECT_EQ(centred.at(1).cx, -10.0);
  EXPECT_EQ(centred.at(1).cy, 5.0);
  EXPECT_THROW(frameCalibrationsByImage({cameraOf(2)}, state.group_by_image, state.groups), RuntimeAssertError);
  EXPECT_THROW(frameCalibrationsByImage({cameraOf(0), cameraOf(0)}, state.group_by_image, state.groups),
               RuntimeAssertError);
  state.group_by_image[2] = 99;
  EXPECT_THROW(buildCurrentMetashapeCalibrationMap(state, {cameraOf(2)}), RuntimeAssertError);
  EXPECT_THROW(buildCurrentMetashapeCalibrationMap(CameraInsertionCalibrationState{}, {}), RuntimeAssertError);
}

TEST(CompleteBaControlImages, SparseKeypointIdsLeaveEmptySlots) {
  CameraInsertionCalibrationState state;
  state.groups = {groupOf(1, 50.0, 40.0, 100, 80)};
  state.group_by_image = {{7, 1}};
  SfmKeypointMap keypoints;
  keypoints.map[7][0] = {1.0, 2.0};
  keypoints.map[7][5] = {3.0, 4.0};
  keypoints.scales[7][5] = 2.5;
  const std::vector<BaControlImage> images = buildCompleteBaControlImages(state, keypoints, {cameraOf(7)});
  ASSERT_EQ(images.size(), 1U);
  ASSERT_EQ(images[0].keypoints.size(), 6U);
  EXPECT_EQ(images[0].width, 100);
  EXPECT_EQ(images[0].calibration_group, 1);
  EXPECT_TRUE(images[0].keypoints[0].usable);
  EXPECT_TRUE(std::isnan(images[0].keypoints[0].scale));
  EXPECT_EQ(images[0].keypoints[5].scale, 2.5);
  for (int id = 1; id < 5; ++id) {
    EXPECT_FALSE(images[0].keypoints[static_cast<std::size_t>(id)].usable);
  }
  EXPECT_EQ(keypointScale(keypoints, 7, 5), 2.5);
  EXPECT_FALSE(keypointScale(keypoints, 7, 0).has_value());
  EXPECT_FALSE(keypointResponse(keypoints, 8, 0).has_value());
}

TEST(CompleteBaFiniteness, CamerasPointsGroups) {
  RegisteredCamera nan_camera = cameraOf(0);
  nan_camera.pose[2] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(allCameraPosesFinite({cameraOf(0)}));
  EXPECT_FALSE(allCameraPosesFinite({cameraOf(0), nan_camera}));
  TriangulatedPoint far = pointOf(0);
  far.z = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(allPointsFinite({pointOf(0)}));
  EXPECT_FALSE(allPointsFinite({far}));
  CameraInsertionCalibrationGroup bad = groupOf(0, 1.0, 1.0, 10, 10);
  EXPECT_TRUE(allCalibrationGroupsFinite({bad}));
  bad.calibration.p4 = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(allCalibrationGroupsFinite({bad}));
  EXPECT_FALSE(allCalibrationGroupsFinite({groupOf(0, 1.0, 1.0, 0, 10)}));
}

TEST(StableObservationConsensus, MovesKeptPointsAndMakesDormantOnesStale) {
  const testing::SyntheticScene scene = testing::makeSyntheticScene(testing::orbitScene(8, 120, 0.3, 5));
  testing::SyntheticReconstruction state = testing::makeSyntheticReconstruction(scene, testing::exactEstimate(scene));
  // Track 0 loses its geometry: every observation lands on a far pixel.
  for (const Observation& observation : state.data->tracks[0].observations) {
    state.data->keypoints.dense_coordinates[observation.image_index][observation.keypoint_index] = {
        5.0 + 150.0 * static_cast<double>(observation.image_index), 7.0};
  }
  std::unordered_set<std::int32_t> stale{1, 2};
  const std::vector<TriangulatedPoint> before = state.points;
  testing::ConsoleCapture capture;
  const FinalTiePointFilterReport report =
      applyIntermediateStableConsensus("periodic", state.cameras, &state.points, state.data->tracks,
                                       state.data->keypoints, state.calibrations, &stale);
  EXPECT_EQ(state.points.size(), before.size());  // dormant points stay in the list
  EXPECT_EQ(report.removed_track_ids, (std::vector<std::int32_t>{0}));
  EXPECT_EQ(stale, (std::unordered_set<std::int32_t>{0}));
  EXPECT_EQ(state.points[0], before[0]);
  EXPECT_NE(state.points[1].x, before[1].x);  // moved to its consensus position
  EXPECT_EQ(state.points[1].label, before[1].label);
  const std::string line = testing::lineStartingWith(capture.text(), "[stable-observation-consensus] intermediate_apply");
  EXPECT_NE(line.find(" trigger=periodic cameras=8 points=120 retained=119 dormant=1 xyz_replaced=119 stale_total=1 "
                      "policy=accepted_complete_state_only subsequent_stale_information=disabled"),
            std::string::npos)
      << line;
  EXPECT_THROW(applyIntermediateStableConsensus("x", state.cameras, nullptr, state.data->tracks,
                                                state.data->keypoints, state.calibrations, &stale),
               RuntimeAssertError);
}

}  // namespace
}  // namespace halvestra::algorithms::sfm
