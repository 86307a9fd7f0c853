#include "algorithms/sfm/testing/synthetic_scene.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm::testing {

namespace {

constexpr double kDegrees = std::numbers::pi / 180.0;

using Vec3 = std::array<double, 3>;

Vec3 subtract(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }

Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

double norm(const Vec3& a) { return std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]); }

Vec3 normalized(const Vec3& a) {
  const double n = norm(a);
  return {a[0] / n, a[1] / n, a[2] / n};
}

std::array<double, 4> multiply(const std::array<double, 4>& a, const std::array<double, 4>& b) {
  return {a[0] * b[0] - a[1] * b[1] - a[2] * b[2] - a[3] * b[3], a[0] * b[1] + a[1] * b[0] + a[2] * b[3] - a[3] * b[2],
          a[0] * b[2] - a[1] * b[3] + a[2] * b[0] + a[3] * b[1], a[0] * b[3] + a[1] * b[2] - a[2] * b[1] + a[3] * b[0]};
}

std::array<double, 4> quaternionFromRotationVector(const Vec3& omega) {
  const double angle = norm(omega);
  if (angle < 1e-15) {
    return {1.0, 0.0, 0.0, 0.0};
  }
  const double s = std::sin(angle * 0.5) / angle;
  return {std::cos(angle * 0.5), omega[0] * s, omega[1] * s, omega[2] * s};
}

// Camera-to-world quaternion of a camera at `centre` whose optical axis points at `target`, with the
// image's downward direction as close to world -z as the axis allows.
std::array<double, 4> lookAt(const Vec3& centre, const Vec3& target) {
  const Vec3 axis = normalized(subtract(target, centre));
  Vec3 up{0.0, 0.0, 1.0};
  if (std::abs(axis[2]) > 0.99) {
    up = {0.0, 1.0, 0.0};
  }
  const Vec3 x_axis = normalized(cross(axis, up));
  const Vec3 y_axis = cross(axis, x_axis);
  const std::array<double, 9> rotation{x_axis[0], y_axis[0], axis[0],   x_axis[1], y_axis[1],
                                       axis[1],   x_axis[2], y_axis[2], axis[2]};
  return quaternionFromRotation(rotation);
}

Pose makePose(const std::array<double, 4>& q, const Vec3& centre) {
  return {q[0], q[1], q[2], q[3], centre[0], centre[1], centre[2]};
}

double focalForFieldOfView(CentralCameraProjection projection, double fov_degrees, double width, double height) {
  const double half = fov_degrees * 0.5 * kDegrees;
  switch (projection) {
    case CentralCameraProjection::Frame:
      return 0.5 * width / std::tan(half);
    case CentralCameraProjection::Equidistant:
      return 0.5 * std::min(width, height) / half;
    case CentralCameraProjection::Equisolid:
      return 0.5 * std::min(width, height) / (2.0 * std::sin(half * 0.5));
  }
  return 0.0;
}

SyntheticPointLayout resolvedPointLayout(const SyntheticSceneConfig& config) {
  if (config.point_layout != SyntheticPointLayout::Default) {
    return config.point_layout;
  }
  return config.camera_layout == SyntheticCameraLayout::Orbit ? SyntheticPointLayout::Ball
                                                              : SyntheticPointLayout::Ground;
}

std::vector<Pose> makePoses(const SyntheticSceneConfig& config, SceneRandom& random, Vec3* footprint_low,
                            Vec3* footprint_high) {
  std::vector<Pose> poses;
  poses.reserve(static_cast<std::size_t>(config.camera_count));
  if (config.camera_layout == SyntheticCameraLayout::Orbit) {
    const double phase = random.uniform(0.0, 2.0 * std::numbers::pi);
    for (int i = 0; i < config.camera_count; ++i) {
      const double angle = 2.0 * std::numbers::pi * i / config.camera_count;
      const Vec3 centre{config.orbit_radius * std::cos(angle), config.orbit_radius * std::sin(angle),
                        config.orbit_height * std::sin(2.0 * angle + phase)};
      const Vec3 target{random.uniform(-0.2, 0.2), random.uniform(-0.2, 0.2), random.uniform(-0.2, 0.2)};
      const std::array<double, 4> roll = quaternionFromRotationVector({0.0, 0.0, random.uniform(-5.0, 5.0) * kDegrees});
      poses.push_back(makePose(multiply(lookAt(centre, target), roll), centre));
    }
    *footprint_low = {-config.orbit_radius, -config.orbit_radius, 0.0};
    *footprint_high = {config.orbit_radius, config.orbit_radius, 0.0};
    return poses;
  }
  const int columns = config.grid_columns > 0
                          ? config.grid_columns
                          : std::max(1, static_cast<int>(std::lround(std::sqrt(config.camera_count))));
  const int rows = (config.camera_count + columns - 1) / columns;
  const double x0 = -0.5 * (columns - 1) * config.grid_spacing;
  const double y0 = -0.5 * (rows - 1) * config.grid_spacing;
  for (int i = 0; i < config.camera_count; ++i) {
    const Vec3 centre{x0 + (i % columns) * config.grid_spacing, y0 + (i / columns) * config.grid_spacing,
                      config.grid_altitude};
    const Vec3 below{centre[0], centre[1], 0.0};
    const double tilt = config.grid_tilt_degrees * kDegrees;
    const std::array<double, 4> jitter = quaternionFromRotationVector(
        {random.uniform(-tilt, tilt), random.uniform(-tilt, tilt), random.uniform(-0.5, 0.5)});
    poses.push_back(makePose(multiply(lookAt(centre, below), jitter), centre));
  }
  *footprint_low = {x0, y0, 0.0};
  *footprint_high = {-x0, -y0, 0.0};
  return poses;
}

