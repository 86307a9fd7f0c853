// The end phase of the main loop: the final bundle adjustment (or the reuse of the latest complete one),
// the final rig contract, the final tie-point filter and the terminal track restore.

#include "algorithms/sfm/engine/incremental_sfm_engine_run.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <limits>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace halvestra::algorithms::sfm::engine_loop {

void EngineRun::endPhase() {
  IncrementalFinalBaReport final_ba;
  bool reused = false;
  if (reuse_latest_complete_ba_) {
    RASSERT(latest_complete_ba_report_.has_value() &&
                accepted_camera_additions_ == accepted_additions_at_latest_complete_ba_,
            0x4c9e2b7f1a0d3586ULL, accepted_camera_additions_, accepted_additions_at_latest_complete_ba_);
    final_ba = *latest_complete_ba_report_;
    const IncrementalBaTrigger source = final_ba.trigger;
    final_ba.trigger = IncrementalBaTrigger::Final;
    final_ba.configured_camera_interval = config_.periodic_full_ba_camera_interval;
    reused = true;
    result_.final_ba_reused_complete_state = true;
    result_.stage_notes.push_back(std::string("incremental_final_ba_reused_complete_state: source_trigger=") +
                                  completeBaTriggerName(source) + " applied=" + (final_ba.applied ? "1" : "0") +
                                  " reason=" + final_ba.reason);
    SfmLogLine(std::cout) << "[incremental-final-ba] REUSE source_trigger=" << completeBaTriggerName(source)
                          << " accepted_camera_additions=" << accepted_camera_additions_
                          << " cameras=" << registered_cams_.size() << " points=" << points_3d_reg_.size()
                          << " applied=" << final_ba.applied << " reason=" << final_ba.reason
                          << " duplicate_solver_run=0 final_lifecycle_filter_pending=1\n";
  } else {
    final_ba = runCompleteStateBa(IncrementalBaTrigger::Final, config_.final_ba, config_.final_ba.solver_threads,
                                  config_.periodic_full_ba_camera_interval);
  }
  if (final_ba.applied) {
    if (!reused) {
      applyWorkingSet("final", final_ba);
    } else {
      RASSERT(!lifecycle_policy_.bounds_complete_ba_mutable_point_state || bounded_working_set_applied_,
              0x7e2a5c0d9f3b1648ULL);
    }
    for (const std::int32_t track_id : final_ba.passive_retriangulation_replaced_track_ids) {
      stale_track_ids_.erase(track_id);
    }
    for (const std::int32_t track_id : final_ba.passive_retriangulation_retained_track_ids) {
      stale_track_ids_.insert(track_id);
    }
    if (config_.diagnostic_skip_final_tie_point_filter) {
      SfmLogLine(std::cerr) << "[final-tie-point-filter] skipped=1 reason=diagnostic_skip_requested"
                            << " production_default=stable_observation_consensus upstream_final_ba_applied=1\n";
    } else {
      finalTiePointFilter(final_ba);
    }
    if (lifecycle_policy_.restores_after_final_alignment) {
      terminalTrackRestore(final_ba);
    } else if (lifecycle_policy_.skips_terminal_track_restore) {
      SfmLogLine(std::cout) << "[incremental-sfm-engine] TERMINAL_TRACK_RESTORE mode="
                            << boundedTrackLifecycleName(config_.final_ba.bounded_track_lifecycle)
                            << " attempted_tracks=0 accepted_tracks=0 output_points=" << points_3d_reg_.size()
                            << " action=disabled_by_selected_only_policy\n";
    }
  } else {
    SfmLogLine(std::cerr) << "[final-tie-point-filter] skipped=1 reason=final_ba_not_applied final_ba_state="
                          << final_ba.state << " final_ba_reason=" << final_ba.reason << '\n';
  }
  result_.stage_notes.push_back("incremental_final_ba" + summary(final_ba));
  if (config_.final_ba.enabled && !final_ba.applied) {
    result_.warnings.push_back("WARN_INCREMENTAL_FINAL_BA_NOT_APPLIED_REASON=" + final_ba.reason);
  }
  if (config_.final_ba.enabled && config_.final_ba.final_ba_intrinsics_policy == FinalBaIntrinsicsPolicy::Core8 &&
      !final_ba.intrinsics_stage_applied) {
    result_.warnings.emplace_back("WARN_INCREMENTAL_FINAL_BA_CORE8_NOT_APPLIED");
  }
  result_.final_ba_verified_points = final_ba.final_ba_verified_points;
  finalRigContract(final_ba);

  result_.final_ba = final_ba;
  result_.cameras = registered_cams_;
  result_.points = points_3d_reg_;
  result_.stale_retained_points.assign(stale_track_ids_.begin(), stale_track_ids_.end());
  std::sort(result_.stale_retained_points.begin(), result_.stale_retained_points.end());
  result_.independent_complete_ba_count = independent_complete_ba_count_;
  result_.next_step_index = step_index_;
  result_.registration_attempts = registration_attempts_;
  result_.reference_cost_per_observation = reference_cost_per_observation_;
  result_.calibrations = insertion_calibrations_;
}

