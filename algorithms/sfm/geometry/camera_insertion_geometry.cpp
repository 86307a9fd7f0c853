#include "algorithms/sfm/geometry/camera_insertion_geometry.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {

bool undistortPixelWithAbsolutePrincipalPoint(const CentralCameraCalibration& calibration, double u, double v,
                                              const FrameUndistortOptions& options, double* x, double* y) {
  CentralCameraCalibration centred = calibration;
  centred.cx -= static_cast<double>(calibration.width) * 0.5;
  centred.cy -= static_cast<double>(calibration.height) * 0.5;
  return undistortFramePixel(centred, u, v, options, x, y);
}

bool observationDirections(const CentralCameraCalibration& calibration, const std::array<double, 2>& pixel,
                           std::array<double, 2>* normalized, std::array<double, 3>* unit_bearing) {
  RASSERT(normalized != nullptr && unit_bearing != nullptr, 0x58c1e7a40d93b26fULL);
  CentralCameraCalibration centred = calibration;
  centred.cx -= static_cast<double>(calibration.width) * 0.5;
  centred.cy -= static_cast<double>(calibration.height) * 0.5;
  const FrameUndistortOptions options{50, 1e-10};
  std::array<double, 3> bearing{};
  if (!pixelToUnitBearing(centred, pixel[0], pixel[1], options, &bearing)) {
    return false;
  }
  if (calibration.projection == CentralCameraProjection::Frame) {
    RASSERT(bearing[2] > 1e-12, 0x9d2a64f1b07e3c58ULL, bearing[2]);
    *unit_bearing = bearing;
    *normalized = {bearing[0] / bearing[2], bearing[1] / bearing[2]};
    return true;
  }
  double x = 0.0;
  double y = 0.0;
  if (!undistortFramePixel(centred, pixel[0], pixel[1], options, &x, &y)) {
    return false;
  }
  *unit_bearing = bearing;
  *normalized = {x, y};
  return true;
}


bool solveLinear3x3(const InsertionMatrix3& a, const InsertionVector3& b, InsertionVector3* solution) {
  RASSERT(solution != nullptr, 0x3f0c6a91d2e85b47ULL);
  InsertionMatrix3 m = a;
  InsertionVector3 x = b;
  for (std::size_t column = 0; column < 3U; ++column) {
    std::size_t pivot = column;
    for (std::size_t row = column + 1U; row < 3U; ++row) {
      if (std::abs(m[row * 3U + column]) > std::abs(m[pivot * 3U + column])) {
        pivot = row;
      }
    }
    const double pivot_value = m[pivot * 3U + column];
    if (!(std::abs(pivot_value) >= 1e-10)) {
      return false;
    }
    if (pivot != column) {
      for (std::size_t c = 0; c < 3U; ++c) {
        std::swap(m[pivot * 3U + c], m[column * 3U + c]);
      }
      std::swap(x[pivot], x[column]);
    }
    for (std::size_t c = 0; c < 3U; ++c) {
      m[column * 3U + c] /= pivot_value;
    }
    x[column] /= pivot_value;
    for (std::size_t row = 0; row < 3U; ++row) {
      if (row == column) {
        continue;
      }
      const double factor = m[row * 3U + column];
      for (std::size_t c = 0; c < 3U; ++c) {
        m[row * 3U + c] -= factor * m[column * 3U + c];
      }
      x[row] -= factor * x[column];
    }
  }
  if (!std::isfinite(x[0]) || !std::isfinite(x[1]) || !std::isfinite(x[2])) {
    return false;
  }
  *solution = x;
  return true;
}

bool invert3x3(const InsertionMatrix3& a, InsertionMatrix3* inverse) {
  RASSERT(inverse != nullptr, 0x8b2d4e07c1a9f365ULL);
  InsertionMatrix3 result{};
  for (std::size_t column = 0; column < 3U; ++column) {
    InsertionVector3 unit{0.0, 0.0, 0.0};
    unit[column] = 1.0;
    InsertionVector3 solved{};
    if (!solveLinear3x3(a, unit, &solved)) {
      return false;
    }
    for (std::size_t row = 0; row < 3U; ++row) {
      result[row * 3U + column] = solved[row];
    }
  }
  *inverse = result;
  return true;
}

