#include "algorithms/sfm/testing/synthetic_scene.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace halvestra::algorithms::sfm::testing {
namespace {

double angleOffAxisDegrees(const Pose& pose, const Point3& point) {
  const double homogeneous[4] = {point[0], point[1], point[2], 1.0};
  double camera[3];
  EXPECT_TRUE(homogeneousPointToCamera(pose.data(), homogeneous, camera));
  return std::atan2(std::hypot(camera[0], camera[1]), camera[2]) * 180.0 / std::numbers::pi;
}

struct LayoutCase {
  const char* name;
  SyntheticCameraLayout cameras;
  SyntheticPointLayout points;
  CentralCameraProjection projection;
  double fov;
};

class SyntheticSceneLayouts : public ::testing::TestWithParam<LayoutCase> {};

// Every observation is the exact projection of its point, inside the image and within the lens's field
// of view; every point is seen at least twice; the same seed gives the same scene.
TEST_P(SyntheticSceneLayouts, ObservationsAreVisibleProjectionsAndSeedsRepeat) {
  const LayoutCase layout = GetParam();
  SyntheticSceneConfig config;
  config.camera_layout = layout.cameras;
  config.point_layout = layout.points;
  config.projection = layout.fov > 0.0 ? layout.projection : CentralCameraProjection::Frame;
  config.field_of_view_degrees = layout.fov;
  config.camera_count = 12;
  config.point_count = 300;
  config.seed = 99;
  const SyntheticScene scene = makeSyntheticScene(config);
  ASSERT_EQ(scene.poses.size(), 12U);
  ASSERT_EQ(scene.points.size(), 300U);
  const FrameCalibrationParameters intrinsics = makeFrameCalibrationParameters(scene.calibration);
  std::vector<int> seen(scene.points.size(), 0);
  double widest = 0.0;
  for (const SyntheticObservation& o : scene.observations) {
    const Point3& point = scene.points[o.point];
    const double homogeneous[4] = {point[0], point[1], point[2], 1.0};
    double u = 0.0;
    double v = 0.0;
    ASSERT_TRUE(projectHomogeneousPoint(config.projection, scene.poses[o.camera].data(), homogeneous, intrinsics.data(),
                                        config.width, config.height, false, &u, &v));
    EXPECT_DOUBLE_EQ(u, o.true_u);
    EXPECT_DOUBLE_EQ(v, o.true_v);
    EXPECT_EQ(o.u, o.true_u);  // no noise asked for
    EXPECT_GE(u, 0.0);
    EXPECT_LT(u, config.width);
    EXPECT_GE(v, 0.0);
    EXPECT_LT(v, config.height);
    const double angle = angleOffAxisDegrees(scene.poses[o.camera], point);
    EXPECT_LE(angle, 0.5 * config.field_of_view_degrees + 1e-9);
    widest = std::max(widest, angle);
    ++seen[o.point];
  }
  for (const int count : seen) {
    EXPECT_GE(count, 2);
  }
  if (config.field_of_view_degrees > 180.0) {
    EXPECT_GT(widest, 90.0) << "a lens wider than 180 degrees must see points behind its image plane";
  }
  const SyntheticScene again = makeSyntheticScene(config);
  ASSERT_EQ(again.observations.size(), scene.observations.size());
  EXPECT_EQ(again.points, scene.points);
  EXPECT_EQ(again.poses, scene.poses);
  config.seed = 100;
  EXPECT_NE(makeSyntheticScene(config).points, scene.points);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, SyntheticSceneLayouts,
    ::testing::Values(LayoutCase{"orbit_frame", SyntheticCameraLayout::Orbit, SyntheticPointLayout::Default,
                                 CentralCameraProjection::Frame, 60.0},
                      LayoutCase{"grid_frame", SyntheticCameraLayout::Grid, SyntheticPointLayout::Default,
                                 CentralCameraProjection::Frame, 70.0},
                      LayoutCase{"orbit_equidistant_190", SyntheticCameraLayout::Orbit, SyntheticPointLayout::Shell,
                                 CentralCameraProjection::Equidistant, 190.0},
                      LayoutCase{"grid_equisolid_200", SyntheticCameraLayout::Grid, SyntheticPointLayout::Shell,
                                 CentralCameraProjection::Equisolid, 200.0},
                      LayoutCase{"orbit_equisolid_120", SyntheticCameraLayout::Orbit, SyntheticPointLayout::Ball,
                                 CentralCameraProjection::Equisolid, 120.0}),
    [](const ::testing::TestParamInfo<LayoutCase>& layout_info) { return std::string(layout_info.param.name); });

TEST(SyntheticScene, NoiseAndOutliersFollowTheConfiguration) {
  SyntheticSceneConfig config;
  config.camera_count = 20;
  config.point_count = 800;
  config.noise_sigma_pixels = 1.5;
  config.outlier_fraction = 0.05;
  const SyntheticScene scene = makeSyntheticScene(config);
  const std::size_t expected_outliers =
      static_cast<std::size_t>(std::llround(0.05 * static_cast<double>(scene.observations.size())));
  EXPECT_EQ(scene.outlier_count, expected_outliers);
  double sum = 0.0;
  double squares = 0.0;
  std::size_t inliers = 0;
  std::size_t marked = 0;
  for (const SyntheticObservation& o : scene.observations) {
    const double du = o.u - o.true_u;
    const double dv = o.v - o.true_v;
    if (o.outlier) {
      ++marked;
      const double distance = std::hypot(du, dv);
      EXPECT_GE(distance, config.outlier_min_pixels - 1e-9);
      EXPECT_LE(distance, config.outlier_max_pixels + 1e-9);
      continue;
    }
    sum += du + dv;
    squares += du * du + dv * dv;
    inliers += 2;
  }
  EXPECT_EQ(marked, expected_outliers);
  const double mean = sum / static_cast<double>(inliers);
  const double sigma = std::sqrt(squares / static_cast<double>(inliers));
  EXPECT_NEAR(mean, 0.0, 0.02);
  EXPECT_NEAR(sigma, 1.5, 0.02);
}

TEST(SyntheticScene, GridCamerasLookDownOnTheGround) {
  SyntheticSceneConfig config;
  config.camera_layout = SyntheticCameraLayout::Grid;
  config.camera_count = 9;
  config.point_count = 50;
  const SyntheticScene scene = makeSyntheticScene(config);
  for (const Pose& pose : scene.poses) {
    EXPECT_DOUBLE_EQ(pose[6], config.grid_altitude);
    const std::array<double, 9> R = rotationFromQuaternion({pose[0], pose[1], pose[2], pose[3]});
    // The optical axis (third column) points down within the tilt.
    EXPECT_LT(R[8], -std::cos((config.grid_tilt_degrees * 2.0) * std::numbers::pi / 180.0));
  }
  for (const Point3& point : scene.points) {
    EXPECT_LE(std::abs(point[2]), config.ground_relief);
  }
}

TEST(SyntheticScene, PerturbationKeepsTheExactCamerasAndIsSeeded) {
  SyntheticSceneConfig config;
  config.camera_count = 6;
  config.point_count = 100;
  const SyntheticScene scene = makeSyntheticScene(config);
  SyntheticPerturbation perturbation;
  perturbation.exact_cameras = {0, 3};
  perturbation.focal_scale = 1.1;
  const SyntheticEstimate estimate = perturbScene(scene, perturbation);
  EXPECT_EQ(estimate.poses[0], scene.poses[0]);
  EXPECT_EQ(estimate.poses[3], scene.poses[3]);
  EXPECT_NE(estimate.poses[1], scene.poses[1]);
  const double angle =
      rotationAngleDegrees({estimate.poses[1][0], estimate.poses[1][1], estimate.poses[1][2], estimate.poses[1][3]},
                           {scene.poses[1][0], scene.poses[1][1], scene.poses[1][2], scene.poses[1][3]});
  EXPECT_GT(angle, 0.0);
  EXPECT_LT(angle, 5.0);
  EXPECT_DOUBLE_EQ(estimate.intrinsics[kFrameF], scene.calibration.f * 1.1);
  const SyntheticEstimate again = perturbScene(scene, perturbation);
  EXPECT_EQ(again.poses, estimate.poses);
  EXPECT_EQ(again.points, estimate.points);
}

TEST(SyntheticScene, RotationHelpersAgree) {
  SceneRandom random(5);
  for (int i = 0; i < 50; ++i) {
    std::array<double, 4> q{random.gaussian(), random.gaussian(), random.gaussian(), random.gaussian()};
    const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    for (double& c : q) {
      c /= n;
    }
    const std::array<double, 4> back = quaternionFromRotation(rotationFromQuaternion(q));
    EXPECT_NEAR(rotationAngleDegrees(q, back), 0.0, 1e-6);
  }
  EXPECT_NEAR(rotationAngleDegrees({1.0, 0.0, 0.0, 0.0}, {std::cos(0.25), 0.0, 0.0, std::sin(0.25)}),
              0.5 * 180.0 / std::numbers::pi, 1e-9);
}

}  // namespace
}  // namespace halvestra::algorithms::sfm::testing
