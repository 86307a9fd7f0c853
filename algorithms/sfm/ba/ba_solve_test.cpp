#include "algorithms/sfm/ba/ba_solve.h"

#include <gtest/gtest.h>

#include <cmath>

#include "algorithms/sfm/ba/metashape_reprojection_factor.h"

namespace halvestra::algorithms::sfm::ba {
namespace {

// A factor of a chosen kind whose two residuals are the first value of its second block and 0.
class FixedResidualFactor final : public Factor {
 public:
  explicit FixedResidualFactor(FactorKind kind) : kind_(kind) {}
  FactorKind kind() const override { return kind_; }
  std::vector<BaParameterBlockType> parameterTypes() const override {
    return {BaParameterBlockType::PoseSE3, BaParameterBlockType::PointHomogeneous3D};
  }
  int residualCount() const override { return 2; }
  bool evaluate(double const* const* parameters, double* residuals, double** /*jacobians*/) const override {
    if (std::isnan(parameters[1][0])) {
      return false;
    }
    residuals[0] = parameters[1][0];
    residuals[1] = 0.0;
    return true;
  }
  std::string name() const override { return "FixedResidual"; }

 private:
  FactorKind kind_;
};

struct StatisticsFixture {
  BaProblem problem;
  BaSolveResult result;
  ParameterBlockId pose = 0;

