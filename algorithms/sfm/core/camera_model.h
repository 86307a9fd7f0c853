#pragma once

// The program-wide central camera model: one projection centre, three projections (the frame camera,
// a pinhole with a 13-parameter distortion and affinity model, and the equidistant and equisolid
// fisheye mappings followed by the same distortion).
//
// The projection functions are templates over the scalar type, so the same formulas run on doubles
// and on forward-mode dual numbers (ceres::Jet or any type with a scalar member `a` and the usual
// arithmetic, sqrt, sin, cos and atan2 found by argument-dependent lookup). Every branch is decided on
// the scalar part, so values and derivatives follow the same path. None of them throws, allocates or
// keeps state.
//
//   double u = 0.0, v = 0.0;
//   if (projectHomogeneousPoint(CentralCameraProjection::Equidistant, pose, point, intrinsics,
//                               width, height, false, &u, &v)) { ... }
//
// Layouts: pose [qw, qx, qy, qz, Cx, Cy, Cz] with the unit quaternion rotating camera coordinates into
// the world and C the camera centre; homogeneous point [X, Y, Z, W]; intrinsics in the order of
// FrameIntrinsic.

#include <array>
#include <cmath>
#include <cstdint>
#include <type_traits>

namespace halvestra::algorithms::sfm {

enum class CentralCameraProjection : std::uint32_t {
  Frame = 0,
  Equidistant = 1,
  Equisolid = 2,
};

// Positions of the 13 frame intrinsics in every intrinsics array and parameter block.
enum FrameIntrinsic : int {
  kFrameF = 0,    // focal length, pixels
  kFrameCx = 1,   // principal point x as an offset from the image centre, pixels
  kFrameCy = 2,   // principal point y as an offset from the image centre, pixels
  kFrameB1 = 3,   // affinity: added to the focal length on the x axis, pixels
  kFrameB2 = 4,   // skew: x pixels per unit of distorted y
  kFrameK1 = 5,   // radial coefficient of r^2
  kFrameK2 = 6,   // radial coefficient of r^4
  kFrameK3 = 7,   // radial coefficient of r^6
  kFrameK4 = 8,   // radial coefficient of r^8
  kFrameP1 = 9,   // decentring coefficient
  kFrameP2 = 10,  // decentring coefficient
  kFrameP3 = 11,  // scales the decentring term by r^2
  kFrameP4 = 12,  // scales the decentring term by r^4
};

inline constexpr int kFrameIntrinsicCount = 13;
inline constexpr int kPoseValueCount = 7;
inline constexpr int kHomogeneousPointValueCount = 4;

// The 13 frame intrinsics in their fixed order (also the layout of the intrinsics parameter block).
using FrameCalibrationParameters = std::array<double, kFrameIntrinsicCount>;

// A calibration group's camera.
struct CentralCameraCalibration {
  CentralCameraProjection projection = CentralCameraProjection::Frame;  // projection kind
  std::int32_t width = 0;                                               // image width, pixels
  std::int32_t height = 0;                                              // image height, pixels
  double f = 0.0;                                                       // focal length, pixels
  double cx = 0.0;  // principal point x offset from the image centre, pixels
  double cy = 0.0;  // principal point y offset from the image centre, pixels
  double b1 = 0.0;  // affinity added to the focal length on x
  double b2 = 0.0;  // skew
  double k1 = 0.0;  // radial r^2
  double k2 = 0.0;  // radial r^4
  double k3 = 0.0;  // radial r^6
  double k4 = 0.0;  // radial r^8
  double p1 = 0.0;  // decentring
  double p2 = 0.0;  // decentring
  double p3 = 0.0;  // decentring scale r^2
  double p4 = 0.0;  // decentring scale r^4

