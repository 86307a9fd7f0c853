#include "algorithms/sfm/ba/backends/ceres/ceres_fixed_frame_analytic.h"

#include <cmath>

#include "algorithms/sfm/core/camera_model.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm::ba::ceres_backend {

namespace {

// The terms of the frame distortion at normalised (xn, yn) that the Jacobians share.
struct DistortionTerms {
  double r2 = 0.0;
  double rho = 0.0;        // radial factor
  double rho_prime = 0.0;  // its derivative with respect to r^2
  double tau = 0.0;        // decentring scale
  double tau_prime = 0.0;  // its derivative with respect to r^2
  double gx = 0.0;         // decentring term of x
  double gy = 0.0;         // decentring term of y
  double xd = 0.0;         // distorted x
  double yd = 0.0;         // distorted y
};

DistortionTerms distortionTerms(const double* k, double xn, double yn) {
  DistortionTerms t;
  t.r2 = xn * xn + yn * yn;
  const double r2 = t.r2;
  const double r4 = r2 * r2;
  t.rho = 1.0 + k[kFrameK1] * r2 + k[kFrameK2] * r4 + k[kFrameK3] * r4 * r2 + k[kFrameK4] * r4 * r4;
  t.rho_prime = k[kFrameK1] + 2.0 * k[kFrameK2] * r2 + 3.0 * k[kFrameK3] * r4 + 4.0 * k[kFrameK4] * r4 * r2;
  t.tau = 1.0 + k[kFrameP3] * r2 + k[kFrameP4] * r4;
  t.tau_prime = k[kFrameP3] + 2.0 * k[kFrameP4] * r2;
  t.gx = k[kFrameP1] * (r2 + 2.0 * xn * xn) + 2.0 * k[kFrameP2] * xn * yn;
  t.gy = k[kFrameP2] * (r2 + 2.0 * yn * yn) + 2.0 * k[kFrameP1] * xn * yn;
  t.xd = xn * t.rho + t.gx * t.tau;
  t.yd = yn * t.rho + t.gy * t.tau;
  return t;
}

void fillZero(double* values, int count) {
  if (values == nullptr) {
    return;
  }
  for (int i = 0; i < count; ++i) {
    values[i] = 0.0;
  }
}

}  // namespace

bool frameCameraCoordinates(const double* pose, const double* point, bool allow_negative_depth, double* camera) {
  const double W = point[3];
  if (!std::isfinite(W) || std::abs(W) <= 1e-15) {
    return false;
  }
  worldPointToCamera(pose, point, camera);
  const double zc = camera[2];
  if (!std::isfinite(zc)) {
    return false;
  }
  return allow_negative_depth ? zc != 0.0 : zc > 0.0;
}

FrameAnalyticEvaluator::FrameAnalyticEvaluator(double observed_x, double observed_y, double inverse_sigma, double width,
                                               double height, const double* intrinsics, bool allow_negative_depth)
    : observed_x_(observed_x),
      observed_y_(observed_y),
      inverse_sigma_(inverse_sigma),
      width_(width),
      height_(height),
      intrinsics_(intrinsics),
      allow_negative_depth_(allow_negative_depth) {
  RASSERT(intrinsics_ != nullptr, 0x03d3c8090da4cadeULL);
}

