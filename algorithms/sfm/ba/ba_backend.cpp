#include "algorithms/sfm/ba/ba_backend.h"

#include <unordered_set>

namespace halvestra::algorithms::sfm::ba {

const char* baBackendKindName(BaBackendKind kind) {
  switch (kind) {
    case BaBackendKind::Ceres:
      return "ceres";
    case BaBackendKind::Native:
      return "native";
  }
  return "invalid";
}

const char* baLinearSolverKindName(BaLinearSolverKind kind) {
  switch (kind) {
    case BaLinearSolverKind::SparseSchur:
      return "sparse_schur";
    case BaLinearSolverKind::DenseSchur:
      return "dense_schur";
    case BaLinearSolverKind::IterativeSchur:
      return "iterative_schur";
    case BaLinearSolverKind::DenseQr:
      return "dense_qr";
  }
  return "invalid";
}

void evaluateSolvedFactors(const BaProblem& problem, BaSolveResult& result) {
  double reprojection_sum = 0.0;
  double prior_sum = 0.0;
  double intrinsics_prior_sum = 0.0;
  std::int32_t inliers = 0;
  std::int32_t downweighted = 0;
  std::unordered_set<ParameterBlockId> observed_points;
  std::unordered_set<ParameterBlockId> points_with_inlier;
  std::vector<const double*> parameters;
  std::vector<double> residuals;
  for (std::size_t index = 0; index < problem.factorCount(); ++index) {
    const BaFactor& entry = problem.factor(static_cast<FactorId>(index));
    if (entry.implementation == nullptr) {
      continue;
    }
    // A block without solved values (an id beyond the problem, or one the back end left empty) cannot
    // be evaluated: the factor is skipped like one whose evaluation fails.
    parameters.clear();
    bool complete = true;
    for (const ParameterBlockId id : entry.parameter_blocks) {
      if (id >= result.parameter_values.size() || result.parameter_values[id].empty()) {
        complete = false;
        break;
      }
      parameters.push_back(result.parameter_values[id].data());
    }
    if (!complete) {
      continue;
    }
    residuals.assign(static_cast<std::size_t>(std::max(0, entry.implementation->residualCount())), 0.0);
    if (!entry.implementation->evaluate(parameters.data(), residuals.data(), nullptr)) {
      continue;
    }
    double s = 0.0;
    for (const double r : residuals) {
      s += r * r;
    }
    switch (entry.kind) {
      case FactorKind::FocalPrior:
      case FactorKind::RadialPrior:
        prior_sum += s;
        intrinsics_prior_sum += s;
        break;
      case FactorKind::RigBaselinePrior:
        prior_sum += s;
        break;
      case FactorKind::PinholeReprojection:
      case FactorKind::MetashapeReprojection:
      case FactorKind::RigReprojection: {
        reprojection_sum += s;
        const double slope = entry.loss != nullptr ? entry.loss->evaluate(s)[1] : 1.0;
        const bool inlier = slope >= 0.5;
        if (inlier) {
          ++inliers;
        } else {
          ++downweighted;
        }
        const std::size_t point_slot = entry.kind == FactorKind::RigReprojection ? 2 : 1;
        if (point_slot < entry.parameter_blocks.size()) {
          const ParameterBlockId point = entry.parameter_blocks[point_slot];
          observed_points.insert(point);
          if (inlier) {
            points_with_inlier.insert(point);
          }
        }
        break;
      }
      default:
        break;
    }
  }
  result.reprojection_squared_sum = reprojection_sum;
  result.prior_squared_sum = prior_sum;
  result.intrinsics_prior_squared_sum = intrinsics_prior_sum;
  result.inlier_observations = inliers;
  result.downweighted_observations = downweighted;
  result.points_without_inlier = static_cast<std::int32_t>(observed_points.size() - points_with_inlier.size());
}

}  // namespace halvestra::algorithms::sfm::ba
