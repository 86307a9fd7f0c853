// End-to-end bundle adjustments of synthetic scenes through the dispatcher and the Ceres back end, and
// the same problem refined by COLMAP's bundle_adjuster as a yardstick.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "algorithms/sfm/ba/ba_solve.h"
#include "algorithms/sfm/ba/testing/colmap_text_model.h"
#include "algorithms/sfm/ba/testing/scene_problem.h"
#include "base/testing/captured_stderr.h"
#include "base/testing/temp_dir.h"

namespace halvestra::algorithms::sfm::ba {
namespace {

using sfm::testing::SyntheticPerturbation;
using sfm::testing::SyntheticScene;
using sfm::testing::SyntheticSceneConfig;

SyntheticPerturbation startingPoint() {
  SyntheticPerturbation perturbation;
  perturbation.rotation_degrees = 0.3;
  perturbation.centre_sigma = 0.05;
  perturbation.point_sigma = 0.05;
  perturbation.focal_scale = 1.02;
  perturbation.exact_cameras = {0, 1};
  perturbation.seed = 77;
  return perturbation;
}

double centreDistance(const std::vector<double>& pose) {
  return std::sqrt(pose[4] * pose[4] + pose[5] * pose[5] + pose[6] * pose[6]);
}

struct SceneCase {
  const char* name;
  CentralCameraProjection projection;
  double fov;
  sfm::testing::SyntheticPointLayout points;
  int point_count;
};

class BundleAdjustmentScene : public ::testing::TestWithParam<SceneCase> {};

// Thirty cameras, 1 px noise and 5 % gross outliers under a Huber loss: the solve converges, the inlier
// RMSE is the noise (within 5 %, after the share of the noise that the free parameters absorb), the
// outliers are the down-weighted observations, and the gauge (camera 0 constant, the distance of camera 1
// from the origin) is held.
TEST_P(BundleAdjustmentScene, ThirtyCamerasWithNoiseAndOutliersConverge) {
  const SceneCase c = GetParam();
  SyntheticSceneConfig config;
  config.camera_count = 30;
  config.point_count = c.point_count;
  config.projection = c.projection;
  config.field_of_view_degrees = c.fov;
  config.point_layout = c.points;
  config.noise_sigma_pixels = 1.0;
  config.outlier_fraction = 0.05;
  config.seed = 2391;
  const SyntheticScene scene = sfm::testing::makeSyntheticScene(config);

  testing::SceneProblemConfig problem_config;
  problem_config.huber_delta = 2.0;
  problem_config.free_intrinsics = {kFrameF, kFrameCx, kFrameCy, kFrameK1, kFrameK2};
  const testing::SceneProblem built =
      testing::buildSceneProblem(scene, sfm::testing::perturbScene(scene, startingPoint()), problem_config);

  BaSolveOptions options;
  options.max_iterations = 100;
  BaSolveResult result;
  {
    const halvestra::testing::CapturedStderr quiet;  // Ceres's progress and configuration lines
    result = solveBaProblem(built.problem, options);
  }
  ASSERT_EQ(result.status, BaSolveStatus::Converged) << result.message;
  ASSERT_TRUE(result.solution_usable);

  const testing::ReprojectionStats stats =
      testing::reprojectionStats(scene, testing::estimateFromResult(built, result));
  EXPECT_EQ(stats.failed, 0U);
  // Every free parameter absorbs a share of the noise: E[RMSE^2] = sigma^2 (1 - p / n).
  const double residuals = 2.0 * static_cast<double>(scene.observations.size() - scene.outlier_count);
  const double parameters = 3.0 * config.point_count + 6.0 * (config.camera_count - 2) + 5.0 + 5.0;
  const double expected = std::sqrt(1.0 - parameters / residuals);
  std::printf("[ %s ] observations=%zu outliers=%zu inlier_rmse=%.4f expected=%.4f iterations=%d\n", c.name,
              scene.observations.size(), scene.outlier_count, stats.rmse_inliers, expected, result.iterations);
  EXPECT_NEAR(stats.rmse_inliers, 1.0, 0.05);
  EXPECT_NEAR(stats.rmse_inliers, expected, 0.05 * expected);

  EXPECT_GE(result.downweighted_observations, static_cast<int>(scene.outlier_count));
  EXPECT_LE(
      result.downweighted_observations,
      static_cast<int>(scene.outlier_count) + static_cast<int>(0.01 * static_cast<double>(scene.observations.size())));

  // The gauge: camera 0 bit for bit, camera 1 at its distance from the origin.
  EXPECT_EQ(result.parameter_values[built.poses[0]], built.problem.parameterBlock(built.poses[0]).values);
  const double distance = centreDistance(built.problem.parameterBlock(built.poses[1]).values);
  EXPECT_NEAR(centreDistance(result.parameter_values[built.poses[1]]), distance, 1e-12 * distance);
  EXPECT_NE(result.parameter_values[built.poses[1]], built.problem.parameterBlock(built.poses[1]).values);
  // The focal length comes back from its 2 % error (to what its correlation with k1 and k2 allows).
  EXPECT_NEAR(result.parameter_values[built.intrinsics][kFrameF], scene.calibration.f, 5e-3 * scene.calibration.f);
}

INSTANTIATE_TEST_SUITE_P(Lenses, BundleAdjustmentScene,
                         ::testing::Values(SceneCase{"frame", CentralCameraProjection::Frame, 60.0,
                                                     sfm::testing::SyntheticPointLayout::Ball, 1500},
                                           SceneCase{"equidistant_190", CentralCameraProjection::Equidistant, 190.0,
                                                     sfm::testing::SyntheticPointLayout::Shell, 1500},
                                           SceneCase{"equisolid_150", CentralCameraProjection::Equisolid, 150.0,
                                                     sfm::testing::SyntheticPointLayout::Shell, 1500}),
                         [](const ::testing::TestParamInfo<SceneCase>& scene_info) {
                           return std::string(scene_info.param.name);
                         });

// The same starting scene written as a COLMAP text model with a RADIAL camera and refined by
// `colmap bundle_adjuster` (squared loss, f, principal point, k1 and k2 free, the same iteration limit and
// tolerances) ends within 1 % of our final RMSE under the same squared loss.
TEST(BundleAdjustmentAgainstColmap, FinalRmseWithinOnePercent) {
  SyntheticSceneConfig config;
  config.camera_count = 30;
  config.point_count = 1000;
  config.noise_sigma_pixels = 1.0;
  config.outlier_fraction = 0.05;
  config.p1 = 0.0;
  config.p2 = 0.0;
  config.seed = 2391;
  const SyntheticScene scene = sfm::testing::makeSyntheticScene(config);
  const sfm::testing::SyntheticEstimate initial = sfm::testing::perturbScene(scene, startingPoint());

  testing::SceneProblemConfig problem_config;
  problem_config.free_intrinsics = {kFrameF, kFrameCx, kFrameCy, kFrameK1, kFrameK2};
  const testing::SceneProblem built = testing::buildSceneProblem(scene, initial, problem_config);
  BaSolveOptions options;
  options.max_iterations = 200;
  options.function_tolerance = 1e-10;
  options.gradient_tolerance = 1e-10;
  options.parameter_tolerance = 1e-10;
  BaSolveResult result;
  {
    const halvestra::testing::CapturedStderr quiet;  // Ceres's progress and configuration lines
    result = solveBaProblem(built.problem, options);
  }
  ASSERT_TRUE(result.solution_usable) << result.message;
  const double ours = testing::reprojectionStats(scene, testing::estimateFromResult(built, result)).rmse_all;

  const halvestra::testing::ScopedTempDir work;
  const testing::ColmapRun colmap =
      testing::runColmapBundleAdjuster(work.path(), scene, initial, options.max_iterations, options.function_tolerance,
                                       options.gradient_tolerance, options.parameter_tolerance);
  ASSERT_TRUE(colmap.ran) << colmap.output;
  ASSERT_TRUE(colmap.refined.has_value()) << "the refined model did not read back";
  const testing::ReprojectionStats theirs = testing::reprojectionStats(scene, *colmap.refined);
  const double initial_rmse = testing::reprojectionStats(scene, initial).rmse_all;
  std::printf("[ colmap ] initial_rmse=%.6f ours=%.6f (%d iterations, %.2f s) colmap=%.6f (%.2f s) ratio=%.6f\n",
              initial_rmse, ours, result.iterations, result.total_seconds, theirs.rmse_all, colmap.seconds,
              theirs.rmse_all / ours);
  EXPECT_EQ(theirs.failed, 0U);
  EXPECT_LT(ours, initial_rmse);
  EXPECT_NEAR(theirs.rmse_all, ours, 0.01 * ours);
}

}  // namespace
}  // namespace halvestra::algorithms::sfm::ba
