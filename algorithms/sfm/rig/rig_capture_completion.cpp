#include "algorithms/sfm/rig/rig_capture_completion.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {

// Outcome codes of proposeRigCaptureCompletion:
//   INVALID_ACCEPTED_IMAGE_ID            accepted image id < 0
//   ACCEPTED_IMAGE_NOT_REGISTERED        the accepted image has no registered camera
//   IMAGE_NOT_ASSIGNED_TO_RIG_CAPTURE    no capture of the model holds the accepted image
//   RIG_NOT_ACTIVE                       the capture's rig has no calibration state or is not activated
//   MISSING_ACCEPTED_ROLE_EXTRINSICS     the rig state has no role state for the accepted image's role
//   MISSING_MATE_ROLE_EXTRINSICS         the rig state has no role state for a missing, allowed image
//   CAPTURE_ALREADY_COMPLETE             every image of the capture is registered
//   NO_ALLOWED_MATE_CAMERAS              images are missing but none of them is allowed
//   PROPOSED_FROM_ACCEPTED_CAPTURE_POSE  at least one mate camera was synthesized

namespace {

std::unordered_map<std::int32_t, const RegisteredCamera*> indexCameras(const std::vector<RegisteredCamera>& cameras) {
  std::unordered_map<std::int32_t, const RegisteredCamera*> camera_by_image;
  camera_by_image.reserve(cameras.size());
  for (const RegisteredCamera& camera : cameras) {
    RASSERT(camera.image_id >= 0 &&
                finiteQuaternion({{camera.pose[0], camera.pose[1], camera.pose[2], camera.pose[3]}}) &&
                finiteVec3({{camera.pose[4], camera.pose[5], camera.pose[6]}}),
            0x5b2e9d17c4a08f63ULL, camera.image_id);
    const bool inserted = camera_by_image.emplace(camera.image_id, &camera).second;
    RASSERT(inserted, 0x1f7a3c95e82d6b04ULL, camera.image_id);
  }
  return camera_by_image;
}

const RigRoleCalibrationState* findRoleState(const RigCalibrationState& state, std::int32_t role_id) {
  for (const RigRoleCalibrationState& role : state.roles) {
    if (role.role_id == role_id) {
      return &role;
    }
  }
  return nullptr;
}

}  // namespace

std::unordered_map<std::int32_t, const RegisteredCamera*> indexRegisteredRigCameras(
    const std::vector<RegisteredCamera>& cameras) {
  return indexCameras(cameras);
}

double median(std::vector<double> values) {
  RASSERT(!values.empty(), 0x6c03e1b8a59f27d4ULL);
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2U == 1U ? values[n / 2U] : (values[n / 2U - 1U] + values[n / 2U]) * 0.5;
}

