#include "algorithms/sfm/geometry/pnp_opengv_ransac.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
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

PnpRansacConfig kneipConfig() {
  PnpRansacConfig config;
  config.solver = PnpSolver::OpenGvKneip;
  config.reprojection_error_px = 3.0;
  config.confidence = 0.999;
  config.max_iterations = 500;
  return config;
}

PnpPose truePose(const PnpKitProblem& problem) {
  PnpPose pose;
  pose.rotation = problem.rotation;
  pose.center = problem.center;
  return pose;
}

TEST(OpenGvRansacTest, PercentileInterpolates) {
  EXPECT_EQ(percentile({}, 0.5), -1.0);
  EXPECT_DOUBLE_EQ(percentile({4.0, 1.0, 3.0, 2.0}, 0.5), 2.5);
  EXPECT_DOUBLE_EQ(percentile({4.0, 1.0, 3.0, 2.0}, 0.95), 3.85);
  EXPECT_EQ(percentile({7.0}, 0.0), 7.0);
  EXPECT_EQ(percentile({7.0}, 0.95), 7.0);
  EXPECT_EQ(percentile({7.0, 9.0}, 1.0), 9.0);
}

TEST(OpenGvRansacTest, MethodTableOfTheBearingFamily) {
  EXPECT_EQ(sampleSize(PnpSolver::OpenGvKneip), 3);
  EXPECT_EQ(sampleSize(PnpSolver::OpenGvGao), 3);
  EXPECT_EQ(sampleSize(PnpSolver::OpenGvEpnp), 6);
  EXPECT_EQ(openGvMethod(PnpSolver::OpenGvKneip), 0);
  EXPECT_EQ(openGvMethod(PnpSolver::OpenGvGao), 1);
  EXPECT_EQ(openGvMethod(PnpSolver::OpenGvEpnp), 2);
  halvestra::testing::expectRaise([] { sampleSize(PnpSolver::OpenCvEpnp); }, "false");
  halvestra::testing::expectRaise([] { openGvMethod(PnpSolver::PoseLibDing); }, "false");
}

TEST(OpenGvRansacTest, ScoresAngularErrorsInPixels) {
  PnpKitConfig kit;
  kit.point_count = 40;
  PnpKitProblem problem = makePnpKitProblem(kit);
  const PnpPose pose = truePose(problem);
  const double f = problem.camera.f;
  // Point 0 seen 2 px off (on the tangent plane), point 1 at 90 degrees, point 2 behind.
  const Bearing b0 = problem.bearings[0];
  const Bearing side{-b0[1], b0[0], 0.0};  // orthogonal to b0
  const double side_norm = std::hypot(side[0], side[1]);
  const double shift = 2.0 / f;
  problem.bearings[0] = {b0[0] + shift * side[0] / side_norm, b0[1] + shift * side[1] / side_norm, b0[2]};
  const Bearing b1 = problem.bearings[1];
  problem.bearings[1] = {-b1[1] * 5.0, b1[0] * 5.0, 0.0};  // orthogonal, any length
  problem.bearings[2] = {-problem.bearings[2][0], -problem.bearings[2][1], -problem.bearings[2][2]};

  std::vector<CorrespondenceEvidence> evidence(problem.points.size());
  evidence[0] = {CorrespondenceEvidenceSource::FiducialGeometry, 4.0, 1};
  const double threshold = 3.0;
  const OpenGvModelScore score = scoreModel(pose, problem.points, problem.bearings, f, threshold, evidence);
  const auto n = static_cast<int>(problem.points.size());
  EXPECT_EQ(score.count, n - 2);
  EXPECT_DOUBLE_EQ(score.weight, static_cast<double>(n - 3) + 4.0);
  // Two outliers at the full threshold-squared cost, point 0 at (2 px)^2 times its weight.
  EXPECT_NEAR(score.cost, 2.0 * threshold * threshold + 4.0 * 4.0, 1e-6);

  std::vector<std::int32_t> inliers;
  std::vector<double> residuals;
  collectInliers(pose, problem.points, problem.bearings, f, threshold, &inliers, &residuals);
  ASSERT_EQ(inliers.size(), static_cast<std::size_t>(n - 2));
  EXPECT_EQ(inliers[0], 0);
  EXPECT_EQ(inliers[1], 3);
  EXPECT_NEAR(residuals[0], 2.0, 1e-6);
  halvestra::testing::expectRaise(
      [&] { collectInliers(pose, problem.points, problem.bearings, f, threshold, nullptr, &residuals); },
      "inliers != nullptr && residuals != nullptr");
  const std::vector<Bearing> short_bearings(problem.bearings.begin(), problem.bearings.end() - 1);
  halvestra::testing::expectRaise([&] { scoreModel(pose, problem.points, short_bearings, f, threshold, {}); },
                                  "index < rays.size()");
}