// The terminal rig adjustment and the contract the run wrapper checks.
void EngineRun::finalRigContract(const IncrementalFinalBaReport& final_ba) {
  const bool joint = final_ba.joint_rig_transaction;
  const std::size_t reports_before = result_.rig_ba_reports.size();
  if (!joint) {
    result_.final_rig_ba_applied = rigs_->runRigTransaction("final", true, config_.final_ba.solver_threads,
                                                            commitPolicy(final_ba.applied), nullptr, nullptr);
  } else {
    result_.final_rig_ba_applied = final_ba.applied;
  }
  if (config_.rig_capture_completion && rigs_->anyActiveRigWithCompleteCaptures()) {
    result_.final_rig_ba_required = true;
    if (!joint) {
      result_.final_rig_ba_reason = result_.rig_ba_reports.size() > reports_before
                                        ? result_.rig_ba_reports.back().reason
                                        : "REQUIRED_FINAL_RIG_BA_NOT_ATTEMPTED";
    } else {
      result_.final_rig_ba_reason = final_ba.applied ? "JOINT_RIG_COMPLETE_STATE_APPLIED" : final_ba.reason;
    }
    if (!result_.final_rig_ba_applied) {
      result_.warnings.push_back("WARN_REQUIRED_FINAL_RIG_BA_NOT_APPLIED_REASON=" + result_.final_rig_ba_reason);
    }
  } else {
    result_.final_rig_ba_required = false;
    result_.final_rig_ba_reason = "NOT_REQUIRED";
  }
  SfmLogLine(std::cout) << "[incremental-rig] final_contract required=" << result_.final_rig_ba_required
                        << " applied=" << result_.final_rig_ba_applied << " joint_complete_state=" << joint
                        << " duplicate_terminal_solve=" << !joint << " reason=" << result_.final_rig_ba_reason
                        << " seed=2391\n";
}

// Verifies the final points by their stable observation consensus: stale points that found one take
// its position and leave the stale set, points without one become stale; the verified ids are the
// kept, non-stale points. The point list itself is not shortened.
void EngineRun::finalTiePointFilter(IncrementalFinalBaReport& final_ba) {
  const Clock::time_point start = Clock::now();
  const std::vector<Track> view = finalFilterTrackView(registered_cams_, points_3d_reg_, *active_tracks_);
  std::vector<TriangulatedPoint> checkable;
  std::vector<Track> checkable_tracks;
  for (std::size_t i = 0; i < points_3d_reg_.size(); ++i) {
    if (view[i].observations.size() >= 2U) {
      checkable.push_back(points_3d_reg_[i]);
      checkable_tracks.push_back(view[i]);
    }
  }
  final_ba.final_ba_verified_points.clear();
  if (registered_cams_.size() < 2U || checkable.empty()) {
    SfmLogLine(std::cerr) << "[final-tie-point-filter] skipped=1 reason=no_checkable_points"
                          << " upstream_final_ba_applied=1\n";
    return;
  }
  FinalTiePointFilterConfig filter_config;
  filter_config.maximum_workers =
      static_cast<std::int32_t>(std::max<std::uint64_t>(1U, config_.total_thread_budget));
  FinalTiePointFilterReport filter =
      filterFinalTiePoints(registered_cams_, checkable, checkable_tracks, keypoints_,
                           frameCalibrationsByImage(registered_cams_, insertion_calibrations_.group_by_image,
                                                    insertion_calibrations_.groups),
                           filter_config);
  SfmLogLine(std::cerr) << "[final-tie-point-filter] stable observation consensus: points=" << filter.input_points
                        << "->" << filter.retained_points << " removed_points=" << filter.removed_points
                        << " input_observations=" << filter.input_observations
                        << " retained_support_observations=" << filter.retained_support_observations
                        << " excluded_observations=" << filter.excluded_observations
                        << " removed_point_observations=" << filter.removed_point_observations
                        << " points_with_excluded_observations=" << filter.points_with_excluded_observations
                        << " candidate_seeds=" << filter.candidate_seeds
                        << " eligible_pair_seeds=" << filter.eligible_pair_seeds
                        << " selected_pair_seeds=" << filter.selected_pair_seeds
                        << " points_with_sampled_pair_seeds=" << filter.points_with_sampled_pair_seeds
                        << " stable_candidate_seeds=" << filter.stable_candidate_seeds
                        << " min_support_cameras=2 min_angle_deg=2 max_support_reprojection_px=8"
                        << " consensus_elapsed_ms=" << 1e3 * secondsSince(start) << '\n';
  SfmLogLine(std::cerr) << "[final-tie-point-filter] restored_points=" << filter.restored_points
                        << " restored_definition=consensus_retained_previous_full_track_policy_removed"
                        << " lost_vs_previous_policy_points=" << filter.lost_vs_previous_policy_points
                        << " removed_no_stable_support_points=" << filter.removed_no_stable_support_points
                        << " removed_low_angle_support_points=" << filter.removed_low_angle_support_points << '\n';
  // Rescue: stale points the filter kept take its position.
  std::unordered_map<std::int32_t, const TriangulatedPoint*> filtered_by_track;
  for (const TriangulatedPoint& point : filter.points) {
    const bool inserted = filtered_by_track.emplace(point.track_id, &point).second;
    RASSERT(inserted, 0x3f1d8b6e0a2c9574ULL, point.track_id);
  }
  for (TriangulatedPoint& point : points_3d_reg_) {
    if (!stale_track_ids_.contains(point.track_id)) {
      continue;
    }
    if (const auto rescued = filtered_by_track.find(point.track_id); rescued != filtered_by_track.end()) {
      point = *rescued->second;
      stale_track_ids_.erase(point.track_id);
    }
  }
  for (const std::int32_t track_id : filter.removed_track_ids) {
    stale_track_ids_.insert(track_id);
  }
  final_ba.final_ba_verified_points = filter.retained_track_ids;
  std::unordered_set<std::int32_t> keep;
  for (const std::int32_t track_id : filter.retained_track_ids) {
    if (!stale_track_ids_.contains(track_id)) {
      keep.insert(track_id);
    }
  }
  retainCanonicalTrackIds(&final_ba.final_ba_verified_points, keep);
  filter.points.clear();
  result_.tie_point_filter = std::move(filter);
  SfmLogLine(std::cerr) << "[final-tie-point-filter] stage_complete=1 elapsed_ms=" << 1e3 * secondsSince(start)
                        << " retained_track_ids=" << final_ba.final_ba_verified_points.size() << '\n';
}

