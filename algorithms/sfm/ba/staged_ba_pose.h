#pragma once

// The staged bundle adjustment's conversions between a registered camera (camera to world) and the
// 7-value pose block of a BA problem in either convention, and the seed gauge test.
//
// pose_convention 1: the block is camera to world, the registered pose itself (quaternion normalised).
// Any other value: the block is world to camera, (qw, -qx, -qy, -qz) and t = -R^T C.

#include <array>
#include <cstdint>
#include <vector>

#include "algorithms/sfm/dataset/sfm_engine_records.h"

namespace halvestra::algorithms::sfm::ba {

struct StagedBaCameraPose {
  std::array<double, 7> values{};     // the pose block in the requested convention
  std::array<double, 3> depth_axis{};  // the optical axis in world coordinates (third column of R)
  double depth_offset = 0.0;           // -(depth_axis . C); depth of X = depth_axis . X + depth_offset
};

struct SeedGaugeStatus {
  bool seeds_found = false;       // both seed images are among the cameras
  bool seed_a_canonical = false;  // seed A has the identity rotation and sits at the origin (1e-8)
};

// Raises when the quaternion's norm is not finite and above 1e-12, or differs from 1 by more than 1e-2.
StagedBaCameraPose registeredCameraToBaPose(const RegisteredCamera& camera, std::int32_t pose_convention);

// The camera-to-world pose (qw, qx, qy, qz, Cx, Cy, Cz) of a solved block of at least 7 values; the
// quaternion may have any finite positive norm and comes back normalised, its sign kept.
std::array<double, 7> baPoseToRegisteredCamera(const std::vector<double>& values, std::int32_t pose_convention);

// Looks both seeds up (the last camera of a repeated id wins) and tests seed A's pose.
SeedGaugeStatus inspectSeedGauge(const std::vector<RegisteredCamera>& cameras, std::int32_t seed_image_a,
                                 std::int32_t seed_image_b);

}  // namespace halvestra::algorithms::sfm::ba
