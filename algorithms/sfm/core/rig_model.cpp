#include "algorithms/sfm/core/rig_model.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <unordered_set>

#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {

std::size_t RigModel::rigImageCount() const {
  std::unordered_set<std::int32_t> images;
  for (const RigCapture& capture : captures) {
    for (const RigImageAssignment& assignment : capture.images) {
      images.insert(assignment.image_id);
    }
  }
  return images.size();
}

const char* rigActivationSourceName(RigActivationSource source) {
  switch (source) {
    case RigActivationSource::WaitingForCompleteCaptures:
      return "waiting_for_complete_captures";
    case RigActivationSource::FixedKnown:
      return "fixed_known";
    case RigActivationSource::RobustAlignedCapturePose:
      return "robust_aligned_capture_pose";
    case RigActivationSource::ProgressFixedPointFallback:
      return "progress_fixed_point_fallback";
    case RigActivationSource::AllAssignedImagesAligned:
      return "all_assigned_images_aligned";
  }
  return "invalid";
}

namespace {

// The checks on one rig definition and its roles; "" when they pass.
std::string checkRigDefinition(const RigDefinition& rig, std::map<std::int32_t, const RigDefinition*>& rigs_by_id) {
  if (rig.rig_id < 0) {
    return "INVALID_RIG_ID";
  }
  if (!rigs_by_id.emplace(rig.rig_id, &rig).second) {
    return "DUPLICATE_RIG_ID";
  }
  if (rig.roles.size() < 2U) {
    return "RIG_REQUIRES_AT_LEAST_TWO_ROLES";
  }
  if (rig.activation_capture_threshold < 1) {
    return "INVALID_RIG_ACTIVATION_CAPTURE_THRESHOLD";
  }
  std::set<std::int32_t> role_ids;
  bool reference_found = false;
  for (const RigRoleDefinition& role : rig.roles) {
    if (role.role_id < 0) {
      return "INVALID_RIG_ROLE_ID";
    }
    if (!role_ids.insert(role.role_id).second) {
      return "DUPLICATE_RIG_ROLE_ID";
    }
    const bool reference = role.role_id == rig.reference_role_id;
    reference_found = reference_found || reference;
    if (reference && role.extrinsics.has_value() && !isIdentityPose(*role.extrinsics)) {
      return "RIG_REFERENCE_ROLE_MUST_BE_IDENTITY";
    }
    if (!reference && role.extrinsics.has_value() && !isValidRoleExtrinsics(*role.extrinsics)) {
      return "INVALID_RIG_ROLE_EXTRINSICS";
    }
  }
  return reference_found ? std::string() : std::string("RIG_REFERENCE_ROLE_NOT_FOUND");
}

bool rigHasRole(const RigDefinition& rig, std::int32_t role_id) {
  return std::any_of(rig.roles.begin(), rig.roles.end(),
                     [role_id](const RigRoleDefinition& role) { return role.role_id == role_id; });
}

}  // namespace

