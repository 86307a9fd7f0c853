#include "algorithms/sfm/ba/testing/staged_ba_scene.h"

#include <cmath>

namespace halvestra::algorithms::sfm::ba::testing {

namespace {

using Rotation = std::array<double, 9>;

Rotation rotationOf(const sfm::testing::Pose& pose) {
  return sfm::testing::rotationFromQuaternion({pose[0], pose[1], pose[2], pose[3]});
}

// R^T v for a row-major R.
std::array<double, 3> transposeTimes(const Rotation& r, const std::array<double, 3>& v) {
  return {r[0] * v[0] + r[3] * v[1] + r[6] * v[2], r[1] * v[0] + r[4] * v[1] + r[7] * v[2],
          r[2] * v[0] + r[5] * v[1] + r[8] * v[2]};
}

}  // namespace

sfm::testing::SyntheticSceneConfig pinholeOrbitConfig(int cameras, int points, double noise_sigma_pixels,
                                                      std::uint64_t seed) {
  sfm::testing::SyntheticSceneConfig config;
  config.camera_count = cameras;
  config.point_count = points;
  config.noise_sigma_pixels = noise_sigma_pixels;
  config.p1 = 0.0;
  config.p2 = 0.0;
  config.seed = seed;
  return config;
}

SyntheticEstimate anchoredAtFirstCamera(const SyntheticEstimate& estimate) {
  SyntheticEstimate anchored = estimate;
  if (estimate.poses.empty()) {
    return anchored;
  }
  const sfm::testing::Pose& first = estimate.poses.front();
  const Rotation r0 = rotationOf(first);
  const std::array<double, 3> c0{first[4], first[5], first[6]};
  for (std::size_t i = 0; i < estimate.poses.size(); ++i) {
    const Rotation ri = rotationOf(estimate.poses[i]);
    Rotation relative{};
    for (int row = 0; row < 3; ++row) {
      for (int col = 0; col < 3; ++col) {
        double sum = 0.0;
        for (int k = 0; k < 3; ++k) {
          sum += r0[static_cast<std::size_t>(k * 3 + row)] * ri[static_cast<std::size_t>(k * 3 + col)];
        }
        relative[static_cast<std::size_t>(row * 3 + col)] = sum;
      }
    }
    const std::array<double, 4> q = sfm::testing::quaternionFromRotation(relative);
    const std::array<double, 3> centre = transposeTimes(
        r0, {estimate.poses[i][4] - c0[0], estimate.poses[i][5] - c0[1], estimate.poses[i][6] - c0[2]});
    anchored.poses[i] = {q[0], q[1], q[2], q[3], centre[0], centre[1], centre[2]};
  }
  anchored.poses.front() = {1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  for (std::size_t j = 0; j < estimate.points.size(); ++j) {
    const auto& p = estimate.points[j];
    anchored.points[j] = transposeTimes(r0, {p[0] - c0[0], p[1] - c0[1], p[2] - c0[2]});
  }
  return anchored;
}

PinholeIntrinsics absolutePinholeIntrinsics(const SyntheticScene& scene, const SyntheticEstimate& estimate) {
  const CentralCameraCalibration calibration = absoluteFrameCalibration(scene, estimate);
  return PinholeIntrinsics{calibration.f, calibration.cx, calibration.cy, calibration.k1, calibration.k2};
}

CentralCameraCalibration absoluteFrameCalibration(const SyntheticScene& scene, const SyntheticEstimate& estimate) {
  CentralCameraCalibration calibration = calibrationFromIntrinsics(
      estimate.intrinsics.data(), scene.calibration.width, scene.calibration.height, scene.calibration.projection);
  calibration.cx += static_cast<double>(scene.calibration.width) * 0.5;
  calibration.cy += static_cast<double>(scene.calibration.height) * 0.5;
  return calibration;
}

StagedBaInput makeStagedBaInput(const SyntheticScene& scene, const SyntheticEstimate& estimate,
                                const StagedBaSceneOptions& options) {
  const SyntheticEstimate anchored = anchoredAtFirstCamera(estimate);
  StagedBaInput input;
  for (std::size_t i = 0; i < anchored.poses.size(); ++i) {
    RegisteredCamera camera;
    camera.image_id = static_cast<std::int32_t>(i);
    camera.pose = anchored.poses[i];
    input.cameras.push_back(camera);
  }
  input.tracks.resize(anchored.points.size());
  for (std::size_t j = 0; j < anchored.points.size(); ++j) {
    TriangulatedPoint point;
    point.track_id = static_cast<std::int32_t>(j);
    point.x = anchored.points[j][0];
    point.y = anchored.points[j][1];
    point.z = anchored.points[j][2];
    input.points.push_back(point);
    input.tracks[j].track_id = j;
  }
  std::vector<std::uint64_t> next_keypoint(anchored.poses.size(), 0);
  for (const sfm::testing::SyntheticObservation& observation : scene.observations) {
    const std::uint64_t keypoint = next_keypoint[observation.camera]++;
    input.keypoint_table.map[observation.camera][keypoint] = {observation.u, observation.v};
    input.tracks[observation.point].observations.push_back(Observation{observation.camera, keypoint});
  }
  input.initial_intrinsics = absolutePinholeIntrinsics(scene, estimate);
  if (options.pinhole_group) {
    input.calibration_groups.push_back(PinholeCalibrationGroup{0, input.initial_intrinsics, input.initial_intrinsics});
  }
  if (options.image_group_map) {
    for (const RegisteredCamera& camera : input.cameras) {
      input.calibration_group_by_image[camera.image_id] = 0;
    }
  }
  if (options.frame_group) {
    FrameCalibrationGroup group;
    group.group_id = 0;
    group.calibration = absoluteFrameCalibration(scene, estimate);
    input.frame_calibration_groups.push_back(group);
  }
  input.seed_image_a = options.seed_image_a;
  input.seed_image_b = options.seed_image_b;
  return input;
}

}  // namespace halvestra::algorithms::sfm::ba::testing
