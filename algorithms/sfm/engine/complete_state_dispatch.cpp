#include "algorithms/sfm/engine/complete_state_dispatch.h"

#include <algorithm>
#include <iostream>
#include <set>

#include "algorithms/sfm/core/sfm_log_line.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {

namespace {

int flag(bool value) { return value ? 1 : 0; }

// Ascending, unique, only ids of tracks that have a point.
std::vector<std::int32_t> keepPointTracks(std::vector<std::int32_t> ids, const std::unordered_set<std::int32_t>& live) {
  retainCanonicalTrackIds(&ids, live);
  return ids;
}

}  // namespace

void fillJointRigCompleteBaReport(IncrementalFinalBaReport& report, IncrementalBaTrigger trigger,
                                  std::int32_t accepted_camera_additions, std::int32_t configured_camera_interval,
                                  const IncrementalFinalBaConfig& request, const RigBundleAdjustmentReport& rig,
                                  bool applied, const std::vector<RegisteredCamera>& cameras,
                                  const std::vector<TriangulatedPoint>& points) {
  report = IncrementalFinalBaReport{};
  report.trigger = trigger;
  report.accepted_camera_additions = accepted_camera_additions;
  report.configured_camera_interval = configured_camera_interval;
  report.enabled = true;
  report.attempted = rig.attempted;
  report.solver_success = rig.solution_usable;
  const bool core8 = request.final_ba_intrinsics_policy == FinalBaIntrinsicsPolicy::Core8;
  report.intrinsics_stage_attempted = core8 && rig.variable_calibration_groups > 0;
  report.intrinsics_stage_applied = applied && report.intrinsics_stage_attempted;
  report.applied = applied;
  report.rolled_back = rig.attempted && !applied;
  report.joint_rig_transaction = true;
  report.state = applied ? "APPLIED" : "ROLLED_BACK";
  report.reason = applied ? "JOINT_RIG_COMPLETE_STATE_APPLIED" : "JOINT_RIG_COMPLETE_STATE_FAILED:" + rig.reason;
  report.requested_policy = finalBaIntrinsicsPolicyName(request.final_ba_intrinsics_policy);
  report.requested_free_dimensions = core8 ? intrinsicsMaskText(request.required_intrinsics) : "none";
  report.cameras = static_cast<std::int32_t>(cameras.size());
  report.points = static_cast<std::int32_t>(points.size());
  report.tracks = rig.control_selection_tracks_before;
  report.observations = rig.observations;
  report.calibration_groups = rig.calibration_groups;
  report.target_projections_per_camera = rig.target_projections_per_camera;
  report.bounded_track_lifecycle = request.bounded_track_lifecycle;
  report.control_selection_enabled = rig.control_selection_enabled;
  report.control_selection_applied = rig.control_selection_applied;
  report.control_selection_camera_order_hash = rig.control_selection_camera_order_hash;
  report.control_selection_tracks_before = rig.control_selection_tracks_before;
  report.control_selection_tracks_after = rig.control_selection_tracks_after;
  report.control_selection_projections_before = rig.control_selection_projections_before;
  report.control_selection_projections_after = rig.control_selection_projections_after;
  report.control_selection_over_budget_cameras = rig.control_selection_over_budget_cameras;
  report.control_selection_over_budget_cells = rig.control_selection_over_budget_cells;
  report.control_selection_selected_track_ids = rig.control_selection_selected_track_ids;
  report.passive_retriangulation_tracks = rig.stale_points_detected;
  report.passive_retriangulation_replaced_points = static_cast<std::int32_t>(rig.stale_retriangulated_track_ids.size());
  report.passive_retriangulation_retained_points = static_cast<std::int32_t>(rig.stale_retained_track_ids.size());
  report.passive_retriangulation_retained_track_ids = rig.stale_retained_track_ids;
  report.stages = rig.attempted ? 1 : 0;
  report.cost_before = rig.cost_before;
  report.cost_after = rig.cost_after;
  report.final_median_reprojection_px = rig.final_median_reprojection_px;
  report.final_p95_reprojection_px = rig.final_p95_reprojection_px;
  report.final_active_observations = rig.final_valid_observations;
  report.initial_gate_rejected_observations = rig.initial_gate_rejected;
  report.elapsed_ms = rig.elapsed_ms;

  std::unordered_set<std::int32_t> live;
  live.reserve(points.size());
  for (const TriangulatedPoint& point : points) {
    live.insert(point.track_id);
  }
  std::unordered_set<std::int32_t> without_retained = live;
  for (const std::int32_t id : rig.stale_retained_track_ids) {
    without_retained.erase(id);
  }
  std::vector<std::int32_t> verified = rig.solver_point_track_ids;
  verified.insert(verified.end(), rig.stale_retriangulated_track_ids.begin(), rig.stale_retriangulated_track_ids.end());
  report.direct_ba_variable_points = keepPointTracks(rig.solver_point_track_ids, without_retained);
  report.passive_retriangulation_replaced_track_ids = keepPointTracks(rig.stale_retriangulated_track_ids, live);
  report.final_ba_verified_points = keepPointTracks(std::move(verified), without_retained);
}

