#include "algorithms/sfm/ba/staged_ba_pose.h"

#include <cmath>

#include "algorithms/sfm/core/camera_model.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm::ba {

StagedBaCameraPose registeredCameraToBaPose(const RegisteredCamera& camera, std::int32_t pose_convention) {
  const auto& pose = camera.pose;
  const double input_norm = std::sqrt(pose[0] * pose[0] + pose[1] * pose[1] + pose[2] * pose[2] + pose[3] * pose[3]);
  RASSERT(std::isfinite(input_norm) && input_norm > 1e-12, 0x1b8e3f0c7d254a61ULL, camera.image_id, input_norm);
  RASSERT(std::abs(input_norm - 1.0) <= 1e-2, 0x6a0d91e2c4b83f57ULL, camera.image_id, input_norm);
  const double q[4] = {pose[0] / input_norm, pose[1] / input_norm, pose[2] / input_norm, pose[3] / input_norm};
  double R[3][3];
  quaternionRotationMatrix(q, R);
  const double centre[3] = {pose[4], pose[5], pose[6]};

  StagedBaCameraPose result;
  result.depth_axis = {R[0][2], R[1][2], R[2][2]};
  result.depth_offset =
      -(result.depth_axis[0] * centre[0] + result.depth_axis[1] * centre[1] + result.depth_axis[2] * centre[2]);
  if (pose_convention == 1) {
    result.values = {q[0], q[1], q[2], q[3], centre[0], centre[1], centre[2]};
  } else {
    result.values[0] = q[0];
    result.values[1] = -q[1];
    result.values[2] = -q[2];
    result.values[3] = -q[3];
    for (int k = 0; k < 3; ++k) {
      result.values[static_cast<std::size_t>(4 + k)] =
          -(R[0][k] * centre[0] + R[1][k] * centre[1] + R[2][k] * centre[2]);
    }
  }
  return result;
}

std::array<double, 7> baPoseToRegisteredCamera(const std::vector<double>& parameters, std::int32_t pose_convention) {
  RASSERT(parameters.size() >= 7U, 0x4f27c0a9e8d1365bULL, parameters.size());
  const double input_norm = std::sqrt(parameters[0] * parameters[0] + parameters[1] * parameters[1] +
                                      parameters[2] * parameters[2] + parameters[3] * parameters[3]);
  RASSERT(std::isfinite(input_norm) && input_norm > 1e-12, 0x2d95b7e31a4c08f6ULL, input_norm);
  const double q[4] = {parameters[0] / input_norm, parameters[1] / input_norm, parameters[2] / input_norm,
                       parameters[3] / input_norm};
  if (pose_convention == 1) {
    return {q[0], q[1], q[2], q[3], parameters[4], parameters[5], parameters[6]};
  }
  double R[3][3];
  quaternionRotationMatrix(q, R);
  const double t[3] = {parameters[4], parameters[5], parameters[6]};
  std::array<double, 7> camera{q[0], -q[1], -q[2], -q[3], 0.0, 0.0, 0.0};
  for (int k = 0; k < 3; ++k) {
    camera[static_cast<std::size_t>(4 + k)] = -(R[0][k] * t[0] + R[1][k] * t[1] + R[2][k] * t[2]);
  }
  return camera;
}

SeedGaugeStatus inspectSeedGauge(const std::vector<RegisteredCamera>& cameras, std::int32_t seed_image_a,
                                 std::int32_t seed_image_b) {
  const RegisteredCamera* seed_a = nullptr;
  const RegisteredCamera* seed_b = nullptr;
  for (const RegisteredCamera& camera : cameras) {
    if (camera.image_id == seed_image_a) {
      seed_a = &camera;
    }
    if (camera.image_id == seed_image_b) {
      seed_b = &camera;
    }
  }
  SeedGaugeStatus status;
  if (seed_a == nullptr || seed_b == nullptr) {
    return status;
  }
  status.seeds_found = true;
  const auto& pose = seed_a->pose;
  const double vector_norm = std::sqrt(pose[1] * pose[1] + pose[2] * pose[2] + pose[3] * pose[3]);
  const double centre_norm = std::sqrt(pose[4] * pose[4] + pose[5] * pose[5] + pose[6] * pose[6]);
  status.seed_a_canonical =
      std::abs(std::abs(pose[0]) - 1.0) <= 1e-8 && vector_norm <= 1e-8 && centre_norm <= 1e-8;
  return status;
}

}  // namespace halvestra::algorithms::sfm::ba
