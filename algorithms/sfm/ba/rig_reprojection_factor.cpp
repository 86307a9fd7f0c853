#include "algorithms/sfm/ba/rig_reprojection_factor.h"

#include <cmath>

#include "algorithms/sfm/ba/ceres_forward_mode_jacobian.h"
#include "algorithms/sfm/core/rig_model.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm::ba {

namespace {

constexpr std::array<int, 4> kRigBlockSizes{kPoseValueCount, kPoseValueCount, kHomogeneousPointValueCount,
                                            kFrameIntrinsicCount};

// The camera pose of a rig image on dual numbers: the unnormalised product q_capture * q_role, and the
// capture position plus the role offset rotated by the normalised capture quaternion.
template <class T>
void composeRigCameraPose(const T* capture, const T* role, T* pose) {
  using std::sqrt;
  const T& wc = capture[0];
  const T& xc = capture[1];
  const T& yc = capture[2];
  const T& zc = capture[3];
  pose[0] = wc * role[0] - xc * role[1] - yc * role[2] - zc * role[3];
  pose[1] = wc * role[1] + xc * role[0] + yc * role[3] - zc * role[2];
  pose[2] = wc * role[2] - xc * role[3] + yc * role[0] + zc * role[1];
  pose[3] = wc * role[3] + xc * role[2] - yc * role[1] + zc * role[0];
  const T norm = sqrt(wc * wc + xc * xc + yc * yc + zc * zc);
  const T unit[4] = {wc / norm, xc / norm, yc / norm, zc / norm};
  T R[3][3];
  quaternionRotationMatrix(unit, R);
  for (int i = 0; i < 3; ++i) {
    pose[4 + i] = capture[4 + i] + R[i][0] * role[4] + R[i][1] * role[5] + R[i][2] * role[6];
  }
}

template <int N>
bool evaluateRigDual(const RigReprojectionFactor& factor, double const* const* parameters,
                     const std::array<int, 4>& offsets, double* residuals, double** jacobians) {
  using Jet = ceres::Jet<double, N>;
  Jet capture[kPoseValueCount];
  Jet role[kPoseValueCount];
  Jet point[kHomogeneousPointValueCount];
  Jet intrinsics[kFrameIntrinsicCount];
  initializeForwardJetBlock<N>(parameters[0], kPoseValueCount, offsets[0], capture);
  initializeForwardJetBlock<N>(parameters[1], kPoseValueCount, offsets[1], role);
  initializeForwardJetBlock<N>(parameters[2], kHomogeneousPointValueCount, offsets[2], point);
  initializeForwardJetBlock<N>(parameters[3], kFrameIntrinsicCount, offsets[3], intrinsics);
  Jet pose[kPoseValueCount];
  composeRigCameraPose(capture, role, pose);
  Jet u;
  Jet v;
  if (!projectHomogeneousPoint(factor.projection(), pose, point, intrinsics, factor.width(), factor.height(), false, &u,
                               &v)) {
    return false;
  }
  const Jet r[2] = {(Jet(factor.observedX()) - u) * factor.inverseSigma(),
                    (Jet(factor.observedY()) - v) * factor.inverseSigma()};
  exportTwoResidualForwardJacobians<N, 4>(r, kRigBlockSizes, offsets, residuals, jacobians);
  return true;
}

RigPose poseOf(const double* values) {
  return {values[0], values[1], values[2], values[3], values[4], values[5], values[6]};
}

}  // namespace

RigReprojectionFactor::RigReprojectionFactor(double observed_x, double observed_y, double sigma_pixels, double width,
                                             double height, CentralCameraProjection projection)
    : observed_x_(observed_x),
      observed_y_(observed_y),
      inverse_sigma_(1.0 / sigma_pixels),
      width_(width),
      height_(height),
      projection_(projection) {
  RASSERT(std::isfinite(sigma_pixels) && sigma_pixels > 0.0, 0x8e21c4b07a5fd693ULL, sigma_pixels);
}

