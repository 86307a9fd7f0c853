#pragma once

// The pinhole reprojection factor and the calibration priors on a pinhole intrinsics block.
//
// ReprojectionFactor reads a world-to-camera pose [qw, qx, qy, qz, tx, ty, tz] (a world point X goes to
// R(q) X + W t, the quaternion used as stored), a homogeneous point [X, Y, Z, W] and pinhole intrinsics
// [f, cx, cy, k1, k2] with an absolute principal point; residuals (observed - predicted) / sigma with
// closed-form Jacobians. The priors pull f, k1 or k2 towards a target: (value - target) / sigma.

#include "algorithms/sfm/ba/factor.h"

namespace halvestra::algorithms::sfm::ba {

class ReprojectionFactor final : public Factor {
 public:
  ReprojectionFactor(double observed_x, double observed_y, double sigma_pixels);
  FactorKind kind() const override { return FactorKind::PinholeReprojection; }
  std::vector<BaParameterBlockType> parameterTypes() const override;
  int residualCount() const override { return 2; }
  bool evaluate(double const* const* parameters, double* residuals, double** jacobians) const override;
  bool isReprojection() const override { return true; }
  bool hasExactJacobians() const override { return true; }
  std::string name() const override;

 private:
  double observed_x_;
  double observed_y_;
  double inverse_sigma_;
};

// A prior on one element of a pinhole intrinsics block: residual (p[index] - target) / sigma, Jacobian
// row 1 / sigma at that element.
class PinholeIntrinsicPriorFactor : public Factor {
 public:
  std::vector<BaParameterBlockType> parameterTypes() const override;
  int residualCount() const override { return 1; }
  bool evaluate(double const* const* parameters, double* residuals, double** jacobians) const override;

 protected:
  PinholeIntrinsicPriorFactor(int index, double target, double inverse_sigma)
      : index_(index), target_(target), inverse_sigma_(inverse_sigma) {}
  double target() const { return target_; }
  double sigma() const { return 1.0 / inverse_sigma_; }

 private:
  int index_;
  double target_;
  double inverse_sigma_;
};

// Pulls f (element 0) towards f0.
class FocalPriorFactor final : public PinholeIntrinsicPriorFactor {
 public:
  FocalPriorFactor(double f0, double sigma_focal);
  FactorKind kind() const override { return FactorKind::FocalPrior; }
  std::string name() const override;
};

// Pulls k1 (element 3) towards the target.
class K1PriorFactor final : public PinholeIntrinsicPriorFactor {
 public:
  K1PriorFactor(double target, double sigma);
  FactorKind kind() const override { return FactorKind::RadialPrior; }
  std::string name() const override;
};

// Pulls k2 (element 4) towards the target.
class K2PriorFactor final : public PinholeIntrinsicPriorFactor {
 public:
  K2PriorFactor(double target, double sigma);
  FactorKind kind() const override { return FactorKind::RadialPrior; }
  std::string name() const override;
};

}  // namespace halvestra::algorithms::sfm::ba