// Tracks of the dataset without a point get one more strict triangulation against the final state.
void EngineRun::terminalTrackRestore(IncrementalFinalBaReport& final_ba) {
  const Clock::time_point start = Clock::now();
  RASSERT(bounded_working_set_applied_, 0x5a0e7c3d1b9f2486ULL);
  std::unordered_set<std::int32_t> with_point;
  for (const TriangulatedPoint& point : points_3d_reg_) {
    const bool inserted = with_point.insert(point.track_id).second;
    RASSERT(inserted, 0x0c6b2e9f4d7a3158ULL, point.track_id);
  }
  std::vector<Track> candidates;
  for (const FeatureTrack& track : dataset_tracks_) {
    RASSERT(track.track_id <= static_cast<std::size_t>(std::numeric_limits<int>::max()), 0x9d4a1f7c2e0b5863ULL,
            track.track_id);
    if (track.observations.size() >= 2U && !with_point.contains(static_cast<std::int32_t>(track.track_id))) {
      candidates.push_back(track);
    }
  }
  TrackTriangulationConfig restore = strictFrameRetriangulationConfig();
  restore.maximum_workers = static_cast<std::int32_t>(std::max<std::uint64_t>(1U, config_.total_thread_budget));
  const TrackTriangulationResult restored = retriangulateTracksFrame(
      registered_cams_, candidates, keypoints_,
      frameCalibrationsByImage(registered_cams_, insertion_calibrations_.group_by_image,
                               insertion_calibrations_.groups),
      restore);
  const std::size_t bounded_points = points_3d_reg_.size();
  result_.terminal_restore_candidate_tracks = static_cast<std::int32_t>(candidates.size());
  result_.terminal_restore_points = static_cast<std::int32_t>(restored.points.size());
  for (const TriangulatedPoint& point : restored.points) {
    points_3d_reg_.push_back(point);
    triangulated_track_ids_.insert(point.track_id);
    final_ba.final_ba_verified_points.push_back(point.track_id);
  }
  std::sort(points_3d_reg_.begin(), points_3d_reg_.end(),
            [](const TriangulatedPoint& a, const TriangulatedPoint& b) { return a.track_id < b.track_id; });
  const auto duplicate =
      std::adjacent_find(points_3d_reg_.begin(), points_3d_reg_.end(),
                         [](const TriangulatedPoint& a, const TriangulatedPoint& b) { return a.track_id == b.track_id; });
  RASSERT(duplicate == points_3d_reg_.end(), 0x2b8f5d1a7c3e0946ULL);
  std::vector<std::int32_t>& verified = final_ba.final_ba_verified_points;
  std::sort(verified.begin(), verified.end());
  verified.erase(std::unique(verified.begin(), verified.end()), verified.end());
  SfmLogLine(std::cout) << "[incremental-sfm-engine] TERMINAL_TRACK_RESTORE mode="
                        << boundedTrackLifecycleName(config_.final_ba.bounded_track_lifecycle)
                        << " bounded_points=" << bounded_points << " attempted_tracks=" << candidates.size()
                        << " accepted_tracks=" << restored.accepted
                        << " rejected_insufficient=" << restored.insufficient
                        << " rejected_conflicted=" << restored.conflicted
                        << " rejected_low_angle=" << restored.low_angle << " rejected_behind=" << restored.behind
                        << " rejected_numerical=" << restored.numerical
                        << " rejected_reprojection=" << restored.reprojection
                        << " output_points=" << points_3d_reg_.size() << " elapsed_seconds=" << secondsSince(start)
                        << " action=strict_all_observation_terminal_only\n";
}

}  // namespace halvestra::algorithms::sfm::engine_loop
