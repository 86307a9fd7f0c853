#pragma once

// Rig poses for tests: a rotation of angle_deg about an axis (any length) and a translation.

#include <cmath>

#include "algorithms/sfm/core/rig_model.h"

namespace halvestra::algorithms::sfm::testing {

inline RigPose rigPoseAbout(double angle_deg, RigVector3 axis, RigVector3 t) {
  const double norm = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
  const double half = angle_deg * std::acos(-1.0) / 360.0;
  const double s = std::sin(half) / norm;
  return {std::cos(half), axis[0] * s, axis[1] * s, axis[2] * s, t[0], t[1], t[2]};
}

}  // namespace halvestra::algorithms::sfm::testing
