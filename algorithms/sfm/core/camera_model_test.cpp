#include "algorithms/sfm/core/camera_model.h"

#include <ceres/jet.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

#include "algorithms/sfm/core/testing/synthetic_scene.h"

namespace halvestra::algorithms::sfm {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kWidth = 1600.0;
constexpr double kHeight = 1200.0;

CentralCameraCalibration distortedCalibration(CentralCameraProjection projection, double f) {
  CentralCameraCalibration c;
  c.projection = projection;
  c.width = 1600;
  c.height = 1200;
  c.f = f;
  c.cx = 4.5;
  c.cy = -3.25;
  c.b1 = 0.8;
  c.b2 = -0.3;
  c.k1 = -0.03;
  c.k2 = 0.004;
  c.k3 = -2e-4;
  c.k4 = 1e-5;
  c.p1 = 3e-4;
  c.p2 = -2e-4;
  c.p3 = 0.01;
  c.p4 = -0.002;
  return c;
}

// Ideal-plane coordinates back to a unit direction for each projection.
std::array<double, 3> directionFromIdeal(CentralCameraProjection projection, double x, double y) {
  if (projection == CentralCameraProjection::Frame) {
    const double n = std::sqrt(x * x + y * y + 1.0);
    return {x / n, y / n, 1.0 / n};
  }
  const double rd = std::hypot(x, y);
  if (rd == 0.0) {
    return {0.0, 0.0, 1.0};
  }
  const double theta = projection == CentralCameraProjection::Equidistant ? rd : 2.0 * std::asin(rd / 2.0);
  return {std::sin(theta) * x / rd, std::sin(theta) * y / rd, std::cos(theta)};
}

struct LensCase {
  const char* name;
  CentralCameraProjection projection;
  double focal;
  double max_off_axis_degrees;  // 95 degrees: a 190-degree fisheye
};

class CameraModelRoundTrip : public ::testing::TestWithParam<LensCase> {};

// Directions across the whole field project to pixels that unproject to the same directions, and those
// pixels project back onto themselves.
TEST_P(CameraModelRoundTrip, DirectionsAndPixelsSurviveProjectAndUndistort) {
  const LensCase lens = GetParam();
  const CentralCameraCalibration calibration = distortedCalibration(lens.projection, lens.focal);
  const FrameCalibrationParameters intrinsics = makeFrameCalibrationParameters(calibration);
  testing::SceneRandom random(17);
  int checked = 0;
  for (int i = 0; i < 400; ++i) {
    const double theta = (lens.max_off_axis_degrees * std::numbers::pi / 180.0) * std::sqrt(random.uniform());
    const double phi = random.uniform(0.0, 2.0 * std::numbers::pi);
    const std::array<double, 3> direction{std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi),
                                          std::cos(theta)};
    const double depth = random.uniform(0.5, 40.0);
    double u = 0.0;
    double v = 0.0;
    ASSERT_TRUE(projectCameraPoint(lens.projection, direction[0] * depth, direction[1] * depth, direction[2] * depth,
                                   intrinsics.data(), kWidth, kHeight, false, &u, &v))
        << "theta " << theta;
    double x = 0.0;
    double y = 0.0;
    ASSERT_TRUE(undistortFramePixel(calibration, u, v, FrameUndistortOptions{}, &x, &y)) << u << " " << v;
    const std::array<double, 3> back = directionFromIdeal(lens.projection, x, y);
    const double dot = back[0] * direction[0] + back[1] * direction[1] + back[2] * direction[2];
    EXPECT_NEAR(std::acos(std::min(1.0, dot)), 0.0, 1e-7) << "theta " << theta << " phi " << phi;
    double u2 = 0.0;
    double v2 = 0.0;
    ASSERT_TRUE(projectCameraPoint(lens.projection, back[0], back[1], back[2], intrinsics.data(), kWidth, kHeight,
                                   false, &u2, &v2));
    EXPECT_NEAR(u2, u, 1e-6);
    EXPECT_NEAR(v2, v, 1e-6);
    ++checked;
  }
  EXPECT_EQ(checked, 400);
}

