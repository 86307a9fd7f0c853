#include "algorithms/sfm/core/testing/synthetic_scene.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <set>
#include <utility>
#include <vector>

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

// Every observation is the exact projection of its point through its own image's lens, inside that image.
void expectObservationsProjectThroughTheirLenses(const SyntheticScene& scene) {
  for (const SyntheticObservation& o : scene.observations) {
    const CentralCameraCalibration& lens = scene.lens_calibrations.at(scene.image_lens.at(o.camera));
    const FrameCalibrationParameters intrinsics = makeFrameCalibrationParameters(lens);
    const Point3& point = scene.points.at(o.point);
    const double homogeneous[4] = {point[0], point[1], point[2], 1.0};
    double u = 0.0;
    double v = 0.0;
    ASSERT_TRUE(projectHomogeneousPoint(lens.projection, scene.poses.at(o.camera).data(), homogeneous,
                                        intrinsics.data(), lens.width, lens.height, false, &u, &v));
    ASSERT_NEAR(u, o.true_u, 1e-9);
    ASSERT_NEAR(v, o.true_v, 1e-9);
    ASSERT_TRUE(u >= 0.0 && v >= 0.0 && u < lens.width && v < lens.height);
  }
}

std::vector<std::set<std::uint32_t>> camerasOfPoints(const SyntheticScene& scene) {
  std::vector<std::set<std::uint32_t>> cameras(scene.points.size());
  for (const SyntheticObservation& o : scene.observations) {
    cameras[o.point].insert(o.camera);
  }
  return cameras;
}

TEST(SyntheticSceneDegenerateCases, PureRotationHasNoBaseline) {
  SyntheticSceneConfig config;
  config.camera_layout = SyntheticCameraLayout::PureRotation;
  config.camera_count = 8;
  config.point_count = 300;
  const SyntheticScene scene = makeSyntheticScene(config);
  for (const Pose& pose : scene.poses) {
    EXPECT_EQ(pose[4], 0.0);
    EXPECT_EQ(pose[5], 0.0);
    EXPECT_EQ(pose[6], 0.0);
  }
  // Neighbours turn by a third of the view and overlap.
  const Pose& a = scene.poses[0];
  const Pose& b = scene.poses[1];
  EXPECT_NEAR(rotationAngleDegrees({a[0], a[1], a[2], a[3]}, {b[0], b[1], b[2], b[3]}), 20.0, 6.0);
  expectObservationsProjectThroughTheirLenses(scene);
}

TEST(SyntheticSceneDegenerateCases, PlanarScenesLieInOnePlane) {
  for (const SyntheticCameraLayout layout : {SyntheticCameraLayout::Grid, SyntheticCameraLayout::Orbit}) {
    SyntheticSceneConfig config;
    config.camera_layout = layout;
    config.point_layout = SyntheticPointLayout::Plane;
    config.camera_count = 9;
    config.point_count = 200;
    const SyntheticScene scene = makeSyntheticScene(config);
    for (const Point3& point : scene.points) {
      EXPECT_EQ(point[2], 0.0);
    }
    expectObservationsProjectThroughTheirLenses(scene);
  }
}

TEST(SyntheticSceneDegenerateCases, TwoClustersShareNoPoint) {
  SyntheticSceneConfig config;
  config.camera_layout = SyntheticCameraLayout::TwoClusters;
  config.camera_count = 10;
  config.point_count = 400;
  const SyntheticScene scene = makeSyntheticScene(config);
  const std::vector<std::set<std::uint32_t>> cameras = camerasOfPoints(scene);
  std::array<int, 2> points_per_cluster{};
  for (std::size_t point = 0; point < scene.points.size(); ++point) {
    const int cluster = scene.point_cluster[point];
    ++points_per_cluster[static_cast<std::size_t>(cluster)];
    for (const std::uint32_t camera : cameras[point]) {
      EXPECT_EQ(camera < 5U ? 0 : 1, cluster) << point;
    }
    EXPECT_LT(std::abs(scene.points[point][0] - (cluster == 0 ? -50.0 : 50.0)), config.scene_radius + 1e-9);
  }
  EXPECT_EQ(points_per_cluster, (std::array<int, 2>{200, 200}));
  expectObservationsProjectThroughTheirLenses(scene);
}