TEST(OpenGvRansacTest, InputFailuresComeBeforeAnyIteration) {
  PnpKitConfig kit;
  kit.point_count = 30;
  const PnpKitProblem problem = makePnpKitProblem(kit);
  const PnpRansacConfig config = kneipConfig();
  // n = k - 1 fails before the bearings are looked at.
  const std::vector<Point3> two(problem.points.begin(), problem.points.begin() + 2);
  const std::vector<Bearing> bad_two{{kNaN, 0.0, 1.0}, {0.0, 0.0, 0.0}};
  EXPECT_EQ(solveOpenGv(two, bad_two, config, 1000.0, {}).failure_reason, "NOT_ENOUGH_POINTS");

  std::vector<Bearing> bearings = problem.bearings;
  bearings[3] = {0.0, 0.0, 0.0};
  const PnpResult zero = solveOpenGv(problem.points, bearings, config, 1000.0, {});
  EXPECT_EQ(zero.failure_reason, "NON_FINITE_NORMALIZED_RAY");
  EXPECT_EQ(zero.iterations, 0);
  std::vector<Point3> points = problem.points;
  points[3][1] = kNaN;
  EXPECT_EQ(solveOpenGv(points, problem.bearings, config, 1000.0, {}).failure_reason, "NON_FINITE_3D_POINT");
  bearings[3] = {kNaN, 0.0, 1.0};  // the bearing is judged before the point
  EXPECT_EQ(solveOpenGv(points, bearings, config, 1000.0, {}).failure_reason, "NON_FINITE_NORMALIZED_RAY");
  const std::vector<Bearing> short_bearings(problem.bearings.begin(), problem.bearings.end() - 1);
  halvestra::testing::expectRaise([&] { solveOpenGv(problem.points, short_bearings, config, 1000.0, {}); },
                                  "index < rays.size()");
  const std::vector<CorrespondenceEvidence> short_evidence(problem.points.size() - 1);
  halvestra::testing::expectRaise(
      [&] { solveOpenGv(problem.points, problem.bearings, config, 1000.0, short_evidence); },
      "evidence.empty() || evidence.size() == points_3d.size()");
}

TEST(OpenGvRansacTest, ExactDataStopsAfterOneIterationAndThreePointsAreEnough) {
  PnpKitConfig kit;
  kit.point_count = 50;
  const PnpKitProblem problem = makePnpKitProblem(kit);
  const PnpResult result = solveOpenGv(problem.points, problem.bearings, kneipConfig(), problem.camera.f, {});
  EXPECT_TRUE(result.failure_reason.empty()) << result.failure_reason;
  EXPECT_EQ(result.iterations, 1);
  EXPECT_GE(result.hypotheses, 1);
  EXPECT_EQ(result.inlier_count, static_cast<int>(problem.points.size()));
  EXPECT_EQ(result.inlier_weight, static_cast<double>(result.inlier_count));
  EXPECT_EQ(result.inlier_weight_ratio, 1.0);
  EXPECT_LT(rotationErrorDegrees(result.rotation, problem.rotation), 1e-6);
  EXPECT_LT(result.median_residual_px, 1e-6);
  EXPECT_GE(result.p95_residual_px, result.median_residual_px);
  EXPECT_TRUE(result.refinement_deferred_to_bundle);
  EXPECT_FALSE(result.backend_serialized);

  // n equal to k: RANSAC on the one possible sample; three inliers are too few to defer refinement.
  const std::vector<Point3> three(problem.points.begin(), problem.points.begin() + 3);
  const std::vector<Bearing> three_bearings(problem.bearings.begin(), problem.bearings.begin() + 3);
  PnpRansacConfig config = kneipConfig();
  config.min_inliers = 3;
  const PnpResult minimal = solveOpenGv(three, three_bearings, config, problem.camera.f, {});
  EXPECT_TRUE(minimal.failure_reason.empty()) << minimal.failure_reason;
  EXPECT_EQ(minimal.inlier_count, 3);
  EXPECT_FALSE(minimal.refinement_deferred_to_bundle);
}