INSTANTIATE_TEST_SUITE_P(
    Lenses, CameraModelRoundTrip,
    ::testing::Values(LensCase{"frame", CentralCameraProjection::Frame, 1100.0, 55.0},
                      LensCase{"equidistant_190", CentralCameraProjection::Equidistant, 360.0, 95.0},
                      LensCase{"equisolid_190", CentralCameraProjection::Equisolid, 420.0, 95.0},
                      LensCase{"equidistant_narrow", CentralCameraProjection::Equidistant, 900.0, 30.0}),
    [](const ::testing::TestParamInfo<LensCase>& lens_info) { return std::string(lens_info.param.name); });

FrameCalibrationParameters plainIntrinsics(double f) {
  FrameCalibrationParameters p{};
  p[kFrameF] = f;
  return p;
}

TEST(CameraModel, FrameRadiusBoundIsInclusiveAtTwoAndWritesZerosBeyond) {
  const FrameCalibrationParameters p = plainIntrinsics(100.0);
  double u = 7.0;
  double v = 7.0;
  EXPECT_TRUE(projectBoundedFramePoint(2.0, 0.0, p.data(), kWidth, kHeight, &u, &v));
  EXPECT_DOUBLE_EQ(u, 800.0 + 200.0);
  EXPECT_DOUBLE_EQ(v, 600.0);
  const double beyond = std::nextafter(2.0, 3.0);
  EXPECT_FALSE(projectBoundedFramePoint(beyond, 0.0, p.data(), kWidth, kHeight, &u, &v));
  EXPECT_EQ(u, 0.0);
  EXPECT_EQ(v, 0.0);
  // A frame camera point at radius just beyond 2 fails through the same bound.
  u = 5.0;
  v = 5.0;
  EXPECT_FALSE(
      projectCameraPoint(CentralCameraProjection::Frame, beyond, 0.0, 1.0, p.data(), kWidth, kHeight, false, &u, &v));
  EXPECT_EQ(u, 0.0);
  EXPECT_EQ(v, 0.0);
}

TEST(CameraModel, FrameDepthRules) {
  const FrameCalibrationParameters p = plainIntrinsics(100.0);
  double u = 7.0;
  double v = 8.0;
  EXPECT_FALSE(
      projectCameraPoint(CentralCameraProjection::Frame, 0.1, 0.2, 0.0, p.data(), kWidth, kHeight, false, &u, &v));
  EXPECT_FALSE(
      projectCameraPoint(CentralCameraProjection::Frame, 0.1, 0.2, 0.0, p.data(), kWidth, kHeight, true, &u, &v));
  EXPECT_FALSE(
      projectCameraPoint(CentralCameraProjection::Frame, 0.1, 0.2, -1.0, p.data(), kWidth, kHeight, false, &u, &v));
  EXPECT_EQ(u, 7.0);
  EXPECT_EQ(v, 8.0);
  // Behind the camera with the flag: mirrored through the centre.
  ASSERT_TRUE(
      projectCameraPoint(CentralCameraProjection::Frame, 0.1, 0.2, -1.0, p.data(), kWidth, kHeight, true, &u, &v));
  EXPECT_DOUBLE_EQ(u, 800.0 - 10.0);
  EXPECT_DOUBLE_EQ(v, 600.0 - 20.0);
}