RigCaptureCompletionProposal proposeRigCaptureCompletion(const RigModel& model,
                                                         const std::vector<RigCalibrationState>& rig_states,
                                                         std::int32_t accepted_image_id,
                                                         const std::vector<RegisteredCamera>& cameras,
                                                         const std::vector<std::int32_t>& allowed_image_ids) {
  RigCaptureCompletionProposal result;
  result.source_image_id = accepted_image_id;
  if (accepted_image_id < 0) {
    result.reason = "INVALID_ACCEPTED_IMAGE_ID";
    return result;
  }
  const auto camera_by_image = indexCameras(cameras);
  const auto accepted_camera = camera_by_image.find(accepted_image_id);
  if (accepted_camera == camera_by_image.end()) {
    result.reason = "ACCEPTED_IMAGE_NOT_REGISTERED";
    return result;
  }

  const RigCapture* capture = nullptr;
  for (const RigCapture& candidate : model.captures) {
    for (const RigImageAssignment& assignment : candidate.images) {
      if (assignment.image_id == accepted_image_id) {
        capture = &candidate;
        result.source_role_id = assignment.role_id;
        break;
      }
    }
    if (capture != nullptr) {
      break;
    }
  }
  if (capture == nullptr) {
    result.reason = "IMAGE_NOT_ASSIGNED_TO_RIG_CAPTURE";
    return result;
  }
  result.rig_id = capture->rig_id;
  result.capture_id = capture->capture_id;

  const auto state = std::find_if(rig_states.begin(), rig_states.end(),
                                  [&](const RigCalibrationState& s) { return s.rig_id == capture->rig_id; });
  if (state == rig_states.end() || !state->activated) {
    result.reason = "RIG_NOT_ACTIVE";
    return result;
  }
  const RigRoleCalibrationState* source_role = findRoleState(*state, result.source_role_id);
  if (source_role == nullptr) {
    result.reason = "MISSING_ACCEPTED_ROLE_EXTRINSICS";
    return result;
  }

  const std::unordered_set<std::int32_t> allowed(allowed_image_ids.begin(), allowed_image_ids.end());
  const RigPose capture_pose = composePoseInverse(accepted_camera->second->pose, source_role->extrinsics);

  std::vector<RigImageAssignment> assignments = capture->images;
  std::sort(assignments.begin(), assignments.end(), [](const RigImageAssignment& a, const RigImageAssignment& b) {
    return a.role_id != b.role_id ? a.role_id < b.role_id : a.image_id < b.image_id;
  });
  for (const RigImageAssignment& assignment : assignments) {
    if (camera_by_image.contains(assignment.image_id)) {
      ++result.existing;
      result.existing_image_ids.push_back(assignment.image_id);
      continue;
    }
    ++result.missing;
    if (!allowed.empty() && !allowed.contains(assignment.image_id)) {
      result.deferred_image_ids.push_back(assignment.image_id);
      continue;
    }
    const RigRoleCalibrationState* mate_role = findRoleState(*state, assignment.role_id);
    if (mate_role == nullptr) {
      result.reason = "MISSING_MATE_ROLE_EXTRINSICS";
      result.cameras.clear();
      return result;
    }
    SynthesizedRigCamera synthesized{assignment.image_id, assignment.role_id,
                                     composePose(capture_pose, mate_role->extrinsics)};
    RASSERT(finiteQuaternion({{synthesized.pose[0], synthesized.pose[1], synthesized.pose[2], synthesized.pose[3]}}) &&
                finiteVec3({{synthesized.pose[4], synthesized.pose[5], synthesized.pose[6]}}),
            0x3ad6f0298e71c5b4ULL, assignment.image_id);
    result.cameras.push_back(synthesized);
  }

  result.synthesized = static_cast<std::int32_t>(result.cameras.size());
  if (result.synthesized > 0) {
    result.valid = true;
    result.reason = "PROPOSED_FROM_ACCEPTED_CAPTURE_POSE";
  } else {
    result.reason = result.missing > 0 ? "NO_ALLOWED_MATE_CAMERAS" : "CAPTURE_ALREADY_COMPLETE";
  }
  return result;
}