std::string validateRigModel(const RigModel& model, std::int32_t image_count,
                             const std::vector<std::int32_t>& calibration_group_by_image) {
  if (model.rigs.empty() && model.captures.empty()) {
    return {};
  }
  if (image_count < 1) {
    return "RIG_MODEL_REQUIRES_IMAGES";
  }
  if (calibration_group_by_image.size() != static_cast<std::size_t>(image_count)) {
    return "RIG_CALIBRATION_OWNERSHIP_SIZE_MISMATCH";
  }
  std::map<std::int32_t, const RigDefinition*> rigs_by_id;
  for (const RigDefinition& rig : model.rigs) {
    if (std::string code = checkRigDefinition(rig, rigs_by_id); !code.empty()) {
      return code;
    }
  }
  if (rigs_by_id.empty()) {
    return "RIG_CAPTURES_WITHOUT_DEFINITIONS";
  }
  std::set<std::pair<std::int32_t, std::int32_t>> captures_seen;
  std::unordered_set<std::int32_t> images_seen;
  std::map<std::pair<std::int32_t, std::int32_t>, std::int32_t> group_by_rig_role;
  for (const RigCapture& capture : model.captures) {
    const auto rig = rigs_by_id.find(capture.rig_id);
    if (rig == rigs_by_id.end()) {
      return "RIG_CAPTURE_UNKNOWN_RIG";
    }
    if (capture.capture_id < 0) {
      return "INVALID_RIG_CAPTURE_ID";
    }
    if (!captures_seen.emplace(capture.rig_id, capture.capture_id).second) {
      return "DUPLICATE_RIG_CAPTURE_ID";
    }
    if (capture.images.empty()) {
      return "EMPTY_RIG_CAPTURE";
    }
    std::set<std::int32_t> roles_seen;
    for (const RigImageAssignment& assignment : capture.images) {
      if (assignment.image_id < 0 || assignment.image_id >= image_count) {
        return "RIG_IMAGE_ID_OUT_OF_RANGE";
      }
      if (!images_seen.insert(assignment.image_id).second) {
        return "IMAGE_ASSIGNED_TO_MULTIPLE_RIG_CAPTURES";
      }
      if (!roles_seen.insert(assignment.role_id).second) {
        return "DUPLICATE_ROLE_IN_RIG_CAPTURE";
      }
      if (!rigHasRole(*rig->second, assignment.role_id)) {
        return "RIG_CAPTURE_UNKNOWN_ROLE";
      }
      const std::int32_t group = calibration_group_by_image[static_cast<std::size_t>(assignment.image_id)];
      if (group < 0) {
        return "RIG_IMAGE_CALIBRATION_GROUP_MISSING";
      }
      const auto [owner, inserted] = group_by_rig_role.emplace(std::make_pair(capture.rig_id, assignment.role_id), group);
      if (!inserted && owner->second != group) {
        return "RIG_ROLE_CALIBRATION_OWNERSHIP_MISMATCH";
      }
    }
  }
  return {};
}

void rassertSingleRigCalibrationGroupOwnership(
    const RigModel& model, const std::unordered_map<std::int32_t, std::int32_t>& calibration_group_by_image) {
  std::unordered_map<std::int32_t, std::int32_t> rig_by_group;
  for (const RigCapture& capture : model.captures) {
    for (const RigImageAssignment& assignment : capture.images) {
      const auto owner = calibration_group_by_image.find(assignment.image_id);
      RASSERT(owner != calibration_group_by_image.end(), 0x2d0b7f1e6a94c3b5ULL, assignment.image_id);
      const auto [existing, inserted] = rig_by_group.emplace(owner->second, capture.rig_id);
      RASSERT(inserted || existing->second == capture.rig_id, 0x7c51e2a09f38d46bULL, existing->second,
              capture.rig_id, capture.capture_id);
    }
  }
}

RigQuaternion normalizedQuaternion(const RigQuaternion& q) {
  const double norm = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  RASSERT(std::isfinite(norm) && norm > 0.0, 0x41f6c8b2d03a97e5ULL, q[0], q[1], q[2], q[3]);
  return {q[0] / norm, q[1] / norm, q[2] / norm, q[3] / norm};
}

RigQuaternion multiplyQuaternions(const RigQuaternion& a, const RigQuaternion& b) {
  return normalizedQuaternion({a[0] * b[0] - a[1] * b[1] - a[2] * b[2] - a[3] * b[3],
                               a[0] * b[1] + a[1] * b[0] + a[2] * b[3] - a[3] * b[2],
                               a[0] * b[2] - a[1] * b[3] + a[2] * b[0] + a[3] * b[1],
                               a[0] * b[3] + a[1] * b[2] - a[2] * b[1] + a[3] * b[0]});
}

RigQuaternion conjugateQuaternion(const RigQuaternion& q) { return {q[0], -q[1], -q[2], -q[3]}; }

RigVector3 rotateVector(const RigQuaternion& q, const RigVector3& v) {
  const RigQuaternion n = normalizedQuaternion(q);
  const double w = n[0];
  const double x = n[1];
  const double y = n[2];
  const double z = n[3];
  return {(1.0 - 2.0 * (y * y + z * z)) * v[0] + 2.0 * (x * y - w * z) * v[1] + 2.0 * (x * z + w * y) * v[2],
          2.0 * (x * y + w * z) * v[0] + (1.0 - 2.0 * (x * x + z * z)) * v[1] + 2.0 * (y * z - w * x) * v[2],
          2.0 * (x * z - w * y) * v[0] + 2.0 * (y * z + w * x) * v[1] + (1.0 - 2.0 * (x * x + y * y)) * v[2]};
}

