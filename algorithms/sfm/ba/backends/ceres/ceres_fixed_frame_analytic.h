#pragma once

// Closed-form Jacobians of the frame-model reprojection for the Ceres back end.
//
// FrameAnalyticEvaluator computes the residual (observed - projected) / sigma of a frame-model
// observation and its Jacobians with respect to the pose [qw, qx, qy, qz, tx, ty, tz] (the quaternion
// treated as four free numbers) and the homogeneous point [X, Y, Z, W]. A projection that fails falls
// back to a constant residual (the raw observation) with zero derivatives, so Ceres never sees a
// failed evaluation. CeresFixedFrameAnalyticCost reads constant intrinsics through a pointer;
// CeresFrameAnalyticCost takes the intrinsics as a third block and adds their 2 x 13 Jacobian.

#include <ceres/sized_cost_function.h>

namespace halvestra::algorithms::sfm::ba::ceres_backend {

class FrameAnalyticEvaluator {
 public:
  FrameAnalyticEvaluator(double observed_x, double observed_y, double inverse_sigma, double width, double height,
                         const double* intrinsics, bool allow_negative_depth);

  // Always true. The Jacobian pointers may be null (not wanted); valid, when given, receives whether
  // the projection succeeded.
  bool evaluate(const double* pose, const double* point, double* residuals, double* pose_jacobian,
                double* point_jacobian, bool* valid) const;

 private:
  double observed_x_;
  double observed_y_;
  double inverse_sigma_;
  double width_;
  double height_;
  const double* intrinsics_;
  bool allow_negative_depth_;
};

// Camera coordinates of the point (X/W - t rotated by R(q)^T) when W passes |W| > 1e-15 and the depth
// passes the depth test (positive, or non-zero with negative depth allowed); false otherwise.
bool frameCameraCoordinates(const double* pose, const double* point, bool allow_negative_depth, double* camera);

class CeresFixedFrameAnalyticCost final : public ceres::SizedCostFunction<2, 7, 4> {
 public:
  CeresFixedFrameAnalyticCost(double observed_x, double observed_y, double sigma_pixels, double width, double height,
                              const double* intrinsics, bool allow_negative_depth);
  bool Evaluate(double const* const* parameters, double* residuals, double** jacobians) const override;
  const FrameAnalyticEvaluator& evaluator() const { return evaluator_; }

 private:
  FrameAnalyticEvaluator evaluator_;
};

class CeresFrameAnalyticCost final : public ceres::SizedCostFunction<2, 7, 4, 13> {
 public:
  CeresFrameAnalyticCost(double observed_x, double observed_y, double sigma_pixels, double width, double height,
                         bool lightweight, bool consistent_invalid_jacobian, bool allow_negative_depth);
  bool Evaluate(double const* const* parameters, double* residuals, double** jacobians) const override;

 private:
  double observed_x_;
  double observed_y_;
  double sigma_pixels_;
  double width_;
  double height_;
  bool lightweight_;
  bool consistent_invalid_jacobian_;
  bool allow_negative_depth_;
};

}  // namespace halvestra::algorithms::sfm::ba::ceres_backend
