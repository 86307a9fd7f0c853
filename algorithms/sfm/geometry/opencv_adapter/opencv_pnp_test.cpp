#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "algorithms/sfm/geometry/opencv_adapter/opencv_geometry_adapter.h"
#include "algorithms/sfm/geometry/testing/geometry_test_fixture.h"
#include "base/testing/failure_text.h"

namespace halvestra::algorithms::sfm::geometry {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

constexpr const char* kCheckCondition =
    "points_3d.size() == observations.size() && points_3d.size() <= static_cast<std::size_t>( "
    "std::numeric_limits<int>::max()) && std::isfinite(threshold) && threshold > 0.0 && minimum_inliers >= 0 && "
    "std::isfinite(intrinsics.f) && intrinsics.f > 0.0 && std::isfinite(intrinsics.cx) && "
    "std::isfinite(intrinsics.cy) && std::isfinite(intrinsics.k1) && std::isfinite(intrinsics.k2)";

// A camera looking at world points: X_cam = R (X - C).
struct PnpScene {
  Matrix3 rotation_row_major{};
  std::array<double, 3> center{};
  PinholeIntrinsics intrinsics{700.0, 400.0, 300.0, -0.08, 0.01};
  std::vector<Point3> points;
  std::vector<Point2> pixels;
  std::vector<Point2> rays;  // undistorted normalized coordinates
  std::vector<bool> outlier;
};

PnpScene makePnpScene(int count, double outlier_fraction, std::uint64_t seed) {
  sfm::testing::SceneRandom random(seed);
  PnpScene scene;
  scene.rotation_row_major = testing::rotationAboutAxis({0.3, -1.0, 0.2}, 0.4);
  scene.center = {1.0, -0.5, -6.0};
  while (static_cast<int>(scene.points.size()) < count) {
    // Points in the camera frame, then moved into the world.
    const std::array<double, 3> in_camera{random.uniform(-2.0, 2.0), random.uniform(-1.5, 1.5),
                                          random.uniform(4.0, 9.0)};
    const Matrix3& r = scene.rotation_row_major;
    Point3 world{};
    for (int i = 0; i < 3; ++i) {
      world[static_cast<std::size_t>(i)] = scene.center[static_cast<std::size_t>(i)] +
                                           r[static_cast<std::size_t>(i)] * in_camera[0] +
                                           r[static_cast<std::size_t>(3 + i)] * in_camera[1] +
                                           r[static_cast<std::size_t>(6 + i)] * in_camera[2];
    }
    scene.points.push_back(world);
    scene.pixels.push_back(testing::projectPinhole(scene.intrinsics, in_camera));
    scene.rays.push_back({in_camera[0] / in_camera[2], in_camera[1] / in_camera[2]});
    scene.outlier.push_back(false);
  }
  const int outliers = static_cast<int>(std::lround(outlier_fraction * count));
  for (int i = 0; i < outliers; ++i) {
    const auto index = static_cast<std::size_t>(i * count / outliers);
    scene.pixels[index][0] += 60.0 + 5.0 * i;
    scene.pixels[index][1] -= 45.0;
    scene.rays[index][0] += (60.0 + 5.0 * i) / scene.intrinsics.f;
    scene.rays[index][1] -= 45.0 / scene.intrinsics.f;
    scene.outlier[index] = true;
  }
  return scene;
}

Matrix3 columnMajor(const Matrix3& row_major) {
  Matrix3 transposed{};
  for (int row = 0; row < 3; ++row) {
    for (int col = 0; col < 3; ++col) {
      transposed[static_cast<std::size_t>(col * 3 + row)] = row_major[static_cast<std::size_t>(row * 3 + col)];
    }
  }
  return transposed;
}

void expectPoseNear(const OpenCvPnpResult& result, const PnpScene& scene, double degrees, double distance) {
  EXPECT_LT(testing::rotationDifferenceDegrees(columnMajor(result.rotation), scene.rotation_row_major), degrees);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(result.center[static_cast<std::size_t>(i)], scene.center[static_cast<std::size_t>(i)], distance);
  }
}

