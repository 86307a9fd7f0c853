#pragma once

// Camera rigs: cameras that fire together. Each camera of a rig plays a role; one synchronized shot is a
// capture and holds at most one image per role. The rig model tells the SfM engine which images were
// taken together, by which role, and, where known, where each role camera sits inside the rig.
//
// Poses here are 7 doubles (qw, qx, qy, qz, tx, ty, tz) mapping camera coordinates into the world:
// X_world = R(q) x_camera + t, so t is the camera centre. Quaternions are Hamilton quaternions; the
// operations below normalize the quaternions they read.
//
//   const std::string code = validateRigModel(model, image_count, calibration_group_by_image);
//   const RigPose role_world = composePose(capture_pose, roleExtrinsicsOrIdentity(rig, role));

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace halvestra::algorithms::sfm {

using RigPose = std::array<double, 7>;        // qw, qx, qy, qz, tx, ty, tz
using RigQuaternion = std::array<double, 4>;  // qw, qx, qy, qz
using RigVector3 = std::array<double, 3>;

inline constexpr RigPose kIdentityRigPose{1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};

struct RigRoleDefinition {
  std::int32_t role_id = 0;           // >= 0, unique within its rig
  std::string name;                   // diagnostic label
  std::optional<RigPose> extrinsics;  // role camera -> reference camera; identity for the reference role

  friend bool operator==(const RigRoleDefinition&, const RigRoleDefinition&) = default;
};

struct RigDefinition {
  std::int32_t rig_id = 0;                        // >= 0, unique in the model
  std::string name;                               // diagnostic label
  std::int32_t reference_role_id = 0;             // the role whose camera frame is the rig frame
  std::int32_t activation_capture_threshold = 60;  // complete registered captures that activate the rig; >= 1
  std::vector<RigRoleDefinition> roles;           // at least 2

  friend bool operator==(const RigDefinition&, const RigDefinition&) = default;
};

struct RigImageAssignment {
  std::int32_t image_id = 0;  // dense image index
  std::int32_t role_id = 0;   // role of the rig that took the image

  friend bool operator==(const RigImageAssignment&, const RigImageAssignment&) = default;
};

struct RigCapture {
  std::int32_t rig_id = 0;                 // the rig that took the capture
  std::int32_t capture_id = 0;             // >= 0, unique within its rig
  std::string name;                        // diagnostic label
  std::vector<RigImageAssignment> images;  // non-empty, at most one per role

  friend bool operator==(const RigCapture&, const RigCapture&) = default;
};

struct RigModel {
  std::vector<RigDefinition> rigs;   // in the builder's order
  std::vector<RigCapture> captures;  // in the builder's order
  std::vector<std::pair<std::string, std::string>> notes;  // builder's text pairs, not read here

  // Distinct image ids assigned over all captures.
  std::size_t rigImageCount() const;

  friend bool operator==(const RigModel&, const RigModel&) = default;
};

enum class RigActivationSource : std::int32_t {
  WaitingForCompleteCaptures = 0,
  FixedKnown = 1,
  RobustAlignedCapturePose = 2,
  ProgressFixedPointFallback = 3,
  AllAssignedImagesAligned = 4,
};

// "waiting_for_complete_captures", "fixed_known", "robust_aligned_capture_pose",
// "progress_fixed_point_fallback", "all_assigned_images_aligned"; "invalid" for any other value.
const char* rigActivationSourceName(RigActivationSource source);

struct RigRoleCalibrationState {
  std::int32_t role_id = 0;                  // the role
  RigPose extrinsics = kIdentityRigPose;     // current extrinsics; identity while unknown
  bool extrinsics_optimized = false;         // refined as free parameters by the rig bundle adjustment
  std::int32_t observations = 0;             // captures that observed these extrinsics
  std::int32_t inliers = 0;                  // consensus inliers
  std::int32_t medoid_capture = -1;          // capture id of the consensus medoid; -1 when not estimated
  double rotation_median_deg = -1.0;         // consensus figures; -1 when not estimated
  double rotation_threshold_deg = -1.0;
  double center_median = -1.0;
  double center_threshold = -1.0;
  std::vector<std::int32_t> rejected_capture_ids;  // captures outside the consensus inliers

  friend bool operator==(const RigRoleCalibrationState&, const RigRoleCalibrationState&) = default;
};

struct RigCalibrationState {
  std::int32_t rig_id = 0;                  // the rig
  bool activated = false;                   // takes part in capture completion and rig adjustments
  RigActivationSource activation_source = RigActivationSource::WaitingForCompleteCaptures;
  std::int32_t available_complete_captures = 0;   // captures with every role assigned
  std::int32_t required_complete_captures = 0;    // the rig's activation threshold
  std::int32_t complete_captures = 0;             // available complete captures fully registered
  std::int32_t activation_registered_cameras = 0;  // registered cameras at activation; 0 while inactive
  std::uint64_t evidence_hash = 0;                // hash of the complete captures
  std::vector<RigRoleCalibrationState> roles;     // ascending role_id, one per role

  friend bool operator==(const RigCalibrationState&, const RigCalibrationState&) = default;
};

// The structural check of a model against the images: "" when valid, else the first failing code
// ("RIG_MODEL_REQUIRES_IMAGES" ... "RIG_ROLE_CALIBRATION_OWNERSHIP_MISMATCH"). Never raises.
// calibration_group_by_image holds one dense group index per image, negative for an image without one.
std::string validateRigModel(const RigModel& model, std::int32_t image_count,
                             const std::vector<std::int32_t>& calibration_group_by_image);

// Raises RuntimeAssertError when a rig image has no calibration group or one calibration group serves
// two rigs.
void rassertSingleRigCalibrationGroupOwnership(
    const RigModel& model, const std::unordered_map<std::int32_t, std::int32_t>& calibration_group_by_image);

// --- Pose algebra ---------------------------------------------------------------------------------------

// q / |q|; a zero or non-finite norm raises RuntimeAssertError.
RigQuaternion normalizedQuaternion(const RigQuaternion& q);
// The normalized Hamilton product a * b.
RigQuaternion multiplyQuaternions(const RigQuaternion& a, const RigQuaternion& b);
RigQuaternion conjugateQuaternion(const RigQuaternion& q);
// R(q / |q|) v.
RigVector3 rotateVector(const RigQuaternion& q, const RigVector3& v);
// C then E: the world pose of a role camera from its capture pose and the role's extrinsics.
RigPose composePose(const RigPose& capture, const RigPose& extrinsics);
// A composed with the inverse of E: the capture pose seen from a role camera's pose.
RigPose composePoseInverse(const RigPose& camera, const RigPose& extrinsics);
// The inverse of A composed with B: B expressed in A's camera frame.
RigPose relativePose(const RigPose& a, const RigPose& b);
// The rotation angle between two quaternions in degrees; q and -q are equal.
double rotationDistanceDegrees(const RigQuaternion& a, const RigQuaternion& b);
// Euclidean distance of the translation parts.
double centerDistance(const RigPose& a, const RigPose& b);
bool finiteQuaternion(const RigQuaternion& q);
bool finiteVec3(const RigVector3& v);
// Within 1e-6 of (1, 0, 0, 0, 0, 0, 0); (-1, 0, 0, 0) is not the identity here.
bool isIdentityPose(const RigPose& pose);
// Finite, and the stored quaternion unit within 1e-6.
bool isValidRoleExtrinsics(const RigPose& pose);
// The role's extrinsics when it is not the reference role and has them; the identity otherwise.
RigPose roleExtrinsicsOrIdentity(const RigDefinition& rig, const RigRoleDefinition& role);

RigQuaternion poseQuaternion(const RigPose& pose);
RigVector3 poseTranslation(const RigPose& pose);

}  // namespace halvestra::algorithms::sfm