TEST(CameraModel, FisheyeAxisAndWideAngles) {
  FrameCalibrationParameters p = plainIntrinsics(100.0);
  p[kFrameCx] = 3.0;
  p[kFrameCy] = -2.0;
  for (const CentralCameraProjection projection :
       {CentralCameraProjection::Equidistant, CentralCameraProjection::Equisolid}) {
    double u = 0.0;
    double v = 0.0;
    ASSERT_TRUE(projectCameraPoint(projection, 0.0, 0.0, 5.0, p.data(), kWidth, kHeight, false, &u, &v));
    EXPECT_DOUBLE_EQ(u, 803.0);
    EXPECT_DOUBLE_EQ(v, 598.0);
    u = 1.0;
    v = 2.0;
    EXPECT_FALSE(projectCameraPoint(projection, 0.0, 0.0, -5.0, p.data(), kWidth, kHeight, false, &u, &v));
    EXPECT_FALSE(projectCameraPoint(projection, 0.0, 0.0, 0.0, p.data(), kWidth, kHeight, false, &u, &v));
    EXPECT_EQ(u, 1.0);
    EXPECT_EQ(v, 2.0);
  }
  // At 90 degrees (Z = 0) the mapped radius is pi/2 (equidistant) and sqrt(2) (equisolid).
  double u = 0.0;
  double v = 0.0;
  ASSERT_TRUE(projectCameraPoint(CentralCameraProjection::Equidistant, 2.0, 0.0, 0.0, p.data(), kWidth, kHeight, false,
                                 &u, &v));
  EXPECT_NEAR(u - 803.0, 100.0 * std::numbers::pi / 2.0, 1e-9);
  ASSERT_TRUE(
      projectCameraPoint(CentralCameraProjection::Equisolid, 0.0, 2.0, 0.0, p.data(), kWidth, kHeight, false, &u, &v));
  EXPECT_NEAR(v - 598.0, 100.0 * std::sqrt(2.0), 1e-9);
  // Just short of 180 degrees the equisolid radius is just below 2.
  ASSERT_TRUE(projectCameraPoint(CentralCameraProjection::Equisolid, 1e-6, 0.0, -1.0, p.data(), kWidth, kHeight, false,
                                 &u, &v));
  EXPECT_LT(u - 803.0, 200.0);
  EXPECT_GT(u - 803.0, 200.0 - 1e-3);
}

// Failures that would otherwise report success with non-finite pixels: non-finite depth or radius, a
// zero or non-finite homogeneous W, an invalid projection value and a distortion that overflows.
TEST(CameraModel, NonFiniteInputsFailAndLeaveOutputsUntouched) {
  const FrameCalibrationParameters p = plainIntrinsics(500.0);
  struct Case {
    const char* what;
    CentralCameraProjection projection;
    double X, Y, Z;
  };
  const Case cases[] = {
      {"frame NaN depth", CentralCameraProjection::Frame, 0.1, 0.1, kNaN},
      {"frame infinite depth", CentralCameraProjection::Frame, 0.1, 0.1, kInf},
      {"frame NaN x", CentralCameraProjection::Frame, kNaN, 0.1, 1.0},
      {"equidistant NaN depth", CentralCameraProjection::Equidistant, 0.1, 0.1, kNaN},
      {"equidistant infinite depth", CentralCameraProjection::Equidistant, 0.1, 0.1, kInf},
      {"equidistant NaN radius", CentralCameraProjection::Equidistant, kNaN, 0.1, 1.0},
      {"equisolid infinite radius", CentralCameraProjection::Equisolid, kInf, 0.1, 1.0},
      {"equisolid negative infinite depth", CentralCameraProjection::Equisolid, 0.0, 0.0, -kInf},
      {"invalid projection", static_cast<CentralCameraProjection>(7), 0.1, 0.1, 1.0},
  };
  for (const Case& c : cases) {
    double u = 11.0;
    double v = 12.0;
    const bool ok = projectCameraPoint(c.projection, c.X, c.Y, c.Z, p.data(), kWidth, kHeight, false, &u, &v);
    EXPECT_FALSE(ok) << c.what;
    if (c.projection != CentralCameraProjection::Frame) {
      EXPECT_EQ(u, 11.0) << c.what;
      EXPECT_EQ(v, 12.0) << c.what;
    }
    EXPECT_FALSE(std::isnan(u) || std::isnan(v)) << c.what;
  }
  // A distortion that overflows to infinity at a legal radius.
  FrameCalibrationParameters wild = plainIntrinsics(500.0);
  wild[kFrameK4] = 1e308;
  double u = 11.0;
  double v = 12.0;
  EXPECT_FALSE(
      projectCameraPoint(CentralCameraProjection::Frame, 1.9, 0.0, 1.0, wild.data(), kWidth, kHeight, false, &u, &v));
  EXPECT_FALSE(projectCameraPoint(CentralCameraProjection::Equidistant, 1.0, 0.0, 0.5, wild.data(), kWidth, kHeight,
                                  false, &u, &v));
  EXPECT_EQ(u, 11.0);
  EXPECT_EQ(v, 12.0);
}

