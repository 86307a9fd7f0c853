// The insertion transaction of a registered camera: the trial snapshot and its rollback, the
// neighbourhood adjustment, the focal trial, the merge of the transaction's local points and the
// adoption of a local bundle adjustment.

#include "algorithms/sfm/engine/incremental_sfm_engine_run.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace halvestra::algorithms::sfm::engine_loop {

const CameraRegistrationCandidate* EngineRun::acceptedCandidate(const CameraRegistrationResult& registered) {
  for (const CameraRegistrationCandidate& candidate : registered.candidates) {
    if (candidate.selected || candidate.image_id == registered.image_id) {
      return &candidate;
    }
  }
  return nullptr;
}

void EngineRun::rollbackToTrialSnapshot() {
  RASSERT(rollback_state_.has_value(), 0x8e1c5a3f7d0b2946ULL);
  registered_cams_ = rollback_state_->cameras;
  points_3d_reg_ = rollback_state_->points;
  stale_track_ids_ = rollback_state_->stale_track_ids;
  insertion_calibrations_ = rollback_state_->calibrations;
  triangulated_track_ids_.clear();
  for (const TriangulatedPoint& point : points_3d_reg_) {
    const bool inserted = triangulated_track_ids_.insert(point.track_id).second;
    RASSERT(inserted, 0x2c6f9b1e4a7d0358ULL, point.track_id);
  }
}