Point3 drawPoint(const SyntheticSceneConfig& config, SyntheticPointLayout layout, const Vec3& low, const Vec3& high,
                 SceneRandom& random) {
  switch (layout) {
    case SyntheticPointLayout::Default:
    case SyntheticPointLayout::Ball: {
      while (true) {
        const Vec3 p{random.uniform(-1.0, 1.0), random.uniform(-1.0, 1.0), random.uniform(-1.0, 1.0)};
        if (norm(p) <= 1.0) {
          return {p[0] * config.scene_radius, p[1] * config.scene_radius, p[2] * config.scene_radius};
        }
      }
    }
    case SyntheticPointLayout::Ground: {
      const double margin_x = 0.3 * (high[0] - low[0]) + config.grid_spacing;
      const double margin_y = 0.3 * (high[1] - low[1]) + config.grid_spacing;
      return {random.uniform(low[0] - margin_x, high[0] + margin_x),
              random.uniform(low[1] - margin_y, high[1] + margin_y),
              random.uniform(-config.ground_relief, config.ground_relief)};
    }
    case SyntheticPointLayout::Shell: {
      Vec3 direction{};
      do {
        direction = {random.gaussian(), random.gaussian(), random.gaussian()};
      } while (norm(direction) < 1e-9);
      direction = normalized(direction);
      const double inner3 = std::pow(config.shell_inner_radius, 3.0);
      const double outer3 = std::pow(config.shell_outer_radius, 3.0);
      const double radius = std::cbrt(random.uniform(inner3, outer3));
      return {direction[0] * radius, direction[1] * radius, direction[2] * radius};
    }
  }
  return {0.0, 0.0, 0.0};
}

// The projection of a point into a camera when the camera sees it: in front for the frame model,
// within half the field of view for the fisheye models, and inside the image.
bool visibleProjection(const SyntheticSceneConfig& config, const Pose& pose,
                       const FrameCalibrationParameters& intrinsics, const Point3& point, double* u, double* v) {
  const double homogeneous[4] = {point[0], point[1], point[2], 1.0};
  double camera[3];
  if (!homogeneousPointToCamera(pose.data(), homogeneous, camera)) {
    return false;
  }
  const double distance = std::sqrt(camera[0] * camera[0] + camera[1] * camera[1] + camera[2] * camera[2]);
  if (distance < 1e-3) {
    return false;
  }
  const double theta = std::atan2(std::hypot(camera[0], camera[1]), camera[2]);
  if (theta > 0.5 * config.field_of_view_degrees * kDegrees) {
    return false;
  }
  if (!projectCameraPoint(config.projection, camera[0], camera[1], camera[2], intrinsics.data(),
                          static_cast<double>(config.width), static_cast<double>(config.height), false, u, v)) {
    return false;
  }
  return *u >= 0.0 && *v >= 0.0 && *u < config.width && *v < config.height;
}

}  // namespace

SceneRandom::SceneRandom(std::uint64_t seed) {
  std::uint64_t x = seed;
  for (auto& word : state_) {
    x += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    word = z ^ (z >> 31);
  }
}

std::uint64_t SceneRandom::next() {
  const auto rotl = [](std::uint64_t value, int shift) { return (value << shift) | (value >> (64 - shift)); };
  const std::uint64_t result = rotl(state_[1] * 5, 7) * 9;
  const std::uint64_t t = state_[1] << 17;
  state_[2] ^= state_[0];
  state_[3] ^= state_[1];
  state_[1] ^= state_[2];
  state_[0] ^= state_[3];
  state_[2] ^= t;
  state_[3] = rotl(state_[3], 45);
  return result;
}

