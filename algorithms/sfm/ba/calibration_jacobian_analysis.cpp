#include "algorithms/sfm/ba/calibration_jacobian_analysis.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "algorithms/sfm/ba/metashape_reprojection_factor.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm::ba {

namespace {

// Eigenvalues of the symmetric n x n matrix c (row-major, destroyed) by cyclic-by-maximum Jacobi
// rotations; returns (smallest, largest).
std::pair<double, double> jacobiEigenvalueRange(std::vector<double>& c, std::size_t n) {
  if (n == 0 || c.size() < n * n) {
    return {0.0, 0.0};
  }
  const auto at = [&c, n](std::size_t row, std::size_t col) -> double& { return c[row * n + col]; };
  const std::size_t max_rotations = n * n * 100U;
  for (std::size_t rotation = 0; rotation < max_rotations; ++rotation) {
    std::size_t p = 0;
    std::size_t q = 0;
    double largest = -1.0;
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = i + 1; j < n; ++j) {
        if (std::abs(at(i, j)) > largest) {
          largest = std::abs(at(i, j));
          p = i;
          q = j;
        }
      }
    }
    if (!(largest >= 1e-12)) {
      break;
    }
    const double theta = std::atan2(2.0 * at(p, q), at(q, q) - at(p, p));
    const double cs = std::cos(theta / 2.0);
    const double sn = std::sin(theta / 2.0);
    for (std::size_t k = 0; k < n; ++k) {
      if (k == p || k == q) {
        continue;
      }
      const double kp = at(k, p);
      const double kq = at(k, q);
      at(k, p) = cs * kp - sn * kq;
      at(k, q) = sn * kp + cs * kq;
      at(p, k) = at(k, p);
      at(q, k) = at(k, q);
    }
    const double pp = at(p, p);
    const double qq = at(q, q);
    const double pq = at(p, q);
    at(p, p) = cs * cs * pp - 2.0 * sn * cs * pq + sn * sn * qq;
    at(q, q) = sn * sn * pp + 2.0 * sn * cs * pq + cs * cs * qq;
    at(p, q) = 0.0;
    at(q, p) = 0.0;
  }
  double smallest = at(0, 0);
  double biggest = at(0, 0);
  for (std::size_t i = 1; i < n; ++i) {
    smallest = std::min(smallest, at(i, i));
    biggest = std::max(biggest, at(i, i));
  }
  return {smallest, biggest};
}

}  // namespace

