#pragma once

// Helpers of the two-view geometry tests: rotations and their differences, a seeded generator,
// fiducial evidence patterns, and a small two-view scene of points in front of two pinhole cameras with
// a known relative pose, pixel observations with optional noise and gross outliers, all from one seed.

#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "algorithms/sfm/geometry/opencv_adapter/opencv_geometry_adapter.h"

namespace halvestra::algorithms::sfm::geometry::testing {

// Uniform doubles in [0, 1) from the top 53 bits of the standard 64-bit Mersenne Twister.
class TestRandom {
 public:
  explicit TestRandom(std::uint64_t seed) : engine_(seed) {}
  double uniform() { return static_cast<double>(engine_() >> 11U) * 0x1.0p-53; }
  double uniform(double low, double high) { return low + (high - low) * uniform(); }
  double gaussian() {
    const double u1 = 1.0 - uniform();
    const double u2 = uniform();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
  }

 private:
  std::mt19937_64 engine_;
};

// Row-major rotation about the unit axis by the angle (Rodrigues' formula).
inline Matrix3 rotationAboutAxis(std::array<double, 3> axis, double angle_radians) {
  const double norm = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
  const double x = axis[0] / norm;
  const double y = axis[1] / norm;
  const double z = axis[2] / norm;
  const double c = std::cos(angle_radians);
  const double s = std::sin(angle_radians);
  const double t = 1.0 - c;
  return {t * x * x + c,     t * x * y - s * z, t * x * z + s * y,
          t * x * y + s * z, t * y * y + c,     t * y * z - s * x,
          t * x * z - s * y, t * y * z + s * x, t * z * z + c};
}

inline std::array<double, 3> multiply(const Matrix3& r, const std::array<double, 3>& v) {
  return {r[0] * v[0] + r[1] * v[1] + r[2] * v[2], r[3] * v[0] + r[4] * v[1] + r[5] * v[2],
          r[6] * v[0] + r[7] * v[1] + r[8] * v[2]};
}

// a * b, both row-major.
inline Matrix3 multiply(const Matrix3& a, const Matrix3& b) {
  Matrix3 product{};
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 3; ++j) {
      for (std::size_t k = 0; k < 3; ++k) {
        product[i * 3 + j] += a[i * 3 + k] * b[k * 3 + j];
      }
    }
  }
  return product;
}

inline Matrix3 transpose(const Matrix3& a) {
  return {a[0], a[3], a[6], a[1], a[4], a[7], a[2], a[5], a[8]};
}

// Natural evidence, except every stride-th entry: a fiducial of the given weight, per_group
// consecutive fiducials sharing one group (groups numbered from 1).
inline std::vector<CorrespondenceEvidence> fiducialEvidenceEvery(std::size_t count, std::size_t stride, double weight,
                                                                 std::size_t per_group) {
  std::vector<CorrespondenceEvidence> evidence(count);
  for (std::size_t i = 0; i < count; i += stride) {
    evidence[i] = {CorrespondenceEvidenceSource::FiducialGeometry, weight, 1 + i / (stride * per_group)};
  }
  return evidence;
}

// Angle in degrees of the rotation a^T b (both row-major).
inline double rotationDifferenceDegrees(const Matrix3& a, const Matrix3& b) {
  double trace = 0.0;
  for (int i = 0; i < 3; ++i) {
    for (int k = 0; k < 3; ++k) {
      trace += a[static_cast<std::size_t>(k * 3 + i)] * b[static_cast<std::size_t>(k * 3 + i)];
    }
  }
  const double cosine = std::fmax(-1.0, std::fmin(1.0, 0.5 * (trace - 1.0)));
  return std::acos(cosine) * 180.0 / 3.14159265358979323846;
}

// Angle in degrees between two directions.
inline double directionDifferenceDegrees(const std::array<double, 3>& a, const std::array<double, 3>& b) {
  const double dot = a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
  const double na = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
  const double nb = std::sqrt(b[0] * b[0] + b[1] * b[1] + b[2] * b[2]);
  return std::acos(std::fmax(-1.0, std::fmin(1.0, dot / (na * nb)))) * 180.0 / 3.14159265358979323846;
}

struct PinholePairConfig {
  int point_count = 120;              // correspondences
  double outlier_fraction = 0.0;      // share of correspondences whose second point is replaced
  double noise_pixels = 0.0;          // Gaussian noise per pixel coordinate
  PinholeIntrinsics intrinsics{800.0, 640.0, 480.0, 0.0, 0.0};  // both views
  double width = 1280.0;              // image size; points project inside it
  double height = 960.0;
  std::array<double, 3> axis{0.2, 1.0, 0.1};  // relative rotation axis
  double angle_degrees = 12.0;                // relative rotation angle
  std::array<double, 3> baseline{-1.0, 0.1, 0.05};  // translation before normalisation
  std::uint64_t seed = 5;
};