// Returns true when the camera is accepted.
bool EngineRun::insertionTransaction(const CameraRegistrationResult& registered, bool frame_model_pnp) {
  const std::int32_t new_img = registered.image_id;
  RegisteredCamera new_camera{new_img, registered.pose};
  if (config_.proof_camera_pose_override) {
    if (const std::optional<RegisteredCamera> override_camera =
            config_.proof_camera_pose_override(new_img, registered_cams_)) {
      RASSERT(override_camera->image_id == new_img, 0x4f0a7c2e9b5d1863ULL, override_camera->image_id, new_img);
      new_camera.pose = override_camera->pose;
      SfmLogLine(std::cout) << "[incremental-sfm-engine] proof_camera_pose_override image_id=" << new_img
                            << " registered_anchors=" << registered_cams_.size()
                            << " proof_only=1 production_acceptance_allowed=0\n";
    }
  }
  // Without a neighbourhood adjustment the ladder-like unified insertion accepts every registered camera,
  // so nothing could roll back and no snapshot is taken.
  const bool snapshot = !(config_.camera_insertion_mode == CameraInsertionMode::UnifiedBundle &&
                          !config_.camera_insertion_neighborhood_ba && ladder_like_);
  rollback_state_.reset();
  if (snapshot) {
    rollback_state_ = RollbackState{registered_cams_, points_3d_reg_, stale_track_ids_, insertion_calibrations_};
  }
  const std::size_t points_before = points_3d_reg_.size();
  if (pending_insertion_focal_group_.has_value()) {
    applyFocalTrial(new_img, *pending_insertion_focal_group_, snapshot);
  }

  registered_cams_.push_back(new_camera);
  SfmLogLine(std::cout) << "[reconstruct-dataset] trial img=" << new_img << " total=" << registered_cams_.size()
                        << "/" << image_count_ << '\n';

  // Trial triangulation and the lifecycle merge.
  const std::unordered_map<std::int32_t, CentralCameraCalibration> frame_map = currentFrameCalibrationMap();
  TrackTriangulationConfig growth;
  growth.minimum_angle_deg = ladder_like_ ? 0.0 : 2.0;
  growth.require_positive_depth = !ladder_like_;
  growth.reject_conflicted_tracks = true;
  growth.maximum_workers = static_cast<std::int32_t>(std::max<std::uint64_t>(1U, config_.total_thread_budget));
  std::unordered_set<std::int32_t> excluded;
  if (!ladder_like_) {
    for (const std::int32_t track_id : triangulated_track_ids_) {
      if (!stale_track_ids_.contains(track_id)) {
        excluded.insert(track_id);
      }
    }
  }
  const std::vector<std::size_t>* offered = nullptr;
  std::size_t offered_count = active_tracks_->size();
  if (affected_tracks_retriangulation_) {
    RASSERT(new_img >= 0 && static_cast<std::size_t>(new_img) < track_observation_index_.track_indices_by_image.size(),
            0x6a2d8f0c3e9b5174ULL, new_img);
    offered = &track_observation_index_.track_indices_by_image[static_cast<std::size_t>(new_img)];
    offered_count = offered->size();
  }
  const TrackTriangulationResult grown = triangulateNewTracksWithKeypointsMetashape(
      registered_cams_, *active_tracks_, excluded, keypoints_, frame_map, growth, offered);
  SfmLogLine(std::cout) << "[reconstruct-dataset] using Metashape triangulation path\n";
  const std::size_t stale_before = stale_track_ids_.size();
  // The points are unchanged since the snapshot point; the merge returns a new list.
  const std::vector<TriangulatedPoint>& points_before_trial = snapshot ? rollback_state_->points : points_3d_reg_;
  points_3d_reg_ = mergeRetriangulationLifecycle(points_before_trial, grown.points, grown.attempted_track_ids,
                                                 &stale_track_ids_);
  std::int32_t new_tracks = 0;
  for (const TriangulatedPoint& point : grown.points) {
    new_tracks += triangulated_track_ids_.insert(point.track_id).second ? 1 : 0;
  }
  SfmLogLine(std::cout) << "[reconstruct-dataset] triangulation_update accepted_tracks=" << grown.accepted
                        << " total_points=" << points_3d_reg_.size() << " input_tracks=" << offered_count
                        << " retriangulation_mode=" << (affected_tracks_retriangulation_ ? "affected_tracks" : "full")
                        << " rejected: angle=" << grown.low_angle << " behind=" << grown.behind
                        << " conflict=" << grown.conflicted << " stale_points=" << stale_before << "->"
                        << stale_track_ids_.size() << " retained_failure_policy=keep_xyz_retry_later\n";
  if (config_.camera_insertion_mode == CameraInsertionMode::UnifiedBundle && !pending_insertion_points_.empty()) {
    mergeTransactionLocalPoints(new_img);
  }
  const auto non_increasing_point =
      std::adjacent_find(points_3d_reg_.begin(), points_3d_reg_.end(),
                         [](const TriangulatedPoint& a, const TriangulatedPoint& b) { return a.track_id >= b.track_id; });
  RASSERT(non_increasing_point == points_3d_reg_.end(), 0x1b7e3d9a5c0f2468ULL);

  if (config_.camera_insertion_mode == CameraInsertionMode::UnifiedBundle &&
      config_.camera_insertion_neighborhood_ba) {
    std::string neighborhood_failure;
    if (!neighborhoodAdjustment(new_img, &neighborhood_failure)) {
      rollbackToTrialSnapshot();
      rejectCamera(new_img, "UNIFIED_NEIGHBORHOOD_BA:" + neighborhood_failure);
      return false;
    }
  }

  IncrementalSfmStepDiagnostic step;
  step.step_index = step_index_;
  step.round = round_;
  step.registration_phase = registration_phase_;
  step.action = "add_camera";
  step.image_id = new_img;
  step.points_before = static_cast<std::int32_t>(points_before);
  step.triangulated_tracks = grown.accepted;
  step.frame_model_pnp = frame_model_pnp;
  if (const CameraRegistrationCandidate* accepted = acceptedCandidate(registered)) {
    step.setPnpCounts(accepted->pnp_in, accepted->inliers);
  }

  // Local bundle adjustment and admission checks (not in the ladder-like profile).
  std::string reject_reason;
  double cost_per_observation = -1.0;
  if (!ladder_like_ && registered_cams_.size() >= 3U) {
    LocalBaInput local_input;
    local_input.new_image_id = new_img;
    local_input.cameras = registered_cams_;
    for (const TriangulatedPoint& point : points_3d_reg_) {
      if (config_.use_retained_points_after_failed_retriangulation || !stale_track_ids_.contains(point.track_id)) {
        local_input.points.push_back(point);
      }
    }
    local_input.tracks = *active_tracks_;
    local_input.keypoints = keypoints_;
    local_input.intrinsics = compatibility_;
    local_input.frame_calibrations = frame_map;
    LocalBaConfig local_config;
    local_config.admission = registration_phase_ == 2;
    local_config.camera_model = frame_map.empty() ? 0 : 1;
    const LocalBaResult local = runLocalBundleAdjustment(local_input, local_config);
    if (local.success) {
      adoptLocalResult(local);
    }
    result_.stage_notes.push_back("local_ba_r" + std::to_string(round_) + ": cost " +
                                  fixedSix(local.initial_cost).substr(0, 8) + "->" +
                                  fixedSix(local.final_cost).substr(0, 8) + " " + (local.success ? "OK" : "FAIL"));
    cost_per_observation = local.initial_cost / std::max(1, local.observations);
    if (registration_phase_ == 2 && local.new_camera_fixed) {
      step.would_reject_gauge = true;
      reject_reason = "ADMISSION_GAUGE_FIXED_NEW_CAMERA (camera=" + std::to_string(new_img) +
                      ", fixed=" + std::to_string(local.fixed_image_ids.size()) + ")";
    }
    if (reference_cost_per_observation_ > 0.0) {
      const double ratio = cost_per_observation / reference_cost_per_observation_;
      if (ratio > config_.maximum_post_registration_cost_ratio) {
        step.would_reject_cost = true;
        if (reject_reason.empty()) {
          reject_reason = "post-registration BA cost spike (" + fixedSix(ratio) + "× > " +
                          fixedSix(config_.maximum_post_registration_cost_ratio) + "×)";
        }
      }
    }
    if (registration_phase_ == 2 && reject_reason.empty()) {
      const std::int32_t n = local.new_camera.new_cam_obs + local.new_camera.behind;
      if (n >= 11 && static_cast<double>(local.new_camera.behind) / n > 0.8) {
        step.would_reject_behind = true;
        step.behind_ratio = static_cast<double>(local.new_camera.behind) / n;
        reject_reason = "new camera behind-camera ratio too high (" + fixedSix(step.behind_ratio) + " > " +
                        fixedSix(0.8) + ")";
      }
    }
    if (local.success && local.new_camera.pose_delta_R > 45.0) {
      step.would_reject_pose_delta = true;
      if (reject_reason.empty()) {
        reject_reason = "new camera pose delta rotation too large (" + fixedSix(local.new_camera.pose_delta_R) +
                        "deg > " + fixedSix(45.0) + "deg)";
      }
    }
    if (reject_reason.empty() && registered_cams_.size() >= 3U) {
      const RegisteredCamera& admitted = cameraById(new_img);
      const PairwiseConsistencySupport pairwise = checkAdmissionPairwiseConsistency(
          new_img, {admitted.pose[0], admitted.pose[1], admitted.pose[2], admitted.pose[3]}, registered_cams_,
          *active_tracks_, keypoints_, compatibility_, AdmissionPairwiseOptions{});
      writeAdmissionPairwiseLines(pairwise, static_cast<std::int32_t>(registered_cams_.size()) - 1);
      step.pairwise_reason = pairwise.reason;
      step.pairwise_strong_edges = pairwise.strong_edges;
      step.pairwise_contradictions = pairwise.contradictions;
      step.pairwise_median_disagreement = pairwise.median_disagree;
      step.pairwise_max_disagreement = pairwise.max_disagree;
      step.pairwise_dispersion = pairwise.dispersion;
      if (!pairwise.accepted) {
        step.would_reject_pairwise = true;
        reject_reason = "pairwise_pose_consistency: " + pairwise.reason;
      }
    }
  }

  if (!reject_reason.empty()) {
    const bool bypass = config_.diagnostic_bypass_until_registered > 0 &&
                        static_cast<std::int32_t>(registered_cams_.size()) < config_.diagnostic_bypass_until_registered;
    if (config_.diagnostic_force_accept && !bypass) {
      SfmLogLine(std::cerr) << "[admission-debug] diagnostic_force_accept=1 image_id=" << new_img
                            << " overriding rejection: " << reject_reason << '\n';
    } else if (bypass) {
      SfmLogLine(std::cerr) << "[admission-debug] diagnostic_bypass_until_registered="
                            << config_.diagnostic_bypass_until_registered << " bypass=1 original_admission_pass=0"
                            << " registered_count=" << registered_cams_.size()
                            << " original_reject_reason=" << reject_reason << '\n';
    } else {
      rollbackToTrialSnapshot();
      SfmLogLine(std::cerr) << "[reconstruct-dataset] rollback to pre-trial state: " << registered_cams_.size()
                            << " cameras, " << points_3d_reg_.size() << " points\n";
      rejectCamera(new_img, reject_reason);
      return false;
    }
  }

  if (cost_per_observation >= 0.0) {
    reference_cost_per_observation_ = cost_per_observation;
  }
  step.registered_cameras = static_cast<std::int32_t>(registered_cams_.size());
  step.points_after = static_cast<std::int32_t>(points_3d_reg_.size());
  step.pose = cameraById(new_img).pose;
  for (const RegisteredCamera& camera : registered_cams_) {
    step.registered_image_ids.push_back(camera.image_id);
  }
  accepted_step_ = std::move(step);
  return true;
}

