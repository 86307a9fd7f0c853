#include "algorithms/sfm/ba/backends/ceres/ceres_backend.h"

#include <fstream>
#include <functional>
#include <iostream>
#include <set>
#include <sstream>

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <ceres/autodiff_cost_function.h>
#include <ceres/problem.h>
#include <ceres/types.h>
#include <gtest/gtest.h>

#include "algorithms/sfm/ba/backends/ceres/ceres_fixed_frame_analytic.h"
#include "algorithms/sfm/ba/backends/ceres/ceres_reprojection_functors.h"
#include "algorithms/sfm/ba/metashape_reprojection_factor.h"
#include "algorithms/sfm/ba/reprojection_factor.h"
#include "algorithms/sfm/ba/testing/scene_problem.h"
#include "base/testing/captured_stderr.h"
#include "base/testing/scoped_environment.h"

namespace halvestra::algorithms::sfm::ba {
namespace {

using halvestra::testing::CapturedStderr;
using halvestra::testing::ScopedEnvironment;

constexpr const char* kSwitches[] = {"HALVESTRA_CERES_FRAME_LIGHTWEIGHT",
                                     "HALVESTRA_CERES_FRAME_CONSISTENT_INVALID_JACOBIAN",
                                     "HALVESTRA_CERES_FRAME_SIGNED_DEPTH_PROOF",
                                     "HALVESTRA_CERES_POINT_EUCLIDEAN_CHART", "HALVESTRA_CERES_TRIAL_DIAGNOSTICS",
                                     // the Schur eliminator's, refused before Ceres starts
                                     "HALVESTRA_CERES_PRIVATE_RHS", "HALVESTRA_CERES_PRIVATE_HOT_LHS"};

// Every switch unset for the life of the object, so that the test's own settings are the only ones.
class CleanSwitches {
 public:
  CleanSwitches() {
    for (const char* name : kSwitches) {
      scopes_.push_back(std::make_unique<ScopedEnvironment>(name, nullptr));
    }
  }