TEST(CameraModel, HomogeneousPointRejectsZeroAndNonFiniteW) {
  const FrameCalibrationParameters p = plainIntrinsics(500.0);
  const double pose[7] = {1.0, 0.0, 0.0, 0.0, 0.0, 0.0, -5.0};
  for (const double w : {0.0, -0.0, kNaN, kInf}) {
    const double point[4] = {0.1, 0.2, 0.3, w};
    for (const CentralCameraProjection projection :
         {CentralCameraProjection::Frame, CentralCameraProjection::Equidistant, CentralCameraProjection::Equisolid}) {
      double u = 11.0;
      double v = 12.0;
      EXPECT_FALSE(projectHomogeneousPoint(projection, pose, point, p.data(), kWidth, kHeight, true, &u, &v)) << w;
      EXPECT_EQ(u, 11.0);
      EXPECT_EQ(v, 12.0);
    }
  }
  // A negative W scales the world point as any other.
  const double point[4] = {-0.1, -0.2, -0.3, -1.0};
  double u = 0.0;
  double v = 0.0;
  ASSERT_TRUE(
      projectHomogeneousPoint(CentralCameraProjection::Frame, pose, point, p.data(), kWidth, kHeight, false, &u, &v));
  EXPECT_NEAR(u, 800.0 + 500.0 * 0.1 / 5.3, 1e-9);
  EXPECT_NEAR(v, 600.0 + 500.0 * 0.2 / 5.3, 1e-9);
}

TEST(CameraModel, HomogeneousPointUsesTheCameraToWorldPose) {
  // A camera at (1, 2, 3) rotated 90 degrees about world z: camera x is world y.
  const double s = std::sqrt(0.5);
  const double pose[7] = {s, 0.0, 0.0, s, 1.0, 2.0, 3.0};
  const double point[4] = {1.0, 2.5, 5.0, 1.0};  // world offset (0, 0.5, 2)
  double camera[3];
  ASSERT_TRUE(homogeneousPointToCamera(pose, point, camera));
  EXPECT_NEAR(camera[0], 0.5, 1e-12);
  EXPECT_NEAR(camera[1], 0.0, 1e-12);
  EXPECT_NEAR(camera[2], 2.0, 1e-12);
}

TEST(CameraModel, UndistortEdgeCases) {
  CentralCameraCalibration plain;
  plain.width = 1600;
  plain.height = 1200;
  plain.f = 500.0;
  plain.cx = 10.0;
  plain.cy = -4.0;
  double x = 0.0;
  double y = 0.0;
  ASSERT_TRUE(undistortFramePixel(plain, 1000.0, 700.0, FrameUndistortOptions{}, &x, &y));
  EXPECT_DOUBLE_EQ(x, (1000.0 - 800.0 - 10.0) / 500.0);
  EXPECT_DOUBLE_EQ(y, (700.0 - 600.0 + 4.0) / 500.0);

  FrameUndistortOptions strict;
  strict.tolerance = 0.0;
  x = 3.0;
  EXPECT_FALSE(undistortFramePixel(plain, 1000.0, 700.0, strict, &x, &y));
  EXPECT_EQ(x, 3.0);

  FrameUndistortOptions none;
  none.max_iterations = 0;
  EXPECT_TRUE(undistortFramePixel(plain, 1000.0, 700.0, none, &x, &y));
  CentralCameraCalibration distorted = plain;
  distorted.k1 = 0.1;
  EXPECT_FALSE(undistortFramePixel(distorted, 1000.0, 700.0, none, &x, &y));
  EXPECT_TRUE(undistortFramePixel(distorted, 1000.0, 700.0, FrameUndistortOptions{}, &x, &y));

  CentralCameraCalibration zero_focal = plain;
  zero_focal.f = 0.0;
  EXPECT_FALSE(undistortFramePixel(zero_focal, 1000.0, 700.0, FrameUndistortOptions{}, &x, &y));
  EXPECT_FALSE(undistortFramePixel(plain, kNaN, 700.0, FrameUndistortOptions{}, &x, &y));
  EXPECT_FALSE(undistortFramePixel(plain, 1000.0, kInf, FrameUndistortOptions{}, &x, &y));
  CentralCameraCalibration cancelled = plain;
  cancelled.b1 = -500.0 + 1e-13;
  EXPECT_FALSE(undistortFramePixel(cancelled, 1000.0, 700.0, FrameUndistortOptions{}, &x, &y));
}

