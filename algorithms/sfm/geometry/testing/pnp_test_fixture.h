#pragma once

// PnP problems of the tests and the benchmark: one camera of a synthetic kit scene with its world
// points, pixels (noise and distortion of the kit), undistorted normalized rays, unit bearings and the
// true pose, with an exact share of gross outliers, all from one seed.

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "algorithms/sfm/core/camera_model.h"
#include "algorithms/sfm/core/testing/synthetic_scene.h"
#include "algorithms/sfm/geometry/pnp_solver.h"

namespace halvestra::algorithms::sfm::geometry::testing {

struct PnpKitConfig {
  int point_count = 200;          // world points of the scene (camera 0 sees most of them)
  std::size_t max_correspondences = 0;  // keep at most this many correspondences (0: all)
  double outlier_fraction = 0.0;  // exact share of correspondences whose pixel is moved far away
  double noise_pixels = 0.0;      // Gaussian pixel noise of the kit
  CentralCameraProjection projection = CentralCameraProjection::Frame;  // lens of the scene
  std::uint64_t seed = 3;
};

struct PnpKitProblem {
  CentralCameraCalibration camera;
  Matrix3 rotation{};              // true world to camera, column-major (as PnpResult::rotation)
  std::array<double, 3> center{};  // true camera centre
  std::vector<Point3> points;
  std::vector<Point2> pixels;
  std::vector<Point2> rays;        // undistorted normalized rays (frame lens only)
  std::vector<Bearing> bearings;   // unit bearings (every lens)
  std::vector<bool> outlier;
};

// Pixel to bearing through the camera model (frame: (x, y, 1); fisheye: from the angle off the axis).
inline bool kitBearing(const CentralCameraCalibration& camera, const Point2& pixel, Bearing* bearing, Point2* ray) {
  double x = 0.0;
  double y = 0.0;
  if (!undistortFramePixel(camera, pixel[0], pixel[1], FrameUndistortOptions{}, &x, &y)) {
    return false;
  }
  if (camera.projection == CentralCameraProjection::Frame) {
    *ray = {x, y};
    const double length = std::sqrt(x * x + y * y + 1.0);
    *bearing = {x / length, y / length, 1.0 / length};
    return true;
  }
  const double r = std::hypot(x, y);
  const double angle = camera.projection == CentralCameraProjection::Equidistant ? r : 2.0 * std::asin(r / 2.0);
  if (r == 0.0) {
    *bearing = {0.0, 0.0, 1.0};
  } else {
    *bearing = {x * std::sin(angle) / r, y * std::sin(angle) / r, std::cos(angle)};
  }
  *ray = {0.0, 0.0};
  return std::isfinite(angle);
}

inline PnpKitProblem makePnpKitProblem(const PnpKitConfig& config) {
  sfm::testing::SyntheticSceneConfig scene_config;
  scene_config.camera_count = 8;
  scene_config.point_count = config.point_count;
  scene_config.noise_sigma_pixels = config.noise_pixels;
  scene_config.projection = config.projection;
  scene_config.seed = config.seed;
  if (config.projection != CentralCameraProjection::Frame) {
    scene_config.field_of_view_degrees = 190.0;
    scene_config.point_layout = sfm::testing::SyntheticPointLayout::Shell;
    scene_config.k1 = scene_config.k2 = scene_config.p1 = scene_config.p2 = 0.0;
  }
  const sfm::testing::SyntheticScene scene = sfm::testing::makeSyntheticScene(scene_config);

  PnpKitProblem problem;
  problem.camera = scene.calibration;
  const sfm::testing::Pose& pose = scene.poses[0];
  problem.rotation = sfm::testing::rotationFromQuaternion({pose[0], pose[1], pose[2], pose[3]});
  problem.center = {pose[4], pose[5], pose[6]};
  for (const sfm::testing::SyntheticObservation& observation : scene.observations) {
    if (observation.camera != 0U) {
      continue;
    }
    Bearing bearing{};
    Point2 ray{};
    if (!kitBearing(problem.camera, {observation.u, observation.v}, &bearing, &ray)) {
      continue;
    }
    problem.points.push_back(scene.points[observation.point]);
    problem.pixels.push_back({observation.u, observation.v});
    problem.rays.push_back(ray);
    problem.bearings.push_back(bearing);
    problem.outlier.push_back(false);
  }
  if (config.max_correspondences != 0U && problem.points.size() > config.max_correspondences) {
    problem.points.resize(config.max_correspondences);
    problem.pixels.resize(config.max_correspondences);
    problem.rays.resize(config.max_correspondences);
    problem.bearings.resize(config.max_correspondences);
    problem.outlier.resize(config.max_correspondences);
  }
  // Exactly round(fraction * n) outliers, spread evenly, each pixel moved 40 to 200 pixels.
  sfm::testing::SceneRandom random(config.seed + 77U);
  const std::size_t n = problem.points.size();
  const auto outliers = static_cast<std::size_t>(std::llround(config.outlier_fraction * static_cast<double>(n)));
  for (std::size_t k = 0; k < outliers; ++k) {
    const std::size_t index = k * n / outliers;
    for (;;) {
      const double direction = random.uniform(0.0, 2.0 * 3.14159265358979323846);
      const double distance = random.uniform(40.0, 200.0);
      const Point2 moved{problem.pixels[index][0] + distance * std::cos(direction),
                         problem.pixels[index][1] + distance * std::sin(direction)};
      Bearing bearing{};
      Point2 ray{};
      if (kitBearing(problem.camera, moved, &bearing, &ray)) {
        problem.pixels[index] = moved;
        problem.bearings[index] = bearing;
        problem.rays[index] = ray;
        problem.outlier[index] = true;
        break;
      }
    }
  }
  return problem;
}

// Angle in degrees between two rotations of the same layout.
inline double rotationErrorDegrees(const Matrix3& a, const Matrix3& b) {
  double trace = 0.0;
  for (std::size_t i = 0; i < 9; ++i) {
    trace += a[i] * b[i];
  }
  const double cosine = std::fmax(-1.0, std::fmin(1.0, 0.5 * (trace - 1.0)));
  return std::acos(cosine) * 180.0 / 3.14159265358979323846;
}

}  // namespace halvestra::algorithms::sfm::geometry::testing