double SceneRandom::uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

double SceneRandom::uniform(double low, double high) { return low + (high - low) * uniform(); }

double SceneRandom::gaussian() {
  if (has_spare_) {
    has_spare_ = false;
    return spare_;
  }
  double u1 = uniform();
  while (u1 <= 0.0) {
    u1 = uniform();
  }
  const double u2 = uniform();
  const double radius = std::sqrt(-2.0 * std::log(u1));
  spare_ = radius * std::sin(2.0 * std::numbers::pi * u2);
  has_spare_ = true;
  return radius * std::cos(2.0 * std::numbers::pi * u2);
}

std::array<double, 4> quaternionFromRotation(const std::array<double, 9>& r) {
  const double trace = r[0] + r[4] + r[8];
  std::array<double, 4> q{};
  if (trace > 0.0) {
    const double s = 2.0 * std::sqrt(1.0 + trace);
    q = {0.25 * s, (r[7] - r[5]) / s, (r[2] - r[6]) / s, (r[3] - r[1]) / s};
  } else if (r[0] > r[4] && r[0] > r[8]) {
    const double s = 2.0 * std::sqrt(1.0 + r[0] - r[4] - r[8]);
    q = {(r[7] - r[5]) / s, 0.25 * s, (r[1] + r[3]) / s, (r[2] + r[6]) / s};
  } else if (r[4] > r[8]) {
    const double s = 2.0 * std::sqrt(1.0 + r[4] - r[0] - r[8]);
    q = {(r[2] - r[6]) / s, (r[1] + r[3]) / s, 0.25 * s, (r[5] + r[7]) / s};
  } else {
    const double s = 2.0 * std::sqrt(1.0 + r[8] - r[0] - r[4]);
    q = {(r[3] - r[1]) / s, (r[2] + r[6]) / s, (r[5] + r[7]) / s, 0.25 * s};
  }
  const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  for (double& c : q) {
    c /= n;
  }
  return q;
}

std::array<double, 9> rotationFromQuaternion(const std::array<double, 4>& quaternion) {
  const double n = std::sqrt(quaternion[0] * quaternion[0] + quaternion[1] * quaternion[1] +
                             quaternion[2] * quaternion[2] + quaternion[3] * quaternion[3]);
  const double w = quaternion[0] / n;
  const double x = quaternion[1] / n;
  const double y = quaternion[2] / n;
  const double z = quaternion[3] / n;
  return {1.0 - 2.0 * (y * y + z * z), 2.0 * (x * y - w * z),       2.0 * (x * z + w * y),
          2.0 * (x * y + w * z),       1.0 - 2.0 * (x * x + z * z), 2.0 * (y * z - w * x),
          2.0 * (x * z - w * y),       2.0 * (y * z + w * x),       1.0 - 2.0 * (x * x + y * y)};
}

double rotationAngleDegrees(const std::array<double, 4>& a, const std::array<double, 4>& b) {
  const double na = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2] + a[3] * a[3]);
  const double nb = std::sqrt(b[0] * b[0] + b[1] * b[1] + b[2] * b[2] + b[3] * b[3]);
  const double dot = std::abs(a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3]) / (na * nb);
  return 2.0 * std::acos(std::min(1.0, dot)) / kDegrees;
}