TEST(CameraModel, CalibrationRecordsKeepEveryBit) {
  const CentralCameraCalibration c = distortedCalibration(CentralCameraProjection::Equisolid, 321.0);
  FrameCalibrationParameters p = makeFrameCalibrationParameters(c);
  p[kFrameK3] = kNaN;
  p[kFrameP4] = -kInf;
  const CentralCameraCalibration back =
      calibrationFromIntrinsics(p.data(), 640, 481, CentralCameraProjection::Equisolid);
  EXPECT_EQ(back.projection, CentralCameraProjection::Equisolid);
  EXPECT_EQ(back.width, 640);
  EXPECT_EQ(back.height, 481);
  const FrameCalibrationParameters again = makeFrameCalibrationParameters(back);
  for (int i = 0; i < kFrameIntrinsicCount; ++i) {
    EXPECT_EQ(std::memcmp(&again[static_cast<std::size_t>(i)], &p[static_cast<std::size_t>(i)], sizeof(double)), 0)
        << i;
  }
}

// The projection on ceres::Jet gives derivatives that match central differences of the double path,
// for every lens, including points beyond 90 degrees for the fisheyes.
TEST(CameraModel, JetDerivativesMatchFiniteDifferences) {
  using Jet = ceres::Jet<double, 24>;
  struct Case {
    CentralCameraProjection projection;
    double f;
    std::array<double, 3> camera_point;
  };
  const Case cases[] = {
      {CentralCameraProjection::Frame, 900.0, {0.4, -0.3, 2.0}},
      {CentralCameraProjection::Equidistant, 350.0, {0.4, -0.3, 2.0}},
      {CentralCameraProjection::Equidistant, 350.0, {1.5, 0.7, -0.2}},
      {CentralCameraProjection::Equisolid, 400.0, {0.2, 0.9, 0.5}},
      {CentralCameraProjection::Equisolid, 400.0, {-1.2, 0.3, -0.25}},
  };
  for (const Case& c : cases) {
    const CentralCameraCalibration calibration = distortedCalibration(c.projection, c.f);
    const FrameCalibrationParameters intrinsics = makeFrameCalibrationParameters(calibration);
    // A pose and a homogeneous point that place the point at the wanted camera coordinates.
    const std::array<double, 4> q =
        testing::quaternionFromRotation(testing::rotationFromQuaternion({0.9, 0.1, -0.2, 0.3}));
    const std::array<double, 9> R = testing::rotationFromQuaternion(q);
    const double centre[3] = {0.5, -1.0, 2.0};
    double world[3];
    for (int i = 0; i < 3; ++i) {
      world[i] = centre[i] + R[static_cast<std::size_t>(i * 3)] * c.camera_point[0] +
                 R[static_cast<std::size_t>(i * 3 + 1)] * c.camera_point[1] +
                 R[static_cast<std::size_t>(i * 3 + 2)] * c.camera_point[2];
    }
    const double w = 0.7;
    std::array<double, 24> x{q[0],      q[1],         q[2],         q[3],         centre[0], centre[1],
                             centre[2], world[0] * w, world[1] * w, world[2] * w, w};
    for (int i = 0; i < kFrameIntrinsicCount; ++i) {
      x[static_cast<std::size_t>(11 + i)] = intrinsics[static_cast<std::size_t>(i)];
    }
    Jet jets[24];
    for (int i = 0; i < 24; ++i) {
      jets[i] = Jet(x[static_cast<std::size_t>(i)], i);
    }
    Jet ju;
    Jet jv;
    ASSERT_TRUE(projectHomogeneousPoint(c.projection, jets, jets + 7, jets + 11, kWidth, kHeight, false, &ju, &jv));
    for (int i = 0; i < 24; ++i) {
      const double h = 1e-6 * std::max(1.0, std::abs(x[static_cast<std::size_t>(i)]));
      std::array<double, 24> plus = x;
      std::array<double, 24> minus = x;
      plus[static_cast<std::size_t>(i)] += h;
      minus[static_cast<std::size_t>(i)] -= h;
      double up = 0.0, vp = 0.0, um = 0.0, vm = 0.0;
      ASSERT_TRUE(projectHomogeneousPoint(c.projection, plus.data(), plus.data() + 7, plus.data() + 11, kWidth, kHeight,
                                          false, &up, &vp));
      ASSERT_TRUE(projectHomogeneousPoint(c.projection, minus.data(), minus.data() + 7, minus.data() + 11, kWidth,
                                          kHeight, false, &um, &vm));
      const double du = (up - um) / (2.0 * h);
      const double dv = (vp - vm) / (2.0 * h);
      EXPECT_NEAR(ju.v[i], du, 1e-5 * std::max(1.0, std::abs(du))) << "parameter " << i;
      EXPECT_NEAR(jv.v[i], dv, 1e-5 * std::max(1.0, std::abs(dv))) << "parameter " << i;
    }
    double u = 0.0;
    double v = 0.0;
    ASSERT_TRUE(
        projectHomogeneousPoint(c.projection, x.data(), x.data() + 7, x.data() + 11, kWidth, kHeight, false, &u, &v));
    EXPECT_EQ(ju.a, u);
    EXPECT_EQ(jv.a, v);
  }
}