ExtrinsicsConsensus robustExtrinsicsConsensus(const std::vector<RigPose>& observations, std::size_t minimum_inliers) {
  RASSERT(!observations.empty(), 0x0e94b7c3d2f5186aULL);
  RASSERT(minimum_inliers >= 1U && minimum_inliers <= 3U && minimum_inliers <= observations.size(),
          0x72c1a84e0b9f3d56ULL, minimum_inliers, observations.size());
  ExtrinsicsConsensus result;
  const std::size_t n = observations.size();
  if (n == 1U) {
    result.valid = true;
    result.pose = observations.front();
    result.inliers = {0U};
    result.rotation_median_deg = 0.0;
    result.rotation_threshold_deg = 0.0;
    result.center_median = 0.0;
    result.center_threshold = 0.0;
    return result;
  }

  // Pairwise distances (symmetric, zero diagonal) and their robust scales.
  std::vector<double> rotation(n * n, 0.0);
  std::vector<double> center(n * n, 0.0);
  std::vector<double> pair_rotations;
  std::vector<double> pair_centers;
  pair_rotations.reserve(n * (n - 1U) / 2U);
  pair_centers.reserve(n * (n - 1U) / 2U);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1U; j < n; ++j) {
      const double r = rotationDistanceDegrees(poseQuaternion(observations[i]), poseQuaternion(observations[j]));
      const double c = centerDistance(observations[i], observations[j]);
      rotation[i * n + j] = rotation[j * n + i] = r;
      center[i * n + j] = center[j * n + i] = c;
      pair_rotations.push_back(r);
      pair_centers.push_back(c);
    }
  }
  const double rotation_scale = std::max(1e-6, median(pair_rotations));
  const double center_scale = std::max(1e-9, median(pair_centers));

  double best_cost = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < n; ++i) {
    double cost = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      cost += rotation[i * n + j] / rotation_scale + center[i * n + j] / center_scale;
    }
    if (cost < best_cost) {
      best_cost = cost;
      result.medoid_index = i;
    }
  }
  RASSERT(result.medoid_index < observations.size(), 0x2f8d05b6a1c47e93ULL, result.medoid_index);

  const std::size_t medoid = result.medoid_index;
  std::vector<double> r(n);
  std::vector<double> c(n);
  for (std::size_t i = 0; i < n; ++i) {
    r[i] = rotation[medoid * n + i];
    c[i] = center[medoid * n + i];
  }
  result.rotation_median_deg = median(r);
  result.center_median = median(c);
  std::vector<double> rotation_deviation(n);
  std::vector<double> center_deviation(n);
  std::vector<double> baselines(n);
  for (std::size_t i = 0; i < n; ++i) {
    rotation_deviation[i] = std::abs(r[i] - result.rotation_median_deg);
    center_deviation[i] = std::abs(c[i] - result.center_median);
    const RigVector3 t = poseTranslation(observations[i]);
    baselines[i] = std::sqrt(t[0] * t[0] + t[1] * t[1] + t[2] * t[2]);
  }
  constexpr double kMadMultiplier = 4.4478;
  constexpr double kRotationFloorDeg = 0.25;
  result.rotation_threshold_deg =
      std::min(std::max(2.0 * rotation_scale, kRotationFloorDeg),
               std::max(kRotationFloorDeg, result.rotation_median_deg + kMadMultiplier * median(rotation_deviation)));
  const double baseline_floor = 0.1 * median(baselines);
  result.center_threshold =
      std::min(std::max(1.5 * center_scale, baseline_floor),
               std::max(baseline_floor, result.center_median + kMadMultiplier * median(center_deviation)));

  for (std::size_t i = 0; i < n; ++i) {
    if (r[i] <= result.rotation_threshold_deg && c[i] <= result.center_threshold) {
      result.inliers.push_back(i);
    }
  }
  if (result.inliers.size() < minimum_inliers) {
    result.valid = false;
    result.pose = kIdentityRigPose;
    return result;
  }

  const RigQuaternion reference = normalizedQuaternion(poseQuaternion(observations[medoid]));
  RigQuaternion quaternion_sum{0.0, 0.0, 0.0, 0.0};
  RigVector3 translation_sum{0.0, 0.0, 0.0};
  for (const std::size_t index : result.inliers) {
    RASSERT(index < observations.size(), 0x58e3b1d07c2a9f46ULL, index);
    RigQuaternion q = normalizedQuaternion(poseQuaternion(observations[index]));
    const double dot = q[0] * reference[0] + q[1] * reference[1] + q[2] * reference[2] + q[3] * reference[3];
    if (dot < 0.0) {
      for (double& component : q) {
        component = -component;
      }
    }
    for (std::size_t k = 0; k < 4U; ++k) {
      quaternion_sum[k] += q[k];
    }
    for (std::size_t k = 0; k < 3U; ++k) {
      translation_sum[k] += observations[index][4U + k];
    }
  }
  const RigQuaternion mean_q = normalizedQuaternion(quaternion_sum);
  const double count = static_cast<double>(result.inliers.size());
  result.pose = {mean_q[0], mean_q[1], mean_q[2], mean_q[3],
                 translation_sum[0] / count, translation_sum[1] / count, translation_sum[2] / count};
  result.valid = true;
  return result;
}

}  // namespace halvestra::algorithms::sfm
