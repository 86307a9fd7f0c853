#pragma once

// Helpers of the two-view geometry tests: rotations and their differences, fiducial evidence patterns,
// the relative pose of two cameras of a synthetic scene, and a pinhole pair from the scene kit with
// pixel observations, optional noise and gross outliers, all from one seed.

#include <array>
#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "algorithms/sfm/core/testing/synthetic_scene.h"
#include "algorithms/sfm/geometry/opencv_adapter/opencv_geometry_adapter.h"

namespace halvestra::algorithms::sfm::geometry::testing {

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

// The relative pose of cameras a and b of a kit scene: X_b = rotation * X_a + translation, with the
// translation of unit length, from camera-to-world poses (X_cam = R^T (X - C)).
inline void relativePoseOfKitCameras(const sfm::testing::SyntheticScene& scene, std::size_t a, std::size_t b,
                                     Matrix3* rotation, std::array<double, 3>* translation) {
  const sfm::testing::Pose& pose_a = scene.poses[a];
  const sfm::testing::Pose& pose_b = scene.poses[b];
  const Matrix3 r_a = sfm::testing::rotationFromQuaternion({pose_a[0], pose_a[1], pose_a[2], pose_a[3]});
  const Matrix3 r_b = sfm::testing::rotationFromQuaternion({pose_b[0], pose_b[1], pose_b[2], pose_b[3]});
  *rotation = multiply(transpose(r_b), r_a);
  const std::array<double, 3> t =
      multiply(transpose(r_b), std::array<double, 3>{pose_a[4] - pose_b[4], pose_a[5] - pose_b[5], pose_a[6] - pose_b[6]});
  const double norm = std::sqrt(t[0] * t[0] + t[1] * t[1] + t[2] * t[2]);
  *translation = {t[0] / norm, t[1] / norm, t[2] / norm};
}

struct PinholePairConfig {
  int point_count = 120;          // correspondences
  double outlier_fraction = 0.0;  // share of correspondences whose second point is replaced
  double noise_pixels = 0.0;      // Gaussian noise per pixel coordinate
  std::uint64_t seed = 5;
};

// X_B = rotation * X_A + translation (translation of unit length); points in view A's frame.
struct PinholePair {
  Matrix3 rotation{};
  std::array<double, 3> translation{};
  std::vector<Point3> points;    // in view A's camera frame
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

// Two neighbouring cameras of a kit orbit with a distortion-free 70-degree lens; every
// point_count / outliers-th correspondence gets a second point at least 40 pixels from its own.
inline PinholePair makePinholePair(const PinholePairConfig& config) {
  sfm::testing::SyntheticSceneConfig scene_config;
  scene_config.camera_count = 12;
  scene_config.point_count = std::max(300, 3 * config.point_count);
  scene_config.field_of_view_degrees = 70.0;
  scene_config.width = 1280;
  scene_config.height = 960;
  scene_config.principal_offset_x = 0.0;
  scene_config.principal_offset_y = 0.0;
  scene_config.k1 = scene_config.k2 = scene_config.p1 = scene_config.p2 = 0.0;
  scene_config.scene_radius = 6.0;
  scene_config.noise_sigma_pixels = config.noise_pixels;
  scene_config.seed = config.seed;
  const sfm::testing::SyntheticScene scene = sfm::testing::makeSyntheticScene(scene_config);

  PinholePair pair;
  pair.intrinsics = {scene.calibration.f, 0.5 * scene.calibration.width, 0.5 * scene.calibration.height, 0.0, 0.0};
  relativePoseOfKitCameras(scene, 0, 1, &pair.rotation, &pair.translation);
  const sfm::testing::Pose& pose_a = scene.poses[0];
  const Matrix3 world_to_a =
      transpose(sfm::testing::rotationFromQuaternion({pose_a[0], pose_a[1], pose_a[2], pose_a[3]}));
  // Observations come by point, then by camera.
  for (std::size_t i = 0; i + 1 < scene.observations.size() &&
                          static_cast<int>(pair.points.size()) < config.point_count;
       ++i) {
    const sfm::testing::SyntheticObservation& a = scene.observations[i];
    const sfm::testing::SyntheticObservation& b = scene.observations[i + 1];
    if (a.camera != 0 || b.camera != 1 || a.point != b.point) {
      continue;
    }
    const sfm::testing::Point3& world = scene.points[a.point];
    pair.points.push_back(
        multiply(world_to_a, std::array<double, 3>{world[0] - pose_a[4], world[1] - pose_a[5], world[2] - pose_a[6]}));
    pair.pixels_a.push_back({a.u, a.v});
    pair.pixels_b.push_back({b.u, b.v});
    pair.outlier.push_back(false);
  }
  sfm::testing::SceneRandom random(config.seed + 1000U);
  const auto outliers = static_cast<std::size_t>(std::lround(config.outlier_fraction * config.point_count));
  for (std::size_t i = 0; i < outliers; ++i) {
    const std::size_t index = (i * pair.points.size()) / outliers;
    Point2& pixel = pair.pixels_b[index];
    for (;;) {
      const Point2 moved{random.uniform(0.0, scene_config.width), random.uniform(0.0, scene_config.height)};
      if (std::hypot(moved[0] - pixel[0], moved[1] - pixel[1]) > 40.0) {
        pixel = moved;
        break;
      }
    }
    pair.outlier[index] = true;
  }
  return pair;
}

// Expects a triangulation of one point at (x, y, z) with a finite scale, in front, and its error.
inline void expectSingleTriangulatedPoint(const TriangulationResult& result, double x, double y, double z,
                                          double position_tolerance, double error_tolerance) {
  ASSERT_EQ(result.point_count, 1U);
  ASSERT_EQ(result.points.size(), 1U);
  EXPECT_NEAR(result.points[0].x, x, position_tolerance);
  EXPECT_NEAR(result.points[0].y, y, position_tolerance);
  EXPECT_NEAR(result.points[0].z, z, position_tolerance);
  EXPECT_NE(result.points[0].w, 0.0);
  EXPECT_EQ(result.positive_depth_count, 1U);
  ASSERT_EQ(result.reprojection_errors.size(), 1U);
  EXPECT_LT(result.reprojection_errors[0], error_tolerance);
  EXPECT_EQ(result.median_reprojection_error, result.reprojection_errors[0]);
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
