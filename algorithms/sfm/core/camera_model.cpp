#include "algorithms/sfm/core/camera_model.h"

#include <algorithm>
#include <cmath>

namespace halvestra::algorithms::sfm {

const char* cameraProjectionName(CentralCameraProjection projection) {
  switch (projection) {
    case CentralCameraProjection::Frame:
      return "frame";
    case CentralCameraProjection::Equidistant:
      return "equidistant";
    case CentralCameraProjection::Equisolid:
      return "equisolid";
  }
  return "invalid";
}

FrameCalibrationParameters makeFrameCalibrationParameters(const CentralCameraCalibration& calibration) {
  return {calibration.f,  calibration.cx, calibration.cy, calibration.b1, calibration.b2,
          calibration.k1, calibration.k2, calibration.k3, calibration.k4, calibration.p1,
          calibration.p2, calibration.p3, calibration.p4};
}

CentralCameraCalibration calibrationFromIntrinsics(const double* intrinsics, std::int32_t width, std::int32_t height,
                                                   CentralCameraProjection projection) {
  CentralCameraCalibration calibration;
  calibration.projection = projection;
  calibration.width = width;
  calibration.height = height;
  calibration.f = intrinsics[kFrameF];
  calibration.cx = intrinsics[kFrameCx];
  calibration.cy = intrinsics[kFrameCy];
  calibration.b1 = intrinsics[kFrameB1];
  calibration.b2 = intrinsics[kFrameB2];
  calibration.k1 = intrinsics[kFrameK1];
  calibration.k2 = intrinsics[kFrameK2];
  calibration.k3 = intrinsics[kFrameK3];
  calibration.k4 = intrinsics[kFrameK4];
  calibration.p1 = intrinsics[kFrameP1];
  calibration.p2 = intrinsics[kFrameP2];
  calibration.p3 = intrinsics[kFrameP3];
  calibration.p4 = intrinsics[kFrameP4];
  return calibration;
}

namespace {

// The frame distortion without affinity: normalised (x, y) to distorted normalised (x', y').
void distortNormalized(const FrameCalibrationParameters& p, double x, double y, double* xd, double* yd) {
  const double r2 = x * x + y * y;
  const double r4 = r2 * r2;
  const double radial = 1.0 + p[kFrameK1] * r2 + p[kFrameK2] * r4 + p[kFrameK3] * r4 * r2 + p[kFrameK4] * r4 * r4;
  const double decentring_scale = 1.0 + p[kFrameP3] * r2 + p[kFrameP4] * r4;
  *xd = x * radial + (p[kFrameP1] * (r2 + 2.0 * x * x) + 2.0 * p[kFrameP2] * x * y) * decentring_scale;
  *yd = y * radial + (p[kFrameP2] * (r2 + 2.0 * y * y) + 2.0 * p[kFrameP1] * x * y) * decentring_scale;
}

}  // namespace

bool undistortFramePixel(const CentralCameraCalibration& calibration, double u, double v,
                         const FrameUndistortOptions& options, double* x_out, double* y_out) {
  const FrameCalibrationParameters p = makeFrameCalibrationParameters(calibration);
  const double f = p[kFrameF];
  const double fx = f + p[kFrameB1];
  if (!std::isfinite(u) || !std::isfinite(v) || !std::isfinite(f) || f <= 0.0 || std::abs(fx) < 1e-12) {
    return false;
  }
  const double width = static_cast<double>(calibration.width);
  const double height = static_cast<double>(calibration.height);
  const double y_distorted = (v - height * 0.5 - p[kFrameCy]) / f;
  const double x_distorted = (u - width * 0.5 - p[kFrameCx] - p[kFrameB2] * y_distorted) / fx;
  double x = x_distorted;
  double y = y_distorted;
  bool converged = false;
  constexpr double kStep = 1e-7;
  for (std::int32_t iteration = 0; iteration < options.max_iterations; ++iteration) {
    double xd = 0.0;
    double yd = 0.0;
    distortNormalized(p, x, y, &xd, &yd);
    const double ex = x_distorted - xd;
    const double ey = y_distorted - yd;
    if (std::abs(ex) < options.tolerance && std::abs(ey) < options.tolerance) {
      converged = true;
      break;
    }
    double xd_dx = 0.0;
    double yd_dx = 0.0;
    double xd_dy = 0.0;
    double yd_dy = 0.0;
    distortNormalized(p, x + kStep, y, &xd_dx, &yd_dx);
    distortNormalized(p, x, y + kStep, &xd_dy, &yd_dy);
    const double a = (xd_dx - xd) / kStep;
    const double c = (yd_dx - yd) / kStep;
    const double b = (xd_dy - xd) / kStep;
    const double d = (yd_dy - yd) / kStep;
    const double det = a * d - b * c;
    x += (d * ex - b * ey) / det;
    y += (a * ey - c * ex) / det;
    if (std::abs(det) < 1e-15) {
      return false;
    }
  }
  if (!converged) {
    double xd = 0.0;
    double yd = 0.0;
    distortNormalized(p, x, y, &xd, &yd);
    const double residual = std::max(std::abs(x_distorted - xd), std::abs(y_distorted - yd));
    if (!(residual < 100.0 * options.tolerance)) {
      return false;
    }
  }
  if (!std::isfinite(x) || !std::isfinite(y)) {
    return false;
  }
  *x_out = x;
  *y_out = y;
  return true;
}

bool pixelToUnitBearing(const CentralCameraCalibration& calibration, double u, double v,
                        const FrameUndistortOptions& options, std::array<double, 3>* bearing) {
  double x = 0.0;
  double y = 0.0;
  if (bearing == nullptr || !undistortFramePixel(calibration, u, v, options, &x, &y)) {
    return false;
  }
  std::array<double, 3> result{};
  if (calibration.projection == CentralCameraProjection::Frame) {
    const double norm = std::sqrt(x * x + y * y + 1.0);
    result = {x / norm, y / norm, 1.0 / norm};
  } else if (calibration.projection == CentralCameraProjection::Equidistant ||
             calibration.projection == CentralCameraProjection::Equisolid) {
    const double r = std::hypot(x, y);
    double theta = r;
    if (calibration.projection == CentralCameraProjection::Equisolid) {
      if (!(r < 2.0)) {
        return false;
      }
      theta = 2.0 * std::asin(r / 2.0);
    }
    if (!std::isfinite(r) || !std::isfinite(theta) || theta >= std::acos(-1.0)) {
      return false;
    }
    if (theta == 0.0) {
      result = {0.0, 0.0, 1.0};
    } else {
      const double scale = std::sin(theta) / r;
      result = {x * scale, y * scale, std::cos(theta)};
    }
  } else {
    return false;
  }
  if (!std::isfinite(result[0]) || !std::isfinite(result[1]) || !std::isfinite(result[2])) {
    return false;
  }
  *bearing = result;
  return true;
}

}  // namespace halvestra::algorithms::sfm