void expectCountersAddUp(const OpenCvPnpResult& result) {
  EXPECT_TRUE(result.returned_pose_checked);
  EXPECT_EQ(result.verified_count, static_cast<std::uint64_t>(result.inlier_count));
  EXPECT_EQ(result.inliers.size(), static_cast<std::size_t>(result.inlier_count));
  EXPECT_TRUE(std::is_sorted(result.inliers.begin(), result.inliers.end()));
  EXPECT_EQ(result.verified_count + result.nonpositive_depth + result.nonfinite + result.reprojection_outliers,
            result.input_count);
  EXPECT_LE(result.retained_mask_count, result.ransac_mask_count);
  EXPECT_LE(result.retained_mask_count, result.verified_count);
}

TEST(OpenCvPnpTest, SizeFailures) {
  const std::vector<Point3> three(3);
  const std::vector<Point3> four(4);
  const std::vector<Point2> five(5);
  const OpenCvPnpConfig config;
  const PinholeIntrinsics k{500.0, 0.0, 0.0, 0.0, 0.0};
  EXPECT_EQ(solvePnpRansacPinholePixels(three, five, k, config).failure_reason, "NOT_ENOUGH_POINTS");
  EXPECT_EQ(solvePnpRansacPinholePixels(four, five, k, config).failure_reason, "MISMATCHED_ARRAY_SIZES");
  EXPECT_EQ(solvePnpRansacOpenCvNormalized(three, five, config, 500.0).failure_reason, "NOT_ENOUGH_POINTS");
  EXPECT_EQ(solvePnpRansacOpenCvNormalized(four, five, config, 500.0).failure_reason, "MISMATCHED_ARRAY_SIZES");
  EXPECT_FALSE(solvePnpRansacPinholePixels(three, five, k, config).returned_pose_checked);
}

TEST(OpenCvPnpTest, PinholePixelsWithDistortionAndOutliers) {
  const PnpScene scene = makePnpScene(80, 0.25, 3);
  OpenCvPnpConfig config;
  config.reprojection_error_px = 2.0;
  config.min_inliers = 20;
  const OpenCvPnpResult result = solvePnpRansacPinholePixels(scene.points, scene.pixels, scene.intrinsics, config);
  ASSERT_EQ(result.failure_reason, "");
  expectPoseNear(result, scene, 1e-6, 1e-6);
  expectCountersAddUp(result);
  EXPECT_TRUE(result.refinement_attempted);
  EXPECT_TRUE(result.refinement_applied);
  EXPECT_EQ(result.inlier_count, 60);
  EXPECT_EQ(result.reprojection_outliers, 20U);
  for (const std::int32_t index : result.inliers) {
    EXPECT_FALSE(scene.outlier[static_cast<std::size_t>(index)]) << index;
  }
  EXPECT_EQ(result.gate_solver_units, 2.0);
  EXPECT_GE(result.validation_seconds, 0.0);

  const OpenCvPnpResult again = solvePnpRansacPinholePixels(scene.points, scene.pixels, scene.intrinsics, config);
  EXPECT_EQ(again.rotation, result.rotation);
  EXPECT_EQ(again.center, result.center);
}

TEST(OpenCvPnpTest, NormalizedRaysClassicEpnpAndUsac) {
  const PnpScene scene = makePnpScene(60, 0.2, 4);
  for (const bool usac : {false, true}) {
    for (const bool epnp : {false, true}) {
      OpenCvPnpConfig config;
      config.reprojection_error_px = 2.0;
      config.use_usac = usac;
      config.use_epnp = epnp;
      config.refine_with_inliers = false;
      const OpenCvPnpResult result = solvePnpRansacOpenCvNormalized(scene.points, scene.rays, config, 700.0);
      ASSERT_EQ(result.failure_reason, "") << usac << epnp;
      EXPECT_FALSE(result.refinement_attempted);
      expectPoseNear(result, scene, 1e-3, 1e-3);
      expectCountersAddUp(result);
      EXPECT_EQ(result.inlier_count, 48);
      EXPECT_DOUBLE_EQ(result.gate_solver_units, 2.0 / 700.0);
    }
  }
}

