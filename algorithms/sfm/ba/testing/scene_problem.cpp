#include "algorithms/sfm/ba/testing/scene_problem.h"

#include <cmath>
#include <memory>

#include "algorithms/sfm/ba/metashape_reprojection_factor.h"

namespace halvestra::algorithms::sfm::ba::testing {

SceneProblem buildSceneProblem(const SyntheticScene& scene, const SyntheticEstimate& estimate,
                               const SceneProblemConfig& config) {
  SceneProblem built;
  BaProblem& problem = built.problem;
  problem.reserve(scene.poses.size() + scene.points.size() + 1, scene.observations.size(), 4);
  const ManifoldId se3 = problem.registerManifold(std::make_unique<SE3Manifold>(), "pose");
  const ManifoldId fixed_norm = problem.registerManifold(makeFixedTranslationNormManifold(), "pose fixed |C|");
  const ManifoldId homogeneous = problem.registerManifold(std::make_unique<HomogeneousPoint3DManifold>(), "point");
  ManifoldId intrinsics_manifold = kNoManifold;
  if (!config.free_intrinsics.empty()) {
    intrinsics_manifold =
        problem.registerManifold(std::make_unique<FreezeSubsetManifold>(
                                     std::make_unique<EuclideanManifold>(kFrameIntrinsicCount), config.free_intrinsics),
                                 "intrinsics");
  }
  for (std::size_t camera = 0; camera < estimate.poses.size(); ++camera) {
    const bool constant = camera == 0 && config.fix_first_pose;
    const ManifoldId manifold = camera == 1 && config.fix_second_camera_distance ? fixed_norm : se3;
    built.poses.push_back(problem.addParameterBlock(BaParameterBlockType::PoseSE3, manifold,
                                                    estimate.poses[camera].data(), kPoseValueCount, constant,
                                                    "camera " + std::to_string(camera)));
  }
  for (std::size_t index = 0; index < estimate.points.size(); ++index) {
    const auto& p = estimate.points[index];
    const double norm = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2] + 1.0);
    const double values[4] = {p[0] / norm, p[1] / norm, p[2] / norm, 1.0 / norm};
    built.points.push_back(problem.addParameterBlock(BaParameterBlockType::PointHomogeneous3D, homogeneous, values, 4,
                                                     false, "point " + std::to_string(index)));
  }
  built.intrinsics = problem.addParameterBlock(BaParameterBlockType::IntrinsicsMetashapeFrame, intrinsics_manifold,
                                               estimate.intrinsics.data(), kFrameIntrinsicCount,
                                               config.free_intrinsics.empty(), "intrinsics");
  std::shared_ptr<const LossFunction> loss;
  if (config.huber_delta > 0.0) {
    loss = std::make_shared<HuberLoss>(config.huber_delta);
  }
  for (std::size_t index = 0; index < scene.observations.size(); ++index) {
    const auto& o = scene.observations[index];
    problem.addFactor(std::make_unique<MetashapeReprojectionFactor>(
                          o.u, o.v, config.sigma_pixels, static_cast<double>(scene.calibration.width),
                          static_cast<double>(scene.calibration.height), scene.calibration.projection),
                      {built.poses[o.camera], built.points[o.point], built.intrinsics}, loss, {});
  }
  return built;
}

SyntheticEstimate estimateFromResult(const SceneProblem& built, const BaSolveResult& result) {
  SyntheticEstimate estimate;
  for (const ParameterBlockId id : built.poses) {
    const std::vector<double>& v = result.parameter_values[id];
    estimate.poses.push_back({v[0], v[1], v[2], v[3], v[4], v[5], v[6]});
  }
  for (const ParameterBlockId id : built.points) {
    const std::vector<double>& v = result.parameter_values[id];
    estimate.points.push_back({v[0] / v[3], v[1] / v[3], v[2] / v[3]});
  }
  const std::vector<double>& k = result.parameter_values[built.intrinsics];
  for (int i = 0; i < kFrameIntrinsicCount; ++i) {
    estimate.intrinsics[static_cast<std::size_t>(i)] = k[static_cast<std::size_t>(i)];
  }
  return estimate;
}

ReprojectionStats reprojectionStats(const SyntheticScene& scene, const SyntheticEstimate& estimate) {
  ReprojectionStats stats;
  double all = 0.0;
  double inliers = 0.0;
  std::size_t all_count = 0;
  std::size_t inlier_count = 0;
  for (const auto& o : scene.observations) {
    const auto& p = estimate.points[o.point];
    const double point[4] = {p[0], p[1], p[2], 1.0};
    double u = 0.0;
    double v = 0.0;
    if (!projectHomogeneousPoint(scene.calibration.projection, estimate.poses[o.camera].data(), point,
                                 estimate.intrinsics.data(), static_cast<double>(scene.calibration.width),
                                 static_cast<double>(scene.calibration.height), false, &u, &v)) {
      ++stats.failed;
      continue;
    }
    const double squared = (u - o.u) * (u - o.u) + (v - o.v) * (v - o.v);
    all += squared;
    all_count += 2;
    if (!o.outlier) {
      inliers += squared;
      inlier_count += 2;
    }
  }
  stats.rmse_all = all_count > 0 ? std::sqrt(all / static_cast<double>(all_count)) : 0.0;
  stats.rmse_inliers = inlier_count > 0 ? std::sqrt(inliers / static_cast<double>(inlier_count)) : 0.0;
  return stats;
}

SyntheticScene benchmarkGridScene(int cameras, int points) {
  sfm::testing::SyntheticSceneConfig config;
  config.camera_layout = sfm::testing::SyntheticCameraLayout::Grid;
  config.camera_count = cameras;
  config.point_count = points;
  config.grid_spacing = 4.0;
  config.noise_sigma_pixels = 1.0;
  config.p1 = 0.0;
  config.p2 = 0.0;
  config.seed = 2391;
  return sfm::testing::makeSyntheticScene(config);
}

SyntheticEstimate benchmarkGridStart(const SyntheticScene& scene) {
  sfm::testing::SyntheticPerturbation perturbation;
  perturbation.exact_cameras = {0, 1};
  perturbation.focal_scale = 1.02;
  return sfm::testing::perturbScene(scene, perturbation);
}

std::vector<int> benchmarkFreeIntrinsics() { return {kFrameF, kFrameCx, kFrameCy, kFrameK1, kFrameK2}; }

}  // namespace halvestra::algorithms::sfm::ba::testing
