// The complete bundle adjustments of the main loop: one complete-state adjustment with its working set
// and epoch, the periodic adjustment when it is due, and stall recovery.

#include "algorithms/sfm/engine/incremental_sfm_engine_run.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

namespace halvestra::algorithms::sfm::engine_loop {

IncrementalFinalBaReport EngineRun::runCompleteStateBa(IncrementalBaTrigger trigger, IncrementalFinalBaConfig final_ba,
                                                       std::int32_t solver_threads, std::int32_t camera_interval) {
  final_ba.solver_threads = solver_threads;
  CompleteStateDispatchContext context;
  context.config = &config_;
  context.dispatch_sequence = &complete_state_ba_invocations_;
  context.accepted_camera_additions = accepted_camera_additions_;
  context.prior_complete_ba = latest_complete_ba_report_.has_value();
  context.complete_state_camera_ids = &images_at_latest_complete_ba_;
  context.complete_state_point_track_ids = &points_at_latest_complete_ba_;
  context.cameras = &registered_cams_;
  context.points = &points_3d_reg_;
  context.calibrations = &insertion_calibrations_;
  context.tracks = active_tracks_;
  context.keypoints = &keypoints_;
  context.stale_track_ids = &stale_track_ids_;
  context.rig_ba_reports = &result_.rig_ba_reports;
  context.rig_transaction = [this](const char* trigger_name, std::int32_t threads,
                                   const IncrementalFinalBaConfig& request) {
    return rigs_->runRigTransaction(trigger_name, true, threads, RigBaCalibrationPolicy::OptimizeAcceptedFreeMasks,
                                    &request, nullptr);
  };
  IncrementalFinalBaReport report;
  dispatchCompleteStateBa(report, trigger, final_ba, solver_threads, camera_interval, context);
  if (final_ba.complete_ba_callback) {
    final_ba.complete_ba_callback(report);
  }
  return report;
}

// The bounded working set of an applied complete bundle adjustment.
void EngineRun::applyWorkingSet(std::string_view trigger, const IncrementalFinalBaReport& report) {
  BoundedTrackWorkingState state;
  state.mode = config_.final_ba.bounded_track_lifecycle;
  state.points = &points_3d_reg_;
  state.point_archive = &archived_wide_insertion_points_;
  state.triangulated_track_ids = &triangulated_track_ids_;
  state.stale_track_ids = &stale_track_ids_;
  state.current_tracks = &active_tracks_;
  state.bounded_tracks = &bounded_tracks_;
  state.current_covisibility = &active_covisibility_;
  state.bounded_covisibility = &bounded_covisibility_;
  state.track_observation_index =
      track_observation_index_.track_indices_by_image.empty() ? nullptr : &track_observation_index_;
  state.image_count = static_cast<std::uint64_t>(image_count_);
  state.bounded_working_set_applied = &bounded_working_set_applied_;
  const std::vector<FeatureTrack>* tracks_before = active_tracks_;
  applyBoundedTrackWorkingSet(trigger, report, state);
  if (active_tracks_ != tracks_before) {
    registration_track_index_.reset();  // it pointed into the previous track list
  }
}

// Folds an applied complete bundle adjustment into the working state.
void EngineRun::foldAppliedReport(std::string_view trigger, const IncrementalFinalBaReport& report, bool consensus) {
  applyWorkingSet(trigger, report);
  for (const std::int32_t track_id : report.passive_retriangulation_replaced_track_ids) {
    stale_track_ids_.erase(track_id);
  }
  for (const std::int32_t track_id : report.passive_retriangulation_retained_track_ids) {
    stale_track_ids_.insert(track_id);
  }
  if (consensus && config_.stable_consensus_after_each_accepted_complete_ba) {
    applyIntermediateStableConsensus(trigger, registered_cams_, &points_3d_reg_, *active_tracks_, keypoints_,
                                     insertion_calibrations_, &stale_track_ids_);
  }
}

void EngineRun::startCompleteBaEpoch(const IncrementalFinalBaReport& report) {
  accepted_additions_at_latest_complete_ba_ = accepted_camera_additions_;
  additions_at_latest_local_recovery_ = -1;
  images_at_latest_complete_ba_.clear();
  for (const RegisteredCamera& camera : registered_cams_) {
    images_at_latest_complete_ba_.insert(camera.image_id);
  }
  points_at_latest_complete_ba_.clear();
  for (const TriangulatedPoint& point : points_3d_reg_) {
    const bool inserted = points_at_latest_complete_ba_.insert(point.track_id).second;
    RASSERT(inserted, 0x7d3b0e9c5a2f1846ULL, point.track_id);
  }
  latest_complete_ba_report_ = report;
  zero_covisibility_retry_used_ = false;
}

std::string EngineRun::summary(const IncrementalFinalBaReport& report) const {
  return ": state=" + report.state + " applied=" + (report.applied ? "1" : "0") + " reason=" + report.reason +
         " cost=" + fixedSix(report.cost_before) + "->" + fixedSix(report.cost_after);
}

bool EngineRun::runPeriodicCompleteBaIfDue(std::int32_t additions_before, bool force) {
  const std::int32_t interval = config_.periodic_full_ba_camera_interval;
  bool due = force;
  if (!force && interval >= 1) {
    RASSERT(additions_before >= 0 && accepted_camera_additions_ >= additions_before, 0x3e8a1c6f0d9b2475ULL,
            additions_before, accepted_camera_additions_);
    std::int32_t threshold = interval;
    std::int32_t count = accepted_camera_additions_;
    if (accepted_additions_at_latest_complete_ba_ < 0) {
      threshold = std::max(interval, config_.periodic_full_ba_minimum_additions);
    } else {
      RASSERT(accepted_camera_additions_ >= accepted_additions_at_latest_complete_ba_, 0x5c0f7e2a9b3d1648ULL,
              accepted_camera_additions_, accepted_additions_at_latest_complete_ba_);
      count = accepted_camera_additions_ - accepted_additions_at_latest_complete_ba_;
    }
    due = count >= threshold;
  }
  const std::int32_t remaining_allowed_images = allowed_image_count_ - static_cast<std::int32_t>(registered_cams_.size());
  RASSERT(remaining_allowed_images >= 0, 0x1a6d3f9e0c7b2584ULL, remaining_allowed_images);
  if (!due) {
    return false;
  }
  if (!force && config_.final_ba.enabled && config_.periodic_full_ba_max_remaining_images > 0 &&
      remaining_allowed_images <= config_.periodic_full_ba_max_remaining_images) {
    SfmLogLine(std::cout) << "[incremental-sfm-engine] near_final_periodic_ba_deferred accepted_camera_additions="
                          << accepted_camera_additions_ << " additions_before_batch=" << additions_before
                          << " registered_cameras=" << registered_cams_.size()
                          << " remaining_allowed_images=" << remaining_allowed_images
                          << " maximum_remaining_images=" << config_.periodic_full_ba_max_remaining_images
                          << " camera_interval=" << interval << " final_ba_remains_required=1 production_policy=1\n";
    return false;
  }
  SfmLogLine(std::cout) << "[incremental-sfm-engine] periodic_complete_ba_due additions_before_batch="
                        << additions_before << " force_before_growth=" << force
                        << " accepted_camera_additions=" << accepted_camera_additions_
                        << " camera_interval=" << interval
                        << " minimum_additions=" << config_.periodic_full_ba_minimum_additions
                        << " batch_boundary_policy=latest_complete_ba_epoch_relative"
                        << " registered_cameras=" << registered_cams_.size()
                        << " remaining_allowed_images=" << remaining_allowed_images << " seed=2391\n";
  const IncrementalFinalBaReport report = runCompleteStateBa(
      IncrementalBaTrigger::Periodic, config_.final_ba, config_.intermediate_ba_solver_num_threads, interval);
  if (report.attempted && !report.joint_rig_transaction) {
    independent_complete_ba_count_ += 1;
  }
  const std::string additions = std::to_string(accepted_camera_additions_);
  result_.stage_notes.push_back("incremental_periodic_full_ba_additions=" + additions + summary(report));
  if (config_.final_ba.enabled && !report.applied) {
    result_.warnings.push_back("WARN_INCREMENTAL_PERIODIC_FULL_BA_NOT_APPLIED_ADDITIONS=" + additions +
                               "_REASON=" + report.reason);
  }
  if (config_.final_ba.enabled && config_.final_ba.final_ba_intrinsics_policy == FinalBaIntrinsicsPolicy::Core8 &&
      !report.intrinsics_stage_applied) {
    result_.warnings.push_back("WARN_INCREMENTAL_PERIODIC_FULL_BA_CORE8_NOT_APPLIED_ADDITIONS=" + additions);
  }
  if (report.applied) {
    foldAppliedReport("periodic", report, true);
  }
  startCompleteBaEpoch(report);
  result_.periodic_complete_ba_reports.push_back(report);
  return report.applied;
}

bool EngineRun::runStallRecovery(bool force_full_rig_recovery) {
  const std::int32_t additions_since_complete = additionsSinceComplete();
  RASSERT(additions_since_complete >= 0, 0x6b1e8d3a0f5c2947ULL, additions_since_complete);
  const bool has_rig_images = config_.rig_model != nullptr && config_.rig_model->rigImageCount() != 0U;
  const std::int32_t minimum = config_.stall_full_ba_minimum_camera_additions;
  if (!force_full_rig_recovery && accepted_additions_at_latest_complete_ba_ >= 0 && additions_since_complete > 0 &&
      minimum > 0 && additions_since_complete < minimum && has_rig_images) {
    if (additions_at_latest_local_recovery_ == accepted_camera_additions_) {
      SfmLogLine(std::cout) << "[incremental-sfm-engine] stall_recovery_deferred_to_final"
                            << " reason=no_camera_growth_after_local_recovery"
                            << " accepted_camera_additions=" << accepted_camera_additions_
                            << " additions_since_complete=" << additions_since_complete
                            << " full_ba_minimum_additions=" << minimum
                            << " local_recovery_already_attempted=1 final_complete_state_required=1 seed=2391\n";
      return false;
    }
    std::vector<std::int32_t> local_variable_image_ids;
    for (const RegisteredCamera& camera : registered_cams_) {
      if (!images_at_latest_complete_ba_.contains(camera.image_id)) {
        local_variable_image_ids.push_back(camera.image_id);
      }
    }
    std::sort(local_variable_image_ids.begin(), local_variable_image_ids.end());
    RASSERT(!local_variable_image_ids.empty(), 0x2f7c0a5e9d3b1864ULL, accepted_camera_additions_);
    const std::size_t reports_before = result_.rig_ba_reports.size();
    const bool applied = rigs_->runRigTransaction("stall_local_recovery", true,
                                                  config_.intermediate_ba_solver_num_threads,
                                                  RigBaCalibrationPolicy::FixValuesPreserveAcceptedMasks, nullptr,
                                                  &local_variable_image_ids);
    additions_at_latest_local_recovery_ = accepted_camera_additions_;
    const bool report_emitted = result_.rig_ba_reports.size() > reports_before;
    const RigBundleAdjustmentReport* rig = report_emitted ? &result_.rig_ba_reports.back() : nullptr;
    SfmLogLine(std::cout) << "[incremental-sfm-engine] stall_local_recovery"
                          << " selected_path=bounded_new_capture_rig_ba"
                          << " accepted_camera_additions=" << accepted_camera_additions_
                          << " additions_since_complete=" << additions_since_complete
                          << " full_ba_minimum_additions=" << minimum
                          << " variable_images=" << local_variable_image_ids.size()
                          << " report_emitted=" << report_emitted << " applied=" << applied
                          << " solver_points=" << (rig != nullptr ? rig->solver_points : 0)
                          << " observations=" << (rig != nullptr ? rig->observations : 0)
                          << " control_selection_projections="
                          << (rig != nullptr ? rig->control_selection_projections_after : 0)
                          << " reason=" << (rig != nullptr ? rig->reason : std::string("NO_ACTIVE_RIG_GRAPH"))
                          << " full_complete_ba_deferred=" << report_emitted
                          << " fallback_to_full_complete_ba=" << !report_emitted
                          << " final_complete_state_required=1 seed=2391\n";
    if (applied) {
      local_stall_retry_pending_ = true;
      return true;
    }
    if (report_emitted) {
      return false;
    }
  }
  const IncrementalFinalBaReport report = runCompleteStateBa(
      IncrementalBaTrigger::StallRecovery, config_.final_ba, config_.intermediate_ba_solver_num_threads, 0);
  if (report.attempted && !report.joint_rig_transaction) {
    independent_complete_ba_count_ += 1;
  }
  stall_recovery_cycles_ += 1;
  if (report.applied) {
    foldAppliedReport("stall_recovery", report, true);
  }
  result_.stage_notes.push_back("incremental_stall_recovery_full_ba_cycle=" + std::to_string(stall_recovery_cycles_) +
                                summary(report));
  startCompleteBaEpoch(report);
  result_.stall_recovery_complete_ba_reports.push_back(report);
  SfmLogLine(std::cout) << "[incremental-sfm-engine] stall_recovery cycle=" << stall_recovery_cycles_
                        << " configured_cycle_cap=" << config_.stall_recovery_full_ba_cycles
                        << " cap_mode=" << capMode(config_.stall_recovery_full_ba_cycles)
                        << " accepted_additions_at_epoch=" << accepted_additions_at_latest_complete_ba_
                        << " additions_since_previous_complete=" << additions_since_complete
                        << " full_ba_minimum_additions=" << minimum
                        << " force_full_rig_recovery=" << force_full_rig_recovery << " applied=" << report.applied
                        << " registered_cameras=" << registered_cams_.size() << " points=" << points_3d_reg_.size()
                        << " stale_points=" << stale_track_ids_.size()
                        << " requested_intrinsics_policy=" << report.requested_policy
                        << " action=retry_camera_insertion next_ba_requires_new_camera=1"
                        << " unchanged_complete_state_reused_as_final=1\n";
  if (report.applied && !report.joint_rig_transaction) {
    rigs_->runRigTransaction("stall_recovery", true, config_.intermediate_ba_solver_num_threads,
                             RigBaCalibrationPolicy::FixValuesPreserveAcceptedMasks, nullptr, nullptr);
  }
  return true;
}

}  // namespace halvestra::algorithms::sfm::engine_loop
