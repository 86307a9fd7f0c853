#pragma once

// Bundle-adjustment problems from the synthetic scene kit, for the tests and benchmarks: one pose block
// per camera (camera to world), one homogeneous point block per point (unit-norm storage), one shared
// frame intrinsics block, one frame-model reprojection factor per observation; and the reprojection
// statistics of a solved state.
//
//   SceneProblem built = buildSceneProblem(scene, perturbScene(scene, perturbation), config);
//   const BaSolveResult result = solveBaProblem(built.problem, options);
//   const ReprojectionStats stats = reprojectionStats(scene, estimateFromResult(built, result));

#include <cstdint>
#include <vector>

#include "algorithms/sfm/ba/ba_backend.h"
#include "algorithms/sfm/core/testing/synthetic_scene.h"

namespace halvestra::algorithms::sfm::ba::testing {

using sfm::testing::SyntheticEstimate;
using sfm::testing::SyntheticScene;

struct SceneProblemConfig {
  double sigma_pixels = 1.0;               // sigma of every reprojection factor
  double huber_delta = 0.0;                // Huber threshold in sigma units; 0: no loss (plain squares)
  bool fix_first_pose = true;              // camera 0 constant
  bool fix_second_camera_distance = true;  // camera 1 on the fixed-translation-norm manifold (scale gauge)
  std::vector<int> free_intrinsics;        // intrinsics indices to optimise; empty: intrinsics constant
};

struct SceneProblem {
  BaProblem problem;
  std::vector<ParameterBlockId> poses;   // by camera
  std::vector<ParameterBlockId> points;  // by point
  ParameterBlockId intrinsics = 0;
};

SceneProblem buildSceneProblem(const SyntheticScene& scene, const SyntheticEstimate& estimate,
                               const SceneProblemConfig& config);

// The solved poses, points (dehomogenised) and intrinsics of a result.
SyntheticEstimate estimateFromResult(const SceneProblem& built, const BaSolveResult& result);

struct ReprojectionStats {
  double rmse_all = 0.0;      // per pixel coordinate, over every observation that projects
  double rmse_inliers = 0.0;  // per pixel coordinate, over the observations not marked outlier
  std::size_t failed = 0;     // observations that do not project
};

ReprojectionStats reprojectionStats(const SyntheticScene& scene, const SyntheticEstimate& estimate);

// The aerial-grid scene of the BA benchmarks: cameras 4 units apart on a grid, points on the ground,
// 1 px noise, no decentring (so that a radial camera model holds it exactly), seed 2391.
SyntheticScene benchmarkGridScene(int cameras, int points);

// The benchmarks' starting state: cameras 0 and 1 exact, every other camera and point disturbed, the
// focal length 2 % long.
SyntheticEstimate benchmarkGridStart(const SyntheticScene& scene);

// The intrinsics the benchmarks free: f, the principal point, k1 and k2.
std::vector<int> benchmarkFreeIntrinsics();

}  // namespace halvestra::algorithms::sfm::ba::testing