double percentile(const std::vector<double>& values, double p) {
  if (values.empty()) {
    return -1.0;
  }
  std::vector<double> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  const double position = std::floor(p * static_cast<double>(sorted.size() - 1U));
  // A NaN or negative position maps outside the list as well.
  const std::size_t index = position >= 0.0 && position < static_cast<double>(sorted.size())
                                ? static_cast<std::size_t>(position)
                                : sorted.size();
  RASSERT(index < values.size(), 0xd64b19e0a37c58f2ULL, p, values.size());
  return sorted[index];
}

InsertionPose perturbPose(const InsertionPose& pose, std::int32_t dimension, double step, double translation_scale) {
  RASSERT(dimension >= 0 && dimension < 6, 0x1c7e5a3b9f0d2486ULL, dimension);
  InsertionPose moved = pose;
  if (dimension < 3) {
    const double half = 0.5 * step;
    InsertionQuaternion axis{std::cos(half), 0.0, 0.0, 0.0};
    axis[static_cast<std::size_t>(dimension) + 1U] = std::sin(half);
    const double w = pose[0];
    const double x = pose[1];
    const double y = pose[2];
    const double z = pose[3];
    moved[0] = w * axis[0] - x * axis[1] - y * axis[2] - z * axis[3];
    moved[1] = w * axis[1] + x * axis[0] + y * axis[3] - z * axis[2];
    moved[2] = w * axis[2] - x * axis[3] + y * axis[0] + z * axis[1];
    moved[3] = w * axis[3] + x * axis[2] - y * axis[1] + z * axis[0];
  } else {
    moved[static_cast<std::size_t>(dimension) + 1U] += step * translation_scale;
  }
  return moved;
}

bool projectionResidual(const InsertionPose& pose, const InsertionVector3& point,
                        const CentralCameraCalibration& calibration, const std::array<double, 2>& observation,
                        std::array<double, 2>* residual, bool* behind) {
  RASSERT(residual != nullptr && behind != nullptr, 0x6e93a0c4b5d71f28ULL);
  *behind = false;
  const std::array<double, 4> homogeneous{point[0], point[1], point[2], 1.0};
  double camera[3];
  worldPointToCamera(pose.data(), homogeneous.data(), camera);
  const bool finite = std::isfinite(camera[0]) && std::isfinite(camera[1]) && std::isfinite(camera[2]);
  const bool frame = calibration.projection == CentralCameraProjection::Frame;
  if (finite && (!frame || camera[2] > 1e-10)) {
    const FrameCalibrationParameters intrinsics = makeFrameCalibrationParameters(calibration);
    double u = 0.0;
    double v = 0.0;
    // The principal point is absolute here: an image size of 0 leaves it as stored.
    if (!projectCameraPoint(calibration.projection, camera[0], camera[1], camera[2], intrinsics.data(), 0.0, 0.0,
                            false, &u, &v) ||
        !std::isfinite(u) || !std::isfinite(v)) {
      return false;
    }
    *residual = {u - observation[0], v - observation[1]};
    return true;
  }
  *behind = frame && std::isfinite(camera[2]) && camera[2] <= 1e-10;
  return false;
}

InsertionMatrix3 quaternionToRotation(const InsertionQuaternion& q) {
  const double norm = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  RASSERT(std::isfinite(norm) && norm > 1e-12, 0x2a5f8d13e6c04b97ULL, norm);
  const double unit[4] = {q[0] / norm, q[1] / norm, q[2] / norm, q[3] / norm};
  double r[3][3];
  quaternionRotationMatrix(unit, r);
  return {r[0][0], r[0][1], r[0][2], r[1][0], r[1][1], r[1][2], r[2][0], r[2][1], r[2][2]};
}