  friend bool operator==(const CentralCameraCalibration&, const CentralCameraCalibration&) = default;
};

// "frame", "equidistant", "equisolid"; "invalid" for any other value.
const char* cameraProjectionName(CentralCameraProjection projection);

struct FrameUndistortOptions {
  std::int32_t max_iterations = 50;  // Newton iterations before the final residual test
  double tolerance = 1e-10;          // convergence bound on both normalised residual components
};

// The calibration's 13 intrinsics, in order.
FrameCalibrationParameters makeFrameCalibrationParameters(const CentralCameraCalibration& calibration);

// A calibration record from 13 intrinsics (copied bit for bit, non-finite values included).
CentralCameraCalibration calibrationFromIntrinsics(const double* intrinsics, std::int32_t width, std::int32_t height,
                                                   CentralCameraProjection projection);

// Pixel to normalised ideal-plane coordinates, inverting the frame distortion by Newton's method.
// For Frame the result is the pinhole direction (x, y, 1); for the fisheye projections it is
// r_d * (X, Y) / rho, from which theta follows. Writes x, y only on success.
bool undistortFramePixel(const CentralCameraCalibration& calibration, double u, double v,
                         const FrameUndistortOptions& options, double* x, double* y);

// Pixel to unit bearing in camera coordinates through the calibration (principal point as an offset
// from the image centre): undistortFramePixel gives (x, y); Frame: (x, y, 1) normalised; Equidistant:
// theta = hypot(x, y); Equisolid: theta = 2 asin(r / 2) with r below 2; theta must be finite and below pi;
// theta 0 gives (0, 0, 1). False (bearing untouched) on any failure or non-finite component.
bool pixelToUnitBearing(const CentralCameraCalibration& calibration, double u, double v,
                        const FrameUndistortOptions& options, std::array<double, 3>* bearing);

namespace camera_detail {

// The real value a branch is decided on: the number itself, or a dual number's scalar part.
template <class T>
inline double scalarPart(const T& value) {
  if constexpr (std::is_arithmetic_v<T>) {
    return static_cast<double>(value);
  } else {
    return value.a;
  }
}

template <class T>
inline bool scalarIsFinite(const T& value) {
  return std::isfinite(scalarPart(value));
}

}  // namespace camera_detail

// Frame distortion and affinity of normalised (x, y); the intrinsics carry absolute cx, cy (offset
// plus half the image size). Always succeeds.
template <class T>
inline bool projectNormalizedFramePoint(const T& x, const T& y, const T* intrinsics, T* u, T* v) {
  const T r2 = x * x + y * y;
  const T r4 = r2 * r2;
  const T radial = T(1.0) + intrinsics[kFrameK1] * r2 + intrinsics[kFrameK2] * r4 + intrinsics[kFrameK3] * r4 * r2 +
                   intrinsics[kFrameK4] * r4 * r4;
  const T decentring_scale = T(1.0) + intrinsics[kFrameP3] * r2 + intrinsics[kFrameP4] * r4;
  const T& p1 = intrinsics[kFrameP1];
  const T& p2 = intrinsics[kFrameP2];
  const T xd = x * radial + (p1 * (r2 + T(2.0) * x * x) + T(2.0) * p2 * x * y) * decentring_scale;
  const T yd = y * radial + (p2 * (r2 + T(2.0) * y * y) + T(2.0) * p1 * x * y) * decentring_scale;
  *u = (intrinsics[kFrameF] + intrinsics[kFrameB1]) * xd + intrinsics[kFrameB2] * yd + intrinsics[kFrameCx];
  *v = intrinsics[kFrameF] * yd + intrinsics[kFrameCy];
  return true;
}

// The frame step with centred cx, cy: fails, writing u = v = 0, when the normalised radius is above 2
// (about 63.4 degrees off axis) or not a finite number; a radius of exactly 2 projects.
template <class T>
inline bool projectBoundedFramePoint(const T& x, const T& y, const T* intrinsics, double width, double height, T* u,
                                     T* v) {
  const double r2 = camera_detail::scalarPart(x * x + y * y);
  if (!(r2 <= 4.0)) {
    *u = T(0.0);
    *v = T(0.0);
    return false;
  }
  T absolute[kFrameIntrinsicCount];
  for (int i = 0; i < kFrameIntrinsicCount; ++i) {
    absolute[i] = intrinsics[i];
  }
  absolute[kFrameCx] += T(width * 0.5);
  absolute[kFrameCy] += T(height * 0.5);
  return projectNormalizedFramePoint(x, y, absolute, u, v);
}

// Camera-frame point to pixel. Frame: fails for Z <= 0 (or only Z = 0 with allow_behind_camera), for
// a non-finite Z and outside the radius bound. Fisheye: the off-axis angle theta is mapped to
// r_d = theta (equidistant) or 2 sin(theta / 2) (equisolid); points beyond 90 degrees project, a point
// on the axis lands on the principal point when Z > 0 and fails otherwise; a non-finite depth or
// radius fails. Any projection that would yield a non-finite pixel fails. Outputs are untouched on
// failure, except for the frame radius bound, which writes (0, 0).
template <class T>
inline bool projectCameraPoint(CentralCameraProjection projection, const T& X, const T& Y, const T& Z,
                               const T* intrinsics, double width, double height, bool allow_behind_camera, T* u, T* v) {
  using camera_detail::scalarIsFinite;
  using camera_detail::scalarPart;
  using std::atan2;
  using std::sin;
  using std::sqrt;
  const double z = scalarPart(Z);
  if (!std::isfinite(z)) {
    return false;
  }
  T pixel_u;
  T pixel_v;
  switch (projection) {
    case CentralCameraProjection::Frame: {
      if (allow_behind_camera ? (z == 0.0) : (z <= 0.0)) {
        return false;
      }
      const T x = X / Z;
      const T y = Y / Z;
      if (!projectBoundedFramePoint(x, y, intrinsics, width, height, &pixel_u, &pixel_v)) {
        *u = pixel_u;
        *v = pixel_v;
        return false;
      }
      if (!scalarIsFinite(pixel_u) || !scalarIsFinite(pixel_v)) {
        return false;
      }
      *u = pixel_u;
      *v = pixel_v;
      return true;
    }
    case CentralCameraProjection::Equidistant:
    case CentralCameraProjection::Equisolid: {
      const T rho2 = X * X + Y * Y;
      const double rho2_value = scalarPart(rho2);
      if (!std::isfinite(rho2_value)) {
        return false;
      }
      T x;
      T y;
      if (rho2_value <= 0.0) {
        if (z <= 0.0) {
          return false;
        }
        x = T(0.0);
        y = T(0.0);
      } else {
        const T rho = sqrt(rho2);
        const T theta = atan2(rho, Z);
        const T mapped = projection == CentralCameraProjection::Equidistant ? theta : T(2.0) * sin(theta * 0.5);
        x = X * mapped / rho;
        y = Y * mapped / rho;
      }
      T absolute[kFrameIntrinsicCount];
      for (int i = 0; i < kFrameIntrinsicCount; ++i) {
        absolute[i] = intrinsics[i];
      }
      absolute[kFrameCx] += T(width * 0.5);
      absolute[kFrameCy] += T(height * 0.5);
      projectNormalizedFramePoint(x, y, absolute, &pixel_u, &pixel_v);
      if (!scalarIsFinite(pixel_u) || !scalarIsFinite(pixel_v)) {
        return false;
      }
      *u = pixel_u;
      *v = pixel_v;
      return true;
    }
  }
  return false;
}

// The rotation matrix of the unit-quaternion formula applied to [qw, qx, qy, qz] as stored (no
// normalisation), row-major.
template <class T>
inline void quaternionRotationMatrix(const T* q, T R[3][3]) {
  const T& qw = q[0];
  const T& qx = q[1];
  const T& qy = q[2];
  const T& qz = q[3];
  R[0][0] = T(1.0) - T(2.0) * (qy * qy + qz * qz);
  R[0][1] = T(2.0) * (qx * qy - qw * qz);
  R[0][2] = T(2.0) * (qx * qz + qw * qy);
  R[1][0] = T(2.0) * (qx * qy + qw * qz);
  R[1][1] = T(1.0) - T(2.0) * (qx * qx + qz * qz);
  R[1][2] = T(2.0) * (qy * qz - qw * qx);
  R[2][0] = T(2.0) * (qx * qz - qw * qy);
  R[2][1] = T(2.0) * (qy * qz + qw * qx);
  R[2][2] = T(1.0) - T(2.0) * (qx * qx + qy * qy);
}

// The entrywise derivatives of quaternionRotationMatrix with respect to qw, qx, qy and qz (the four
// stored numbers taken as free), dR[i] for the i-th component.
inline void quaternionRotationDerivatives(const double* q, double dR[4][3][3]) {
  const double qw = q[0];
  const double qx = q[1];
  const double qy = q[2];
  const double qz = q[3];
  const double d[4][3][3] = {
      {{0.0, -2.0 * qz, 2.0 * qy}, {2.0 * qz, 0.0, -2.0 * qx}, {-2.0 * qy, 2.0 * qx, 0.0}},
      {{0.0, 2.0 * qy, 2.0 * qz}, {2.0 * qy, -4.0 * qx, -2.0 * qw}, {2.0 * qz, 2.0 * qw, -4.0 * qx}},
      {{-4.0 * qy, 2.0 * qx, 2.0 * qw}, {2.0 * qx, 0.0, 2.0 * qz}, {-2.0 * qw, 2.0 * qz, -4.0 * qy}},
      {{-4.0 * qz, -2.0 * qw, 2.0 * qx}, {2.0 * qw, -4.0 * qz, 2.0 * qy}, {2.0 * qx, 2.0 * qy, 0.0}}};
  for (int i = 0; i < 4; ++i) {
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) {
        dR[i][r][c] = d[i][r][c];
      }
    }
  }
}

