#include "algorithms/sfm/rig/rig_calibration_state.h"

#include <algorithm>
#include <iostream>
#include <unordered_map>

#include "algorithms/sfm/core/sfm_log_line.h"
#include "algorithms/sfm/rig/rig_capture_completion.h"
#include "base/core/fnv1a.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {

const char* rigActivationEvaluationName(RigActivationEvaluation evaluation) {
  switch (evaluation) {
    case RigActivationEvaluation::OrdinaryGrowth:
      return "ordinary_growth";
    case RigActivationEvaluation::ProgressFixedPointFallback:
      return "progress_fixed_point_fallback";
  }
  return "invalid";
}

namespace {

void addInt32(base::Fnv1a64& hash, std::int32_t value) {
  const auto bits = static_cast<std::uint32_t>(value);
  for (int shift = 0; shift < 32; shift += 8) {
    hash.addByte(static_cast<std::uint8_t>(bits >> shift));
  }
}

std::uint64_t completeCaptureHash(const std::vector<const RigCapture*>& complete) {
  base::Fnv1a64 hash;
  for (const RigCapture* capture : complete) {
    addInt32(hash, capture->rig_id);
    addInt32(hash, capture->capture_id);
    std::vector<RigImageAssignment> assignments = capture->images;
    std::stable_sort(assignments.begin(), assignments.end(),
                     [](const RigImageAssignment& a, const RigImageAssignment& b) { return a.role_id < b.role_id; });
    for (const RigImageAssignment& assignment : assignments) {
      addInt32(hash, assignment.role_id);
      addInt32(hash, assignment.image_id);
    }
  }
  return hash.value();
}

struct RigCounts {
  std::int32_t assigned_images = 0;
  std::int32_t aligned_assigned_images = 0;
  std::int32_t available_complete_captures = 0;
  std::vector<const RigCapture*> complete;  // ascending capture_id
};

RigCounts countRig(const RigModel& model, const RigDefinition& rig,
                   const std::unordered_map<std::int32_t, const RegisteredCamera*>& camera_by_image) {
  RigCounts counts;
  for (const RigCapture& capture : model.captures) {
    if (capture.rig_id != rig.rig_id) {
      continue;
    }
    bool all_registered = true;
    for (const RigImageAssignment& assignment : capture.images) {
      ++counts.assigned_images;
      if (camera_by_image.contains(assignment.image_id)) {
        ++counts.aligned_assigned_images;
      } else {
        all_registered = false;
      }
    }
    if (capture.images.size() == rig.roles.size()) {
      ++counts.available_complete_captures;
      if (all_registered) {
        counts.complete.push_back(&capture);
      }
    }
  }
  std::stable_sort(counts.complete.begin(), counts.complete.end(),
                   [](const RigCapture* a, const RigCapture* b) { return a->capture_id < b->capture_id; });
  return counts;
}

void writeConsensusLine(const RigDefinition& rig, const RigRoleCalibrationState& role, const RigCalibrationState& state,
                        const RigCounts& counts, RigActivationEvaluation evaluation, bool valid) {
  auto line = sfmLogLine(std::cout);
  line << "[rig-model] activation_consensus"
       << " rig_id=" << rig.rig_id << " role_id=" << role.role_id
       << " activation_source=" << rigActivationSourceName(state.activation_source)
       << " assigned_images=" << counts.assigned_images
       << " aligned_assigned_images=" << counts.aligned_assigned_images
       << " available_complete_captures=" << state.available_complete_captures
       << " required_complete_captures=" << state.required_complete_captures << " evaluation="
       << (evaluation == RigActivationEvaluation::ProgressFixedPointFallback ? "progress_fixed_point_fallback"
                                                                             : "ordinary_growth")
       << " complete_captures=" << state.complete_captures << " observations=" << role.observations
       << " initialization_policy=" << (role.observations > 2 ? "robust_medoid_inlier_mean" : "all_available_non_robust")
       << " fragile_low_observation_count=" << (role.observations < 3 ? 1 : 0) << " inliers=" << role.inliers
       << " medoid_capture=" << role.medoid_capture << " rotation_median_deg=" << role.rotation_median_deg
       << " rotation_threshold_deg=" << role.rotation_threshold_deg << " center_median=" << role.center_median
       << " center_threshold=" << role.center_threshold << " rejected_capture_ids=[";
  for (std::size_t i = 0; i < role.rejected_capture_ids.size(); ++i) {
    line << (i == 0U ? "" : ",") << role.rejected_capture_ids[i];
  }
  line << "] valid=" << (valid ? 1 : 0) << " seed=2391\n";
}

}  // namespace