TEST(OpenCvPnpTest, NormalizedThresholdFallsBackToPixelsWithoutAFocalLength) {
  const PnpScene scene = makePnpScene(30, 0.0, 5);
  OpenCvPnpConfig config;
  config.reprojection_error_px = 0.01;
  for (const double focal : {0.0, -3.0, kNaN}) {
    const OpenCvPnpResult result = solvePnpRansacOpenCvNormalized(scene.points, scene.rays, config, focal);
    EXPECT_EQ(result.gate_solver_units, 0.01) << focal;
    EXPECT_EQ(result.failure_reason, "") << focal;
  }
}

TEST(OpenCvPnpTest, NonFiniteInputOfTheNormalizedEntry) {
  const PnpScene scene = makePnpScene(10, 0.0, 6);
  const OpenCvPnpConfig config;
  std::vector<Point3> points = scene.points;
  std::vector<Point2> rays = scene.rays;
  points[4][1] = kNaN;
  rays[2][0] = std::numeric_limits<double>::infinity();
  // The first offending index decides.
  EXPECT_EQ(solvePnpRansacOpenCvNormalized(points, rays, config, 700.0).failure_reason, "NON_FINITE_NORMALIZED_RAY");
  rays[4][0] = kNaN;
  rays[2] = scene.rays[2];
  // At one index the point is tested before its ray.
  EXPECT_EQ(solvePnpRansacOpenCvNormalized(points, rays, config, 700.0).failure_reason, "NON_FINITE_3D_POINT");
}

TEST(OpenCvPnpTest, TooFewVerifiedInliers) {
  const PnpScene scene = makePnpScene(40, 0.0, 7);
  OpenCvPnpConfig config;
  config.min_inliers = 41;
  const OpenCvPnpResult result = solvePnpRansacPinholePixels(scene.points, scene.pixels, scene.intrinsics, config);
  EXPECT_EQ(result.failure_reason, "INSUFFICIENT_RETURNED_POSE_INLIERS");
  EXPECT_EQ(result.inlier_count, 40);
  expectPoseNear(result, scene, 1e-6, 1e-6);  // the pose stays
}

// ---------------------------------------------------------------------------------------------------
// The re-check on its own

OpenCvPnpResult poseOf(const PnpScene& scene) {
  OpenCvPnpResult result;
  result.rotation = columnMajor(scene.rotation_row_major);
  result.center = scene.center;
  return result;
}

TEST(PnpSupportCheckTest, VerifiesIndependentlyOfTheRansacList) {
  const PnpScene scene = makePnpScene(20, 0.25, 8);
  OpenCvPnpResult result = poseOf(scene);
  result.inliers = {0, 1, 2, 4, 19};  // RANSAC's list; 0 and 4 are outliers (every fourth is one)
  result.failure_reason = "STALE";
  revalidatePnpSupport(scene.points, scene.pixels, scene.intrinsics, 1.0, 3, result);
  EXPECT_EQ(result.failure_reason, "");
  EXPECT_EQ(result.ransac_mask_count, 5U);
  EXPECT_EQ(result.inlier_count, 15);
  EXPECT_EQ(result.retained_mask_count, 3U);  // 1, 2 and 19
  EXPECT_EQ(result.inliers.size(), 15U);  // including those RANSAC left out
  EXPECT_EQ(result.reprojection_outliers, 5U);
  EXPECT_EQ(result.inliers.front(), 1);
  expectCountersAddUp(result);
}