// Camera coordinates R^T (P - C) of the world point P = (X/W, Y/W, Z/W) through a camera-to-world pose,
// with no guard on W.
template <class T>
inline void worldPointToCamera(const T* pose, const T* point, T* camera) {
  const T inverse_w = T(1.0) / point[3];
  const T d0 = point[0] * inverse_w - pose[4];
  const T d1 = point[1] * inverse_w - pose[5];
  const T d2 = point[2] * inverse_w - pose[6];
  T R[3][3];
  quaternionRotationMatrix(pose, R);
  for (int i = 0; i < 3; ++i) {
    camera[i] = R[0][i] * d0 + R[1][i] * d1 + R[2][i] * d2;
  }
}

// World-to-camera transform of a homogeneous point through a camera-to-world pose: p = R^T (P - C),
// with R the unit-quaternion rotation formula applied to the stored quaternion as it is.
// Fails when W is zero or not finite.
template <class T>
inline bool homogeneousPointToCamera(const T* pose, const T* point, T* camera) {
  const double w = camera_detail::scalarPart(point[3]);
  if (w == 0.0 || !std::isfinite(w)) {
    return false;
  }
  worldPointToCamera(pose, point, camera);
  return true;
}

// Homogeneous world point through a camera-to-world pose to pixel; see projectCameraPoint.
template <class T>
inline bool projectHomogeneousPoint(CentralCameraProjection projection, const T* pose, const T* point,
                                    const T* intrinsics, double width, double height, bool allow_behind_camera, T* u,
                                    T* v) {
  T camera[3];
  if (!homogeneousPointToCamera(pose, point, camera)) {
    return false;
  }
  return projectCameraPoint(projection, camera[0], camera[1], camera[2], intrinsics, width, height, allow_behind_camera,
                            u, v);
}

}  // namespace halvestra::algorithms::sfm