 private:
  std::vector<std::unique_ptr<ScopedEnvironment>> scopes_;
};

sfm::testing::SyntheticScene smallScene(CentralCameraProjection projection = CentralCameraProjection::Frame,
                                        double fov = 60.0) {
  sfm::testing::SyntheticSceneConfig config;
  config.camera_count = 6;
  config.point_count = 60;
  config.projection = projection;
  config.field_of_view_degrees = fov;
  config.noise_sigma_pixels = 0.5;
  config.seed = 21;
  return sfm::testing::makeSyntheticScene(config);
}

testing::SceneProblem smallProblem(const sfm::testing::SyntheticScene& scene, std::vector<int> free_intrinsics = {}) {
  sfm::testing::SyntheticPerturbation perturbation;
  perturbation.exact_cameras = {0};
  testing::SceneProblemConfig config;
  config.huber_delta = 2.0;
  config.free_intrinsics = std::move(free_intrinsics);
  return testing::buildSceneProblem(scene, sfm::testing::perturbScene(scene, perturbation), config);
}

struct SwitchCase {
  const char* name;
  const char* value;
  bool rejected;
};

// Each switch takes exactly "0" or "1"; anything else refuses the solve with the switch's own name.
TEST(CeresBackendSwitches, AcceptOnlyZeroOrOne) {
  const sfm::testing::SyntheticScene scene = smallScene();
  const testing::SceneProblem built = smallProblem(scene);
  std::vector<SwitchCase> cases;
  for (const char* name : kSwitches) {
    cases.push_back({name, "2", true});
    cases.push_back({name, "yes", true});
    cases.push_back({name, "", true});
    cases.push_back({name, " 1", true});
    cases.push_back({name, "0", false});
    cases.push_back({name, "1", false});
  }
  for (const SwitchCase& c : cases) {
    const CleanSwitches clean;
    const ScopedEnvironment value(c.name, c.value);
    CapturedStderr captured;
    CeresBackend backend;
    BaSolveOptions options;
    options.max_iterations = 2;
    const BaSolveResult result = backend.solve(built.problem, options);
    if (c.rejected) {
      EXPECT_EQ(result.status, BaSolveStatus::Rejected) << c.name << "=" << c.value;
      EXPECT_EQ(result.message, std::string("Ceres build failed: ") + c.name + " must be 0 or 1")
          << c.name << "=" << c.value;
      EXPECT_EQ(result.total_seconds, -1.0);
      EXPECT_TRUE(result.parameter_values.empty());
      EXPECT_EQ(result.reprojection_squared_sum, -1.0);
    } else {
      EXPECT_NE(result.status, BaSolveStatus::Rejected) << c.name << "=" << c.value << ": " << result.message;
      EXPECT_TRUE(result.solution_usable) << c.name << "=" << c.value;
    }
  }
}

TEST(CeresBackendSwitches, LogLinesAndTheSignedDepthRule) {
  const sfm::testing::SyntheticScene scene = smallScene();
  const testing::SceneProblem built = smallProblem(scene, {0});
  BaSolveOptions options;
  options.max_iterations = 2;
  {
    const CleanSwitches clean;
    CapturedStderr captured;
    CeresBackend backend;
    backend.solve(built.problem, options);
    const std::string text = captured.text();
    EXPECT_NE(text.find("[ceres-frame-invalid-jacobian] enabled=1 policy=constant_fallback_zero_derivative "
                        "production_default=1 seed=2391\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("[ceres-point-chart] euclidean=0 global_storage=unchanged_normalized_homogeneous "
                        "local=finite_world_xyz residual_domain=unchanged owner_requested=0 environment_override=0 "
                        "seed=2391\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("[ceres-frame-signed-depth]"), std::string::npos);
    EXPECT_EQ(text.find("[ceres-frame-evaluator]"), std::string::npos);
  }
  {
    const CleanSwitches clean;
    const ScopedEnvironment proof("HALVESTRA_CERES_FRAME_SIGNED_DEPTH_PROOF", "1");
    const ScopedEnvironment consistent("HALVESTRA_CERES_FRAME_CONSISTENT_INVALID_JACOBIAN", "0");
    CapturedStderr captured;
    CeresBackend backend;
    const BaSolveResult result = backend.solve(built.problem, options);
    EXPECT_EQ(result.status, BaSolveStatus::Rejected);
    EXPECT_EQ(result.message,
              "Ceres build failed: Signed-depth proof requires the consistent-invalid-Jacobian diagnostic");
  }
  {
    const CleanSwitches clean;
    const ScopedEnvironment proof("HALVESTRA_CERES_FRAME_SIGNED_DEPTH_PROOF", "0");
    const ScopedEnvironment light("HALVESTRA_CERES_FRAME_LIGHTWEIGHT", "1");
    CapturedStderr captured;
    CeresBackend backend;
    backend.solve(built.problem, options);
    const std::string text = captured.text();
    EXPECT_NE(text.find("[ceres-frame-signed-depth] enabled=0 proof_fix=allow_negative_world_z "
                        "canonical_geometry_and_visibility=unchanged production_compatible=0 seed=2391\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("[ceres-frame-evaluator] lightweight=1 variable_frame_factors=" +
                        std::to_string(scene.observations.size()) +
                        " equations=shared_unchanged fixed_and_fisheye_policy=unchanged diagnostic_only=1\n"),
              std::string::npos)
        << text;
  }
}

TEST(CeresBackend, RefusalsComeBackAsResults) {
  const CleanSwitches clean;
  CapturedStderr captured;
  const sfm::testing::SyntheticScene scene = smallScene();
  BaSolveOptions options;
  {
    testing::SceneProblem built = smallProblem(scene);
    built.problem.addFactor(std::make_unique<FocalPriorFactor>(1.0, 1.0), {9999}, "dangling");
    CeresBackend backend;
    const BaSolveResult result = backend.solve(built.problem, options);
    EXPECT_EQ(result.status, BaSolveStatus::Rejected);
    EXPECT_EQ(result.message, "BaProblem validation failed: Factor " + std::to_string(built.problem.factorCount() - 1) +
                                  " references invalid param 9999; ");
  }
  struct BuildCase {
    const char* what;
    std::function<void(testing::SceneProblem&)> change;
    std::string expected;
  };
  const std::vector<BuildCase> cases = {
      {"frame factor with two blocks",
       [](testing::SceneProblem& b) {
         b.problem.addFactor(
             std::make_unique<MetashapeReprojectionFactor>(1.0, 1.0, 1.0, 10.0, 10.0, CentralCameraProjection::Frame),
             {b.poses[0], b.points[0]}, "short");
       },
       "MetashapeReprojection factor $ must have pose, point, and intrinsics blocks"},
      {"frame factor with blocks in the wrong slots",
       [](testing::SceneProblem& b) {
         b.problem.addFactor(
             std::make_unique<MetashapeReprojectionFactor>(1.0, 1.0, 1.0, 10.0, 10.0, CentralCameraProjection::Frame),
             {b.points[0], b.poses[0], b.intrinsics}, "swapped");
       },
       "MetashapeReprojection factor $ must have pose, point, and intrinsics blocks"},
      {"a factor naming one block twice",
       [](testing::SceneProblem& b) {
         b.problem.addFactor(
             std::make_unique<MetashapeReprojectionFactor>(1.0, 1.0, 1.0, 10.0, 10.0, CentralCameraProjection::Frame),
             {b.poses[0], b.points[1], b.points[1]}, "twice");
       },
       "Factor $ references parameter block # twice"},
      {"prior on a frame intrinsics block",
       [](testing::SceneProblem& b) {
         b.problem.addFactor(std::make_unique<FocalPriorFactor>(1.0, 1.0), {b.intrinsics}, "prior");
       },
       "Factor $ parameter blocks do not match its slots"},
  };
  for (const BuildCase& c : cases) {
    testing::SceneProblem built = smallProblem(scene);
    c.change(built);
    std::string expected = c.expected;
    expected.replace(expected.find('$'), 1, std::to_string(built.problem.factorCount() - 1));
    if (expected.find('#') != std::string::npos) {
      expected.replace(expected.find('#'), 1, std::to_string(built.points[1]));
    }
    CeresBackend backend;
    const BaSolveResult result = backend.solve(built.problem, options);
    EXPECT_EQ(result.status, BaSolveStatus::Rejected) << c.what;
    EXPECT_EQ(result.message, "Ceres build failed: " + expected) << c.what;
  }
  {
    // A manifold whose size does not fit its block.
    testing::SceneProblem built = smallProblem(scene);
    const ManifoldId wrong = built.problem.registerManifold(std::make_unique<EuclideanManifold>(3), "wrong");
    built.problem.parameterBlock(built.poses[2]).manifold = wrong;
    CeresBackend backend;
    const BaSolveResult result = backend.solve(built.problem, options);
    EXPECT_EQ(result.message, "Ceres build failed: Param " + std::to_string(built.poses[2]) +
                                  " manifold global size 3 does not match data size 7");
  }
  {
    // The trial diagnostics take frame-model reprojections only.
    const ScopedEnvironment trial("HALVESTRA_CERES_TRIAL_DIAGNOSTICS", "1");
    testing::SceneProblem built = smallProblem(scene);
    const double pinhole[5] = {500.0, 0.0, 0.0, 0.0, 0.0};
    const ParameterBlockId k =
        built.problem.addParameterBlock(BaParameterBlockType::IntrinsicsPinhole, kNoManifold, pinhole, 5, true, "");
    built.problem.addFactor(std::make_unique<FocalPriorFactor>(500.0, 1.0), {k}, "prior");
    CeresBackend backend;
    EXPECT_EQ(backend.solve(built.problem, options).message,
              "Ceres build failed: Trial diagnostics support only canonical central reprojection factors");
  }
  EXPECT_EQ(CeresBackend().name(), "CeresBackend (Ceres 2.0.0)");
}

TEST(CeresBackend, PointChartRefusesPointsItCannotHold) {
  const CleanSwitches clean;
  CapturedStderr captured;
  const sfm::testing::SyntheticScene scene = smallScene();
  BaSolveOptions options;
  options.point_euclidean_chart = true;
  {
    testing::SceneProblem built = smallProblem(scene);
    built.problem.parameterBlock(built.points[3]).values = {1.0, 0.0, 0.0, 0.0};
    CeresBackend backend;
    EXPECT_EQ(backend.solve(built.problem, options).message,
              "Ceres build failed: Euclidean point chart requires finite non-infinite homogeneous point blocks");
  }
  {
    testing::SceneProblem built = smallProblem(scene);
    built.problem.parameterBlock(built.points[4]).values[0] += 1e-6;
    CeresBackend backend;
    EXPECT_EQ(backend.solve(built.problem, options).message,
              "Ceres build failed: Euclidean point chart requires normalized homogeneous storage and finite XYZ; "
              "block=" +
                  std::to_string(built.points[4]));
    // Without the chart the same problem solves.
    options.point_euclidean_chart = false;
    CeresBackend plain;
    EXPECT_NE(plain.solve(built.problem, options).status, BaSolveStatus::Rejected);
  }
}

// The translation: constant frame intrinsics give two-block analytic costs, optimised ones three-block
// costs, fisheye factors automatic differentiation, other factors the generic adapter; one loss
// adapter per distinct loss.
TEST(CeresBackend, TranslationChoosesCostsAndSharesLossAdapters) {
  const CleanSwitches clean;
  CapturedStderr captured;
  BaSolveOptions options;
  options.max_iterations = 1;
  struct Case {
    CentralCameraProjection projection;
    bool constant_intrinsics;
    int blocks;
  };
  for (const Case c :
       {Case{CentralCameraProjection::Frame, true, 2}, Case{CentralCameraProjection::Frame, false, 3},
        Case{CentralCameraProjection::Equidistant, true, 2}, Case{CentralCameraProjection::Equisolid, false, 3}}) {
    const sfm::testing::SyntheticScene scene =
        smallScene(c.projection, c.projection == CentralCameraProjection::Frame ? 60.0 : 150.0);
    testing::SceneProblem built = smallProblem(scene, c.constant_intrinsics ? std::vector<int>{} : std::vector<int>{0});
    // A second loss shared by two more factors, and a pinhole prior through the generic adapter.
    const auto other = std::make_shared<HuberLoss>(3.0);
    built.problem.factor(0).loss = other;
    built.problem.factor(1).loss = other;
    const double pinhole[5] = {500.0, 0.0, 0.0, 0.0, 0.0};
    const ParameterBlockId k =
        built.problem.addParameterBlock(BaParameterBlockType::IntrinsicsPinhole, kNoManifold, pinhole, 5, false, "");
    built.problem.addFactor(std::make_unique<FocalPriorFactor>(510.0, 1.0), {k}, "prior");
    CeresBackend backend;
    const BaSolveResult result = backend.solve(built.problem, options);
    ASSERT_NE(result.status, BaSolveStatus::Rejected) << result.message;
    const ceres::Problem* problem = backend.ceresProblem();
    ASSERT_NE(problem, nullptr);
    std::vector<ceres::ResidualBlockId> residual_blocks;
    problem->GetResidualBlocks(&residual_blocks);
    ASSERT_EQ(residual_blocks.size(), built.problem.factorCount());
    std::set<const ceres::LossFunction*> losses;
    for (std::size_t i = 0; i + 1 < residual_blocks.size(); ++i) {
      std::vector<double*> blocks;
      problem->GetParameterBlocksForResidualBlock(residual_blocks[i], &blocks);
      EXPECT_EQ(static_cast<int>(blocks.size()), c.blocks);
      losses.insert(problem->GetLossFunctionForResidualBlock(residual_blocks[i]));
      const ceres::CostFunction* cost = problem->GetCostFunctionForResidualBlock(residual_blocks[i]);
      const bool analytic = dynamic_cast<const ceres_backend::CeresFixedFrameAnalyticCost*>(cost) != nullptr ||
                            dynamic_cast<const ceres_backend::CeresFrameAnalyticCost*>(cost) != nullptr;
      EXPECT_EQ(analytic, c.projection == CentralCameraProjection::Frame);
    }
    EXPECT_EQ(losses.size(), 2U);
    EXPECT_EQ(problem->GetLossFunctionForResidualBlock(residual_blocks.back()), nullptr);
    EXPECT_EQ(result.parameter_values.size(), built.problem.parameterBlockCount());
    EXPECT_EQ(result.parameter_block_count, built.problem.parameterBlockCount());
    EXPECT_EQ(result.residual_count, 2 * scene.observations.size() + 1);
  }
}

TEST(CeresBackend, ResultMapsTheSummary) {
  const CleanSwitches clean;
  CapturedStderr captured;
  const sfm::testing::SyntheticScene scene = smallScene();
  const testing::SceneProblem built = smallProblem(scene, {0, 5});
  BaSolveOptions options;
  options.max_iterations = 100;
  options.num_threads = 0;
  const std::vector<double> pose_before = built.problem.parameterBlock(built.poses[3]).values;
  CeresBackend backend;
  const BaSolveResult converged = backend.solve(built.problem, options);
  EXPECT_EQ(converged.status, BaSolveStatus::Converged) << converged.message;
  EXPECT_TRUE(converged.solution_usable);
  EXPECT_EQ(converged.iterations, static_cast<int>(converged.iteration_log.size()));
  EXPECT_GT(converged.iterations, 1);
  EXPECT_LT(converged.final_cost, converged.initial_cost);
  EXPECT_EQ(converged.threads_given, 1);
  EXPECT_EQ(converged.linear_solver_given, "SPARSE_SCHUR");
  EXPECT_EQ(converged.dense_linear_algebra, "EIGEN");
  EXPECT_EQ(converged.terminal_gradient_inf, converged.iteration_log.back().gradient_max_norm);
  EXPECT_GE(converged.total_seconds, 0.0);
  EXPECT_EQ(converged.gauge_description, "fix_first_pose (6 DOF)");
  EXPECT_EQ(converged.inlier_observations + converged.downweighted_observations,
            static_cast<int>(scene.observations.size()));
  // The problem's own values are untouched; the solved ones travel in the result.
  EXPECT_EQ(built.problem.parameterBlock(built.poses[3]).values, pose_before);
  EXPECT_NE(converged.parameter_values[built.poses[3]], built.problem.parameterBlock(built.poses[3]).values);
  // The constant first pose comes back bit for bit.
  EXPECT_EQ(converged.parameter_values[built.poses[0]], built.problem.parameterBlock(built.poses[0]).values);

  // Without a loss the post-solve statistics restate Ceres's final cost.
  testing::SceneProblemConfig squares;
  squares.free_intrinsics = {0};
  const testing::SceneProblem plain = testing::buildSceneProblem(scene, sfm::testing::exactEstimate(scene), squares);
  CeresBackend plain_backend;
  const BaSolveResult plain_result = plain_backend.solve(plain.problem, options);
  EXPECT_NEAR(plain_result.reprojection_squared_sum, 2.0 * plain_result.final_cost, 1e-9 * plain_result.final_cost);
  EXPECT_EQ(plain_result.downweighted_observations, 0);

  options.max_iterations = 1;
  CeresBackend limited;
  const BaSolveResult stopped = limited.solve(built.problem, options);
  EXPECT_EQ(stopped.status, BaSolveStatus::NoConvergence);
  EXPECT_TRUE(stopped.solution_usable);

  options.max_iterations = 3;
  options.verbose = true;
  CeresBackend verbose;
  const BaSolveResult reported = verbose.solve(built.problem, options);
  EXPECT_NE(reported.message.find("\nSolver Summary"), std::string::npos) << reported.message;
}

TEST(CeresBackend, LinearSolversAndLapack) {
  const CleanSwitches clean;
  CapturedStderr captured;
  const sfm::testing::SyntheticScene scene = smallScene();
  const testing::SceneProblem built = smallProblem(scene, {0});
  // This build configures Ceres as Debian does, with LAPACK.
  ASSERT_TRUE(ceres::IsDenseLinearAlgebraLibraryTypeAvailable(ceres::LAPACK));
  struct Case {
    BaLinearSolverKind kind;
    bool schur_jacobi;
    bool lapack;
    const char* used;
  };
  double reference = -1.0;
  for (const Case c : {Case{BaLinearSolverKind::SparseSchur, false, false, "SPARSE_SCHUR"},
                       Case{BaLinearSolverKind::DenseSchur, false, true, "DENSE_SCHUR"},
                       Case{BaLinearSolverKind::IterativeSchur, true, false, "ITERATIVE_SCHUR"},
                       Case{BaLinearSolverKind::IterativeSchur, false, false, "ITERATIVE_SCHUR"},
                       Case{BaLinearSolverKind::DenseQr, false, true, "DENSE_QR"}}) {
    BaSolveOptions options;
    options.linear_solver = c.kind;
    options.schur_jacobi_diagnostic = c.schur_jacobi;
    options.lapack_diagnostic = c.lapack;
    options.max_iterations = 100;
    options.function_tolerance = 1e-12;
    options.gradient_tolerance = 1e-12;
    CeresBackend backend;
    const BaSolveResult result = backend.solve(built.problem, options);
    ASSERT_TRUE(result.solution_usable) << c.used << ": " << result.message;
    EXPECT_EQ(result.linear_solver_used, c.used);
    EXPECT_EQ(result.dense_linear_algebra, c.lapack ? "LAPACK" : "EIGEN");
    if (reference < 0.0) {
      reference = result.final_cost;
    }
    EXPECT_NEAR(result.final_cost, reference, 1e-6 * reference) << c.used;
  }
}

TEST(CeresBackend, EuclideanPointChartReachesTheSameMinimum) {
  CapturedStderr captured;
  const sfm::testing::SyntheticScene scene = smallScene();
  const testing::SceneProblem built = smallProblem(scene, {0});
  BaSolveOptions options;
  options.max_iterations = 100;
  options.function_tolerance = 1e-12;
  double costs[3] = {};
  int index = 0;
  for (const char* chart : std::initializer_list<const char*>{"0", "1", nullptr}) {
    const CleanSwitches clean;
    std::unique_ptr<ScopedEnvironment> variable;
    if (chart != nullptr) {
      variable = std::make_unique<ScopedEnvironment>("HALVESTRA_CERES_POINT_EUCLIDEAN_CHART", chart);
    }
    options.point_euclidean_chart = chart == nullptr;
    CeresBackend backend;
    const BaSolveResult result = backend.solve(built.problem, options);
    ASSERT_TRUE(result.solution_usable) << result.message;
    costs[index++] = result.final_cost;
  }
  EXPECT_NEAR(costs[1], costs[0], 1e-6 * costs[0]);
  EXPECT_NEAR(costs[2], costs[0], 1e-6 * costs[0]);
  const std::string text = captured.text();
  EXPECT_NE(text.find("euclidean=1 global_storage=unchanged_normalized_homogeneous local=finite_world_xyz "
                      "residual_domain=unchanged owner_requested=0 environment_override=1"),
            std::string::npos);
  EXPECT_NE(text.find("euclidean=1 global_storage=unchanged_normalized_homogeneous local=finite_world_xyz "
                      "residual_domain=unchanged owner_requested=1 environment_override=0"),
            std::string::npos);
}

// The program links its own static Ceres only: no shared libceres is mapped into the process.
TEST(CeresBackend, LinksOnlyTheStaticCeres) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    EXPECT_EQ(line.find("libceres"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace halvestra::algorithms::sfm::ba