// On the fisheye axis the normalised coordinates are constants: only cx and cy carry derivatives.
TEST(CameraModel, JetOnFisheyeAxisHasOnlyPrincipalPointDerivatives) {
  using Jet = ceres::Jet<double, 3>;
  FrameCalibrationParameters p = plainIntrinsics(300.0);
  Jet intrinsics[kFrameIntrinsicCount];
  for (int i = 0; i < kFrameIntrinsicCount; ++i) {
    intrinsics[i] = Jet(p[static_cast<std::size_t>(i)]);
  }
  intrinsics[kFrameCx] = Jet(0.0, 1);
  intrinsics[kFrameCy] = Jet(0.0, 2);
  Jet u;
  Jet v;
  ASSERT_TRUE(projectCameraPoint(CentralCameraProjection::Equisolid, Jet(0.0, 0), Jet(0.0), Jet(2.0), intrinsics,
                                 kWidth, kHeight, false, &u, &v));
  EXPECT_EQ(u.a, 800.0);
  EXPECT_EQ(u.v[0], 0.0);
  EXPECT_EQ(u.v[1], 1.0);
  EXPECT_EQ(v.v[2], 1.0);
  EXPECT_FALSE(std::isnan(u.v[0]));
}

TEST(CameraModel, ProjectionNames) {
  EXPECT_STREQ(cameraProjectionName(CentralCameraProjection::Frame), "frame");
  EXPECT_STREQ(cameraProjectionName(CentralCameraProjection::Equidistant), "equidistant");
  EXPECT_STREQ(cameraProjectionName(CentralCameraProjection::Equisolid), "equisolid");
  EXPECT_STREQ(cameraProjectionName(static_cast<CentralCameraProjection>(7)), "invalid");
}

}  // namespace
}  // namespace halvestra::algorithms::sfm
