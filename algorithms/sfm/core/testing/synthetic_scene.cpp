#include "algorithms/sfm/core/testing/synthetic_scene.h"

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
  switch (config.camera_layout) {
    case SyntheticCameraLayout::Grid:
      return SyntheticPointLayout::Ground;
    case SyntheticCameraLayout::PureRotation:
      return SyntheticPointLayout::Shell;
    case SyntheticCameraLayout::Orbit:
    case SyntheticCameraLayout::TwoClusters:
      break;
  }
  return SyntheticPointLayout::Ball;
}

// The centre of a cluster of TwoClusters (the origin for every other layout).
Vec3 clusterCentre(const SyntheticSceneConfig& config, int cluster) {
  if (config.camera_layout != SyntheticCameraLayout::TwoClusters) {
    return {0.0, 0.0, 0.0};
  }
  return {(cluster == 0 ? -0.5 : 0.5) * config.cluster_separation, 0.0, 0.0};
}

// The cluster of a camera position: the first half of the positions is cluster 0.
int positionCluster(const SyntheticSceneConfig& config, int position) {
  if (config.camera_layout != SyntheticCameraLayout::TwoClusters) {
    return 0;
  }
  return position < (config.camera_count + 1) / 2 ? 0 : 1;
}

std::vector<SyntheticLens> resolvedLenses(const SyntheticSceneConfig& config) {
  if (!config.lenses.empty()) {
    return config.lenses;
  }
  SyntheticLens lens;
  lens.projection = config.projection;
  lens.field_of_view_degrees = config.field_of_view_degrees;
  lens.width = config.width;
  lens.height = config.height;
  lens.principal_offset_x = config.principal_offset_x;
  lens.principal_offset_y = config.principal_offset_y;
  lens.k1 = config.k1;
  lens.k2 = config.k2;
  lens.p1 = config.p1;
  lens.p2 = config.p2;
  return {lens};
}

