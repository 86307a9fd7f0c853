#include "algorithms/sfm/ba/reprojection_factor.h"

#include <cmath>

#include "algorithms/sfm/ba/fixed_text.h"
#include "algorithms/sfm/core/camera_model.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm::ba {

ReprojectionFactor::ReprojectionFactor(double observed_x, double observed_y, double sigma_pixels)
    : observed_x_(observed_x), observed_y_(observed_y), inverse_sigma_(1.0 / sigma_pixels) {
  RASSERT(sigma_pixels > 0.0, 0xacb12cfec904a107ULL, sigma_pixels);
}

std::vector<BaParameterBlockType> ReprojectionFactor::parameterTypes() const {
  return {BaParameterBlockType::PoseSE3, BaParameterBlockType::PointHomogeneous3D,
          BaParameterBlockType::IntrinsicsPinhole};
}

bool ReprojectionFactor::evaluate(double const* const* parameters, double* residuals, double** jacobians) const {
  const double* pose = parameters[0];
  const double* point = parameters[1];
  const double* intrinsics = parameters[2];
  double R[3][3];
  quaternionRotationMatrix(pose, R);
  const double X = point[0];
  const double Y = point[1];
  const double Z = point[2];
  const double W = point[3];
  double c[3];
  for (int i = 0; i < 3; ++i) {
    c[i] = R[i][0] * X + R[i][1] * Y + R[i][2] * Z + W * pose[4 + i];
  }
  if (!std::isfinite(c[0]) || !std::isfinite(c[1]) || !std::isfinite(c[2])) {
    return false;
  }
  if (c[2] <= 1e-15) {
    return false;
  }
  const double f = intrinsics[0];
  const double cx = intrinsics[1];
  const double cy = intrinsics[2];
  const double k1 = intrinsics[3];
  const double k2 = intrinsics[4];
  const double xn = c[0] / c[2];
  const double yn = c[1] / c[2];
  const double r2 = xn * xn + yn * yn;
  const double d = 1.0 + k1 * r2 + k2 * r2 * r2;
  const double u = f * d * xn + cx;
  const double v = f * d * yn + cy;
  if (!std::isfinite(u) || !std::isfinite(v)) {
    return false;
  }
  const double s = inverse_sigma_;
  residuals[0] = (observed_x_ - u) * s;
  residuals[1] = (observed_y_ - v) * s;
  if (jacobians == nullptr) {
    return true;
  }
  const double dprime = k1 + 2.0 * k2 * r2;
  const double du_dxn = f * (d + 2.0 * xn * xn * dprime);
  const double dv_dyn = f * (d + 2.0 * yn * yn * dprime);
  const double cross = 2.0 * f * xn * yn * dprime;
  // Rows u and v with respect to the camera coordinates.
  const double z = c[2];
  const double J[2][3] = {{du_dxn / z, cross / z, -(xn * du_dxn + yn * cross) / z},
                          {cross / z, dv_dyn / z, -(xn * cross + yn * dv_dyn) / z}};
  if (jacobians[0] != nullptr) {
    // Derivatives of R with respect to qw, qx, qy, qz, applied to (X, Y, Z).
    double dR[4][3][3];
    quaternionRotationDerivatives(pose, dR);
    double* jp = jacobians[0];
    for (int q = 0; q < 4; ++q) {
      double dc[3];
      for (int i = 0; i < 3; ++i) {
        dc[i] = dR[q][i][0] * X + dR[q][i][1] * Y + dR[q][i][2] * Z;
      }
      for (int row = 0; row < 2; ++row) {
        jp[row * 7 + q] = -s * (J[row][0] * dc[0] + J[row][1] * dc[1] + J[row][2] * dc[2]);
      }
    }
    for (int row = 0; row < 2; ++row) {
      for (int i = 0; i < 3; ++i) {
        jp[row * 7 + 4 + i] = -s * W * J[row][i];
      }
    }
  }
  if (jacobians[1] != nullptr) {
    double* jx = jacobians[1];
    for (int row = 0; row < 2; ++row) {
      for (int column = 0; column < 4; ++column) {
        double sum = 0.0;
        for (int i = 0; i < 3; ++i) {
          sum += J[row][i] * (column < 3 ? R[i][column] : pose[4 + i]);
        }
        jx[row * 4 + column] = -s * sum;
      }
    }
  }
  if (jacobians[2] != nullptr) {
    double* ji = jacobians[2];
    const double r4 = r2 * r2;
    const double row_u[5] = {-s * d * xn, -s, 0.0, -s * f * r2 * xn, -s * f * r4 * xn};
    const double row_v[5] = {-s * d * yn, 0.0, -s, -s * f * r2 * yn, -s * f * r4 * yn};
    for (int i = 0; i < 5; ++i) {
      ji[i] = row_u[i];
      ji[5 + i] = row_v[i];
    }
  }
  return true;
}

std::string ReprojectionFactor::name() const {
  return "ReprojectionFactor(obs=" + fixedSixDecimals(observed_x_) + "," + fixedSixDecimals(observed_y_) + ")";
}

std::vector<BaParameterBlockType> PinholeIntrinsicPriorFactor::parameterTypes() const {
  return {BaParameterBlockType::IntrinsicsPinhole};
}

bool PinholeIntrinsicPriorFactor::evaluate(double const* const* parameters, double* residuals,
                                           double** jacobians) const {
  residuals[0] = (parameters[0][index_] - target_) * inverse_sigma_;
  if (jacobians != nullptr && jacobians[0] != nullptr) {
    for (int i = 0; i < 5; ++i) {
      jacobians[0][i] = i == index_ ? inverse_sigma_ : 0.0;
    }
  }
  return true;
}

FocalPriorFactor::FocalPriorFactor(double f0, double sigma_focal)
    : PinholeIntrinsicPriorFactor(0, f0, 1.0 / sigma_focal) {
  RASSERT(sigma_focal > 0.0, 0x863f4209d2f683e5ULL, sigma_focal);
}

std::string FocalPriorFactor::name() const { return "FocalPrior(f0=" + fixedSixDecimals(target()) + ")"; }

K1PriorFactor::K1PriorFactor(double target, double sigma) : PinholeIntrinsicPriorFactor(3, target, 1.0 / sigma) {
  RASSERT(sigma > 0.0, 0xf4d7e4b7ee69985bULL, sigma);
}

std::string K1PriorFactor::name() const {
  return "K1Prior(target=" + fixedSixDecimals(target()) + " sigma=" + fixedSixDecimals(sigma()) + ")";
}

K2PriorFactor::K2PriorFactor(double target, double sigma) : PinholeIntrinsicPriorFactor(4, target, 1.0 / sigma) {
  RASSERT(sigma > 0.0, 0x6285e1760ed3359cULL, sigma);
}

std::string K2PriorFactor::name() const {
  return "K2Prior(target=" + fixedSixDecimals(target()) + " sigma=" + fixedSixDecimals(sigma()) + ")";
}

}  // namespace halvestra::algorithms::sfm::ba
