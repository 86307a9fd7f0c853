#include "algorithms/sfm/geometry/pnp_solver.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "algorithms/sfm/geometry/testing/pnp_test_fixture.h"
#include "base/testing/failure_text.h"

namespace halvestra::algorithms::sfm::geometry {
namespace {

using testing::makePnpKitProblem;
using testing::PnpKitConfig;
using testing::PnpKitProblem;
using testing::rotationErrorDegrees;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double centerError(const PnpResult& result, const PnpKitProblem& problem) {
  return std::hypot(std::hypot(result.center[0] - problem.center[0], result.center[1] - problem.center[1]),
                    result.center[2] - problem.center[2]);
}

PnpRansacConfig configFor(PnpSolver solver) {
  PnpRansacConfig config;
  config.solver = solver;
  config.reprojection_error_px = 3.0;
  config.confidence = 0.999;
  config.max_iterations = 1000;
  config.maximum_workers = 4;
  return config;
}

// fiducial entries every `stride` correspondences, groups of two, weight 2.5.
std::vector<CorrespondenceEvidence> someFiducials(std::size_t count, std::size_t stride) {
  std::vector<CorrespondenceEvidence> evidence(count);
  for (std::size_t i = 0; i < count; i += stride) {
    evidence[i] = {CorrespondenceEvidenceSource::FiducialGeometry, 2.5, 1 + i / (2 * stride)};
  }
  return evidence;
}

TEST(PnpMethodTableTest, NamesAvailabilityAndFullSphereMethod) {
  struct Row {
    int value;
    const char* name;
    bool available;
  };
  const Row rows[] = {{0, "opencv_current", true},        {1, "opencv_iterative", true},
                      {2, "opencv_epnp", true},           {3, "opencv_owned_serial", true},
                      {4, "opencv_owned_parallel", true}, {5, "opengv_kneip", true},
                      {6, "opengv_gao", false},           {7, "opengv_epnp", false},
                      {8, "poselib_ding", false},         {9, "invalid", false},
                      {-1, "invalid", false}};
  for (const Row& row : rows) {
    const auto solver = static_cast<PnpSolver>(row.value);
    EXPECT_EQ(pnpMethodName(solver), row.name) << row.value;
    EXPECT_EQ(pnpSolverAvailable(solver), row.available) << row.value;
  }
  EXPECT_EQ(fullSpherePnpSolver(PnpSolver::OpenCvCurrent), PnpSolver::OpenGvKneip);
  EXPECT_EQ(fullSpherePnpSolver(PnpSolver::OpenCvIterative), PnpSolver::OpenCvIterative);
  EXPECT_EQ(fullSpherePnpSolver(PnpSolver::OpenCvOwnedParallel), PnpSolver::OpenCvOwnedParallel);
}

TEST(PnpMethodTableTest, DefaultsAndFreshResult) {
  const PnpRansacConfig config;
  EXPECT_EQ(config.solver, PnpSolver::OpenCvCurrent);
  EXPECT_EQ(config.reprojection_error_px, 4.0);
  EXPECT_EQ(config.confidence, 0.99);
  EXPECT_EQ(config.min_inliers, 12);
  EXPECT_EQ(config.max_iterations, 100);
  EXPECT_EQ(config.seed, 2391U);
  EXPECT_EQ(config.maximum_workers, 1);
  EXPECT_EQ(config.owned_parallel_serial_prefix_iterations, 4);
  EXPECT_EQ(config.owned_parallel_minimum_remaining_iterations, 96);
  EXPECT_EQ(config.owned_epnp_source_recheck_inlier_margin, 2);

  const PnpResult result = freshPnpResult(PnpSolver::OpenGvKneip);
  EXPECT_EQ(result.solver, PnpSolver::OpenGvKneip);
  EXPECT_EQ(result.rotation, kIdentityRotation);
  EXPECT_EQ(result.workers, 1);
  EXPECT_EQ(result.median_residual_px, -1.0);
  EXPECT_EQ(result.p95_residual_px, -1.0);
  EXPECT_TRUE(result.failure_reason.empty());
  EXPECT_EQ(PnpPose{}.rotation, kIdentityRotation);
}

// Every available method, through the entry a caller of its kind uses, on one camera of the kit with
// 40 % gross outliers and a little pixel noise.
TEST(PnpSolverTest, EveryAvailableMethodRecoversThePoseAtFortyPercentOutliers) {
  PnpKitConfig kit;
  kit.point_count = 300;
  kit.outlier_fraction = 0.4;
  kit.noise_pixels = 0.3;
  const PnpKitProblem problem = makePnpKitProblem(kit);
  ASSERT_GE(problem.points.size(), 200U);

  int methods = 0;
  for (int value = 0; value <= 9; ++value) {
    const auto solver = static_cast<PnpSolver>(value);
    if (!pnpSolverAvailable(solver)) {
      continue;
    }
    ++methods;
    const PnpRansacConfig config = configFor(solver);
    const PnpResult by_rays = solvePnpRansacNormalized(problem.points, problem.rays, config, problem.camera.f, {});
    const PnpResult by_pixels = solvePnpRansacCameraModel(problem.points, problem.pixels, problem.camera, config, {});
    for (const PnpResult* result : {&by_rays, &by_pixels}) {
      SCOPED_TRACE(std::string(pnpMethodName(solver)) + (result == &by_rays ? " normalized" : " camera model"));
      EXPECT_TRUE(result->failure_reason.empty()) << result->failure_reason;
      EXPECT_EQ(result->solver, solver);
      EXPECT_LT(rotationErrorDegrees(result->rotation, problem.rotation), 0.1);
      EXPECT_LT(centerError(*result, problem), 0.02);
      EXPECT_GT(result->solve_seconds, 0.0);
      std::size_t true_inliers = 0;
      for (const std::int32_t index : result->inliers) {
        true_inliers += problem.outlier[static_cast<std::size_t>(index)] ? 0U : 1U;
      }
      EXPECT_EQ(true_inliers, result->inliers.size()) << "an outlier was taken for an inlier";
      EXPECT_GT(result->inliers.size(), problem.points.size() / 2);
    }
  }
  EXPECT_EQ(methods, 6);
}

// A 190-degree equidistant lens sees points behind its image plane: the camera-model entry sends them
// through the bearing RANSAC, whatever frame method is configured.
TEST(PnpSolverTest, FisheyeBeyondNinetyDegreesGoesToTheBearingRansac) {
  for (const CentralCameraProjection projection : {CentralCameraProjection::Equidistant, CentralCameraProjection::Equisolid}) {
    PnpKitConfig kit;
    kit.projection = projection;
    kit.point_count = 400;
    kit.outlier_fraction = 0.4;
    kit.noise_pixels = 0.3;
    const PnpKitProblem problem = makePnpKitProblem(kit);
    std::size_t behind = 0;
    for (const Bearing& bearing : problem.bearings) {
      behind += bearing[2] <= 0.0 ? 1U : 0U;
    }
    ASSERT_GT(behind, 10U);

    const PnpResult result =
        solvePnpRansacCameraModel(problem.points, problem.pixels, problem.camera, configFor(PnpSolver::OpenCvCurrent), {});
    EXPECT_TRUE(result.failure_reason.empty()) << result.failure_reason;
    EXPECT_EQ(result.solver, PnpSolver::OpenGvKneip);
    // A minimal-sample pose (refinement is left to bundle adjustment) at a short fisheye focal length.
    EXPECT_LT(rotationErrorDegrees(result.rotation, problem.rotation), 0.25);
    EXPECT_LT(centerError(result, problem), 0.1);
    EXPECT_TRUE(result.refinement_deferred_to_bundle);

    // Central methods refuse directions at or beyond 90 degrees.
    const PnpResult owned = solvePnpRansacBearings(problem.points, problem.bearings,
                                                   configFor(PnpSolver::OpenCvOwnedSerial), problem.camera.f, {});
    EXPECT_EQ(owned.failure_reason, "FULL_SPHERE_BEARINGS_REQUIRE_CENTRAL_PNP");
    EXPECT_GE(owned.solve_seconds, 0.0);
    const std::vector<CorrespondenceEvidence> evidence = someFiducials(problem.points.size(), 7);
    EXPECT_EQ(solvePnpRansacBearings(problem.points, problem.bearings, configFor(PnpSolver::OpenCvCurrent),
                                     problem.camera.f, evidence)
                  .failure_reason,
              "WEIGHTED_FULL_SPHERE_PNP_REQUIRES_OWNED_CENTRAL_SOLVER");
    const PnpResult weighted_kneip = solvePnpRansacBearings(problem.points, problem.bearings,
                                                            configFor(PnpSolver::OpenGvKneip), problem.camera.f, evidence);
    EXPECT_TRUE(weighted_kneip.failure_reason.empty()) << weighted_kneip.failure_reason;
    EXPECT_GT(weighted_kneip.inlier_weight, static_cast<double>(weighted_kneip.inlier_count));
  }
}

TEST(PnpSolverTest, DisabledBearingMethods) {
  PnpKitConfig kit;
  kit.point_count = 60;
  const PnpKitProblem problem = makePnpKitProblem(kit);
  PnpRansacConfig config = configFor(PnpSolver::OpenGvGao);
  config.max_iterations = 25;
  const PnpResult normalized = solvePnpRansacNormalized(problem.points, problem.rays, config, problem.camera.f, {});
  EXPECT_EQ(normalized.failure_reason, "OPENGV_METHOD_UNAVAILABLE");
  EXPECT_GT(normalized.solve_seconds, 0.0);
  EXPECT_EQ(normalized.rotation, kIdentityRotation);
  EXPECT_EQ(normalized.iterations, 0);
  EXPECT_EQ(solvePnpRansacBearings(problem.points, problem.bearings, config, problem.camera.f, {}).failure_reason,
            "OPENGV_METHOD_UNAVAILABLE");

  // With weighted evidence the bearing entry runs the loop without asking, and every sample is refused.
  const std::vector<CorrespondenceEvidence> evidence = someFiducials(problem.points.size(), 5);
  for (const PnpSolver solver : {PnpSolver::OpenGvGao, PnpSolver::OpenGvEpnp}) {
    config.solver = solver;
    const PnpResult weighted = solvePnpRansacBearings(problem.points, problem.bearings, config, problem.camera.f, evidence);
    EXPECT_EQ(weighted.failure_reason, "PNP_FAILED");
    EXPECT_EQ(weighted.iterations, 25);
    EXPECT_EQ(weighted.hypotheses, 0);
  }
}

TEST(PnpSolverTest, EvidenceRouting) {
  PnpKitConfig kit;
  kit.point_count = 120;
  kit.outlier_fraction = 0.2;
  const PnpKitProblem problem = makePnpKitProblem(kit);
  const std::size_t n = problem.points.size();
  const std::vector<CorrespondenceEvidence> natural(n);
  std::vector<CorrespondenceEvidence> one_fiducial(n);
  one_fiducial[3] = {CorrespondenceEvidenceSource::FiducialGeometry, 2.0, 9};
  const PnpRansacConfig config = configFor(PnpSolver::OpenCvCurrent);
  const PinholeIntrinsics k{problem.camera.f, 0.5 * problem.camera.width + problem.camera.cx,
                            0.5 * problem.camera.height + problem.camera.cy, 0.0, 0.0};

  // Natural-only evidence is no evidence: OpenCV's RANSAC runs and its returned pose is checked.
  const PnpResult plain = solvePnpRansacNormalized(problem.points, problem.rays, config, problem.camera.f, natural);
  EXPECT_TRUE(plain.failure_reason.empty()) << plain.failure_reason;
  EXPECT_EQ(plain.solver, PnpSolver::OpenCvCurrent);
  EXPECT_EQ(plain.iterations, -1);
  EXPECT_EQ(plain.hypotheses, -1);
  EXPECT_TRUE(plain.returned_pose_checked);
  EXPECT_FALSE(plain.rng_owned);

  // One fiducial entry reroutes to our serial RANSAC and its weighted variant.
  const PnpResult weighted = solvePnpRansacNormalized(problem.points, problem.rays, config, problem.camera.f, one_fiducial);
  EXPECT_TRUE(weighted.failure_reason.empty()) << weighted.failure_reason;
  EXPECT_EQ(weighted.solver, PnpSolver::OpenCvOwnedSerial);
  EXPECT_TRUE(weighted.rng_owned);
  EXPECT_GT(weighted.inlier_weight, 0.0);
  EXPECT_GT(weighted.iterations, 0);

  // The pinhole entry: natural evidence hands pixels to OpenCV, a fiducial undistorts here first.
  std::vector<Point2> pixels;
  for (const Point2& ray : problem.rays) {
    pixels.push_back({k.f * ray[0] + k.cx, k.f * ray[1] + k.cy});
  }
  const PnpResult pinhole_plain = solvePnpRansacPinhole(problem.points, pixels, k.f, k.cx, k.cy, 0.0, 0.0, config, natural);
  EXPECT_EQ(pinhole_plain.iterations, -1);
  EXPECT_TRUE(pinhole_plain.returned_pose_checked);
  EXPECT_EQ(pinhole_plain.input_count, n);
  const PnpResult pinhole_weighted =
      solvePnpRansacPinhole(problem.points, pixels, k.f, k.cx, k.cy, 0.0, 0.0, config, one_fiducial);
  EXPECT_EQ(pinhole_weighted.solver, PnpSolver::OpenCvOwnedSerial);
  EXPECT_TRUE(pinhole_weighted.rng_owned);
  EXPECT_LT(rotationErrorDegrees(pinhole_weighted.rotation, problem.rotation), 0.1);
}

TEST(PnpSolverTest, PinholeUndistortion) {
  PnpKitConfig kit;
  kit.point_count = 80;
  const PnpKitProblem problem = makePnpKitProblem(kit);
  const double f = 800.0;
  const double cx = 640.5;
  const double cy = 479.25;
  std::vector<Point2> pixels;
  std::vector<Point2> rays;
  for (const Point2& ray : problem.rays) {
    pixels.push_back({f * ray[0] + cx, f * ray[1] + cy});
    rays.push_back({(pixels.back()[0] - cx) / f, (pixels.back()[1] - cy) / f});
  }
  // Without distortion the twelve passes return ((u - cx) / f, (v - cy) / f) exactly.
  const PnpRansacConfig config = configFor(PnpSolver::OpenCvOwnedSerial);
  const PnpResult by_pixels = solvePnpRansacPinhole(problem.points, pixels, f, cx, cy, 0.0, 0.0, config, {});
  const PnpResult by_rays = solvePnpRansacNormalized(problem.points, rays, config, f, {});
  EXPECT_TRUE(by_pixels.failure_reason.empty()) << by_pixels.failure_reason;
  EXPECT_EQ(by_pixels.rotation, by_rays.rotation);
  EXPECT_EQ(by_pixels.center, by_rays.center);
  EXPECT_EQ(by_pixels.sample_ordered_hash, by_rays.sample_ordered_hash);

  // A radial factor that reaches 0: x_d = 1 with k1 = -1.
  std::vector<Point2> folded = pixels;
  folded[5] = {cx + f, cy};
  EXPECT_EQ(solvePnpRansacPinhole(problem.points, folded, f, cx, cy, -1.0, 0.0, config, {}).failure_reason,
            "PINHOLE_UNDISTORT_FAILED");
}

TEST(PnpSolverTest, CameraModelEntryFailures) {
  PnpKitConfig kit;
  kit.point_count = 40;
  const PnpKitProblem problem = makePnpKitProblem(kit);
  const PnpRansacConfig config = configFor(PnpSolver::OpenCvOwnedParallel);
  const std::vector<Point2> short_pixels(problem.pixels.begin(), problem.pixels.end() - 1);
  EXPECT_EQ(solvePnpRansacCameraModel(problem.points, short_pixels, problem.camera, config, {}).failure_reason,
            "MISMATCHED_ARRAY_SIZES");
  CentralCameraCalibration camera = problem.camera;
  camera.f = kNaN;
  const PnpResult no_focal = solvePnpRansacCameraModel(problem.points, problem.pixels, camera, config, {});
  EXPECT_EQ(no_focal.failure_reason, "INVALID_CALIBRATION");
  EXPECT_EQ(no_focal.solver, PnpSolver::OpenCvOwnedParallel);
  camera = problem.camera;
  camera.projection = static_cast<CentralCameraProjection>(7);
  EXPECT_EQ(solvePnpRansacCameraModel(problem.points, problem.pixels, camera, config, {}).failure_reason,
            "UNSUPPORTED_PROJECTION");
  std::vector<Point2> far_pixels = problem.pixels;
  far_pixels[2] = {kNaN, 3.0};
  EXPECT_EQ(solvePnpRansacCameraModel(problem.points, far_pixels, problem.camera, config, {}).failure_reason,
            "UNDISTORT_FAILED");

  // Equisolid radii of 2 or more, and equidistant angles of pi or more, have no direction.
  for (const auto& [projection, radius] : {std::pair{CentralCameraProjection::Equisolid, 2.0},
                                           std::pair{CentralCameraProjection::Equidistant, 3.2}}) {
    CentralCameraCalibration fisheye;
    fisheye.projection = projection;
    fisheye.width = 1000;
    fisheye.height = 1000;
    fisheye.f = 100.0;
    std::vector<Point2> pixels(problem.points.size(), Point2{500.0, 500.0});  // the principal point: (0, 0, 1)
    pixels[1] = {500.0 + 100.0 * radius, 500.0};
    EXPECT_EQ(solvePnpRansacCameraModel(problem.points, pixels, fisheye, config, {}).failure_reason, "UNDISTORT_FAILED");
    pixels[1] = {500.0 + 100.0 * (radius - 0.1), 500.0};
    EXPECT_NE(solvePnpRansacCameraModel(problem.points, pixels, fisheye, config, {}).failure_reason, "UNDISTORT_FAILED");
  }
}

TEST(PnpSolverTest, BrokenConfigurationsRaise) {
  PnpKitConfig kit;
  kit.point_count = 20;
  const PnpKitProblem problem = makePnpKitProblem(kit);
  const std::string bearing_condition =
      "points_3d.size() == unit_bearings.size() && config.min_inliers >= 0 && config.max_iterations > 0 && "
      "config.maximum_workers >= 1 && std::isfinite(config.reprojection_error_px) && "
      "config.reprojection_error_px > 0.0 && std::isfinite(config.confidence) && config.confidence > 0.0 && "
      "config.confidence < 1.0 && std::isfinite(focal_length_px) && focal_length_px > 0.0";
  std::string normalized_condition = bearing_condition;
  normalized_condition.replace(normalized_condition.find("unit_bearings"), 13, "normalized_rays");

  struct Case {
    const char* what;
    void (*change)(PnpRansacConfig&, double&);
  };
  const Case cases[] = {
      {"min_inliers", [](PnpRansacConfig& c, double&) { c.min_inliers = -1; }},
      {"max_iterations", [](PnpRansacConfig& c, double&) { c.max_iterations = 0; }},
      {"workers", [](PnpRansacConfig& c, double&) { c.maximum_workers = 0; }},
      {"threshold", [](PnpRansacConfig& c, double&) { c.reprojection_error_px = 0.0; }},
      {"threshold NaN", [](PnpRansacConfig& c, double&) { c.reprojection_error_px = kNaN; }},
      {"confidence 1", [](PnpRansacConfig& c, double&) { c.confidence = 1.0; }},
      {"confidence 0", [](PnpRansacConfig& c, double&) { c.confidence = 0.0; }},
      {"focal", [](PnpRansacConfig&, double& f) { f = -1.0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PnpRansacConfig config = configFor(PnpSolver::OpenCvOwnedSerial);
    double f = problem.camera.f;
    c.change(config, f);
    halvestra::testing::expectRaise([&] { solvePnpRansacBearings(problem.points, problem.bearings, config, f, {}); },
                                    bearing_condition);
    halvestra::testing::expectRaise([&] { solvePnpRansacNormalized(problem.points, problem.rays, config, f, {}); },
                                    normalized_condition);
  }
  const std::vector<Point2> short_rays(problem.rays.begin(), problem.rays.end() - 1);
  halvestra::testing::expectRaise(
      [&] { solvePnpRansacNormalized(problem.points, short_rays, configFor(PnpSolver::OpenCvCurrent), 500.0, {}); },
      normalized_condition);

  std::vector<Bearing> bearings = problem.bearings;
  bearings[4] = {1e-7, 0.0, 0.0};
  halvestra::testing::expectRaise(
      [&] { solvePnpRansacBearings(problem.points, bearings, configFor(PnpSolver::OpenGvKneip), 500.0, {}); },
      "std::isfinite(squared_norm) && squared_norm > 1e-12");
  const std::vector<CorrespondenceEvidence> short_evidence = someFiducials(problem.points.size() - 1, 3);
  halvestra::testing::expectRaise(
      [&] {
        solvePnpRansacNormalized(problem.points, problem.rays, configFor(PnpSolver::OpenCvCurrent), 500.0,
                                 short_evidence);
      },
      "evidence.size() == points_3d.size()");
}

TEST(PnpSolverTest, PoseLibSlotIsUnavailable) {
  PnpRansacConfig config = configFor(PnpSolver::PoseLibDing);
  const std::vector<Point3> points(3);
  const std::vector<Bearing> no_bearings;
  const PnpResult result = solvePoseLibDingRansacBearings(points, no_bearings, config, kNaN);
  EXPECT_EQ(result.failure_reason, "POSELIB_NOT_AVAILABLE");
  EXPECT_EQ(result.iterations, 0);
  EXPECT_EQ(result.batch_size, 32);
  EXPECT_TRUE(result.refinement_deferred_to_bundle);

  PnpKitConfig kit;
  kit.point_count = 30;
  const PnpKitProblem problem = makePnpKitProblem(kit);
  EXPECT_EQ(solvePnpRansacNormalized(problem.points, problem.rays, config, problem.camera.f, {}).failure_reason,
            "POSELIB_NOT_AVAILABLE");
  EXPECT_EQ(solvePnpRansacBearings(problem.points, problem.bearings, config, problem.camera.f, {}).failure_reason,
            "POSELIB_NOT_AVAILABLE");
  std::vector<Point2> rays = problem.rays;
  rays[0][0] = std::numeric_limits<double>::infinity();
  halvestra::testing::expectRaise(
      [&] { solvePoseLibDingRansacNormalized(problem.points, rays, config, problem.camera.f); },
      "std::isfinite(norm) && norm > 1e-12");

  std::array<PnpPose, 4> poses{};
  poses[2].center = {1.0, 2.0, 3.0};
  poses[1].rotation[4] = 7.0;
  EXPECT_EQ(solveDingP3p({}, {}, &poses), 0);
  for (const PnpPose& pose : poses) {
    EXPECT_EQ(pose.rotation, kIdentityRotation);
    EXPECT_EQ(pose.center, (std::array<double, 3>{}));
  }
  halvestra::testing::expectRaise([&] { solveDingP3p({}, {}, nullptr); }, "poses != nullptr");
}

}  // namespace
}  // namespace halvestra::algorithms::sfm::geometry
