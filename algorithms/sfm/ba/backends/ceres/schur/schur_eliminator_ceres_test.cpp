// Ceres's Schur solvers and preconditioners on the program's eliminator: they really call it, and they
// reach the final cost that Ceres's own eliminator gives them.
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <ceres/autodiff_cost_function.h>
#include <ceres/problem.h>
#include <ceres/rotation.h>
#include <ceres/solver.h>
#include <gtest/gtest.h>

#include "algorithms/sfm/ba/backends/ceres/ceres_backend.h"
#include "algorithms/sfm/ba/backends/ceres/schur/schur_eliminator.h"
#include "algorithms/sfm/ba/backends/ceres/schur/testing/pristine_schur_eliminator.h"
#include "algorithms/sfm/ba/backends/ceres/schur/testing/schur_test_helpers.h"
#include "algorithms/sfm/ba/testing/scene_problem.h"
#include "base/testing/scoped_environment.h"

namespace halvestra::algorithms::sfm::ba::ceres_backend {
namespace {

// Ceres's solvers create their eliminators through `factory` while the object lives.
class ScopedSchurFactory {
 public:
  explicit ScopedSchurFactory(CeresSchurEliminatorFactory factory)
      : previous_(setCeresSchurEliminatorFactory(factory)) {}
  ~ScopedSchurFactory() { setCeresSchurEliminatorFactory(previous_); }
  ScopedSchurFactory(const ScopedSchurFactory&) = delete;
  ScopedSchurFactory& operator=(const ScopedSchurFactory&) = delete;