bool FrameAnalyticEvaluator::evaluate(const double* pose, const double* point, double* residuals, double* pose_jacobian,
                                      double* point_jacobian, bool* valid) const {
  double u = 0.0;
  double v = 0.0;
  const bool projected = projectHomogeneousPoint(CentralCameraProjection::Frame, pose, point, intrinsics_, width_,
                                                 height_, allow_negative_depth_, &u, &v) &&
                         std::isfinite(u) && std::isfinite(v);
  if (valid != nullptr) {
    *valid = projected;
  }
  if (!projected) {
    residuals[0] = observed_x_;
    residuals[1] = observed_y_;
    fillZero(pose_jacobian, 14);
    fillZero(point_jacobian, 8);
    return true;
  }
  residuals[0] = (observed_x_ - u) * inverse_sigma_;
  residuals[1] = (observed_y_ - v) * inverse_sigma_;
  if (pose_jacobian == nullptr && point_jacobian == nullptr) {
    return true;
  }
  double c[3];
  if (!frameCameraCoordinates(pose, point, allow_negative_depth_, c)) {
    fillZero(pose_jacobian, 14);
    fillZero(point_jacobian, 8);
    return true;
  }
  const double* k = intrinsics_;
  const double zc = c[2];
  const double xn = c[0] / zc;
  const double yn = c[1] / zc;
  const DistortionTerms t = distortionTerms(k, xn, yn);
  const double p1 = k[kFrameP1];
  const double p2 = k[kFrameP2];
  const double dxd_dxn =
      t.rho + 2.0 * xn * xn * t.rho_prime + (6.0 * p1 * xn + 2.0 * p2 * yn) * t.tau + 2.0 * xn * t.gx * t.tau_prime;
  const double dxd_dyn =
      2.0 * xn * yn * t.rho_prime + (2.0 * p1 * yn + 2.0 * p2 * xn) * t.tau + 2.0 * yn * t.gx * t.tau_prime;
  const double dyd_dxn =
      2.0 * xn * yn * t.rho_prime + (2.0 * p1 * yn + 2.0 * p2 * xn) * t.tau + 2.0 * xn * t.gy * t.tau_prime;
  const double dyd_dyn =
      t.rho + 2.0 * yn * yn * t.rho_prime + (6.0 * p2 * yn + 2.0 * p1 * xn) * t.tau + 2.0 * yn * t.gy * t.tau_prime;
  const double fx = k[kFrameF] + k[kFrameB1];
  const double b2 = k[kFrameB2];
  const double f = k[kFrameF];
  const double D[2][2] = {{fx * dxd_dxn + b2 * dyd_dxn, fx * dxd_dyn + b2 * dyd_dyn}, {f * dyd_dxn, f * dyd_dyn}};
  // Derivative of (u, v) with respect to the camera point, already multiplied by -1/sigma.
  const double s = -inverse_sigma_;
  double G[2][3];
  for (int row = 0; row < 2; ++row) {
    G[row][0] = s * D[row][0] / zc;
    G[row][1] = s * D[row][1] / zc;
    G[row][2] = s * (-D[row][0] * xn - D[row][1] * yn) / zc;
  }
  double R[3][3];
  quaternionRotationMatrix(pose, R);
  if (pose_jacobian != nullptr) {
    const double W = point[3];
    const double d[3] = {point[0] / W - pose[4], point[1] / W - pose[5], point[2] / W - pose[6]};
    // The camera point is R^T d, so its derivative along q_i is (dR/dq_i)^T d.
    double dR[4][3][3];
    quaternionRotationDerivatives(pose, dR);
    for (int q = 0; q < 4; ++q) {
      double dc[3];
      for (int i = 0; i < 3; ++i) {
        dc[i] = dR[q][0][i] * d[0] + dR[q][1][i] * d[1] + dR[q][2][i] * d[2];
      }
      for (int row = 0; row < 2; ++row) {
        pose_jacobian[row * 7 + q] = G[row][0] * dc[0] + G[row][1] * dc[1] + G[row][2] * dc[2];
      }
    }
    // dc/dt = -R^T.
    for (int row = 0; row < 2; ++row) {
      for (int j = 0; j < 3; ++j) {
        pose_jacobian[row * 7 + 4 + j] = -(G[row][0] * R[j][0] + G[row][1] * R[j][1] + G[row][2] * R[j][2]);
      }
    }
  }
  if (point_jacobian != nullptr) {
    const double W = point[3];
    // dc/dX_j = R^T e_j / W (column j of R^T is row j of R); dc/dW = -R^T (X, Y, Z) / W^2.
    double rt_xyz[3];
    for (int i = 0; i < 3; ++i) {
      rt_xyz[i] = R[0][i] * point[0] + R[1][i] * point[1] + R[2][i] * point[2];
    }
    for (int row = 0; row < 2; ++row) {
      for (int j = 0; j < 3; ++j) {
        point_jacobian[row * 4 + j] = (G[row][0] * R[j][0] + G[row][1] * R[j][1] + G[row][2] * R[j][2]) / W;
      }
      point_jacobian[row * 4 + 3] = -(G[row][0] * rt_xyz[0] + G[row][1] * rt_xyz[1] + G[row][2] * rt_xyz[2]) / (W * W);
    }
  }
  return true;
}

CeresFixedFrameAnalyticCost::CeresFixedFrameAnalyticCost(double observed_x, double observed_y, double sigma_pixels,
                                                         double width, double height, const double* intrinsics,
                                                         bool allow_negative_depth)
    : evaluator_(observed_x, observed_y, 1.0 / sigma_pixels, width, height, intrinsics, allow_negative_depth) {}