TEST(OpenGvRansacTest, OutliersSupportAndSeeds) {
  PnpKitConfig kit;
  kit.point_count = 200;
  kit.outlier_fraction = 0.4;
  kit.noise_pixels = 0.3;
  const PnpKitProblem problem = makePnpKitProblem(kit);
  PnpRansacConfig config = kneipConfig();
  const PnpResult result = solveOpenGv(problem.points, problem.bearings, config, problem.camera.f, {});
  EXPECT_TRUE(result.failure_reason.empty()) << result.failure_reason;
  EXPECT_LT(rotationErrorDegrees(result.rotation, problem.rotation), 0.1);
  EXPECT_GT(result.iterations, 1);
  EXPECT_LT(result.iterations, config.max_iterations);
  for (const std::int32_t index : result.inliers) {
    EXPECT_FALSE(problem.outlier[static_cast<std::size_t>(index)]);
  }
  // The same seed gives the same run; the support threshold only changes the verdict.
  const PnpResult again = solveOpenGv(problem.points, problem.bearings, config, problem.camera.f, {});
  EXPECT_EQ(again.rotation, result.rotation);
  EXPECT_EQ(again.iterations, result.iterations);
  config.min_inliers = result.inlier_count + 1;
  const PnpResult short_support = solveOpenGv(problem.points, problem.bearings, config, problem.camera.f, {});
  EXPECT_EQ(short_support.failure_reason, "INSUFFICIENT_INLIERS");
  EXPECT_EQ(short_support.rotation, result.rotation);
  EXPECT_EQ(short_support.inliers, result.inliers);
  // Without weighted evidence no fiducial group is ever counted.
  config.min_inliers = 0;
  config.min_inlier_fiducial_groups = 1;
  EXPECT_EQ(solveOpenGv(problem.points, problem.bearings, config, problem.camera.f, {}).failure_reason,
            "INSUFFICIENT_INLIERS");
}

TEST(OpenGvRansacTest, WeightedSamplingAndGroupGates) {
  PnpKitConfig kit;
  kit.point_count = 120;
  kit.outlier_fraction = 0.3;
  const PnpKitProblem problem = makePnpKitProblem(kit);
  std::vector<CorrespondenceEvidence> evidence(problem.points.size());
  std::size_t groups = 0;
  for (std::size_t i = 1; i < evidence.size() && groups < 2; ++i) {
    if (!problem.outlier[i]) {
      evidence[i] = {CorrespondenceEvidenceSource::FiducialGeometry, 5.0, ++groups};
    }
  }
  PnpRansacConfig config = kneipConfig();
  config.max_iterations = 40;
  const PnpResult weighted = solveOpenGv(problem.points, problem.bearings, config, problem.camera.f, evidence);
  EXPECT_TRUE(weighted.failure_reason.empty()) << weighted.failure_reason;
  EXPECT_DOUBLE_EQ(weighted.inlier_weight, static_cast<double>(weighted.inlier_count) + 8.0);
  EXPECT_EQ(weighted.inlier_fiducial_groups, 2U);
  EXPECT_DOUBLE_EQ(weighted.inlier_weight_ratio,
                   weighted.inlier_weight / (static_cast<double>(problem.points.size()) + 8.0));

  config.min_sample_fiducial_groups = 3;
  const PnpResult refused = solveOpenGv(problem.points, problem.bearings, config, problem.camera.f, evidence);
  EXPECT_EQ(refused.failure_reason, "PNP_FAILED");
  EXPECT_EQ(refused.iterations, 40);
  EXPECT_EQ(refused.hypotheses, 0);
  EXPECT_EQ(refused.rotation, kIdentityRotation);

  config.min_sample_fiducial_groups = 0;
  config.min_inlier_fiducial_groups = 3;
  EXPECT_EQ(solveOpenGv(problem.points, problem.bearings, config, problem.camera.f, evidence).failure_reason,
            "INSUFFICIENT_INLIERS");
}

}  // namespace
}  // namespace halvestra::algorithms::sfm::geometry