std::vector<RigCalibrationState> updateRigCalibrationState(const RigModel& model,
                                                           const std::vector<RegisteredCamera>& cameras,
                                                           const std::vector<RigCalibrationState>& previous_states,
                                                           RigActivationEvaluation evaluation) {
  RASSERT(evaluation == RigActivationEvaluation::OrdinaryGrowth ||
              evaluation == RigActivationEvaluation::ProgressFixedPointFallback,
          0x4e7b20c9d15a38f6ULL, static_cast<std::int32_t>(evaluation));
  const auto camera_by_image = indexRegisteredRigCameras(cameras);
  std::unordered_map<std::int32_t, const RigCalibrationState*> previous_by_rig;
  for (const RigCalibrationState& previous : previous_states) {
    const bool inserted = previous_by_rig.emplace(previous.rig_id, &previous).second;
    RASSERT(inserted, 0x19c8e4f3a7026bd5ULL, previous.rig_id);
  }

  std::vector<const RigDefinition*> rigs;
  rigs.reserve(model.rigs.size());
  for (const RigDefinition& rig : model.rigs) {
    rigs.push_back(&rig);
  }
  std::stable_sort(rigs.begin(), rigs.end(),
                   [](const RigDefinition* a, const RigDefinition* b) { return a->rig_id < b->rig_id; });

  std::vector<RigCalibrationState> states;
  states.reserve(rigs.size());
  for (const RigDefinition* rig : rigs) {
    RASSERT(rig != nullptr && rig->rig_id >= 0 && rig->roles.size() >= 2U, 0x6a3f91d0c8e5b274ULL,
            rig == nullptr ? -1 : rig->rig_id);
    const RigCounts counts = countRig(model, *rig, camera_by_image);
    const bool all_assigned_aligned = counts.assigned_images >= 1 &&
                                      counts.aligned_assigned_images == counts.assigned_images &&
                                      !counts.complete.empty();

    RigCalibrationState state;
    state.rig_id = rig->rig_id;
    state.available_complete_captures = counts.available_complete_captures;
    state.complete_captures = static_cast<std::int32_t>(counts.complete.size());
    state.required_complete_captures = rig->activation_capture_threshold;
    state.evidence_hash = completeCaptureHash(counts.complete);

    const auto previous = previous_by_rig.find(rig->rig_id);
    if (previous != previous_by_rig.end() && previous->second->activated) {
      state.activated = true;
      state.activation_source = previous->second->activation_source;
      state.activation_registered_cameras = previous->second->activation_registered_cameras;
      state.roles = previous->second->roles;
      states.push_back(std::move(state));
      continue;
    }

    const bool fixed_known = std::all_of(rig->roles.begin(), rig->roles.end(), [&](const RigRoleDefinition& role) {
      return role.role_id == rig->reference_role_id || role.extrinsics.has_value();
    });
    const bool fallback =
        evaluation == RigActivationEvaluation::ProgressFixedPointFallback && state.complete_captures > 0;
    const bool enough = state.complete_captures >= state.required_complete_captures;
    const bool estimate = fixed_known || enough || fallback || all_assigned_aligned;
    if (estimate) {
      state.activated = true;
      state.activation_registered_cameras = static_cast<std::int32_t>(cameras.size());
      state.activation_source = fixed_known ? RigActivationSource::FixedKnown
                                : enough    ? RigActivationSource::RobustAlignedCapturePose
                                : fallback  ? RigActivationSource::ProgressFixedPointFallback
                                            : RigActivationSource::AllAssignedImagesAligned;
    }

    std::vector<const RigRoleDefinition*> roles;
    for (const RigRoleDefinition& role : rig->roles) {
      roles.push_back(&role);
    }
    std::stable_sort(roles.begin(), roles.end(),
                     [](const RigRoleDefinition* a, const RigRoleDefinition* b) { return a->role_id < b->role_id; });
    bool failed = false;
    for (const RigRoleDefinition* role : roles) {
      RigRoleCalibrationState role_state;
      role_state.role_id = role->role_id;
      role_state.extrinsics = roleExtrinsicsOrIdentity(*rig, *role);
      if (estimate && role->role_id != rig->reference_role_id && !role->extrinsics.has_value()) {
        std::vector<RigPose> observations;
        std::vector<std::int32_t> observation_capture_ids;
        for (const RigCapture* capture : counts.complete) {
          const auto reference_assignment =
              std::find_if(capture->images.begin(), capture->images.end(),
                           [&](const RigImageAssignment& a) { return a.role_id == rig->reference_role_id; });
          const auto role_assignment = std::find_if(capture->images.begin(), capture->images.end(),
                                                    [&](const RigImageAssignment& a) { return a.role_id == role->role_id; });
          RASSERT(reference_assignment != capture->images.end() && role_assignment != capture->images.end(),
                  0x0b5d7e2a94c1f368ULL, capture->capture_id, role->role_id);
          const auto reference_camera = camera_by_image.find(reference_assignment->image_id);
          const auto role_camera = camera_by_image.find(role_assignment->image_id);
          RASSERT(reference_camera != camera_by_image.end() && role_camera != camera_by_image.end(),
                  0x7d19c3f6b0a2e845ULL, reference_assignment->image_id, role_assignment->image_id);
          observations.push_back(relativePose(reference_camera->second->pose, role_camera->second->pose));
          observation_capture_ids.push_back(capture->capture_id);
        }
        RASSERT(observations.size() == observation_capture_ids.size(), 0x3c8a06e5f7d1b29aULL);
        // Only reachable with an empty complete-capture list through FixedKnown, which never estimates.
        RASSERT(!observations.empty(), 0x25f1b8d3e60c7a49ULL, rig->rig_id, role->role_id);
        const ExtrinsicsConsensus consensus =
            robustExtrinsicsConsensus(observations, std::min<std::size_t>(observations.size(), 3U));
        role_state.observations = static_cast<std::int32_t>(observations.size());
        role_state.inliers = static_cast<std::int32_t>(consensus.inliers.size());
        role_state.rotation_median_deg = consensus.rotation_median_deg;
        role_state.rotation_threshold_deg = consensus.rotation_threshold_deg;
        role_state.center_median = consensus.center_median;
        role_state.center_threshold = consensus.center_threshold;
        role_state.medoid_capture = observation_capture_ids[consensus.medoid_index];
        std::size_t next_inlier = 0;
        for (std::size_t i = 0; i < observations.size(); ++i) {
          if (next_inlier < consensus.inliers.size() && consensus.inliers[next_inlier] == i) {
            ++next_inlier;
          } else {
            role_state.rejected_capture_ids.push_back(observation_capture_ids[i]);
          }
        }
        if (consensus.valid) {
          role_state.extrinsics = consensus.pose;
        } else {
          failed = true;
        }
        writeConsensusLine(*rig, role_state, state, counts, evaluation, consensus.valid);
      }
      state.roles.push_back(std::move(role_state));
    }
    if (failed) {
      state.activated = false;
      state.activation_source = RigActivationSource::WaitingForCompleteCaptures;
      state.activation_registered_cameras = 0;
    }
    states.push_back(std::move(state));
  }
  return states;
}

}  // namespace halvestra::algorithms::sfm
