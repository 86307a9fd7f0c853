#include "algorithms/sfm/calibration/camera_insertion_calibration.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "algorithms/sfm/dataset/sfm_dataset.h"
#include "algorithms/sfm/dataset/sfm_keypoint_map.h"
#include "algorithms/sfm/geometry/camera_insertion_geometry.h"

namespace halvestra::algorithms::sfm {
namespace {

TEST(CameraInsertionCalibration, LookupsTakeTheFirstGroupOfAnId) {
  CameraInsertionCalibrationState state;
  state.groups.resize(3);
  state.groups[0].group_id = 4;
  state.groups[1].group_id = 2;
  state.groups[1].calibration.f = 1.0;
  state.groups[2].group_id = 2;
  state.groups[2].calibration.f = 2.0;
  state.group_by_image = {{10, 2}, {11, 7}};
  ASSERT_NE(groupById(state, 2), nullptr);
  EXPECT_EQ(groupById(state, 2)->calibration.f, 1.0);
  EXPECT_EQ(groupById(state, 5), nullptr);
  ASSERT_NE(groupForImage(state, 10), nullptr);
  EXPECT_EQ(groupForImage(state, 10)->group_id, 2);
  EXPECT_EQ(groupForImage(state, 11), nullptr);  // mapped to a group that does not exist
  EXPECT_EQ(groupForImage(state, 12), nullptr);  // not mapped
}

TEST(CameraInsertionCalibration, UndistortionShiftsTheAbsolutePrincipalPointToTheCentre) {
  CentralCameraCalibration absolute;
  absolute.width = 641;
  absolute.height = 480;
  absolute.f = 500.0;
  absolute.cx = 330.0;
  absolute.cy = 250.0;
  absolute.k1 = -0.1;
  FrameUndistortOptions options;
  double x = 0.0;
  double y = 0.0;
  ASSERT_TRUE(undistortPixelWithAbsolutePrincipalPoint(absolute, 330.0, 250.0, options, &x, &y));
  EXPECT_NEAR(x, 0.0, 1e-12);
  EXPECT_NEAR(y, 0.0, 1e-12);
  CentralCameraCalibration centred = absolute;
  centred.cx = 330.0 - 320.5;
  centred.cy = 250.0 - 240.0;
  double cx = 0.0;
  double cy = 0.0;
  ASSERT_TRUE(undistortFramePixel(centred, 600.0, 40.0, options, &cx, &cy));
  ASSERT_TRUE(undistortPixelWithAbsolutePrincipalPoint(absolute, 600.0, 40.0, options, &x, &y));
  EXPECT_EQ(x, cx);
  EXPECT_EQ(y, cy);
  // A 1 x 1 calibration keeps the principal point where it is, up to the half pixel.
  CentralCameraCalibration unit = absolute;
  unit.width = 1;
  unit.height = 1;
  unit.k1 = 0.0;
  ASSERT_TRUE(undistortPixelWithAbsolutePrincipalPoint(unit, 830.0, 250.0, options, &x, &y));
  EXPECT_NEAR(x, 1.0, 1e-12);
  x = 7.0;
  EXPECT_FALSE(undistortPixelWithAbsolutePrincipalPoint(unit, std::numeric_limits<double>::quiet_NaN(), 0.0, options,
                                                        &x, &y));
  EXPECT_EQ(x, 7.0);
}

TEST(SfmKeypointMap, DenseRowsComeFirstThenTheSparseMap) {
  SfmKeypointMap keypoints;
  keypoints.dense_coordinates = {{{1.0, 2.0}, {3.0, 4.0}}, {}};
  keypoints.map[0][1] = {30.0, 40.0};
  keypoints.map[0][5] = {50.0, 60.0};
  keypoints.map[1][0] = {7.0, 8.0};
  keypoints.map[9][2] = {9.0, 10.0};
  const auto at = [&](std::uint64_t image, std::uint64_t keypoint) {
    return findObservationKeypoint(keypoints, image, keypoint);
  };
  ASSERT_NE(at(0, 1), nullptr);
  EXPECT_EQ(*at(0, 1), SfmKeypointCoordinate(3.0, 4.0));  // the dense entry wins
  EXPECT_EQ(*at(0, 5), SfmKeypointCoordinate(50.0, 60.0));  // beyond the dense row
  EXPECT_EQ(*at(1, 0), SfmKeypointCoordinate(7.0, 8.0));  // empty dense row
  EXPECT_EQ(*at(9, 2), SfmKeypointCoordinate(9.0, 10.0));  // beyond the dense table
  EXPECT_EQ(at(9, 3), nullptr);
  EXPECT_EQ(at(4, 0), nullptr);
}

TEST(SfmDataset, PinholeRecordsAndTheirFrameCalibration) {
  const PinholeCompatibility pinhole{1200.0, 2000.5, 1499.5, -0.05, 0.01};
  EXPECT_TRUE(isValidPinholeCompatibility(pinhole));
  PinholeCompatibility nan_k1 = pinhole;
  nan_k1.k1 = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(isValidPinholeCompatibility(nan_k1));
  PinholeCompatibility zero_f = pinhole;
  zero_f.f = 0.0;
  EXPECT_FALSE(isValidPinholeCompatibility(zero_f));

  const CentralCameraCalibration frame = frameCalibrationFromPinhole(pinhole, 1, 1);
  EXPECT_EQ(frame.projection, CentralCameraProjection::Frame);
  EXPECT_EQ(frame.width, 1);
  EXPECT_EQ(frame.height, 1);
  const FrameCalibrationParameters values = makeFrameCalibrationParameters(frame);
  const FrameCalibrationParameters expected{1200.0, 2000.5, 1499.5, 0.0, 0.0, -0.05, 0.01, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  EXPECT_EQ(values, expected);
}

}  // namespace
}  // namespace halvestra::algorithms::sfm