TEST(PnpSupportCheckTest, BehindTheCameraIsNotAReprojectionOutlier) {
  const PnpScene scene = makePnpScene(6, 0.0, 9);
  std::vector<Point3> points = scene.points;
  // Mirror point 3 through the camera centre: it now lies behind the camera.
  for (int i = 0; i < 3; ++i) {
    points[3][static_cast<std::size_t>(i)] =
        2.0 * scene.center[static_cast<std::size_t>(i)] - points[3][static_cast<std::size_t>(i)];
  }
  std::vector<Point2> pixels = scene.pixels;
  pixels[5][1] = kNaN;
  OpenCvPnpResult result = poseOf(scene);
  revalidatePnpSupport(points, pixels, scene.intrinsics, 1.0, 0, result);
  EXPECT_EQ(result.nonpositive_depth, 1U);
  EXPECT_EQ(result.nonfinite, 1U);
  EXPECT_EQ(result.reprojection_outliers, 0U);
  EXPECT_EQ(result.inlier_count, 4);
  expectCountersAddUp(result);
}

TEST(PnpSupportCheckTest, FailuresOfThePose) {
  const PnpScene scene = makePnpScene(6, 0.0, 10);
  OpenCvPnpResult far_off = poseOf(scene);
  far_off.center[0] += 3.0;
  revalidatePnpSupport(scene.points, scene.pixels, scene.intrinsics, 1.0, 0, far_off);
  EXPECT_EQ(far_off.failure_reason, "INSUFFICIENT_RETURNED_POSE_INLIERS") << "min_inliers 0 still needs one";
  EXPECT_EQ(far_off.inlier_count, 0);

  OpenCvPnpResult broken = poseOf(scene);
  broken.rotation[4] = kNaN;
  revalidatePnpSupport(scene.points, scene.pixels, scene.intrinsics, 1.0, 0, broken);
  EXPECT_EQ(broken.failure_reason, "NON_FINITE_PNP_POSE");
  EXPECT_EQ(broken.nonfinite, 6U);
}

TEST(PnpSupportCheckTest, BrokenArguments) {
  const PnpScene scene = makePnpScene(6, 0.0, 11);
  const std::vector<Point2> short_pixels(scene.pixels.begin(), scene.pixels.end() - 1);
  struct Case {
    double threshold;
    std::int32_t minimum;
    PinholeIntrinsics intrinsics;
    bool short_observations;
  };
  const PinholeIntrinsics good = scene.intrinsics;
  PinholeIntrinsics no_focal = good;
  no_focal.f = 0.0;
  PinholeIntrinsics bad_k2 = good;
  bad_k2.k2 = kNaN;
  const Case cases[] = {{1.0, 0, good, true}, {0.0, 0, good, false}, {kNaN, 0, good, false},
                        {1.0, -1, good, false}, {1.0, 0, no_focal, false}, {1.0, 0, bad_k2, false}};
  for (const Case& c : cases) {
    OpenCvPnpResult result = poseOf(scene);
    halvestra::testing::expectRaise(
        [&] {
          revalidatePnpSupport(scene.points, c.short_observations ? std::span<const Point2>(short_pixels)
                                                                  : std::span<const Point2>(scene.pixels),
                               c.intrinsics, c.threshold, c.minimum, result);
        },
        kCheckCondition);
  }
  constexpr const char* kIndexCondition =
      "index >= 0 && static_cast<std::size_t>(index) < ransac_mask.size() && "
      "!ransac_mask[static_cast<std::size_t>(index)]";
  for (const std::vector<std::int32_t>& list :
       {std::vector<std::int32_t>{1, 2, 2}, std::vector<std::int32_t>{-1}, std::vector<std::int32_t>{6}}) {
    OpenCvPnpResult result = poseOf(scene);
    result.inliers = list;
    halvestra::testing::expectRaise([&] { revalidatePnpSupport(scene.points, scene.pixels, good, 1.0, 0, result); },
                         kIndexCondition);
  }
}

}  // namespace
}  // namespace halvestra::algorithms::sfm::geometry