void EngineRun::rejectCamera(std::int32_t new_img, const std::string& reason) {
  SfmLogLine(std::cerr) << "[reconstruct-dataset] REJECT camera " << new_img << ": " << reason << '\n';
  result_.warnings.push_back("WARN_REJECT_ADMISSION=" + reason + "_camera=" + std::to_string(new_img));
}

// The neighbourhood bundle adjustment of the trial state around the new camera (with the anchor guard
// fallback). On success the refined cameras, points and calibration groups replace the trial's and true
// is returned; otherwise the state is untouched and *failure holds the adjustment's reason.
bool EngineRun::neighborhoodAdjustment(std::int32_t new_img, std::string* failure) {
  RASSERT(pending_insertion_evidence_.has_value() && pending_insertion_evidence_->candidate_image_id == new_img,
          0x3d8a1f6c0e5b7294ULL, new_img);
  std::vector<TriangulatedPoint> points;
  points.reserve(points_3d_reg_.size());
  for (const TriangulatedPoint& point : points_3d_reg_) {
    if (config_.use_retained_points_after_failed_retriangulation || !stale_track_ids_.contains(point.track_id)) {
      points.push_back(point);
    }
  }
  const CameraInsertionNeighborhoodOutcome outcome = refineCameraInsertionNeighborhoodWithAnchorGuard(
      new_img, *pending_insertion_evidence_, registered_cams_, points, insertion_calibrations_,
      engineNeighborhoodConfig(config_, config_.seed_image_a, config_.seed_image_b));
  const CameraInsertionNeighborhoodResult& refined = outcome.result;
  if (!refined.success) {
    *failure = refined.reason;
    return false;
  }
  std::unordered_map<std::int32_t, const RegisteredCamera*> cameras;
  for (const RegisteredCamera& camera : refined.refined_cameras) {
    const bool inserted = cameras.emplace(camera.image_id, &camera).second;
    RASSERT(inserted, 0x71c4e9a2b0d35f86ULL, camera.image_id);
  }
  std::unordered_map<std::int32_t, const TriangulatedPoint*> refined_points;
  for (const TriangulatedPoint& point : refined.refined_points) {
    const bool inserted = refined_points.emplace(point.track_id, &point).second;
    RASSERT(inserted, 0x9e0b5d27c4a1f368ULL, point.track_id);
  }
  for (const CameraInsertionCalibrationGroup& group : refined.refined_calibration_groups) {
    const auto current =
        std::find_if(insertion_calibrations_.groups.begin(), insertion_calibrations_.groups.end(),
                     [&group](const CameraInsertionCalibrationGroup& g) { return g.group_id == group.group_id; });
    RASSERT(current != insertion_calibrations_.groups.end(), 0x4b2f8e61d9c0a375ULL, group.group_id);
  }
  for (RegisteredCamera& camera : registered_cams_) {
    if (const auto found = cameras.find(camera.image_id); found != cameras.end()) {
      camera.pose = found->second->pose;
    }
  }
  for (TriangulatedPoint& point : points_3d_reg_) {
    if (const auto found = refined_points.find(point.track_id); found != refined_points.end()) {
      point = *found->second;
    }
  }
  for (const CameraInsertionCalibrationGroup& group : refined.refined_calibration_groups) {
    for (CameraInsertionCalibrationGroup& current : insertion_calibrations_.groups) {
      if (current.group_id == group.group_id) {
        current = group;
      }
    }
  }
  result_.stage_notes.push_back("unified_neighborhood_ba_r" + std::to_string(round_) + ": anchors " +
                                std::to_string(refined.gauge_anchor_image_id) + "-" +
                                std::to_string(refined.scale_anchor_image_id) +
                                " stages=" + std::to_string(refined.stages) + " OK");
  return true;
}