IncrementalFinalBaReport dispatchCompleteStateBa(IncrementalFinalBaReport& report, IncrementalBaTrigger trigger,
                                                 const IncrementalFinalBaConfig& request,
                                                 std::int32_t joint_solver_threads,
                                                 std::int32_t configured_camera_interval,
                                                 CompleteStateDispatchContext& context) {
  RASSERT(context.config != nullptr && context.dispatch_sequence != nullptr && context.cameras != nullptr &&
              context.points != nullptr && context.calibrations != nullptr && context.tracks != nullptr &&
              context.keypoints != nullptr && context.stale_track_ids != nullptr &&
              context.complete_state_camera_ids != nullptr && context.complete_state_point_track_ids != nullptr,
          0x3d6a0f1e9c2b7584ULL);
  const IncrementalSfmEngineConfig& config = *context.config;
  const std::int32_t sequence = (*context.dispatch_sequence)++;
  IncrementalFinalBaConfig copy = request;
  const char* trigger_name = completeBaTriggerName(trigger);

  bool effective = (config.first_complete_ba_focal_only_then_core8 && !context.prior_complete_ba) ||
                   request.focal_only_before_required_intrinsics;
  std::int32_t new_focal_cameras = 0;
  std::int32_t new_points = 0;
  std::int32_t fixed_previous_point_count_verified = 0;
  if (effective && config.focal_only_new_groups_since_latest_complete_ba && context.prior_complete_ba) {
    copy.focal_only_group_ids.clear();
    copy.focal_only_fixed_camera_ids.clear();
    for (const RegisteredCamera& camera : *context.cameras) {
      if (context.complete_state_camera_ids->count(camera.image_id) != 0U) {
        if (config.focal_only_fix_previous_complete_ba_cameras) {
          copy.focal_only_fixed_camera_ids.insert(camera.image_id);
        }
        continue;
      }
      const auto owner = context.calibrations->group_by_image.find(camera.image_id);
      RASSERT(owner != context.calibrations->group_by_image.end(), 0x8b1e5f2a07c3d946ULL, camera.image_id);
      copy.focal_only_group_ids.insert(owner->second);
      ++new_focal_cameras;
    }
    if (config.focal_only_fix_previous_complete_ba_points) {
      copy.focal_only_fixed_point_track_ids.clear();
      for (const TriangulatedPoint& point : *context.points) {
        if (context.complete_state_point_track_ids->count(point.track_id) != 0U) {
          copy.focal_only_fixed_point_track_ids.insert(point.track_id);
          ++fixed_previous_point_count_verified;
        } else {
          ++new_points;
        }
      }
    }
    if (copy.focal_only_group_ids.empty()) {
      effective = false;
      copy.focal_only_fixed_camera_ids.clear();
      copy.focal_only_fixed_point_track_ids.clear();
      new_points = 0;
      fixed_previous_point_count_verified = 0;
    }
  }
  copy.focal_only_before_required_intrinsics = effective;
  sfmLogLine(std::cout) << "[incremental-complete-state] focal_continuation_policy" << " trigger=" << trigger_name
                        << " requested_first_only=" << flag(config.first_complete_ba_focal_only_then_core8)
                        << " prior_complete_ba=" << flag(context.prior_complete_ba)
                        << " direct_transaction_request=" << flag(request.focal_only_before_required_intrinsics)
                        << " effective=" << flag(effective)
                        << " new_groups_only=" << flag(config.focal_only_new_groups_since_latest_complete_ba)
                        << " new_focal_cameras=" << new_focal_cameras
                        << " focal_group_count=" << copy.focal_only_group_ids.size()
                        << " fixed_previous_cameras=" << copy.focal_only_fixed_camera_ids.size()
                        << " fixed_previous_points=" << copy.focal_only_fixed_point_track_ids.size()
                        << " new_points=" << new_points
                        << " fixed_previous_point_count_verified=" << fixed_previous_point_count_verified
                        << " schedule=" << (effective ? "g0_focal_only_required_intrinsics" : "g0_required_intrinsics")
                        << " seed=2391" << '\n';
  if (context.observer) {
    context.observer(0, sequence);
  }

  const bool rig_model_present = config.rig_model != nullptr && config.rig_model->rigImageCount() > 0U;
  const bool joint_eligible = request.enabled && !request.held_out_enabled &&
                              !request.post_ba_three_sigma_refit_requested && !effective && rig_model_present &&
                              static_cast<bool>(context.rig_transaction) && context.rig_ba_reports != nullptr;
  if (joint_eligible) {
    const std::size_t reports_before = context.rig_ba_reports->size();
    const bool applied = context.rig_transaction(trigger_name, joint_solver_threads, request);
    if (context.rig_ba_reports->size() != reports_before) {
      fillJointRigCompleteBaReport(report, trigger, context.accepted_camera_additions, configured_camera_interval,
                                   request, context.rig_ba_reports->back(), applied, *context.cameras,
                                   *context.points);
      sfmLogLine(std::cout) << "[incremental-complete-state] joint_rig_dispatch" << " trigger=" << trigger_name
                            << " selected_path=joint_rig_single_solve"
                            << " legacy_alternative=independent_complete_then_rig"
                            << " duplicate_rig_solve_suppressed=1"
                            << " target_projections_per_camera=" << report.target_projections_per_camera
                            << " control_selection_tracks=" << report.control_selection_tracks_before << "->"
                            << report.control_selection_tracks_after
                            << " control_selection_projections=" << report.control_selection_projections_before
                            << "->" << report.control_selection_projections_after << " applied=" << flag(applied)
                            << " reason=" << report.reason << " elapsed_ms=" << report.elapsed_ms << " seed=2391"
                            << '\n';
      logIncrementalFinalBaResult(report);
      if (context.observer) {
        context.observer(1, sequence);
      }
      return report;
    }
  }
  const char* reason = !request.enabled    ? "complete_ba_disabled"
                       : rig_model_present ? "joint_feature_not_supported"
                                           : "no_rig_model";
  sfmLogLine(std::cout) << "[incremental-complete-state] dispatch" << " trigger=" << trigger_name
                        << " selected_path=independent_complete_ba" << " rig_model_present=" << flag(rig_model_present)
                        << " joint_eligible=" << flag(joint_eligible) << " held_out=" << flag(request.held_out_enabled)
                        << " post_ba_three_sigma_refit=" << flag(request.post_ba_three_sigma_refit_requested)
                        << " focal_only_before_required_intrinsics=" << flag(effective) << " reason=" << reason
                        << " seed=2391" << '\n';
  runIncrementalFinalBa(report, context.cameras, context.points, context.calibrations, *context.tracks,
                        *context.keypoints, config.seed_image_a, config.seed_image_b, copy, *context.stale_track_ids,
                        config.use_retained_points_after_failed_retriangulation, trigger,
                        context.accepted_camera_additions, configured_camera_interval);
  if (context.observer) {
    context.observer(1, sequence);
  }
  return report;
}

}  // namespace halvestra::algorithms::sfm