std::vector<Pose> makePoses(const SyntheticSceneConfig& config, SceneRandom& random, Vec3* footprint_low,
                            Vec3* footprint_high) {
  std::vector<Pose> poses;
  poses.reserve(static_cast<std::size_t>(config.camera_count));
  if (config.camera_layout == SyntheticCameraLayout::PureRotation) {
    const double step = (config.pure_rotation_step_degrees > 0.0 ? config.pure_rotation_step_degrees
                                                                 : config.field_of_view_degrees / 3.0) *
                        kDegrees;
    for (int i = 0; i < config.camera_count; ++i) {
      const double yaw = step * i;
      const Vec3 target{std::cos(yaw), std::sin(yaw), random.uniform(-0.05, 0.05)};
      poses.push_back(makePose(lookAt({0.0, 0.0, 0.0}, target), {0.0, 0.0, 0.0}));
    }
    *footprint_low = {0.0, 0.0, 0.0};
    *footprint_high = {0.0, 0.0, 0.0};
    return poses;
  }
  if (config.camera_layout == SyntheticCameraLayout::TwoClusters) {
    const int first = (config.camera_count + 1) / 2;
    for (int i = 0; i < config.camera_count; ++i) {
      const int cluster = i < first ? 0 : 1;
      const int count = cluster == 0 ? first : config.camera_count - first;
      const int index = cluster == 0 ? i : i - first;
      const Vec3 middle = clusterCentre(config, cluster);
      const double angle = 2.0 * std::numbers::pi * index / count;
      const Vec3 centre{middle[0] + config.orbit_radius * std::cos(angle),
                        middle[1] + config.orbit_radius * std::sin(angle),
                        middle[2] + config.orbit_height * std::sin(2.0 * angle)};
      const Vec3 target{middle[0] + random.uniform(-0.2, 0.2), middle[1] + random.uniform(-0.2, 0.2),
                        middle[2] + random.uniform(-0.2, 0.2)};
      poses.push_back(makePose(lookAt(centre, target), centre));
    }
    *footprint_low = {-config.orbit_radius, -config.orbit_radius, 0.0};
    *footprint_high = {config.orbit_radius, config.orbit_radius, 0.0};
    return poses;
  }
  if (config.camera_layout == SyntheticCameraLayout::Orbit) {
    const double phase = random.uniform(0.0, 2.0 * std::numbers::pi);
    for (int i = 0; i < config.camera_count; ++i) {
      const double angle = 2.0 * std::numbers::pi * i / config.camera_count;
      const Vec3 centre{config.orbit_radius * std::cos(angle), config.orbit_radius * std::sin(angle),
                        config.orbit_height * std::sin(2.0 * angle + phase)};
      const Vec3 target{random.uniform(-0.2, 0.2), random.uniform(-0.2, 0.2), random.uniform(-0.2, 0.2)};
      const std::array<double, 4> roll = quaternionFromRotationVector({0.0, 0.0, random.uniform(-5.0, 5.0) * kDegrees});
      poses.push_back(makePose(quaternionProduct(lookAt(centre, target), roll), centre));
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
    poses.push_back(makePose(quaternionProduct(lookAt(centre, below), jitter), centre));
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
    case SyntheticPointLayout::Plane: {
      if (config.camera_layout == SyntheticCameraLayout::Grid) {
        const double margin_x = 0.3 * (high[0] - low[0]) + config.grid_spacing;
        const double margin_y = 0.3 * (high[1] - low[1]) + config.grid_spacing;
        return {random.uniform(low[0] - margin_x, high[0] + margin_x),
                random.uniform(low[1] - margin_y, high[1] + margin_y), 0.0};
      }
      while (true) {
        const double x = random.uniform(-1.0, 1.0);
        const double y = random.uniform(-1.0, 1.0);
        if (x * x + y * y <= 1.0) {
          return {x * config.scene_radius, y * config.scene_radius, 0.0};
        }
      }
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
bool visibleProjection(const SyntheticLens& config, const Pose& pose, const FrameCalibrationParameters& intrinsics,
                       const Point3& point, double* u, double* v) {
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

std::array<double, 4> quaternionProduct(const std::array<double, 4>& a, const std::array<double, 4>& b) {
  return {a[0] * b[0] - a[1] * b[1] - a[2] * b[2] - a[3] * b[3], a[0] * b[1] + a[1] * b[0] + a[2] * b[3] - a[3] * b[2],
          a[0] * b[2] - a[1] * b[3] + a[2] * b[0] + a[3] * b[1], a[0] * b[3] + a[1] * b[2] - a[2] * b[1] + a[3] * b[0]};
}

double rotationAngleDegrees(const std::array<double, 4>& a, const std::array<double, 4>& b) {
  const double na = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2] + a[3] * a[3]);
  const double nb = std::sqrt(b[0] * b[0] + b[1] * b[1] + b[2] * b[2] + b[3] * b[3]);
  const double dot = std::abs(a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3]) / (na * nb);
  return 2.0 * std::acos(std::min(1.0, dot)) / kDegrees;
}

Pose composeSyntheticPose(const Pose& capture, const Pose& extrinsics) {
  const std::array<double, 4> q = quaternionProduct({capture[0], capture[1], capture[2], capture[3]},
                                           {extrinsics[0], extrinsics[1], extrinsics[2], extrinsics[3]});
  const std::array<double, 9> r = rotationFromQuaternion({capture[0], capture[1], capture[2], capture[3]});
  const Vec3 t{extrinsics[4], extrinsics[5], extrinsics[6]};
  const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  return {q[0] / n,
          q[1] / n,
          q[2] / n,
          q[3] / n,
          capture[4] + r[0] * t[0] + r[1] * t[1] + r[2] * t[2],
          capture[5] + r[3] * t[0] + r[4] * t[1] + r[5] * t[2],
          capture[6] + r[6] * t[0] + r[7] * t[1] + r[8] * t[2]};
}

namespace {

CentralCameraCalibration lensCalibration(const SyntheticLens& lens) {
  CentralCameraCalibration calibration;
  calibration.projection = lens.projection;
  calibration.width = lens.width;
  calibration.height = lens.height;
  calibration.f = focalForFieldOfView(lens.projection, lens.field_of_view_degrees, lens.width, lens.height);
  calibration.cx = lens.principal_offset_x;
  calibration.cy = lens.principal_offset_y;
  calibration.k1 = lens.k1;
  calibration.k2 = lens.k2;
  calibration.p1 = lens.p1;
  calibration.p2 = lens.p2;
  return calibration;
}

// The images that see a point (moment, cluster and lens permitting), with their exact projections.
void observePoint(const SyntheticScene& scene, const std::vector<SyntheticLens>& lenses,
                  const std::vector<FrameCalibrationParameters>& intrinsics, const std::vector<int>& image_cluster,
                  const Point3& point, std::int32_t moment, int cluster, std::vector<SyntheticObservation>* seen) {
  seen->clear();
  for (std::size_t image = 0; image < scene.poses.size(); ++image) {
    if ((moment >= 0 && scene.image_moment[image] != moment) || image_cluster[image] != cluster) {
      continue;
    }
    const std::uint32_t lens = scene.image_lens[image];
    double u = 0.0;
    double v = 0.0;
    if (visibleProjection(lenses[lens], scene.poses[image], intrinsics[lens], point, &u, &v)) {
      SyntheticObservation observation;
      observation.camera = static_cast<std::uint32_t>(image);
      observation.point = static_cast<std::uint32_t>(scene.points.size());
      observation.true_u = u;
      observation.true_v = v;
      observation.u = u;
      observation.v = v;
      seen->push_back(observation);
    }
  }
}

void addPoint(SyntheticScene& scene, const Point3& point, const std::vector<SyntheticObservation>& seen,
              std::int32_t moment, int cluster, std::int32_t tag, std::int32_t corner) {
  scene.points.push_back(point);
  scene.point_moment.push_back(moment);
  scene.point_cluster.push_back(cluster);
  scene.point_tag.push_back(tag);
  scene.point_corner.push_back(corner);
  scene.observations.insert(scene.observations.end(), seen.begin(), seen.end());
}

}  // namespace

SyntheticScene makeSyntheticScene(const SyntheticSceneConfig& config) {
  RASSERT(config.camera_count > 0 && config.point_count >= 0 && config.width > 0 && config.height > 0 &&
              config.moment_count >= 1 && config.fiducial_tag_count >= 0,
          0x5d1c7f0e2b9a4c11ULL, config.camera_count, config.point_count, config.width, config.height,
          config.moment_count, config.fiducial_tag_count);
  SceneRandom random(config.seed);
  SyntheticScene scene;
  const std::vector<SyntheticLens> lenses = resolvedLenses(config);
  std::vector<FrameCalibrationParameters> intrinsics;
  for (const SyntheticLens& lens : lenses) {
    scene.lens_calibrations.push_back(lensCalibration(lens));
    CentralCameraCalibration nominal = scene.lens_calibrations.back();
    nominal.f *= config.nominal_focal_scale;
    scene.nominal_calibrations.push_back(nominal);
    intrinsics.push_back(makeFrameCalibrationParameters(scene.lens_calibrations.back()));
  }
  scene.calibration = scene.lens_calibrations.front();
  for (const SyntheticRigRole& role : config.rig_roles) {
    RASSERT(role.lens < lenses.size(), 0x6a0e3f51c27d94b8ULL, role.lens, lenses.size());
  }
  RASSERT(config.camera_lens.empty() || config.camera_lens.size() == static_cast<std::size_t>(config.camera_count),
          0x1f84c2e7a9d3065bULL, config.camera_lens.size(), config.camera_count);

  Vec3 low{};
  Vec3 high{};
  scene.capture_poses = makePoses(config, random, &low, &high);
  scene.position_count = config.camera_count;
  scene.role_count = config.rig_roles.empty() ? 1 : static_cast<int>(config.rig_roles.size());
  scene.moment_count = config.moment_count;
  std::vector<int> image_cluster;
  for (int moment = 0; moment < config.moment_count; ++moment) {
    for (int position = 0; position < config.camera_count; ++position) {
      const Pose& capture = scene.capture_poses[static_cast<std::size_t>(position)];
      for (int role = 0; role < scene.role_count; ++role) {
        std::uint32_t lens = 0;
        if (!config.rig_roles.empty()) {
          const SyntheticRigRole& rig_role = config.rig_roles[static_cast<std::size_t>(role)];
          scene.poses.push_back(composeSyntheticPose(capture, rig_role.extrinsics));
          lens = rig_role.lens;
        } else {
          scene.poses.push_back(capture);
          lens = config.camera_lens.empty() ? static_cast<std::uint32_t>(position) % lenses.size()
                                            : config.camera_lens[static_cast<std::size_t>(position)];
        }
        RASSERT(lens < lenses.size(), 0x93c5d0e8b14f27a6ULL, lens, lenses.size());
        scene.image_lens.push_back(lens);
        scene.image_position.push_back(position);
        scene.image_role.push_back(config.rig_roles.empty() ? -1 : role);
        scene.image_moment.push_back(moment);
        scene.image_duplicate_of.push_back(-1);
        image_cluster.push_back(positionCluster(config, position));
      }
    }
  }
  const SyntheticPointLayout layout = resolvedPointLayout(config);
  const int clusters = config.camera_layout == SyntheticCameraLayout::TwoClusters ? 2 : 1;

  const std::size_t max_candidates = 50U * static_cast<std::size_t>(config.point_count) + 1000U;
  std::vector<SyntheticObservation> seen;
  for (std::size_t candidate = 0;
       candidate < max_candidates && scene.points.size() < static_cast<std::size_t>(config.point_count); ++candidate) {
    const int cluster = static_cast<int>(candidate % static_cast<std::size_t>(clusters));
    Point3 point = drawPoint(config, layout, low, high, random);
    const Vec3 middle = clusterCentre(config, cluster);
    point = {point[0] + middle[0], point[1] + middle[1], point[2] + middle[2]};
    std::int32_t moment = -1;
    if (config.moment_count > 1 && random.uniform() < config.moment_dynamic_point_fraction) {
      moment = static_cast<std::int32_t>(random.next() % static_cast<std::uint64_t>(config.moment_count));
    }
    observePoint(scene, lenses, intrinsics, image_cluster, point, moment, cluster, &seen);
    if (static_cast<int>(seen.size()) >= config.min_observations) {
      addPoint(scene, point, seen, moment, cluster, -1, -1);
    }
  }
  RASSERT(scene.points.size() == static_cast<std::size_t>(config.point_count), 0x2f6a91c4d83e5b07ULL,
          scene.points.size(), config.point_count, max_candidates);

  // Fiducial tags: a square facing a random camera position; all four corners must be seen.
  for (int tag = 0; tag < config.fiducial_tag_count; ++tag) {
    bool placed = false;
    for (int attempt = 0; attempt < 1000 && !placed; ++attempt) {
      const Point3 drawn = drawPoint(config, layout, low, high, random);
      const Vec3 middle = clusterCentre(config, 0);
      const Point3 centre{drawn[0] + middle[0], drawn[1] + middle[1], drawn[2] + middle[2]};
      const auto facing = static_cast<std::size_t>(random.next() % scene.capture_poses.size());
      const Pose& towards = scene.capture_poses[facing];
      const Vec3 normal = normalized(subtract({towards[4], towards[5], towards[6]}, centre));
      const Vec3 helper = std::abs(normal[2]) < 0.9 ? Vec3{0.0, 0.0, 1.0} : Vec3{1.0, 0.0, 0.0};
      const Vec3 right = normalized(cross(helper, normal));
      const Vec3 up = cross(normal, right);
      const double half = 0.5 * config.fiducial_tag_size;
      const double corners[4][2] = {{-half, -half}, {half, -half}, {half, half}, {-half, half}};
      std::vector<std::vector<SyntheticObservation>> corner_seen(4);
      std::array<Point3, 4> corner_points{};
      placed = true;
      for (int corner = 0; corner < 4 && placed; ++corner) {
        corner_points[corner] = {centre[0] + corners[corner][0] * right[0] + corners[corner][1] * up[0],
                                 centre[1] + corners[corner][0] * right[1] + corners[corner][1] * up[1],
                                 centre[2] + corners[corner][0] * right[2] + corners[corner][1] * up[2]};
        observePoint(scene, lenses, intrinsics, image_cluster, corner_points[corner], -1, 0,
                     &corner_seen[corner]);
        placed = static_cast<int>(corner_seen[corner].size()) >= config.min_observations;
      }
      for (int corner = 0; corner < 4 && placed; ++corner) {
        for (SyntheticObservation& observation : corner_seen[corner]) {
          observation.point = static_cast<std::uint32_t>(scene.points.size());
        }
        addPoint(scene, corner_points[corner], corner_seen[corner], -1, 0, tag, corner);
      }
    }
    RASSERT(placed, 0x47b2e9d01c6a35f8ULL, tag, config.fiducial_tag_count);
  }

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

  // Duplicated images: the same pose and exactly the same observed pixels.
  const std::size_t original_images = scene.poses.size();
  for (const std::uint32_t source : config.duplicated_images) {
    RASSERT(source < original_images, 0xd8e61a3f05c2b794ULL, source, original_images);
    const auto copy = static_cast<std::uint32_t>(scene.poses.size());
    scene.poses.push_back(scene.poses[source]);
    scene.image_lens.push_back(scene.image_lens[source]);
    scene.image_position.push_back(scene.image_position[source]);
    scene.image_role.push_back(scene.image_role[source]);
    scene.image_moment.push_back(scene.image_moment[source]);
    scene.image_duplicate_of.push_back(static_cast<std::int32_t>(source));
    const std::size_t observation_count = scene.observations.size();
    for (std::size_t i = 0; i < observation_count; ++i) {
      if (scene.observations[i].camera == source) {
        SyntheticObservation observation = scene.observations[i];
        observation.camera = copy;
        scene.outlier_count += observation.outlier ? 1U : 0U;
        scene.observations.push_back(observation);
      }
    }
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
    const std::array<double, 4> q =
        quaternionProduct({pose[0], pose[1], pose[2], pose[3]}, quaternionFromRotationVector(omega));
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
