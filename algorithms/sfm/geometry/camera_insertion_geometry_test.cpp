#include "algorithms/sfm/geometry/camera_insertion_geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {
namespace {

using base::rassert::RuntimeAssertError;

constexpr double kPi = 3.14159265358979323846;

InsertionQuaternion axisAngle(const InsertionVector3& axis, double angle) {
  const InsertionVector3 unit = normalizeVector(axis);
  const double s = std::sin(0.5 * angle);
  return {std::cos(0.5 * angle), unit[0] * s, unit[1] * s, unit[2] * s};
}

CentralCameraCalibration absoluteFrame() {
  CentralCameraCalibration calibration;
  calibration.width = 640;
  calibration.height = 480;
  calibration.f = 500.0;
  calibration.cx = 321.5;  // absolute
  calibration.cy = 238.0;
  calibration.k1 = -0.03;
  return calibration;
}

TEST(CameraInsertionGeometry, SolveLinear3x3AndInverse) {
  InsertionVector3 x{};
  EXPECT_TRUE(solveLinear3x3({1, 0, 0, 0, 1, 0, 0, 0, 1}, {4.0, -2.0, 0.5}, &x));
  EXPECT_EQ(x, (InsertionVector3{4.0, -2.0, 0.5}));
  // Needs a row swap: a zero on the first diagonal entry.
  const InsertionMatrix3 a{0.0, 2.0, 1.0, 1.0, 1.0, 0.0, 3.0, 0.0, 1.0};
  ASSERT_TRUE(solveLinear3x3(a, {5.0, 3.0, 6.0}, &x));
  const InsertionVector3 back = multiplyMatrixVector(a, x);
  for (std::size_t i = 0; i < 3U; ++i) {
    EXPECT_NEAR(back[i], (InsertionVector3{5.0, 3.0, 6.0})[i], 1e-12);
  }
  InsertionMatrix3 inverse{};
  ASSERT_TRUE(invert3x3(a, &inverse));
  const InsertionMatrix3 identity = multiplyMatrices(a, inverse);
  for (std::size_t i = 0; i < 9U; ++i) {
    EXPECT_NEAR(identity[i], i % 4U == 0U ? 1.0 : 0.0, 1e-12) << i;
  }
  // Singular (a zero column) and nearly singular below the pivot bound: false, output untouched.
  const InsertionVector3 untouched{7.0, 7.0, 7.0};
  x = untouched;
  EXPECT_FALSE(solveLinear3x3({1, 0, 0, 2, 0, 0, 3, 0, 1}, {1, 1, 1}, &x));
  EXPECT_FALSE(solveLinear3x3({1e-11, 0, 0, 0, 1, 0, 0, 0, 1}, {1, 1, 1}, &x));
  EXPECT_EQ(x, untouched);
  EXPECT_FALSE(invert3x3({1, 2, 3, 2, 4, 6, 0, 0, 1}, &inverse));
  EXPECT_THROW(solveLinear3x3(a, {1, 1, 1}, nullptr), RuntimeAssertError);
  EXPECT_THROW(invert3x3(a, nullptr), RuntimeAssertError);
}

TEST(CameraInsertionGeometry, PercentileTakesTheFloorIndexWithoutInterpolation) {
  EXPECT_EQ(percentile({}, 0.5), -1.0);
  EXPECT_EQ(percentile({4.0}, 0.0), 4.0);
  EXPECT_EQ(percentile({4.0}, 1.0), 4.0);
  EXPECT_EQ(percentile({4.0, 1.0, 3.0, 2.0}, 0.5), 2.0);  // second smallest of four
  EXPECT_EQ(percentile({10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 0.95), 9.0);  // ninth of ten
  EXPECT_EQ(percentile({10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 1.0), 10.0);
  EXPECT_EQ(percentile({1.0, 2.0}, 1.5), 2.0);  // floor(1.5) = 1 still lies in the list
  EXPECT_THROW(percentile({1.0, 2.0}, 2.0), RuntimeAssertError);
  EXPECT_THROW(percentile({1.0, 2.0}, -0.5), RuntimeAssertError);
  EXPECT_THROW(percentile({1.0, 2.0}, std::numeric_limits<double>::quiet_NaN()), RuntimeAssertError);
}

TEST(CameraInsertionGeometry, PerturbPoseRotatesOnTheRightOrMovesTheCentre) {
  const InsertionQuaternion q = axisAngle({0.3, -1.0, 0.5}, 0.7);
  const InsertionPose pose{q[0], q[1], q[2], q[3], 1.0, 2.0, 3.0};
  for (std::int32_t dimension = 0; dimension < 3; ++dimension) {
    const InsertionPose moved = perturbPose(pose, dimension, 0.01, 5.0);
    InsertionVector3 axis{0.0, 0.0, 0.0};
    axis[static_cast<std::size_t>(dimension)] = 1.0;
    const InsertionMatrix3 expected =
        multiplyMatrices(quaternionToRotation(q), quaternionToRotation(axisAngle(axis, 0.01)));
    const InsertionMatrix3 actual = quaternionToRotation({moved[0], moved[1], moved[2], moved[3]});
    for (std::size_t i = 0; i < 9U; ++i) {
      EXPECT_NEAR(actual[i], expected[i], 1e-14) << dimension;
    }
    EXPECT_EQ(moved[4], 1.0);
    EXPECT_EQ(moved[6], 3.0);
  }
  const InsertionPose shifted = perturbPose(pose, 4, 0.01, 5.0);
  EXPECT_EQ(shifted[5], 2.0 + 0.05);
  EXPECT_EQ(shifted[4], 1.0);
  EXPECT_EQ(shifted[0], pose[0]);
  EXPECT_THROW(perturbPose(pose, 6, 0.01, 1.0), RuntimeAssertError);
  EXPECT_THROW(perturbPose(pose, -1, 0.01, 1.0), RuntimeAssertError);
}

TEST(CameraInsertionGeometry, ProjectionResidualAndTheBehindFlag) {
  const CentralCameraCalibration frame = absoluteFrame();
  const InsertionPose identity{1, 0, 0, 0, 0, 0, 0};
  std::array<double, 2> residual{};
  bool behind = true;
  // On the axis: the absolute principal point.
  ASSERT_TRUE(projectionResidual(identity, {0.0, 0.0, 4.0}, frame, {320.0, 240.0}, &residual, &behind));
  EXPECT_FALSE(behind);
  EXPECT_NEAR(residual[0], 1.5, 1e-12);
  EXPECT_NEAR(residual[1], -2.0, 1e-12);
  // In the camera plane of a frame camera: behind, false.
  EXPECT_FALSE(projectionResidual(identity, {1.0, 0.0, 0.0}, frame, {0.0, 0.0}, &residual, &behind));
  EXPECT_TRUE(behind);
  EXPECT_FALSE(projectionResidual(identity, {1.0, 0.0, -3.0}, frame, {0.0, 0.0}, &residual, &behind));
  EXPECT_TRUE(behind);
  // Non-finite point: false without behind.
  EXPECT_FALSE(projectionResidual(identity, {std::nan(""), 0.0, 3.0}, frame, {0.0, 0.0}, &residual, &behind));
  EXPECT_FALSE(behind);
  // A fisheye camera projects the same camera-plane point (90 degrees off axis).
  CentralCameraCalibration fisheye = frame;
  fisheye.projection = CentralCameraProjection::Equidistant;
  fisheye.k1 = 0.0;
  ASSERT_TRUE(projectionResidual(identity, {1.0, 0.0, 0.0}, fisheye, {0.0, 0.0}, &residual, &behind));
  EXPECT_FALSE(behind);
  EXPECT_NEAR(residual[0], 321.5 + 500.0 * kPi / 2.0, 1e-9);
  // A posed camera: the point straight ahead of a camera at (0, 0, -5) rotated 90 degrees about y.
  const InsertionQuaternion turn = axisAngle({0.0, 1.0, 0.0}, kPi / 2.0);
  const InsertionPose posed{turn[0], turn[1], turn[2], turn[3], -5.0, 0.0, 0.0};
  ASSERT_TRUE(projectionResidual(posed, {0.0, 0.0, 0.0}, frame, {321.5, 238.0}, &residual, &behind));
  EXPECT_NEAR(residual[0], 0.0, 1e-9);
  EXPECT_NEAR(residual[1], 0.0, 1e-9);
  EXPECT_THROW(projectionResidual(identity, {0, 0, 1}, frame, {0, 0}, nullptr, &behind), RuntimeAssertError);
}

TEST(CameraInsertionGeometry, RotationConversionsRoundTrip) {
  for (const InsertionQuaternion& q :
       {axisAngle({1, 0, 0}, 0.0), axisAngle({0, 0, 1}, kPi), axisAngle({1, 0, 0}, kPi),
        axisAngle({0, 1, 0}, kPi), axisAngle({1, 2, 3}, 2.5), axisAngle({-1, 0.2, 0.1}, 3.1)}) {
    const InsertionMatrix3 r = quaternionToRotation(q);
    const InsertionQuaternion back = rotationToQuaternion(r);
    EXPECT_GE(back[0], 0.0);
    const InsertionMatrix3 again = quaternionToRotation(back);
    for (std::size_t i = 0; i < 9U; ++i) {
      EXPECT_NEAR(again[i], r[i], 1e-12);
    }
    EXPECT_NEAR(rotationMatrixAngleDegrees(r, again), 0.0, 1e-5);
  }
  // Not normalized on input: scaled quaternions give the same rotation.
  const InsertionMatrix3 a = quaternionToRotation({2.0, 0.0, 0.0, 0.0});
  EXPECT_EQ(a, (InsertionMatrix3{1, 0, 0, 0, 1, 0, 0, 0, 1}));
  EXPECT_NEAR(rotationMatrixAngleDegrees(a, quaternionToRotation(axisAngle({0, 0, 1}, 0.5))),
              0.5 * 180.0 / kPi, 1e-9);
  EXPECT_THROW(quaternionToRotation({0.0, 0.0, 0.0, 0.0}), RuntimeAssertError);
  EXPECT_THROW(quaternionToRotation({std::nan(""), 0.0, 0.0, 1.0}), RuntimeAssertError);
  const double nan = std::nan("");
  EXPECT_THROW(rotationToQuaternion({nan, 0, 0, 0, nan, 0, 0, 0, nan}), RuntimeAssertError);
}

TEST(CameraInsertionGeometry, VectorAndSeedUtilities) {
  const InsertionQuaternion q = axisAngle({0.2, 1.0, -0.4}, 1.1);
  const InsertionPose pose{q[0], q[1], q[2], q[3], 1.0, -2.0, 0.5};
  const std::array<double, 12> p = poseProjectionMatrix(pose);
  // The centre maps to the camera origin.
  for (std::size_t row = 0; row < 3U; ++row) {
    EXPECT_NEAR(p[row * 4U] * 1.0 + p[row * 4U + 1U] * -2.0 + p[row * 4U + 2U] * 0.5 + p[row * 4U + 3U], 0.0, 1e-12);
  }
  EXPECT_EQ(normalizeVector({0.0, 0.0, 0.0}), (InsertionVector3{0.0, 0.0, 0.0}));
  EXPECT_EQ(normalizeVector({std::numeric_limits<double>::infinity(), 0.0, 0.0}), (InsertionVector3{0.0, 0.0, 0.0}));
  EXPECT_EQ(normalizeVector({0.0, 3.0, 4.0}), (InsertionVector3{0.0, 0.6, 0.8}));
  EXPECT_EQ(worldRayDirection(q, {0.0, 0.0, 0.0}), (InsertionVector3{0.0, 0.0, 0.0}));
  const InsertionVector3 forward = worldRayDirection(q, {0.0, 0.0, 2.0});
  const InsertionMatrix3 r = quaternionToRotation(q);
  EXPECT_NEAR(forward[0], r[2], 1e-15);
  EXPECT_NEAR(forward[1], r[5], 1e-15);
  EXPECT_NEAR(forward[2], r[8], 1e-15);
  EXPECT_EQ(mixIndexIntoSeed(2391U, 0), 2391U);
  EXPECT_EQ(mixIndexIntoSeed(2391U, 1), 2391U + 0x9E3779B97F4A7C15ULL);
  EXPECT_EQ(mixIndexIntoSeed(std::numeric_limits<std::uint64_t>::max(), 2),
            0x9E3779B97F4A7C15ULL * 2U - 1U);  // wraps modulo 2^64
  EXPECT_EQ(mixIndexIntoSeed(0U, -1), 0U - 0x9E3779B97F4A7C15ULL);
}

}  // namespace
}  // namespace halvestra::algorithms::sfm