 private:
  CeresSchurEliminatorFactory previous_;
};

// What a solve did: its final cost and how often the program's eliminators were created and used.
struct SolveRecord {
  double final_cost = 0.0;
  std::uint64_t created = 0;
  std::uint64_t eliminations = 0;
  std::uint64_t back_substitutions = 0;
};

template <typename Solve>
SolveRecord recordSolve(CeresSchurEliminatorFactory factory, Solve solve) {
  const ScopedSchurFactory scoped(factory);
  const SchurEliminatorCounters before = schurEliminatorCounters();
  SolveRecord record;
  record.final_cost = solve();
  const SchurEliminatorCounters after = schurEliminatorCounters();
  record.created = after.created - before.created;
  record.eliminations = after.eliminations - before.eliminations;
  record.back_substitutions = after.back_substitutions - before.back_substitutions;
  return record;
}

sfm::testing::SyntheticScene scene(int cameras, int points) {
  sfm::testing::SyntheticSceneConfig config;
  config.camera_count = cameras;
  config.point_count = points;
  config.noise_sigma_pixels = 0.5;
  config.seed = 29;
  return sfm::testing::makeSyntheticScene(config);
}

ba::testing::SceneProblem sceneProblem(const sfm::testing::SyntheticScene& synthetic,
                                       std::vector<int> free_intrinsics) {
  sfm::testing::SyntheticPerturbation perturbation;
  perturbation.exact_cameras = {0};
  ba::testing::SceneProblemConfig config;
  config.free_intrinsics = std::move(free_intrinsics);
  return ba::testing::buildSceneProblem(synthetic, sfm::testing::perturbScene(synthetic, perturbation), config);
}

// The Ceres back end with each Schur solver (and its Schur-Jacobi preconditioner) at one and four
// threads: Ceres eliminates with the program's family, and reaches the cost of Ceres's own eliminator.
TEST(SchurEliminatorInCeres, BackEndSolversReachCeresOwnFinalCost) {
  const sfm::testing::SyntheticScene synthetic = scene(8, 120);
  // Constant intrinsics give the variant <2,3,6>; one free intrinsic adds a block of another size, <2,3,d>.
  const ba::testing::SceneProblem fixed_intrinsics = sceneProblem(synthetic, {});
  const ba::testing::SceneProblem free_intrinsic = sceneProblem(synthetic, {0});
  struct Case {
    const char* name;
    const ba::testing::SceneProblem* problem;
    BaLinearSolverKind solver;
    bool schur_jacobi;
  };
  for (const Case& c : {Case{"sparse_schur", &fixed_intrinsics, BaLinearSolverKind::SparseSchur, false},
                        Case{"sparse_schur free intrinsic", &free_intrinsic, BaLinearSolverKind::SparseSchur, false},
                        Case{"dense_schur", &fixed_intrinsics, BaLinearSolverKind::DenseSchur, false},
                        Case{"iterative_schur schur_jacobi", &fixed_intrinsics, BaLinearSolverKind::IterativeSchur,
                             true}}) {
    for (const int threads : {1, 4}) {
      const std::string label = std::string(c.name) + ", " + std::to_string(threads) + " threads";
      BaSolveOptions options;
      options.linear_solver = c.solver;
      options.schur_jacobi_diagnostic = c.schur_jacobi;
      options.num_threads = threads;
      options.max_iterations = 100;
      options.function_tolerance = 1e-12;
      options.gradient_tolerance = 1e-12;
      const auto solve = [&]() {
        CeresBackend backend;
        const BaSolveResult result = backend.solve(c.problem->problem, options);
        EXPECT_TRUE(result.solution_usable) << label << ": " << result.message;
        return result.final_cost;
      };
      const SolveRecord ours = recordSolve(nullptr, solve);
      const SolveRecord ceres = recordSolve(&testing::createPristineSchurEliminator, solve);
      EXPECT_GE(ours.created, 1U) << label;
      EXPECT_GT(ours.eliminations, 1U) << label;
      EXPECT_EQ(ceres.created, 0U) << label;
      EXPECT_EQ(ceres.eliminations, 0U) << label;
      EXPECT_NEAR(ours.final_cost, ceres.final_cost, 1e-9 * ceres.final_cost) << label;
      if (c.schur_jacobi) {
        // The preconditioner eliminates without ever back-substituting.
        EXPECT_EQ(ours.back_substitutions, 0U) << label;
      } else {
        EXPECT_GE(ours.back_substitutions, 1U) << label;
      }
    }
  }
}

// A plain bundle-adjustment problem for Ceres: angle-axis and translation cameras (6), points (3),
// unit focal length.
struct Reprojection {
  Reprojection(double observed_u, double observed_v) : u(observed_u), v(observed_v) {}
  template <typename T>
  bool operator()(const T* camera, const T* point, T* residual) const {
    T p[3];
    ceres::AngleAxisRotatePoint(camera, point, p);
    p[0] += camera[3];
    p[1] += camera[4];
    p[2] += camera[5];
    residual[0] = p[0] / p[2] - u;
    residual[1] = p[1] / p[2] - v;
    return true;
  }
  double u;
  double v;
};

struct PlainProblem {
  std::vector<double> cameras;  // 6 per camera
  std::vector<double> points;   // 3 per point
  std::vector<std::vector<int>> observers;
  std::vector<std::vector<double>> observations;  // per point, 2 per observer
};

PlainProblem plainProblem(int cameras, int points) {
  std::mt19937_64 engine(17);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  PlainProblem problem;
  std::vector<double> truth;
  for (int c = 0; c < cameras; ++c) {
    const double camera[6] = {0.05 * unit(engine), 0.05 * unit(engine), 0.05 * unit(engine),
                              0.5 * c - 0.25 * cameras, 0.2 * unit(engine), 0.1 * unit(engine)};
    truth.insert(truth.end(), camera, camera + 6);
  }
  for (int p = 0; p < points; ++p) {
    const double point[3] = {unit(engine) * cameras * 0.3, unit(engine), 8.0 + 2.0 * unit(engine)};
    problem.points.insert(problem.points.end(), point, point + 3);
    std::vector<int> seen;
    std::vector<double> uv;
    for (int c = 0; c < cameras; ++c) {
      if (c != 0 && std::uniform_int_distribution<int>(0, 2)(engine) == 0) {
        continue;
      }
      double projected[2];
      Reprojection(0.0, 0.0)(&truth[6 * c], point, projected);
      seen.push_back(c);
      uv.push_back(projected[0] + 1e-3 * unit(engine));
      uv.push_back(projected[1] + 1e-3 * unit(engine));
    }
    problem.observers.push_back(seen);
    problem.observations.push_back(uv);
  }
  problem.cameras = truth;
  for (std::size_t i = 6; i < problem.cameras.size(); ++i) {
    problem.cameras[i] += 0.01 * unit(engine);
  }
  for (double& value : problem.points) {
    value += 0.05 * unit(engine);
  }
  return problem;
}

double solvePlain(PlainProblem problem, const ceres::Solver::Options& options) {
  ceres::Problem ceres_problem;
  for (std::size_t p = 0; p < problem.observers.size(); ++p) {
    for (std::size_t k = 0; k < problem.observers[p].size(); ++k) {
      ceres_problem.AddResidualBlock(
          new ceres::AutoDiffCostFunction<Reprojection, 2, 6, 3>(
              new Reprojection(problem.observations[p][2 * k], problem.observations[p][2 * k + 1])),
          nullptr, &problem.cameras[6 * problem.observers[p][k]], &problem.points[3 * p]);
    }
  }
  ceres_problem.SetParameterBlockConstant(&problem.cameras[0]);
  ceres::Solver::Summary summary;
  ceres::Solve(options, &ceres_problem, &summary);
  EXPECT_TRUE(summary.IsSolutionUsable()) << summary.message;
  return summary.final_cost;
}

// The visibility-based preconditioner creates its eliminator through the factory as well.
TEST(SchurEliminatorInCeres, VisibilityPreconditionerEliminatesWithTheFamily) {
  const PlainProblem problem = plainProblem(6, 80);
  for (const int threads : {1, 3}) {
    ceres::Solver::Options options;
    options.linear_solver_type = ceres::ITERATIVE_SCHUR;
    options.preconditioner_type = ceres::CLUSTER_JACOBI;
    options.num_threads = threads;
    options.max_num_iterations = 50;
    options.function_tolerance = 1e-12;
    const auto solve = [&]() { return solvePlain(problem, options); };
    const SolveRecord ours = recordSolve(nullptr, solve);
    const SolveRecord ceres = recordSolve(&testing::createPristineSchurEliminator, solve);
    EXPECT_GE(ours.created, 1U);
    EXPECT_GT(ours.eliminations, 1U);
    EXPECT_EQ(ours.back_substitutions, 0U);
    EXPECT_EQ(ceres.eliminations, 0U);
    EXPECT_NEAR(ours.final_cost, ceres.final_cost, 1e-9 * ceres.final_cost) << threads << " threads";
  }
}

// With the sizes <2,3,6> and a single retained block, Ceres's Schur solver uses its own one-block
// eliminator and nothing of the family runs; its Schur-Jacobi preconditioner still takes the family.
TEST(SchurEliminatorInCeres, OneRetainedBlockKeepsCeresOneBlockEliminator) {
  const PlainProblem problem = plainProblem(2, 40);  // camera 0 constant: one retained camera block
  ceres::Solver::Options options;
  options.linear_solver_type = ceres::SPARSE_SCHUR;
  options.max_num_iterations = 10;
  const SolveRecord direct = recordSolve(nullptr, [&]() { return solvePlain(problem, options); });
  EXPECT_EQ(direct.created, 0U);
  EXPECT_EQ(direct.eliminations, 0U);

  options.linear_solver_type = ceres::ITERATIVE_SCHUR;
  options.preconditioner_type = ceres::SCHUR_JACOBI;
  const SolveRecord iterative = recordSolve(nullptr, [&]() { return solvePlain(problem, options); });
  EXPECT_GE(iterative.created, 1U);
  EXPECT_GT(iterative.eliminations, 0U);
}

// A four-thread bundle adjustment with its shared intrinsics free, both switches unset: Init reports
// private right-hand sides and hot f blocks (the intrinsics block is in every row block), every epoch
// allocates each private store once, and two solves give the same bits. Every camera of this scene
// sees every point, so the cameras are hot too and no reduced-matrix cell is added to by several
// threads in turn; the cells of f blocks that are not hot would be, in whichever order the threads
// reached them.
TEST(SchurEliminatorInCeres, FourThreadBundleAdjustmentAccumulatesPrivately) {
  using testing::occurrences;
  const halvestra::testing::ScopedEnvironment rhs_switch("HALVESTRA_CERES_PRIVATE_RHS", nullptr);
  const halvestra::testing::ScopedEnvironment hot_switch("HALVESTRA_CERES_PRIVATE_HOT_LHS", nullptr);
  const sfm::testing::SyntheticScene synthetic = scene(6, 300);
  const ba::testing::SceneProblem problem = sceneProblem(synthetic, {0, 1, 2});
  BaSolveOptions options;
  options.num_threads = 4;
  options.max_iterations = 20;
  std::vector<BaSolveResult> results;
  for (int run = 0; run < 2; ++run) {
    const SchurEliminatorCounters before = schurEliminatorCounters();
    ::testing::internal::CaptureStderr();
    CeresBackend backend;
    results.push_back(backend.solve(problem.problem, options));
    const std::string logged = ::testing::internal::GetCapturedStderr();
    const std::uint64_t inits = schurEliminatorCounters().inits - before.inits;
    ASSERT_TRUE(results.back().solution_usable) << results.back().message;
    ASSERT_GE(inits, 1U);
    EXPECT_EQ(occurrences(logged, "[ceres-private-rhs] flag=1 threads=4 enabled=1 "), inits) << logged;
    const std::size_t summary = logged.find("[ceres-hot-schur] flag=1 seed=2391 threads=4 retained_blocks=");
    ASSERT_NE(summary, std::string::npos) << logged;
    const std::size_t hot_at = logged.find("hot_blocks=", summary) + std::strlen("hot_blocks=");
    EXPECT_GE(std::stoi(logged.substr(hot_at)), 1) << logged;
    EXPECT_EQ(std::stoi(logged.substr(hot_at)), 6) << "every free camera and the intrinsics: " << logged;
    EXPECT_NE(logged.find("rhs_policy=private_when_present", summary), std::string::npos) << logged;
    EXPECT_EQ(occurrences(logged, "[ceres-hot-schur] preallocate cells="), inits) << logged;
    EXPECT_EQ(occurrences(logged, "[ceres-private-rhs] preallocate rows="), inits) << logged;
  }
  EXPECT_EQ(results[0].iterations, results[1].iterations);
  EXPECT_EQ(std::memcmp(&results[0].final_cost, &results[1].final_cost, sizeof(double)), 0);
  ASSERT_EQ(results[0].parameter_values.size(), results[1].parameter_values.size());
  for (std::size_t block = 0; block < results[0].parameter_values.size(); ++block) {
    const std::vector<double>& a = results[0].parameter_values[block];
    const std::vector<double>& b = results[1].parameter_values[block];
    ASSERT_EQ(a.size(), b.size());
    EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(double)), 0) << "block " << block;
  }
}

}  // namespace
}  // namespace halvestra::algorithms::sfm::ba::ceres_backend