  StatisticsFixture() {
    const double pose_values[7] = {1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    pose = problem.addParameterBlock(BaParameterBlockType::PoseSE3, kNoManifold, pose_values, 7, false, "");
  }

  // A point block whose factor residual is r.
  ParameterBlockId point(double r) {
    const double values[4] = {r, 0.0, 0.0, 1.0};
    return problem.addParameterBlock(BaParameterBlockType::PointHomogeneous3D, kNoManifold, values, 4, false, "");
  }

  void evaluate() {
    result.parameter_values.clear();
    for (std::size_t id = 0; id < problem.parameterBlockCount(); ++id) {
      result.parameter_values.push_back(problem.parameterBlock(static_cast<ParameterBlockId>(id)).values);
    }
    evaluateSolvedFactors(problem, result);
  }
};

TEST(BaSolveDispatch, RefusalsBeforeAnyBackEnd) {
  const BaProblem problem;
  BaSolveOptions options;
  EXPECT_EQ(options.backend, BaBackendKind::Ceres);
  EXPECT_EQ(options.linear_solver, BaLinearSolverKind::SparseSchur);
  options.schur_jacobi_diagnostic = true;
  BaSolveResult result = solveBaProblem(problem, options);
  EXPECT_EQ(result.status, BaSolveStatus::Rejected);
  EXPECT_EQ(result.message, "SCHUR_JACOBI diagnostic requires the Ceres IterativeSchur backend");
  EXPECT_EQ(result.reprojection_squared_sum, -1.0);
  EXPECT_EQ(result.total_seconds, -1.0);
  EXPECT_TRUE(result.parameter_values.empty());

  options = BaSolveOptions{};
  options.lapack_diagnostic = true;
  options.backend = BaBackendKind::Native;
  options.linear_solver = BaLinearSolverKind::DenseQr;
  result = solveBaProblem(problem, options);
  EXPECT_EQ(result.status, BaSolveStatus::Rejected);
  EXPECT_EQ(result.message, "LAPACK diagnostic requires Ceres DenseSchur or DenseQR");
  options.backend = BaBackendKind::Ceres;
  options.linear_solver = BaLinearSolverKind::SparseSchur;
  EXPECT_EQ(solveBaProblem(problem, options).message, "LAPACK diagnostic requires Ceres DenseSchur or DenseQR");

  // Back end 1 is the native solver: an empty problem has nothing to adjust.
  options = BaSolveOptions{};
  options.backend = BaBackendKind::Native;
  result = solveBaProblem(problem, options);
  EXPECT_EQ(result.status, BaSolveStatus::Rejected);
  EXPECT_EQ(result.message, "Native BA has no active parameters");
  EXPECT_EQ(result.linear_solver_used, "NATIVE_SPARSE_NORMAL_LDLT");

  options = BaSolveOptions{};
  options.backend = static_cast<BaBackendKind>(2);
  result = solveBaProblem(problem, options);
  EXPECT_EQ(result.status, BaSolveStatus::Rejected);
  EXPECT_EQ(result.message, "Invalid BA backend enum value");
  EXPECT_STREQ(baBackendKindName(static_cast<BaBackendKind>(2)), "invalid");
  EXPECT_STREQ(baBackendKindName(BaBackendKind::Native), "native");
  EXPECT_STREQ(baLinearSolverKindName(BaLinearSolverKind::IterativeSchur), "iterative_schur");
  EXPECT_STREQ(baLinearSolverKindName(static_cast<BaLinearSolverKind>(4)), "invalid");
}

TEST(BaSolveDispatch, DiagnosticsThatFitReachCeres) {
  const BaProblem problem;
  BaSolveOptions options;
  options.lapack_diagnostic = true;
  options.linear_solver = BaLinearSolverKind::DenseQr;
  const BaSolveResult lapack = solveBaProblem(problem, options);
  EXPECT_NE(lapack.message, "LAPACK diagnostic requires Ceres DenseSchur or DenseQR");
  options = BaSolveOptions{};
  options.schur_jacobi_diagnostic = true;
  options.linear_solver = BaLinearSolverKind::IterativeSchur;
  EXPECT_NE(solveBaProblem(problem, options).message,
            "SCHUR_JACOBI diagnostic requires the Ceres IterativeSchur backend");
}

TEST(EvaluateSolvedFactors, EmptyProblemGivesZeros) {
  StatisticsFixture f;
  f.evaluate();
  EXPECT_EQ(f.result.reprojection_squared_sum, 0.0);
  EXPECT_EQ(f.result.prior_squared_sum, 0.0);
  EXPECT_EQ(f.result.intrinsics_prior_squared_sum, 0.0);
  EXPECT_EQ(f.result.inlier_observations, 0);
  EXPECT_EQ(f.result.downweighted_observations, 0);
  EXPECT_EQ(f.result.points_without_inlier, 0);
}

TEST(EvaluateSolvedFactors, SumsByKindAndInliersBySlope) {
  StatisticsFixture f;
  const auto huber = std::make_shared<HuberLoss>(1.0);
  const ParameterBlockId shared = f.point(0.5);
  const ParameterBlockId far = f.point(3.0);
  const ParameterBlockId lonely = f.point(5.0);
  // No loss: always an inlier, whatever the residual.
  f.problem.addFactor(std::make_unique<FixedResidualFactor>(FactorKind::MetashapeReprojection), {f.pose, far}, "");
  // Shared point: one inlier and one down-weighted observation.
  f.problem.addFactor(std::make_unique<FixedResidualFactor>(FactorKind::MetashapeReprojection), {f.pose, shared}, huber,
                      "");
  f.problem.addFactor(std::make_unique<FixedResidualFactor>(FactorKind::PinholeReprojection), {f.pose, far}, huber, "");
  // A point whose only observation is down-weighted.
  f.problem.addFactor(std::make_unique<FixedResidualFactor>(FactorKind::MetashapeReprojection), {f.pose, lonely}, huber,
                      "");
  // Priors and a kind beyond the table.
  f.problem.addFactor(std::make_unique<FixedResidualFactor>(FactorKind::FocalPrior), {f.pose, shared}, "");
  f.problem.addFactor(std::make_unique<FixedResidualFactor>(FactorKind::RigBaselinePrior), {f.pose, far}, "");
  f.problem.addFactor(std::make_unique<FixedResidualFactor>(static_cast<FactorKind>(9)), {f.pose, far}, "");
  f.evaluate();
  EXPECT_DOUBLE_EQ(f.result.reprojection_squared_sum, 9.0 + 0.25 + 9.0 + 25.0);
  EXPECT_DOUBLE_EQ(f.result.prior_squared_sum, 0.25 + 9.0);
  EXPECT_DOUBLE_EQ(f.result.intrinsics_prior_squared_sum, 0.25);
  EXPECT_EQ(f.result.inlier_observations, 2);
  EXPECT_EQ(f.result.downweighted_observations, 2);
  EXPECT_EQ(f.result.points_without_inlier, 1);
}

TEST(EvaluateSolvedFactors, ScaledHuberCountsAsInlierUntilTheSlopeFallsBelowOneFortieth) {
  const auto scaled = scaledLoss(std::make_shared<HuberLoss>(1.0), 20.0);
  // 20 * delta / r >= 0.5 while r <= 40.
  for (const auto& [r, inlier] : {std::pair{39.9, true}, std::pair{40.0, true}, std::pair{40.1, false}}) {
    StatisticsFixture f;
    f.problem.addFactor(std::make_unique<FixedResidualFactor>(FactorKind::MetashapeReprojection), {f.pose, f.point(r)},
                        scaled, "");
    f.evaluate();
    EXPECT_EQ(f.result.inlier_observations, inlier ? 1 : 0) << r;
    EXPECT_EQ(f.result.points_without_inlier, inlier ? 0 : 1) << r;
  }
}

TEST(EvaluateSolvedFactors, SkipsFactorsThatFailOrLackValues) {
  StatisticsFixture f;
  f.problem.addFactor(std::make_unique<FixedResidualFactor>(FactorKind::MetashapeReprojection),
                      {f.pose, f.point(std::nan(""))}, "");
  f.problem.addFactor(std::make_unique<FixedResidualFactor>(FactorKind::MetashapeReprojection), {f.pose, 40}, "");
  f.evaluate();
  EXPECT_EQ(f.result.reprojection_squared_sum, 0.0);
  EXPECT_EQ(f.result.inlier_observations, 0);
  EXPECT_EQ(f.result.points_without_inlier, 0);
}

TEST(SolveBaWithObserver, TheSettingsDecideThePointChart) {
  const BaProblem problem;
  for (const bool caller : {false, true}) {
    for (const bool settings_flag : {false, true}) {
      BaSolveOptions options;
      options.point_euclidean_chart = caller;
      options.max_iterations = 7;
      int calls = 0;
      BaObservedSolveSettings settings;
      settings.point_euclidean_chart = settings_flag;
      settings.solve_observer = [&](const BaProblem& seen_problem, const BaSolveOptions& used,
                                    const BaSolveResult& result) {
        ++calls;
        EXPECT_EQ(&seen_problem, &problem);
        EXPECT_EQ(used.point_euclidean_chart, settings_flag);
        EXPECT_EQ(used.max_iterations, 7);
        EXPECT_NE(result.status, BaSolveStatus::NotSolved);
      };
      const BaSolveResult observed = solveBaWithObserver(problem, options, settings);
      EXPECT_EQ(calls, 1);
      EXPECT_EQ(options.point_euclidean_chart, caller);
      BaSolveOptions adjusted = options;
      adjusted.point_euclidean_chart = settings_flag;
      const BaSolveResult direct = solveBaWithObserver(problem, adjusted, BaObservedSolveSettings{{}, settings_flag});
      EXPECT_EQ(observed.status, direct.status);
      EXPECT_EQ(observed.message, direct.message);
    }
  }
}

}  // namespace
}  // namespace halvestra::algorithms::sfm::ba