TEST(SyntheticSceneDegenerateCases, DuplicatedImagesAndANominalFocalOffByAFactor) {
  SyntheticSceneConfig config;
  config.camera_count = 6;
  config.point_count = 150;
  config.noise_sigma_pixels = 0.7;
  config.outlier_fraction = 0.05;
  config.duplicated_images = {2};
  config.nominal_focal_scale = 1.21;
  const SyntheticScene scene = makeSyntheticScene(config);
  ASSERT_EQ(scene.poses.size(), 7U);
  EXPECT_EQ(scene.poses[6], scene.poses[2]);
  EXPECT_EQ(scene.image_duplicate_of, (std::vector<std::int32_t>{-1, -1, -1, -1, -1, -1, 2}));
  std::vector<std::pair<double, double>> source;
  std::vector<std::pair<double, double>> copy;
  for (const SyntheticObservation& o : scene.observations) {
    if (o.camera == 2U) {
      source.emplace_back(o.u, o.v);
    } else if (o.camera == 6U) {
      copy.emplace_back(o.u, o.v);
    }
  }
  EXPECT_FALSE(source.empty());
  EXPECT_EQ(copy, source);  // the very same noisy pixels
  EXPECT_DOUBLE_EQ(scene.nominal_calibrations[0].f, 1.21 * scene.lens_calibrations[0].f);
  EXPECT_EQ(scene.nominal_calibrations[0].cx, scene.lens_calibrations[0].cx);
  std::size_t marked = 0;
  for (const SyntheticObservation& o : scene.observations) {
    marked += o.outlier ? 1U : 0U;
  }
  EXPECT_EQ(marked, scene.outlier_count);
  // The plain scene is unchanged by the options that add to it.
  SyntheticSceneConfig plain = config;
  plain.duplicated_images.clear();
  plain.nominal_focal_scale = 1.0;
  const SyntheticScene base = makeSyntheticScene(plain);
  EXPECT_EQ(base.points, scene.points);
  EXPECT_EQ(std::vector<Pose>(scene.poses.begin(), scene.poses.begin() + 6), base.poses);
}

TEST(SyntheticSceneRigs, RoleCamerasKeepTheirExtrinsicsInEveryCapture) {
  SyntheticSceneConfig config;
  config.camera_count = 8;  // captures
  config.point_count = 300;
  config.point_layout = SyntheticPointLayout::Shell;
  SyntheticLens fisheye;
  fisheye.projection = CentralCameraProjection::Equidistant;
  fisheye.field_of_view_degrees = 190.0;
  fisheye.width = 1000;
  fisheye.height = 1000;
  SyntheticLens frame;
  frame.field_of_view_degrees = 70.0;
  config.lenses = {fisheye, frame};
  // Role 1: the frame camera half a unit to the side, turned 90 degrees about the rig's y axis.
  const double s = std::sqrt(0.5);
  config.rig_roles = {SyntheticRigRole{0, kIdentityPose}, SyntheticRigRole{1, {s, 0.0, s, 0.0, 0.5, 0.0, 0.0}}};
  const SyntheticScene scene = makeSyntheticScene(config);
  ASSERT_EQ(scene.poses.size(), 16U);
  EXPECT_EQ(scene.role_count, 2);
  for (std::size_t image = 0; image < scene.poses.size(); ++image) {
    const int capture = scene.image_position[image];
    const int role = scene.image_role[image];
    EXPECT_EQ(capture, static_cast<int>(image / 2));
    EXPECT_EQ(role, static_cast<int>(image % 2));
    EXPECT_EQ(scene.image_lens[image], static_cast<std::uint32_t>(role));
    const Pose expected =
        composeSyntheticPose(scene.capture_poses[static_cast<std::size_t>(capture)],
                             config.rig_roles[static_cast<std::size_t>(role)].extrinsics);
    for (std::size_t k = 0; k < 7; ++k) {
      EXPECT_NEAR(scene.poses[image][k], expected[k], 1e-12);
    }
  }
  // The reference camera sits at the capture pose; the role camera half a unit along its x axis.
  EXPECT_EQ(scene.poses[0], scene.capture_poses[0]);
  const std::array<double, 9> r = rotationFromQuaternion({scene.poses[0][0], scene.poses[0][1], scene.poses[0][2],
                                                          scene.poses[0][3]});
  EXPECT_NEAR(scene.poses[1][4] - scene.poses[0][4], 0.5 * r[0], 1e-12);
  EXPECT_NEAR(scene.poses[1][5] - scene.poses[0][5], 0.5 * r[3], 1e-12);
  const Pose& ref = scene.poses[2];
  const Pose& side = scene.poses[3];
  EXPECT_NEAR(rotationAngleDegrees({ref[0], ref[1], ref[2], ref[3]}, {side[0], side[1], side[2], side[3]}), 90.0, 1e-9);
  expectObservationsProjectThroughTheirLenses(scene);
}

