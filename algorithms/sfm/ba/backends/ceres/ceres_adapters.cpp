#include "algorithms/sfm/ba/backends/ceres/ceres_adapters.h"

#include <cmath>

namespace halvestra::algorithms::sfm::ba::ceres_backend {

bool isNormalizedFiniteHomogeneous(const double* x) {
  if (x[3] == 0.0) {
    return false;
  }
  const double squared = x[0] * x[0] + x[1] * x[1] + x[2] * x[2] + x[3] * x[3];
  if (!std::isfinite(squared) || std::abs(squared - 1.0) > 1e-10) {
    return false;
  }
  return std::isfinite(x[0] / x[3]) && std::isfinite(x[1] / x[3]) && std::isfinite(x[2] / x[3]);
}

CeresFactorAdapter::CeresFactorAdapter(const Factor* factor, std::vector<int> block_sizes)
    : factor_(factor), block_sizes_(std::move(block_sizes)) {
  set_num_residuals(factor_->residualCount());
  for (const int size : block_sizes_) {
    mutable_parameter_block_sizes()->push_back(size);
  }
}

bool CeresFactorAdapter::Evaluate(double const* const* parameters, double* residuals, double** jacobians) const {
  return factor_->evaluate(parameters, residuals, jacobians);
}

void CeresLossAdapter::Evaluate(double s, double rho[3]) const {
  const std::array<double, 3> values = loss_->evaluate(s);
  rho[0] = values[0];
  rho[1] = values[1];
  rho[2] = values[2];
}

bool CeresManifoldAdapter::Plus(const double* x, const double* delta, double* x_plus_delta) const {
  manifold_->Plus(x, delta, x_plus_delta);
  return true;
}

bool CeresManifoldAdapter::ComputeJacobian(const double* x, double* jacobian) const {
  manifold_->PlusJacobian(x, jacobian);
  return true;
}

bool CeresEuclideanPointChart::Plus(const double* x, const double* delta, double* x_plus_delta) const {
  if (!isNormalizedFiniteHomogeneous(x)) {
    return false;
  }
  if (!std::isfinite(delta[0]) || !std::isfinite(delta[1]) || !std::isfinite(delta[2])) {
    return false;
  }
  if (delta[0] == 0.0 && delta[1] == 0.0 && delta[2] == 0.0) {
    for (int i = 0; i < 4; ++i) {
      x_plus_delta[i] = x[i];
    }
    return true;
  }
  const double w = x[3];
  const double v[4] = {x[0] + w * delta[0], x[1] + w * delta[1], x[2] + w * delta[2], w};
  const double n = std::hypot(std::hypot(v[0], v[1]), std::hypot(v[2], v[3]));
  if (!std::isfinite(n) || n == 0.0) {
    return false;
  }
  for (int i = 0; i < 4; ++i) {
    x_plus_delta[i] = v[i] / n;
  }
  return isNormalizedFiniteHomogeneous(x_plus_delta);
}

bool CeresEuclideanPointChart::ComputeJacobian(const double* x, double* jacobian) const {
  if (!isNormalizedFiniteHomogeneous(x)) {
    return false;
  }
  const double b = std::hypot(std::hypot(x[0], x[1]), std::hypot(x[2], x[3]));
  if (!std::isfinite(b) || b == 0.0 || !std::isfinite(x[3]) || x[3] == 0.0) {
    return false;
  }
  const double c = x[3] / b;
  const double u[4] = {x[0] / b, x[1] / b, x[2] / b, x[3] / b};
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 3; ++j) {
      jacobian[i * 3 + j] = ((i == j ? 1.0 : 0.0) - u[i] * u[j]) * c;
    }
  }
  return true;
}

}  // namespace halvestra::algorithms::sfm::ba::ceres_backend