// Replaces the calibration of the new image's group by the winning focal trial's.
void EngineRun::applyFocalTrial(std::int32_t new_img, const CameraInsertionCalibrationGroup& trial, bool snapshot) {
  const auto owner = insertion_calibrations_.group_by_image.find(new_img);
  RASSERT(owner != insertion_calibrations_.group_by_image.end() && owner->second == trial.group_id,
          0x5e2c9a0f7b3d1468ULL, new_img, trial.group_id);
  CameraInsertionCalibrationGroup* target = nullptr;
  for (CameraInsertionCalibrationGroup& group : insertion_calibrations_.groups) {
    if (group.group_id == trial.group_id) {
      target = &group;
      break;
    }
  }
  RASSERT(target != nullptr, 0x0a7d3f5c1e9b2846ULL, trial.group_id);
  const double old_focal = target->calibration.f;
  target->calibration = trial.calibration;
  SfmLogLine(std::cout) << "[camera-insertion-focal-sweep] TRIAL_APPLY round=" << round_ << " image_id=" << new_img
                        << " group_id=" << trial.group_id << " focal=" << old_focal << "->" << trial.calibration.f
                        << " rollback_authority=" << (snapshot ? "pre_trial_snapshot" : "not_required")
                        << " seed=2391\n";
}

