#pragma once

// The two factors of the rig bundle adjustment. RigReprojectionFactor is the observation of one rig
// image: its camera pose is the capture's world pose composed with its role's extrinsics, and the point
// projects through the program-wide camera model. RigBaselinePriorFactor holds the distance between the
// positions of two pose blocks near a target; it is the rig adjustment's soft scale gauge.
//
//   problem.addFactor(std::make_unique<RigReprojectionFactor>(u, v, 1.0, 0.0, 0.0, projection),
//                     {capture_block, role_block, point_block, calibration_block}, loss, "rig_c3_p17");
//
// Slots of the reprojection: capture pose (7, rig to world), role extrinsics (7, camera to rig), the
// homogeneous point (4) and the 13 frame intrinsics. Its Jacobians come from forward-mode dual numbers
// only as wide as the requested blocks need: 11 derivatives for the capture pose and the point, 18 with
// the role extrinsics, 31 with the intrinsics.

#include "algorithms/sfm/ba/factor.h"
#include "algorithms/sfm/core/camera_model.h"

namespace halvestra::algorithms::sfm::ba {

class RigReprojectionFactor final : public Factor {
 public:
  // sigma_pixels finite and > 0; width and height are added (halved) to the intrinsics' principal point
  // (0 for calibrations that keep an absolute principal point).
  RigReprojectionFactor(double observed_x, double observed_y, double sigma_pixels, double width, double height,
                        CentralCameraProjection projection);

  FactorKind kind() const override { return FactorKind::RigReprojection; }
  std::vector<BaParameterBlockType> parameterTypes() const override;
  int residualCount() const override { return 2; }
  // False when the point does not project; a zero or non-finite capture quaternion is an assertion
  // failure of the pose composition.
  bool evaluate(double const* const* parameters, double* residuals, double** jacobians) const override;
  bool isReprojection() const override { return true; }
  bool observation(int dimension, double* out) const override;
  bool hasExactJacobians() const override { return true; }
  bool invalidProjectionResiduals(int count, double* residuals) const override;
  std::string name() const override { return "RigReprojection"; }

  double observedX() const { return observed_x_; }
  double observedY() const { return observed_y_; }
  double sigmaPixels() const { return 1.0 / inverse_sigma_; }
  double inverseSigma() const { return inverse_sigma_; }
  double width() const { return width_; }
  double height() const { return height_; }
  CentralCameraProjection projection() const { return projection_; }

 private:
  double observed_x_;
  double observed_y_;
  double inverse_sigma_;
  double width_;
  double height_;
  CentralCameraProjection projection_;
};

class RigBaselinePriorFactor final : public Factor {
 public:
  // target_baseline and sigma finite and > 0.
  RigBaselinePriorFactor(double target_baseline, double sigma);

  FactorKind kind() const override { return FactorKind::RigBaselinePrior; }
  std::vector<BaParameterBlockType> parameterTypes() const override;
  int residualCount() const override { return 1; }
  // (|t1 - t0| - target) / sigma; false when the distance is not finite or at most 1e-15.
  bool evaluate(double const* const* parameters, double* residuals, double** jacobians) const override;
  bool hasExactJacobians() const override { return true; }
  std::string name() const override { return "RigBaselinePrior"; }

  double targetBaseline() const { return target_baseline_; }
  double inverseSigma() const { return inverse_sigma_; }

 private:
  double target_baseline_;
  double inverse_sigma_;
};

}  // namespace halvestra::algorithms::sfm::ba
