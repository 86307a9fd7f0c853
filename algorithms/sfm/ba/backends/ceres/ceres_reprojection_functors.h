#pragma once

// Automatic-differentiation functors for the reprojections that the analytic frame costs do not cover:
// fisheye frame-model reprojection with optimised or constant intrinsics, and rig reprojection through
// a capture pose and a role pose. Each evaluates the program's camera model on the scalar type Ceres
// hands it (double or ceres::Jet); a projection that fails gives the constant residual (the raw
// observation, zero derivatives), so the functors always return true.

#include <ceres/jet.h>

#include <array>

#include "algorithms/sfm/core/camera_model.h"

namespace halvestra::algorithms::sfm::ba::ceres_backend {

// What every reprojection functor knows of its factor: the observation, its sigma, the image size and
// the camera model (0 frame, 1 equidistant, 2 equisolid).
struct CeresReprojectionObservation {
  double observed_x = 0.0;
  double observed_y = 0.0;
  double sigma_pixels = 1.0;
  double width = 0.0;
  double height = 0.0;
  int camera_model = 0;

  // (observed - projected) / sigma, or the raw observation as constants when the point does not project;
  // always true.
  template <class T>
  bool residual(const T* pose, const T* point, const T* intrinsics, T* residuals) const {
    T u;
    T v;
    if (projectHomogeneousPoint(static_cast<CentralCameraProjection>(camera_model), pose, point, intrinsics, width,
                                height, false, &u, &v)) {
      residuals[0] = (T(observed_x) - u) / sigma_pixels;
      residuals[1] = (T(observed_y) - v) / sigma_pixels;
    } else {
      residuals[0] = T(observed_x);
      residuals[1] = T(observed_y);
    }
    return true;
  }
};

// Blocks pose (7), point (4), intrinsics (13).
struct CeresMetashapeReprojectionFunctor : CeresReprojectionObservation {
  template <class T>
  bool operator()(const T* pose, const T* point, const T* intrinsics, T* residuals) const {
    return residual(pose, point, intrinsics, residuals);
  }
};

// Blocks pose (7), point (4); the 13 intrinsics copied when the cost is built.
struct CeresMetashapeFixedIntrinsicsReprojectionFunctor : CeresReprojectionObservation {
  std::array<double, kFrameIntrinsicCount> intrinsics{};

  template <class T>
  bool operator()(const T* pose, const T* point, T* residuals) const {
    T constant_intrinsics[kFrameIntrinsicCount];
    for (int i = 0; i < kFrameIntrinsicCount; ++i) {
      constant_intrinsics[i] = T(intrinsics[static_cast<std::size_t>(i)]);
    }
    return residual(pose, point, constant_intrinsics, residuals);
  }
};

// Blocks capture pose (7), role pose (7), point (4), intrinsics (13). The camera quaternion is the
// unnormalised product qc * qr; the camera centre is tc + R(qc / |qc|) tr.
struct CeresRigReprojectionFunctor : CeresReprojectionObservation {
  template <class T>
  bool operator()(const T* capture, const T* role, const T* point, const T* intrinsics, T* residuals) const {
    using std::sqrt;
    const T& wc = capture[0];
    const T& xc = capture[1];
    const T& yc = capture[2];
    const T& zc = capture[3];
    const T& wr = role[0];
    const T& xr = role[1];
    const T& yr = role[2];
    const T& zr = role[3];
    T pose[7];
    pose[0] = wc * wr - xc * xr - yc * yr - zc * zr;
    pose[1] = wc * xr + xc * wr + yc * zr - zc * yr;
    pose[2] = wc * yr - xc * zr + yc * wr + zc * xr;
    pose[3] = wc * zr + xc * yr - yc * xr + zc * wr;
    const T norm = sqrt(wc * wc + xc * xc + yc * yc + zc * zc);
    const T w = wc / norm;
    const T x = xc / norm;
    const T y = yc / norm;
    const T z = zc / norm;
    const T& tx = role[4];
    const T& ty = role[5];
    const T& tz = role[6];
    pose[4] = capture[4] + tx + T(2.0) * ((-y * y - z * z) * tx + (x * y - w * z) * ty + (x * z + w * y) * tz);
    pose[5] = capture[5] + ty + T(2.0) * ((x * y + w * z) * tx + (-x * x - z * z) * ty + (y * z - w * x) * tz);
    pose[6] = capture[6] + tz + T(2.0) * ((x * z - w * y) * tx + (y * z + w * x) * ty + (-x * x - y * y) * tz);
    return residual(pose, point, intrinsics, residuals);
  }
};

}  // namespace halvestra::algorithms::sfm::ba::ceres_backend