SyntheticScene makeSyntheticScene(const SyntheticSceneConfig& config) {
  RASSERT(config.camera_count > 0 && config.point_count >= 0 && config.width > 0 && config.height > 0,
          0x5d1c7f0e2b9a4c11ULL, config.camera_count, config.point_count, config.width, config.height);
  SceneRandom random(config.seed);
  SyntheticScene scene;
  scene.calibration.projection = config.projection;
  scene.calibration.width = config.width;
  scene.calibration.height = config.height;
  scene.calibration.f =
      focalForFieldOfView(config.projection, config.field_of_view_degrees, config.width, config.height);
  scene.calibration.cx = config.principal_offset_x;
  scene.calibration.cy = config.principal_offset_y;
  scene.calibration.k1 = config.k1;
  scene.calibration.k2 = config.k2;
  scene.calibration.p1 = config.p1;
  scene.calibration.p2 = config.p2;
  const FrameCalibrationParameters intrinsics = makeFrameCalibrationParameters(scene.calibration);

  Vec3 low{};
  Vec3 high{};
  scene.poses = makePoses(config, random, &low, &high);
  const SyntheticPointLayout layout = resolvedPointLayout(config);

  const std::size_t max_candidates = 50U * static_cast<std::size_t>(config.point_count) + 1000U;
  std::vector<SyntheticObservation> seen;
  for (std::size_t candidate = 0;
       candidate < max_candidates && scene.points.size() < static_cast<std::size_t>(config.point_count); ++candidate) {
    const Point3 point = drawPoint(config, layout, low, high, random);
    seen.clear();
    for (std::size_t camera = 0; camera < scene.poses.size(); ++camera) {
      double u = 0.0;
      double v = 0.0;
      if (visibleProjection(config, scene.poses[camera], intrinsics, point, &u, &v)) {
        SyntheticObservation observation;
        observation.camera = static_cast<std::uint32_t>(camera);
        observation.point = static_cast<std::uint32_t>(scene.points.size());
        observation.true_u = u;
        observation.true_v = v;
        observation.u = u;
        observation.v = v;
        seen.push_back(observation);
      }
    }
    if (static_cast<int>(seen.size()) >= config.min_observations) {
      scene.points.push_back(point);
      scene.observations.insert(scene.observations.end(), seen.begin(), seen.end());
    }
  }
  RASSERT(scene.points.size() == static_cast<std::size_t>(config.point_count), 0x2f6a91c4d83e5b07ULL,
          scene.points.size(), config.point_count, max_candidates);

  for (SyntheticObservation& observation : scene.observations) {
    if (config.noise_sigma_pixels > 0.0) {
      observation.u += config.noise_sigma_pixels * random.gaussian();
      observation.v += config.noise_sigma_pixels * random.gaussian();
    }
  }
  // Outliers: a fixed count chosen by a partial Fisher-Yates shuffle of the observation indices.
  const std::size_t count = scene.observations.size();
  const auto outliers = static_cast<std::size_t>(std::llround(config.outlier_fraction * static_cast<double>(count)));
  std::vector<std::size_t> order(count);
  for (std::size_t i = 0; i < count; ++i) {
    order[i] = i;
  }
  for (std::size_t i = 0; i < std::min(outliers, count); ++i) {
    const std::size_t j = i + static_cast<std::size_t>(random.next() % (count - i));
    std::swap(order[i], order[j]);
    SyntheticObservation& observation = scene.observations[order[i]];
    const double angle = random.uniform(0.0, 2.0 * std::numbers::pi);
    const double distance = random.uniform(config.outlier_min_pixels, config.outlier_max_pixels);
    observation.u = observation.true_u + distance * std::cos(angle);
    observation.v = observation.true_v + distance * std::sin(angle);
    observation.outlier = true;
    ++scene.outlier_count;
  }
  return scene;
}

SyntheticEstimate exactEstimate(const SyntheticScene& scene) {
  SyntheticEstimate estimate;
  estimate.poses = scene.poses;
  estimate.points = scene.points;
  estimate.intrinsics = makeFrameCalibrationParameters(scene.calibration);
  return estimate;
}

SyntheticEstimate perturbScene(const SyntheticScene& scene, const SyntheticPerturbation& perturbation) {
  SceneRandom random(perturbation.seed);
  SyntheticEstimate estimate = exactEstimate(scene);
  const double rotation_sigma = perturbation.rotation_degrees * kDegrees;
  for (std::size_t camera = 0; camera < estimate.poses.size(); ++camera) {
    const Vec3 omega{rotation_sigma * random.gaussian(), rotation_sigma * random.gaussian(),
                     rotation_sigma * random.gaussian()};
    const Vec3 offset{perturbation.centre_sigma * random.gaussian(), perturbation.centre_sigma * random.gaussian(),
                      perturbation.centre_sigma * random.gaussian()};
    if (std::find(perturbation.exact_cameras.begin(), perturbation.exact_cameras.end(), camera) !=
        perturbation.exact_cameras.end()) {
      continue;
    }
    Pose& pose = estimate.poses[camera];
    const std::array<double, 4> q = multiply({pose[0], pose[1], pose[2], pose[3]}, quaternionFromRotationVector(omega));
    pose = {q[0], q[1], q[2], q[3], pose[4] + offset[0], pose[5] + offset[1], pose[6] + offset[2]};
  }
  for (Point3& point : estimate.points) {
    for (double& c : point) {
      c += perturbation.point_sigma * random.gaussian();
    }
  }
  estimate.intrinsics[kFrameF] *= perturbation.focal_scale;
  return estimate;
}

}  // namespace halvestra::algorithms::sfm::testing