InsertionQuaternion rotationToQuaternion(const InsertionMatrix3& r) {
  const auto at = [&r](int row, int column) { return r[static_cast<std::size_t>(row * 3 + column)]; };
  InsertionQuaternion q{};
  const double trace = at(0, 0) + at(1, 1) + at(2, 2);
  if (trace > 0.0) {
    const double s = 2.0 * std::sqrt(trace + 1.0);
    q = {0.25 * s, (at(2, 1) - at(1, 2)) / s, (at(0, 2) - at(2, 0)) / s, (at(1, 0) - at(0, 1)) / s};
  } else if (at(0, 0) > at(1, 1) && at(0, 0) > at(2, 2)) {
    const double s = 2.0 * std::sqrt(1.0 + at(0, 0) - at(1, 1) - at(2, 2));
    q = {(at(2, 1) - at(1, 2)) / s, 0.25 * s, (at(0, 1) + at(1, 0)) / s, (at(0, 2) + at(2, 0)) / s};
  } else if (at(1, 1) > at(2, 2)) {
    const double s = 2.0 * std::sqrt(1.0 + at(1, 1) - at(0, 0) - at(2, 2));
    q = {(at(0, 2) - at(2, 0)) / s, (at(0, 1) + at(1, 0)) / s, 0.25 * s, (at(1, 2) + at(2, 1)) / s};
  } else {
    const double s = 2.0 * std::sqrt(1.0 + at(2, 2) - at(0, 0) - at(1, 1));
    q = {(at(1, 0) - at(0, 1)) / s, (at(0, 2) + at(2, 0)) / s, (at(1, 2) + at(2, 1)) / s, 0.25 * s};
  }
  const double length = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  RASSERT(std::isfinite(length) && length > 1e-12, 0xb70e3c52a81d96f4ULL, length);
  const double sign = q[0] < 0.0 ? -1.0 : 1.0;
  for (double& value : q) {
    value = sign * value / length;
  }
  return q;
}

double rotationMatrixAngleDegrees(const InsertionMatrix3& r1, const InsertionMatrix3& r2) {
  const InsertionMatrix3 relative = multiplyMatrices(transposeRotation(r1), r2);
  const double cosine = std::clamp((relative[0] + relative[4] + relative[8] - 1.0) * 0.5, -1.0, 1.0);
  return std::acos(cosine) * 180.0 / std::acos(-1.0);
}

std::array<double, 12> poseProjectionMatrix(const InsertionPose& pose) {
  const InsertionMatrix3 m = transposeRotation(quaternionToRotation({pose[0], pose[1], pose[2], pose[3]}));
  const InsertionVector3 t = multiplyMatrixVector(m, {pose[4], pose[5], pose[6]});
  return {m[0], m[1], m[2], -t[0], m[3], m[4], m[5], -t[1], m[6], m[7], m[8], -t[2]};
}

InsertionVector3 multiplyMatrixVector(const InsertionMatrix3& m, const InsertionVector3& v) {
  return {m[0] * v[0] + m[1] * v[1] + m[2] * v[2], m[3] * v[0] + m[4] * v[1] + m[5] * v[2],
          m[6] * v[0] + m[7] * v[1] + m[8] * v[2]};
}

InsertionMatrix3 multiplyMatrices(const InsertionMatrix3& a, const InsertionMatrix3& b) {
  InsertionMatrix3 product{};
  for (std::size_t row = 0; row < 3U; ++row) {
    for (std::size_t column = 0; column < 3U; ++column) {
      product[row * 3U + column] =
          a[row * 3U] * b[column] + a[row * 3U + 1U] * b[3U + column] + a[row * 3U + 2U] * b[6U + column];
    }
  }
  return product;
}

InsertionMatrix3 transposeRotation(const InsertionMatrix3& r) {
  return {r[0], r[3], r[6], r[1], r[4], r[7], r[2], r[5], r[8]};
}

double vectorNorm(const InsertionVector3& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

InsertionVector3 normalizeVector(const InsertionVector3& v) {
  const double norm = vectorNorm(v);
  if (!std::isfinite(norm) || norm <= 1e-12) {
    return {0.0, 0.0, 0.0};
  }
  return {v[0] / norm, v[1] / norm, v[2] / norm};
}

InsertionVector3 worldRayDirection(const InsertionQuaternion& q, const InsertionVector3& d) {
  return normalizeVector(multiplyMatrixVector(quaternionToRotation(q), d));
}

std::uint64_t mixIndexIntoSeed(std::uint64_t seed, std::int64_t index) {
  return seed + static_cast<std::uint64_t>(index) * 0x9E3779B97F4A7C15ULL;
}

}  // namespace halvestra::algorithms::sfm