TEST(SyntheticSceneTimeSeries, MomentsShareFixedCamerasAndStaticPoints) {
  SyntheticSceneConfig config;
  config.camera_count = 6;
  config.point_count = 400;
  config.moment_count = 3;
  config.moment_dynamic_point_fraction = 0.5;
  const SyntheticScene scene = makeSyntheticScene(config);
  ASSERT_EQ(scene.poses.size(), 18U);
  for (std::size_t image = 0; image < 18U; ++image) {
    EXPECT_EQ(scene.image_moment[image], static_cast<std::int32_t>(image / 6));
    EXPECT_EQ(scene.image_position[image], static_cast<std::int32_t>(image % 6));
    EXPECT_EQ(scene.poses[image], scene.poses[image % 6]);
  }
  const std::vector<std::set<std::uint32_t>> cameras = camerasOfPoints(scene);
  int dynamic = 0;
  int static_across_moments = 0;
  for (std::size_t point = 0; point < scene.points.size(); ++point) {
    const std::int32_t moment = scene.point_moment[point];
    std::set<std::int32_t> moments;
    for (const std::uint32_t camera : cameras[point]) {
      moments.insert(scene.image_moment[camera]);
    }
    if (moment >= 0) {
      ++dynamic;
      EXPECT_EQ(moments, (std::set<std::int32_t>{moment}));
    } else {
      static_across_moments += moments.size() == 3U ? 1 : 0;
    }
  }
  EXPECT_GT(dynamic, 100);
  EXPECT_LT(dynamic, 300);
  EXPECT_EQ(static_across_moments, 400 - dynamic);  // fixed cameras see a static point at every moment
}

TEST(SyntheticSceneFiducials, TagCornersAreSquaresSeenTwice) {
  SyntheticSceneConfig config;
  config.camera_layout = SyntheticCameraLayout::Grid;
  config.camera_count = 9;
  config.point_count = 100;
  config.fiducial_tag_count = 3;
  config.fiducial_tag_size = 0.8;
  const SyntheticScene scene = makeSyntheticScene(config);
  ASSERT_EQ(scene.points.size(), 112U);
  for (std::size_t point = 0; point < 100U; ++point) {
    EXPECT_EQ(scene.point_tag[point], -1);
    EXPECT_EQ(scene.point_corner[point], -1);
  }
  const std::vector<std::set<std::uint32_t>> cameras = camerasOfPoints(scene);
  for (int tag = 0; tag < 3; ++tag) {
    const std::size_t first = 100U + 4U * static_cast<std::size_t>(tag);
    for (int corner = 0; corner < 4; ++corner) {
      const std::size_t point = first + static_cast<std::size_t>(corner);
      EXPECT_EQ(scene.point_tag[point], tag);
      EXPECT_EQ(scene.point_corner[point], corner);
      EXPECT_GE(cameras[point].size(), 2U);
      const Point3& a = scene.points[point];
      const Point3& b = scene.points[first + static_cast<std::size_t>((corner + 1) % 4)];
      EXPECT_NEAR(std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]), 0.8, 1e-12);
    }
    const Point3& a = scene.points[first];
    const Point3& c = scene.points[first + 2U];
    EXPECT_NEAR(std::hypot(a[0] - c[0], a[1] - c[1], a[2] - c[2]), 0.8 * std::sqrt(2.0), 1e-12);
  }
  expectObservationsProjectThroughTheirLenses(scene);
}

TEST(SyntheticSceneLenses, CamerasTakeTheirLensesRoundRobin) {
  SyntheticSceneConfig config;
  config.camera_count = 9;
  config.point_count = 300;
  SyntheticLens wide;
  wide.projection = CentralCameraProjection::Equisolid;
  wide.field_of_view_degrees = 150.0;
  wide.width = 1200;
  wide.height = 1200;
  config.lenses = {SyntheticLens{}, wide, SyntheticLens{}};
  config.lenses[2].width = 800;
  config.lenses[2].height = 600;
  const SyntheticScene scene = makeSyntheticScene(config);
  ASSERT_EQ(scene.lens_calibrations.size(), 3U);
  for (std::size_t image = 0; image < 9U; ++image) {
    EXPECT_EQ(scene.image_lens[image], image % 3U);
  }
  EXPECT_EQ(scene.lens_calibrations[1].projection, CentralCameraProjection::Equisolid);
  EXPECT_EQ(scene.lens_calibrations[2].width, 800);
  expectObservationsProjectThroughTheirLenses(scene);
  config.camera_lens = {1, 1, 1, 1, 1, 1, 1, 1, 0};
  EXPECT_EQ(makeSyntheticScene(config).image_lens, (std::vector<std::uint32_t>{1, 1, 1, 1, 1, 1, 1, 1, 0}));
}

}  // namespace
}  // namespace halvestra::algorithms::sfm::testing