// X_B = rotation * X_A + translation (translation of unit length); points in view A's frame.
struct PinholePair {
  Matrix3 rotation{};
  std::array<double, 3> translation{};
  std::vector<Point3> points;    // world = view A's camera frame
  std::vector<Point2> pixels_a;  // observations in view A
  std::vector<Point2> pixels_b;  // observations in view B (outliers included)
  std::vector<bool> outlier;     // per correspondence
  PinholeIntrinsics intrinsics;
};

inline Point2 projectPinhole(const PinholeIntrinsics& k, const std::array<double, 3>& p) {
  const double x = p[0] / p[2];
  const double y = p[1] / p[2];
  const double r2 = x * x + y * y;
  const double s = 1.0 + k.k1 * r2 + k.k2 * r2 * r2;
  return {k.f * x * s + k.cx, k.f * y * s + k.cy};
}

inline PinholePair makePinholePair(const PinholePairConfig& config) {
  TestRandom random(config.seed);
  PinholePair pair;
  pair.intrinsics = config.intrinsics;
  pair.rotation = rotationAboutAxis(config.axis, config.angle_degrees * 3.14159265358979323846 / 180.0);
  const std::array<double, 3>& b = config.baseline;
  const double norm = std::sqrt(b[0] * b[0] + b[1] * b[1] + b[2] * b[2]);
  pair.translation = {b[0] / norm, b[1] / norm, b[2] / norm};
  const auto inside = [&](const Point2& pixel) {
    return pixel[0] >= 0.0 && pixel[0] < config.width && pixel[1] >= 0.0 && pixel[1] < config.height;
  };
  while (static_cast<int>(pair.points.size()) < config.point_count) {
    const std::array<double, 3> a{random.uniform(-4.0, 4.0), random.uniform(-3.0, 3.0), random.uniform(4.0, 12.0)};
    std::array<double, 3> in_b = multiply(pair.rotation, a);
    for (int i = 0; i < 3; ++i) {
      in_b[static_cast<std::size_t>(i)] += pair.translation[static_cast<std::size_t>(i)];
    }
    if (in_b[2] < 1.0) {
      continue;
    }
    Point2 pixel_a = projectPinhole(config.intrinsics, a);
    Point2 pixel_b = projectPinhole(config.intrinsics, in_b);
    if (!inside(pixel_a) || !inside(pixel_b)) {
      continue;
    }
    for (Point2* pixel : {&pixel_a, &pixel_b}) {
      (*pixel)[0] += config.noise_pixels * random.gaussian();
      (*pixel)[1] += config.noise_pixels * random.gaussian();
    }
    pair.points.push_back(a);
    pair.pixels_a.push_back(pixel_a);
    pair.pixels_b.push_back(pixel_b);
    pair.outlier.push_back(false);
  }
  const auto outliers = static_cast<std::size_t>(std::lround(config.outlier_fraction * config.point_count));
  for (std::size_t i = 0; i < outliers; ++i) {
    // Every k-th correspondence gets a second point far from its true position.
    const std::size_t index = (i * pair.points.size()) / outliers;
    Point2& pixel = pair.pixels_b[index];
    for (;;) {
      const Point2 moved{random.uniform(0.0, config.width), random.uniform(0.0, config.height)};
      if (std::hypot(moved[0] - pixel[0], moved[1] - pixel[1]) > 40.0) {
        pixel = moved;
        break;
      }
    }
    pair.outlier[index] = true;
  }
  return pair;
}

// Pixels to normalized coordinates of a distortion-free pinhole.
inline std::vector<Point2> normalized(const std::vector<Point2>& pixels, const PinholeIntrinsics& k) {
  std::vector<Point2> result;
  result.reserve(pixels.size());
  for (const Point2& pixel : pixels) {
    result.push_back({(pixel[0] - k.cx) / k.f, (pixel[1] - k.cy) / k.f});
  }
  return result;
}

// The essential matrix [t]x R, row-major.
inline Matrix3 essentialFrom(const Matrix3& r, const std::array<double, 3>& t) {
  const Matrix3 cross{0.0, -t[2], t[1], t[2], 0.0, -t[0], -t[1], t[0], 0.0};
  return multiply(cross, r);
}

}  // namespace halvestra::algorithms::sfm::geometry::testing