std::vector<BaParameterBlockType> RigReprojectionFactor::parameterTypes() const {
  return {BaParameterBlockType::PoseSE3, BaParameterBlockType::PoseSE3, BaParameterBlockType::PointHomogeneous3D,
          BaParameterBlockType::IntrinsicsMetashapeFrame};
}

bool RigReprojectionFactor::evaluate(double const* const* parameters, double* residuals, double** jacobians) const {
  RASSERT(parameters != nullptr && residuals != nullptr, 0x3a7d95e1c06b4f28ULL);
  const RigPose camera = composePose(poseOf(parameters[0]), poseOf(parameters[1]));
  double u = 0.0;
  double v = 0.0;
  if (!projectHomogeneousPoint(projection_, camera.data(), parameters[2], parameters[3], width_, height_, false, &u,
                               &v)) {
    return false;
  }
  residuals[0] = (observed_x_ - u) * inverse_sigma_;
  residuals[1] = (observed_y_ - v) * inverse_sigma_;
  if (jacobians == nullptr) {
    return true;
  }
  if (jacobians[3] != nullptr) {
    return evaluateRigDual<31>(*this, parameters, {0, 7, 14, 18}, residuals, jacobians);
  }
  if (jacobians[1] != nullptr) {
    return evaluateRigDual<18>(*this, parameters, {0, 7, 14, -1}, residuals, jacobians);
  }
  return evaluateRigDual<11>(*this, parameters, {0, -1, 7, -1}, residuals, jacobians);
}

bool RigReprojectionFactor::observation(int dimension, double* out) const {
  if (dimension != 2 || out == nullptr) {
    return false;
  }
  out[0] = observed_x_;
  out[1] = observed_y_;
  return true;
}

bool RigReprojectionFactor::invalidProjectionResiduals(int count, double* residuals) const {
  if (count != 2 || residuals == nullptr) {
    return false;
  }
  residuals[0] = observed_x_;
  residuals[1] = observed_y_;
  return true;
}

RigBaselinePriorFactor::RigBaselinePriorFactor(double target_baseline, double sigma)
    : target_baseline_(target_baseline), inverse_sigma_(1.0 / sigma) {
  RASSERT(std::isfinite(target_baseline) && target_baseline > 0.0 && std::isfinite(sigma) && sigma > 0.0,
          0xd5b0e8473c9a1f62ULL, target_baseline, sigma);
}

std::vector<BaParameterBlockType> RigBaselinePriorFactor::parameterTypes() const {
  return {BaParameterBlockType::PoseSE3, BaParameterBlockType::PoseSE3};
}

bool RigBaselinePriorFactor::evaluate(double const* const* parameters, double* residuals, double** jacobians) const {
  RASSERT(parameters != nullptr && residuals != nullptr, 0x61f4a92d8e07b3c5ULL);
  const double delta[3] = {parameters[1][4] - parameters[0][4], parameters[1][5] - parameters[0][5],
                           parameters[1][6] - parameters[0][6]};
  const double baseline = std::sqrt(delta[0] * delta[0] + delta[1] * delta[1] + delta[2] * delta[2]);
  if (!std::isfinite(baseline) || baseline <= 1e-15) {
    return false;
  }
  residuals[0] = (baseline - target_baseline_) * inverse_sigma_;
  if (jacobians == nullptr) {
    return true;
  }
  for (int slot = 0; slot < 2; ++slot) {
    if (jacobians[slot] == nullptr) {
      continue;
    }
    const double sign = slot == 0 ? -1.0 : 1.0;
    for (int i = 0; i < 4; ++i) {
      jacobians[slot][i] = 0.0;
    }
    for (int i = 0; i < 3; ++i) {
      jacobians[slot][4 + i] = sign * inverse_sigma_ * delta[i] / baseline;
    }
  }
  return true;
}

}  // namespace halvestra::algorithms::sfm::ba
