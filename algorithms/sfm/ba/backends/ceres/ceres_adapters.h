#pragma once

// Thin adapters that hand the back-end-independent pieces of a BaProblem to Ceres: any Factor as a
// cost function, any LossFunction as a Ceres loss, any Manifold as a local parameterization, and the
// Euclidean chart of homogeneous points (normalised homogeneous storage, steps in world XYZ). None of
// them owns what it wraps; the BaProblem outlives the Ceres problem.
//
// Ceres 2.1 still offers the local parameterization interface that these adapters implement (it wraps
// it into its manifold interface itself); its deprecation notice is silenced here.

#include <vector>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <ceres/cost_function.h>
#include <ceres/local_parameterization.h>
#include <ceres/loss_function.h>

#include "algorithms/sfm/ba/factor.h"
#include "algorithms/sfm/ba/loss_function.h"
#include "algorithms/sfm/ba/manifold.h"

namespace halvestra::algorithms::sfm::ba::ceres_backend {

// Storage (X, Y, Z, W) is normalised when W is not zero, X^2 + Y^2 + Z^2 + W^2 is finite and within
// 1e-10 of 1, and X/W, Y/W, Z/W are finite.
bool isNormalizedFiniteHomogeneous(const double* x);

class CeresFactorAdapter final : public ceres::CostFunction {
 public:
  CeresFactorAdapter(const Factor* factor, std::vector<int> block_sizes);
  bool Evaluate(double const* const* parameters, double* residuals, double** jacobians) const override;

 private:
  const Factor* factor_;
  std::vector<int> block_sizes_;
};

class CeresLossAdapter final : public ceres::LossFunction {
 public:
  explicit CeresLossAdapter(const ba::LossFunction* loss) : loss_(loss) {}
  void Evaluate(double s, double rho[3]) const override;

 private:
  const ba::LossFunction* loss_;
};

class CeresManifoldAdapter final : public ceres::LocalParameterization {
 public:
  explicit CeresManifoldAdapter(const Manifold* manifold) : manifold_(manifold) {}
  bool Plus(const double* x, const double* delta, double* x_plus_delta) const override;
  bool ComputeJacobian(const double* x, double* jacobian) const override;
  int GlobalSize() const override { return manifold_->GlobalSize(); }
  int LocalSize() const override { return manifold_->LocalSize(); }

 private:
  const Manifold* manifold_;
};

// Global size 4, local size 3: the world point (X/W, Y/W, Z/W) moves by delta on the same W and the
// storage is renormalised. Plus and ComputeJacobian return false for storage that is not normalised
// (and Plus for a non-finite delta), which Ceres treats as a failed step.
class CeresEuclideanPointChart final : public ceres::LocalParameterization {
 public:
  bool Plus(const double* x, const double* delta, double* x_plus_delta) const override;
  bool ComputeJacobian(const double* x, double* jacobian) const override;
  int GlobalSize() const override { return 4; }
  int LocalSize() const override { return 3; }
};

}  // namespace halvestra::algorithms::sfm::ba::ceres_backend

#pragma GCC diagnostic pop