CalibrationJacobianAnalysis analyzeCalibrationJacobian(const BaProblem& problem, const BaSolveResult& result,
                                                       ParameterBlockId calibration_block,
                                                       const std::vector<std::int32_t>& selected_indices) {
  CalibrationJacobianAnalysis analysis;
  const std::size_t n = selected_indices.size();
  if (n == 0) {
    return analysis;
  }
  std::vector<double> normal(n * n, 0.0);
  std::vector<double> column_u(n);
  std::vector<double> column_v(n);
  for (std::size_t factor_id = 0; factor_id < problem.factorCount(); ++factor_id) {
    if (analysis.sampled_observations >= kCalibrationJacobianSampleLimit) {
      break;
    }
    const BaFactor& factor = problem.factor(static_cast<FactorId>(factor_id));
    if (factor.kind != FactorKind::MetashapeReprojection) {
      continue;
    }
    const auto* metashape_factor = dynamic_cast<const MetashapeReprojectionFactor*>(factor.implementation.get());
    RASSERT(metashape_factor != nullptr, 0x4b1d7e09a3c26f85ULL, factor_id);
    const auto position =
        std::find(factor.parameter_blocks.begin(), factor.parameter_blocks.end(), calibration_block);
    if (position == factor.parameter_blocks.end()) {
      continue;
    }
    const std::size_t calibration_position = static_cast<std::size_t>(position - factor.parameter_blocks.begin());
    std::vector<const std::vector<double>*> parameters;
    parameters.reserve(factor.parameter_blocks.size());
    for (const ParameterBlockId block : factor.parameter_blocks) {
      if (!(static_cast<std::size_t>(block) < result.parameter_values.size())) [[unlikely]] {
        base::rassert::raiseWithValues("static_cast<std::size_t>(block)<result.optimized_parameters.size()",
                                       0x6d30f5b82e9a14c7ULL, __FILE__, __LINE__, __func__, block,
                                       result.parameter_values.size());
      }
      parameters.push_back(&result.parameter_values[block]);
    }
    RASSERT(parameters.size()>=3U && calibration_position<parameters.size(), 0x15c8e2a7f04d93b6ULL,
            parameters.size(), calibration_position);
    // A block the back end left without values cannot be projected: the observation is dropped.
    if (parameters[0]->size() < static_cast<std::size_t>(kPoseValueCount) ||
        parameters[1]->size() < static_cast<std::size_t>(kHomogeneousPointValueCount) ||
        parameters[calibration_position]->size() < static_cast<std::size_t>(kFrameIntrinsicCount)) {
      continue;
    }
    FrameCalibrationParameters intrinsics{};
    std::copy_n(parameters[calibration_position]->begin(), kFrameIntrinsicCount, intrinsics.begin());
    bool projected = true;
    for (std::size_t k = 0; k < n && projected; ++k) {
      const std::int32_t index = selected_indices[k];
      RASSERT(index >= 0 && index < kFrameIntrinsicCount, 0x2f9a64c1e7b05d38ULL, index);
      const double x = intrinsics[static_cast<std::size_t>(index)];
      const double h = std::max(std::abs(x), 1.0) * 1e-6;
      FrameCalibrationParameters plus = intrinsics;
      FrameCalibrationParameters minus = intrinsics;
      plus[static_cast<std::size_t>(index)] = x + h;
      minus[static_cast<std::size_t>(index)] = x - h;
      double u_plus = 0.0;
      double v_plus = 0.0;
      double u_minus = 0.0;
      double v_minus = 0.0;
      projected = projectHomogeneousPoint(metashape_factor->projection(), parameters[0]->data(),
                                          parameters[1]->data(), plus.data(), metashape_factor->width(),
                                          metashape_factor->height(), false, &u_plus, &v_plus) &&
                  projectHomogeneousPoint(metashape_factor->projection(), parameters[0]->data(),
                                          parameters[1]->data(), minus.data(), metashape_factor->width(),
                                          metashape_factor->height(), false, &u_minus, &v_minus);
      column_u[k] = (u_plus - u_minus) / (2.0 * h);
      column_v[k] = (v_plus - v_minus) / (2.0 * h);
    }
    if (!projected) {
      continue;
    }
    ++analysis.sampled_observations;
    for (std::size_t r = 0; r < n; ++r) {
      for (std::size_t c = 0; c < n; ++c) {
        normal[r * n + c] += column_u[r] * column_u[c] + column_v[r] * column_v[c];
      }
    }
  }

  double largest_diagonal = normal[0];
  for (std::size_t i = 1; i < n; ++i) {
    largest_diagonal = std::max(largest_diagonal, normal[i * n + i]);
  }
  if (!(largest_diagonal > 0.0) || !std::isfinite(largest_diagonal)) {
    analysis.near_null = static_cast<std::int32_t>(n);
    analysis.normalized_gram_condition_proxy = std::numeric_limits<double>::infinity();
    return analysis;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (!(normal[i * n + i] > largest_diagonal * 1e-16)) {
      ++analysis.near_null;
    }
  }
  std::vector<double> correlation(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      const double root = std::sqrt(std::max(normal[i * n + i], 0.0) * std::max(normal[j * n + j], 0.0));
      correlation[i * n + j] = root > 0.0 ? normal[i * n + j] / root : 0.0;
      if (i != j) {
        analysis.max_abs_correlation = std::max(analysis.max_abs_correlation, std::abs(correlation[i * n + j]));
      }
    }
  }
  const auto [smallest, biggest] = jacobiEigenvalueRange(correlation, n);
  analysis.normalized_gram_condition_proxy =
      smallest > 1e-15 ? biggest / smallest : std::numeric_limits<double>::infinity();
  return analysis;
}

}  // namespace halvestra::algorithms::sfm::ba
