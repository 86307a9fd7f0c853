#pragma once

// The reprojection error of one observation under the program's camera model (frame, equidistant or
// equisolid): residuals (observed - projected) / sigma on the blocks pose (7), homogeneous point (4)
// and frame intrinsics (13); Jacobians by forward-mode dual numbers through the same projection
// formulas. A point that does not project makes evaluate return false.

#include "algorithms/sfm/ba/factor.h"
#include "algorithms/sfm/core/camera_model.h"

namespace halvestra::algorithms::sfm::ba {

class MetashapeReprojectionFactor final : public Factor {
 public:
  // sigma_pixels > 0; width and height are the image size added to the centred principal point (0 for
  // calibrations that keep an absolute principal point).
  MetashapeReprojectionFactor(double observed_u, double observed_v, double sigma_pixels, double width, double height,
                              CentralCameraProjection projection);

  FactorKind kind() const override { return FactorKind::MetashapeReprojection; }
  std::vector<BaParameterBlockType> parameterTypes() const override;
  int residualCount() const override { return 2; }
  bool evaluate(double const* const* parameters, double* residuals, double** jacobians) const override;
  bool isReprojection() const override { return true; }
  bool observation(int dimension, double* out) const override;
  bool hasExactJacobians() const override { return true; }
  bool invalidProjectionResiduals(int count, double* residuals) const override;
  std::string name() const override { return "MetashapeReprojection"; }

  double observedU() const { return observed_u_; }
  double observedV() const { return observed_v_; }
  double sigmaPixels() const { return 1.0 / inverse_sigma_; }
  double inverseSigma() const { return inverse_sigma_; }
  double width() const { return width_; }
  double height() const { return height_; }
  CentralCameraProjection projection() const { return projection_; }

 private:
  double observed_u_;
  double observed_v_;
  double inverse_sigma_;
  double width_;
  double height_;
  CentralCameraProjection projection_;
};

}  // namespace halvestra::algorithms::sfm::ba