RigQuaternion poseQuaternion(const RigPose& pose) { return {pose[0], pose[1], pose[2], pose[3]}; }

RigVector3 poseTranslation(const RigPose& pose) { return {pose[4], pose[5], pose[6]}; }

namespace {

RigPose makePose(const RigQuaternion& q, const RigVector3& t) { return {q[0], q[1], q[2], q[3], t[0], t[1], t[2]}; }

}  // namespace

RigPose composePose(const RigPose& capture, const RigPose& extrinsics) {
  const RigQuaternion q = multiplyQuaternions(normalizedQuaternion(poseQuaternion(capture)), poseQuaternion(extrinsics));
  const RigVector3 offset = rotateVector(poseQuaternion(capture), poseTranslation(extrinsics));
  return makePose(q, {capture[4] + offset[0], capture[5] + offset[1], capture[6] + offset[2]});
}

RigPose composePoseInverse(const RigPose& camera, const RigPose& extrinsics) {
  const RigQuaternion q = multiplyQuaternions(normalizedQuaternion(poseQuaternion(camera)),
                                              conjugateQuaternion(poseQuaternion(extrinsics)));
  const RigVector3 offset = rotateVector(q, poseTranslation(extrinsics));
  return makePose(q, {camera[4] - offset[0], camera[5] - offset[1], camera[6] - offset[2]});
}

RigPose relativePose(const RigPose& a, const RigPose& b) {
  const RigQuaternion qa = normalizedQuaternion(poseQuaternion(a));
  const RigQuaternion qb = normalizedQuaternion(poseQuaternion(b));
  const RigQuaternion q = multiplyQuaternions(conjugateQuaternion(qa), qb);
  const RigVector3 t = rotateVector(conjugateQuaternion(qa), {b[4] - a[4], b[5] - a[5], b[6] - a[6]});
  return makePose(q, t);
}

double rotationDistanceDegrees(const RigQuaternion& a, const RigQuaternion& b) {
  const RigQuaternion na = normalizedQuaternion(a);
  const RigQuaternion nb = normalizedQuaternion(b);
  const double dot = std::clamp(std::abs(na[0] * nb[0] + na[1] * nb[1] + na[2] * nb[2] + na[3] * nb[3]), 0.0, 1.0);
  return 2.0 * std::acos(dot) * 180.0 / std::acos(-1.0);
}

double centerDistance(const RigPose& a, const RigPose& b) {
  return std::sqrt((a[4] - b[4]) * (a[4] - b[4]) + (a[5] - b[5]) * (a[5] - b[5]) + (a[6] - b[6]) * (a[6] - b[6]));
}

bool finiteQuaternion(const RigQuaternion& q) {
  return std::all_of(q.begin(), q.end(), [](double value) { return std::isfinite(value); });
}

bool finiteVec3(const RigVector3& v) {
  return std::all_of(v.begin(), v.end(), [](double value) { return std::isfinite(value); });
}

bool isIdentityPose(const RigPose& pose) {
  constexpr double kTolerance = 1e-6;
  if (!(std::abs(pose[0] - 1.0) <= kTolerance)) {
    return false;
  }
  return std::all_of(pose.begin() + 1, pose.end(), [](double value) { return std::abs(value) <= kTolerance; });
}

bool isValidRoleExtrinsics(const RigPose& pose) {
  const RigQuaternion q = poseQuaternion(pose);
  if (!finiteQuaternion(q) || !finiteVec3(poseTranslation(pose))) {
    return false;
  }
  const double norm = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  return std::abs(norm - 1.0) <= 1e-6;
}

RigPose roleExtrinsicsOrIdentity(const RigDefinition& rig, const RigRoleDefinition& role) {
  if (role.role_id != rig.reference_role_id && role.extrinsics.has_value()) {
    return *role.extrinsics;
  }
  return kIdentityRigPose;
}

}  // namespace halvestra::algorithms::sfm
