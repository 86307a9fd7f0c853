#include "algorithms/sfm/ba/metashape_reprojection_factor.h"

#include "algorithms/sfm/ba/ceres_forward_mode_jacobian.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm::ba {

namespace {

constexpr std::array<int, 3> kBlockSizes{kPoseValueCount, kHomogeneousPointValueCount, kFrameIntrinsicCount};

// The projection on dual numbers with the derivative layout given by the offsets (-1: constant block).
template <int N>
bool evaluateDual(const MetashapeReprojectionFactor& factor, double const* const* parameters,
                  const std::array<int, 3>& offsets, double* residuals, double** jacobians) {
  using Jet = ceres::Jet<double, N>;
  Jet pose[kPoseValueCount];
  Jet point[kHomogeneousPointValueCount];
  Jet intrinsics[kFrameIntrinsicCount];
  initializeForwardJetBlock<N>(parameters[0], kPoseValueCount, offsets[0], pose);
  initializeForwardJetBlock<N>(parameters[1], kHomogeneousPointValueCount, offsets[1], point);
  initializeForwardJetBlock<N>(parameters[2], kFrameIntrinsicCount, offsets[2], intrinsics);
  Jet u;
  Jet v;
  if (!projectHomogeneousPoint(factor.projection(), pose, point, intrinsics, factor.width(), factor.height(), false, &u,
                               &v)) {
    return false;
  }
  const Jet r[2] = {(Jet(factor.observedU()) - u) * factor.inverseSigma(),
                    (Jet(factor.observedV()) - v) * factor.inverseSigma()};
  exportTwoResidualForwardJacobians<N, 3>(r, kBlockSizes, offsets, residuals, jacobians);
  return true;
}

}  // namespace

MetashapeReprojectionFactor::MetashapeReprojectionFactor(double observed_u, double observed_v, double sigma_pixels,
                                                         double width, double height,
                                                         CentralCameraProjection projection)
    : observed_u_(observed_u),
      observed_v_(observed_v),
      inverse_sigma_(1.0 / sigma_pixels),
      width_(width),
      height_(height),
      projection_(projection) {
  RASSERT(sigma_pixels > 0.0, 0xc6cd3fe24bc4aa33ULL, sigma_pixels);
}

std::vector<BaParameterBlockType> MetashapeReprojectionFactor::parameterTypes() const {
  return {BaParameterBlockType::PoseSE3, BaParameterBlockType::PointHomogeneous3D,
          BaParameterBlockType::IntrinsicsMetashapeFrame};
}

bool MetashapeReprojectionFactor::evaluate(double const* const* parameters, double* residuals,
                                           double** jacobians) const {
  double u = 0.0;
  double v = 0.0;
  if (!projectHomogeneousPoint(projection_, parameters[0], parameters[1], parameters[2], width_, height_, false, &u,
                               &v)) {
    return false;
  }
  residuals[0] = (observed_u_ - u) * inverse_sigma_;
  residuals[1] = (observed_v_ - v) * inverse_sigma_;
  if (jacobians == nullptr) {
    return true;
  }
  if (jacobians[2] != nullptr) {
    return evaluateDual<24>(*this, parameters, {0, 7, 11}, residuals, jacobians);
  }
  return evaluateDual<11>(*this, parameters, {0, 7, -1}, residuals, jacobians);
}

bool MetashapeReprojectionFactor::observation(int dimension, double* out) const {
  if (dimension != 2 || out == nullptr) {
    return false;
  }
  out[0] = observed_u_;
  out[1] = observed_v_;
  return true;
}

bool MetashapeReprojectionFactor::invalidProjectionResiduals(int count, double* residuals) const {
  if (count != 2 || residuals == nullptr) {
    return false;
  }
  residuals[0] = observed_u_;
  residuals[1] = observed_v_;
  return true;
}

}  // namespace halvestra::algorithms::sfm::ba