bool CeresFixedFrameAnalyticCost::Evaluate(double const* const* parameters, double* residuals,
                                           double** jacobians) const {
  return evaluator_.evaluate(parameters[0], parameters[1], residuals, jacobians != nullptr ? jacobians[0] : nullptr,
                             jacobians != nullptr ? jacobians[1] : nullptr, nullptr);
}

CeresFrameAnalyticCost::CeresFrameAnalyticCost(double observed_x, double observed_y, double sigma_pixels, double width,
                                               double height, bool lightweight, bool consistent_invalid_jacobian,
                                               bool allow_negative_depth)
    : observed_x_(observed_x),
      observed_y_(observed_y),
      sigma_pixels_(sigma_pixels),
      width_(width),
      height_(height),
      lightweight_(lightweight),
      consistent_invalid_jacobian_(consistent_invalid_jacobian),
      allow_negative_depth_(allow_negative_depth) {}

bool CeresFrameAnalyticCost::Evaluate(double const* const* parameters, double* residuals, double** jacobians) const {
  const double* pose = parameters[0];
  const double* point = parameters[1];
  const double* k = parameters[2];
  double* pose_jacobian = jacobians != nullptr ? jacobians[0] : nullptr;
  double* point_jacobian = jacobians != nullptr ? jacobians[1] : nullptr;
  bool valid = false;
  if (lightweight_) {
    const FrameAnalyticEvaluator evaluator(observed_x_, observed_y_, 1.0 / sigma_pixels_, width_, height_, k,
                                           allow_negative_depth_);
    evaluator.evaluate(pose, point, residuals, pose_jacobian, point_jacobian, &valid);
  } else {
    const CeresFixedFrameAnalyticCost cost(observed_x_, observed_y_, sigma_pixels_, width_, height_, k,
                                           allow_negative_depth_);
    cost.evaluator().evaluate(pose, point, residuals, pose_jacobian, point_jacobian, &valid);
  }
  double* intrinsics_jacobian = jacobians != nullptr ? jacobians[2] : nullptr;
  if (intrinsics_jacobian == nullptr) {
    return true;
  }
  fillZero(intrinsics_jacobian, 26);
  if (consistent_invalid_jacobian_ && !valid) {
    return true;
  }
  double c[3];
  if (!frameCameraCoordinates(pose, point, allow_negative_depth_, c)) {
    return true;
  }
  const double xn = c[0] / c[2];
  const double yn = c[1] / c[2];
  const DistortionTerms t = distortionTerms(k, xn, yn);
  const double fx = k[kFrameF] + k[kFrameB1];
  const double b2 = k[kFrameB2];
  const double f = k[kFrameF];
  const double s = -1.0 / sigma_pixels_;
  double* ju = intrinsics_jacobian;
  double* jv = intrinsics_jacobian + 13;
  ju[kFrameF] = s * t.xd;
  jv[kFrameF] = s * t.yd;
  ju[kFrameCx] = s;
  jv[kFrameCy] = s;
  ju[kFrameB1] = s * t.xd;
  ju[kFrameB2] = s * t.yd;
  double r_power = t.r2;
  for (int i = 0; i < 4; ++i) {
    ju[kFrameK1 + i] = s * (fx * xn + b2 * yn) * r_power;
    jv[kFrameK1 + i] = s * f * yn * r_power;
    r_power *= t.r2;
  }
  ju[kFrameP1] = s * (fx * (3.0 * xn * xn + yn * yn) * t.tau + b2 * 2.0 * xn * yn * t.tau);
  jv[kFrameP1] = s * f * 2.0 * xn * yn * t.tau;
  ju[kFrameP2] = s * (fx * 2.0 * xn * yn * t.tau + b2 * (xn * xn + 3.0 * yn * yn) * t.tau);
  jv[kFrameP2] = s * f * (xn * xn + 3.0 * yn * yn) * t.tau;
  ju[kFrameP3] = s * (fx * t.gx + b2 * t.gy) * t.r2;
  jv[kFrameP3] = s * f * t.gy * t.r2;
  ju[kFrameP4] = s * (fx * t.gx + b2 * t.gy) * t.r2 * t.r2;
  jv[kFrameP4] = s * f * t.gy * t.r2 * t.r2;
  return true;
}

}  // namespace halvestra::algorithms::sfm::ba::ceres_backend