// The committable points of the selected proposal: a track without a point gets it, a stale point is
// overwritten and leaves the stale set, a current point stays as it is.
void EngineRun::mergeTransactionLocalPoints(std::int32_t new_img) {
  std::unordered_map<std::int32_t, const TriangulatedPoint*> local;
  for (const TriangulatedPoint& point : pending_insertion_points_) {
    const bool inserted = local.emplace(point.track_id, &point).second;
    RASSERT(inserted, 0x6c1f8b3e0d9a2754ULL, point.track_id);
  }
  std::int32_t reactivated = 0;
  for (TriangulatedPoint& point : points_3d_reg_) {
    const auto found = local.find(point.track_id);
    if (found == local.end()) {
      continue;
    }
    if (stale_track_ids_.erase(point.track_id) != 0U) {
      point = *found->second;
      reactivated += 1;
    }
    local.erase(found);
  }
  std::vector<TriangulatedPoint> inserted;
  inserted.reserve(local.size());
  for (const auto& [track_id, point] : local) {
    inserted.push_back(*point);
    stale_track_ids_.erase(track_id);
    triangulated_track_ids_.insert(track_id);
  }
  std::sort(inserted.begin(), inserted.end(),
            [](const TriangulatedPoint& a, const TriangulatedPoint& b) { return a.track_id < b.track_id; });
  std::vector<TriangulatedPoint> merged;
  merged.reserve(points_3d_reg_.size() + inserted.size());
  std::merge(points_3d_reg_.begin(), points_3d_reg_.end(), inserted.begin(), inserted.end(),
             std::back_inserter(merged),
             [](const TriangulatedPoint& a, const TriangulatedPoint& b) { return a.track_id < b.track_id; });
  points_3d_reg_ = std::move(merged);
  SfmLogLine(std::cerr) << "[camera-insertion] transaction_local_points candidate=" << new_img
                        << " existing_points_preserved=1 inserted=" << inserted.size()
                        << " reactivated_stale=" << reactivated << " stale_remaining=" << stale_track_ids_.size()
                        << " total=" << points_3d_reg_.size() << " rollback_scope=existing_trial_snapshot\n";
}

const RegisteredCamera& EngineRun::cameraById(std::int32_t image_id) const {
  const auto found = std::find_if(registered_cams_.begin(), registered_cams_.end(),
                                  [image_id](const RegisteredCamera& camera) { return camera.image_id == image_id; });
  RASSERT(found != registered_cams_.end(), 0x0f9a4c2e7b1d3586ULL, image_id);
  return *found;
}

void EngineRun::adoptLocalResult(const LocalBaResult& local) {
  std::unordered_map<std::int32_t, const RegisteredCamera*> refined_cameras;
  for (const RegisteredCamera& camera : local.cameras) {
    refined_cameras.emplace(camera.image_id, &camera);
  }
  for (RegisteredCamera& camera : registered_cams_) {
    if (const auto found = refined_cameras.find(camera.image_id); found != refined_cameras.end()) {
      camera.pose = found->second->pose;
    }
  }
  std::unordered_map<std::int32_t, const TriangulatedPoint*> refined_points;
  for (const TriangulatedPoint& point : local.points) {
    refined_points.emplace(point.track_id, &point);
  }
  for (TriangulatedPoint& point : points_3d_reg_) {
    if (const auto found = refined_points.find(point.track_id); found != refined_points.end()) {
      point = *found->second;
    }
  }
}

}  // namespace halvestra::algorithms::sfm::engine_loop
