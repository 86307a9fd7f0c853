// The report, its RESULT line, the trigger names and the small algorithms around the final-BA stage.

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <string>
#include <unordered_map>

#include "algorithms/sfm/core/sfm_log_line.h"
#include "algorithms/sfm/engine/incremental_final_ba.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {

const char* completeBaTriggerName(IncrementalBaTrigger trigger) {
  switch (trigger) {
    case IncrementalBaTrigger::CalibrationScout:
      return "calibration_scout";
    case IncrementalBaTrigger::Periodic:
      return "periodic";
    case IncrementalBaTrigger::StallRecovery:
      return "stall_recovery";
    case IncrementalBaTrigger::Final:
      return "final";
  }
  return "unknown";
}

void logIncrementalFinalBaResult(const IncrementalFinalBaReport& r) {
  const auto flag = [](bool value) { return value ? 1 : 0; };
  sfmLogLine(std::cout)
      << "[incremental-final-ba] RESULT" << " trigger=" << completeBaTriggerName(r.trigger)
      << " accepted_camera_additions=" << r.accepted_camera_additions
      << " configured_camera_interval=" << r.configured_camera_interval << " state=" << r.state
      << " enabled=" << flag(r.enabled) << " attempted=" << flag(r.attempted)
      << " solver_success=" << flag(r.solver_success)
      << " intrinsics_stage_attempted=" << flag(r.intrinsics_stage_attempted)
      << " intrinsics_stage_applied=" << flag(r.intrinsics_stage_applied) << " applied=" << flag(r.applied)
      << " rolled_back=" << flag(r.rolled_back) << " joint_rig_transaction=" << flag(r.joint_rig_transaction)
      << " reason=" << r.reason << " cameras=" << r.cameras << " points=" << r.points << " tracks=" << r.tracks
      << " observations=" << r.observations << " calibration_groups=" << r.calibration_groups
      << " target_projections_per_camera=" << r.target_projections_per_camera
      << " bounded_track_lifecycle=" << boundedTrackLifecycleName(r.bounded_track_lifecycle)
      << " control_selection_enabled=" << flag(r.control_selection_enabled)
      << " control_selection_applied=" << flag(r.control_selection_applied)
      << " control_selection_camera_order_hash=" << r.control_selection_camera_order_hash
      << " control_selection_tracks=" << r.control_selection_tracks_before << "->" << r.control_selection_tracks_after
      << " control_selection_projections=" << r.control_selection_projections_before << "->"
      << r.control_selection_projections_after
      << " control_selection_over_budget_cameras=" << r.control_selection_over_budget_cameras
      << " control_selection_over_budget_cells=" << r.control_selection_over_budget_cells
      << " passive_retriangulation_tracks=" << r.passive_retriangulation_tracks
      << " passive_retriangulation_points=" << r.passive_retriangulation_replaced_points << "/"
      << r.passive_retriangulation_retained_points
      << " direct_ba_variable_points=" << r.direct_ba_variable_points.size()
      << " final_ba_verified_points=" << r.final_ba_verified_points.size()
      << " requested_policy=" << r.requested_policy << " requested_free_dimensions=" << r.requested_free_dimensions
      << " requested_linear_solver=" << ba::baLinearSolverKindName(r.requested_linear_solver)
      << " effective_linear_solver=" << ba::baLinearSolverKindName(r.effective_linear_solver)
      << " dense_schur_maximum_independent_cameras=" << r.dense_schur_maximum_independent_cameras
      << " bounded_dense_schur_selected=" << flag(r.bounded_dense_schur_selected) << " stages=" << r.stages
      << " cost=" << r.cost_before << "->" << r.cost_after << " seed_baseline=" << r.seed_baseline_before << "->"
      << r.seed_baseline_after << " camera_center_p95_movement=" << r.camera_center_p95_movement
      << " camera_rotation_p95_movement_deg=" << r.camera_rotation_p95_movement_deg
      << " point_p95_movement=" << r.point_p95_movement
      << " final_median_reprojection_px=" << r.final_median_reprojection_px
      << " final_p95_reprojection_px=" << r.final_p95_reprojection_px
      << " final_active_observations=" << r.final_active_observations
      << " initial_gate_rejected_observations=" << r.initial_gate_rejected_observations
      << " post_ba_three_sigma_refit_enabled=" << flag(r.post_ba_three_sigma_refit_enabled)
      << " post_ba_three_sigma_refit_attempted=" << flag(r.post_ba_three_sigma_refit_attempted)
      << " post_ba_three_sigma_refit_success=" << flag(r.post_ba_three_sigma_refit_success)
      << " post_ba_three_sigma_refit_selected=" << flag(r.post_ba_three_sigma_refit_selected)
      << " post_ba_three_sigma_removed_observations=" << r.post_ba_three_sigma_removed_observations
      << " post_ba_three_sigma_reason=" << r.post_ba_three_sigma_reason
      << " calibration_near_null_dimensions=" << r.calibration_near_null_dimensions
      << " calibration_max_abs_correlation=" << r.calibration_max_abs_correlation
      << " calibration_max_condition_proxy=" << r.calibration_max_condition_proxy
      << " held_out_enabled=" << flag(r.held_out_enabled) << " held_out_attempted=" << flag(r.held_out_attempted)
      << " held_out_accepted=" << flag(r.held_out_accepted) << " held_out_reason=" << r.held_out_reason
      << " held_out_seed=" << r.held_out_seed << " held_out_stride=" << r.held_out_stride
      << " held_out_hashes=" << r.held_out_ordered_hash << "/" << r.held_out_canonical_hash
      << " held_out_tracks=" << r.held_out_tracks << " held_out_observations=" << r.held_out_observations
      << " held_out_valid_tracks=" << r.held_out_valid_tracks_baseline << "->" << r.held_out_valid_tracks_candidate
      << " held_out_common_valid_observations=" << r.held_out_common_valid_observations
      << " held_out_behind=" << r.held_out_behind_baseline << "->" << r.held_out_behind_candidate
      << " held_out_numerical=" << r.held_out_numerical_baseline << "->" << r.held_out_numerical_candidate
      << " held_out_median_px=" << r.held_out_median_px_baseline << "->" << r.held_out_median_px_candidate
      << " held_out_p95_px=" << r.held_out_p95_px_baseline << "->" << r.held_out_p95_px_candidate
      << " held_out_full_refit_applied=" << flag(r.held_out_full_refit_applied)
      << " held_out_retriangulated_points=" << r.held_out_retriangulated_points
      << " held_out_retained_before_points=" << r.held_out_retained_before_points << " elapsed_ms=" << r.elapsed_ms
      << '\n';
}

double deterministicPercentile(std::vector<double> values, double p) {
  if (values.empty()) {
    return 0.0;
  }
  std::sort(values.begin(), values.end());
  const double clamped = std::clamp(p, 0.0, 1.0);
  const double position = std::floor(static_cast<double>(values.size() - 1U) * clamped);
  // A NaN fraction survives the clamp and lands here as an out-of-range index.
  const std::size_t index = std::isfinite(position) ? static_cast<std::size_t>(position) : values.size();
  RASSERT(index < values.size(), 0x4c0e9a7b2d3f1856ULL, p, values.size());
  return values[index];
}

void measureFinalBaMovement(const std::vector<RegisteredCamera>& cameras_before,
                            const std::vector<TriangulatedPoint>& points_before,
                            const std::vector<RegisteredCamera>& cameras_after,
                            const std::vector<TriangulatedPoint>& points_after, IncrementalFinalBaReport* report) {
  RASSERT(report != nullptr, 0xd82f5c1a6e9b0374ULL);
  constexpr double kPi = 3.141592653589793;
  std::unordered_map<std::int32_t, const RegisteredCamera*> camera_before_by_id;
  for (const RegisteredCamera& camera : cameras_before) {
    camera_before_by_id[camera.image_id] = &camera;
  }
  std::vector<double> centre_moves;
  std::vector<double> rotation_moves;
  for (const RegisteredCamera& after : cameras_after) {
    const auto found = camera_before_by_id.find(after.image_id);
    if (found == camera_before_by_id.end()) {
      continue;
    }
    const std::array<double, 7>& a = found->second->pose;
    const std::array<double, 7>& b = after.pose;
    centre_moves.push_back(std::sqrt((a[4] - b[4]) * (a[4] - b[4]) + (a[5] - b[5]) * (a[5] - b[5]) +
                                     (a[6] - b[6]) * (a[6] - b[6])));
    const double dot = std::abs(a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3]);
    rotation_moves.push_back(2.0 * std::acos(std::min(1.0, dot)) * 180.0 / kPi);
  }
  std::unordered_map<std::int32_t, const TriangulatedPoint*> point_before_by_track;
  for (const TriangulatedPoint& point : points_before) {
    point_before_by_track.emplace(point.track_id, &point);
  }
  std::vector<double> point_moves;
  for (const TriangulatedPoint& after : points_after) {
    const auto found = point_before_by_track.find(after.track_id);
    if (found == point_before_by_track.end()) {
      continue;
    }
    const TriangulatedPoint& before = *found->second;
    point_moves.push_back(std::sqrt((before.x - after.x) * (before.x - after.x) +
                                    (before.y - after.y) * (before.y - after.y) +
                                    (before.z - after.z) * (before.z - after.z)));
  }
  report->camera_center_p95_movement = deterministicPercentile(std::move(centre_moves), 0.95);
  report->camera_rotation_p95_movement_deg = deterministicPercentile(std::move(rotation_moves), 0.95);
  report->point_p95_movement = deterministicPercentile(std::move(point_moves), 0.95);
}

std::string finalBaRollbackReason(const FinalBaGates& gates, const std::string& solver_message) {
  if (!gates.active_factor_graph) {
    return "NO_ACTIVE_FACTORS";
  }
  if (!gates.proposal_success) {
    return "SOLVER_FAILED:" + solver_message;
  }
  const std::pair<bool, const char*> ordered[] = {
      {gates.camera_ids_preserved, "CAMERA_IDS_CHANGED"},
      {gates.point_ids_preserved, "POINT_IDS_CHANGED"},
      {gates.calibration_group_ids_preserved, "CALIBRATION_GROUP_IDS_CHANGED"},
      {gates.finite_state, "NONFINITE_STATE"},
      {gates.finite_nonnegative_cost, "INVALID_COST"},
      {gates.stage_local_nonincreasing_cost, "STAGE_COST_INCREASED"},
      {gates.baseline_preserved, "GAUGE_BASELINE_CHANGED"},
      {gates.fixed_calibration_preserved, "FIXED_CALIBRATION_CHANGED"},
  };
  for (const auto& [passed, reason] : ordered) {
    if (!passed) {
      return reason;
    }
  }
  return {};
}

bool stageLocalCostNotIncreased(const std::vector<ba::StagedBaStageResult>& stages) {
  bool any_usable = false;
  for (const ba::StagedBaStageResult& stage : stages) {
    if (!stage.solution_usable || stage.rejected) {
      continue;
    }
    any_usable = true;
    if (!costNotIncreased(stage.initial_cost, stage.final_cost)) {
      return false;
    }
  }
  return any_usable;
}

bool costNotIncreased(double initial, double final_cost) {
  return std::isfinite(initial) && std::isfinite(final_cost) &&
         final_cost <= initial + std::max(std::abs(initial), 1.0) * 1e-9;
}

DenseSchurSelection denseSchurSelection(ba::BaBackendKind backend, ba::BaLinearSolverKind requested,
                                        std::int32_t cameras, std::int32_t dense_schur_maximum_independent_cameras) {
  if (backend == ba::BaBackendKind::Ceres && requested == ba::BaLinearSolverKind::SparseSchur &&
      dense_schur_maximum_independent_cameras > 0 && cameras <= dense_schur_maximum_independent_cameras) {
    return {ba::BaLinearSolverKind::DenseSchur, true};
  }
  return {backendLinearSolver(backend, requested), false};
}

ba::BaLinearSolverKind backendLinearSolver(ba::BaBackendKind backend, ba::BaLinearSolverKind requested) {
  return backend == ba::BaBackendKind::Native ? ba::BaLinearSolverKind::SparseSchur : requested;
}

std::vector<TriangulatedPoint> mergeRetriangulationLifecycle(const std::vector<TriangulatedPoint>& previous,
                                                             const std::vector<TriangulatedPoint>& accepted,
                                                             const std::vector<std::int32_t>& attempted_track_ids,
                                                             std::unordered_set<std::int32_t>* stale_track_ids) {
  RASSERT(stale_track_ids != nullptr, 0x1f6ab3d8c0e47295ULL);
  const std::unordered_set<std::int32_t> attempted(attempted_track_ids.begin(), attempted_track_ids.end());
  std::unordered_map<std::int32_t, const TriangulatedPoint*> accepted_by_track;
  accepted_by_track.reserve(accepted.size());
  for (const TriangulatedPoint& point : accepted) {
    const auto inserted = accepted_by_track.emplace(point.track_id, &point);
    RASSERT(inserted.second, 0xb5e07d2c94a1f368ULL, point.track_id);
  }
  std::vector<TriangulatedPoint> merged;
  merged.reserve(previous.size() + accepted.size());
  for (const TriangulatedPoint& point : previous) {
    const auto replacement = accepted_by_track.find(point.track_id);
    if (replacement != accepted_by_track.end()) {
      merged.push_back(*replacement->second);
      stale_track_ids->erase(point.track_id);
      accepted_by_track.erase(replacement);
    } else {
      merged.push_back(point);
      if (attempted.count(point.track_id) != 0U) {
        stale_track_ids->insert(point.track_id);
      }
    }
  }
  for (const TriangulatedPoint& point : accepted) {
    if (accepted_by_track.count(point.track_id) != 0U) {
      merged.push_back(point);
      stale_track_ids->erase(point.track_id);
    }
  }
  std::stable_sort(merged.begin(), merged.end(),
                   [](const TriangulatedPoint& a, const TriangulatedPoint& b) { return a.track_id < b.track_id; });
  return merged;
}

void retainCanonicalTrackIds(std::vector<std::int32_t>* track_ids, const std::unordered_set<std::int32_t>& keep) {
  RASSERT(track_ids != nullptr, 0x8e3d1a95f7c02b46ULL);
  track_ids->erase(std::remove_if(track_ids->begin(), track_ids->end(),
                                  [&](std::int32_t id) { return keep.count(id) == 0U; }),
                   track_ids->end());
  std::sort(track_ids->begin(), track_ids->end());
  track_ids->erase(std::unique(track_ids->begin(), track_ids->end()), track_ids->end());
}

std::vector<std::int32_t> sortedIdsOfSet(const std::unordered_set<std::int32_t>& ids) {
  std::vector<std::int32_t> sorted(ids.begin(), ids.end());
  std::sort(sorted.begin(), sorted.end());
  return sorted;
}

std::vector<std::int32_t> registeredImageIds(const std::vector<RegisteredCamera>& cameras) {
  std::vector<std::int32_t> ids;
  ids.reserve(cameras.size());
  for (const RegisteredCamera& camera : cameras) {
    ids.push_back(camera.image_id);
  }
  return ids;
}

double seedCameraBaseline(const std::vector<RegisteredCamera>& cameras, std::int32_t seed_image_a,
                          std::int32_t seed_image_b) {
  const RegisteredCamera* a = nullptr;
  const RegisteredCamera* b = nullptr;
  for (const RegisteredCamera& camera : cameras) {
    if (camera.image_id == seed_image_a) {
      a = &camera;
    }
    if (camera.image_id == seed_image_b) {
      b = &camera;
    }
  }
  if (a == nullptr || b == nullptr) {
    return -1.0;
  }
  const double dx = a->pose[4] - b->pose[4];
  const double dy = a->pose[5] - b->pose[5];
  const double dz = a->pose[6] - b->pose[6];
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

HeldOutAcceptanceThresholds finalBaHeldOutThresholds(const IncrementalFinalBaConfig& config) {
  HeldOutAcceptanceThresholds thresholds;
  thresholds.minimum_valid_tracks_ratio = config.held_out_min_valid_tracks_ratio;
  thresholds.minimum_valid_observations_ratio = config.held_out_min_valid_observations_ratio;
  thresholds.maximum_behind_observations_ratio = config.held_out_max_behind_ratio;
  thresholds.maximum_numerical_failures_ratio = config.held_out_max_numerical_failure_ratio;
  thresholds.maximum_median_reprojection_ratio = config.held_out_max_median_ratio;
  thresholds.maximum_p95_reprojection_ratio = config.held_out_max_p95_ratio;
  return thresholds;
}

bool heldOutStrongP95ParetoPass(const HeldOutProposalEvaluation& evaluation, const IncrementalFinalBaConfig& config) {
  return !evaluation.accepted && evaluation.reason == "HELD_OUT_MEDIAN_NOT_IMPROVED" &&
         evaluation.baseline_median > 0.0 && evaluation.baseline_p95 > 0.0 &&
         evaluation.candidate_median < evaluation.baseline_median * config.held_out_strong_p95_max_median_ratio &&
         evaluation.candidate_p95 < evaluation.baseline_p95 * config.held_out_strong_p95_ratio;
}

HeldOutSelectorVerdict heldOutShadowVerdict(const HeldOutProposalEvaluation& evaluation,
                                            const IncrementalFinalBaConfig& config) {
  HeldOutSelectorVerdict verdict;
  verdict.ordinary = evaluation.accepted;
  verdict.pareto = heldOutStrongP95ParetoPass(evaluation, config);
  verdict.selected = verdict.ordinary || verdict.pareto;
  verdict.reason = verdict.ordinary ? "ALL_HELD_OUT_GATES_PASSED"
                   : verdict.pareto ? "STRONG_P95_PARETO_PASS"
                                    : evaluation.reason;
  return verdict;
}

HeldOutSelectorVerdict refitSelectorVerdict(const HeldOutProposalEvaluation& evaluation,
                                            const IncrementalFinalBaConfig& config) {
  HeldOutSelectorVerdict verdict;
  verdict.meaningful_gain = evaluation.median_ratio <= 0.98 || evaluation.p95_ratio <= 0.98;
  verdict.ordinary = evaluation.accepted && verdict.meaningful_gain;
  verdict.pareto = heldOutStrongP95ParetoPass(evaluation, config);
  verdict.selected = verdict.ordinary || verdict.pareto;
  if (verdict.ordinary) {
    verdict.reason = "THREE_SIGMA_REFIT_SELECTED";
  } else if (verdict.pareto) {
    verdict.reason = "THREE_SIGMA_REFIT_SELECTED_STRONG_P95_PARETO";
  } else {
    verdict.reason = std::string("ONE_PASS_BASELINE_SELECTED:") +
                     (evaluation.accepted ? "INSUFFICIENT_HELD_OUT_GAIN" : evaluation.reason);
  }
  return verdict;
}

HeldOutSelectorVerdict core8SelectorVerdict(const HeldOutProposalEvaluation& evaluation,
                                            const IncrementalFinalBaConfig& config) {
  HeldOutSelectorVerdict verdict;
  verdict.ordinary = evaluation.accepted;
  verdict.pareto = heldOutStrongP95ParetoPass(evaluation, config);
  verdict.selected = verdict.ordinary || verdict.pareto;
  verdict.reason = verdict.ordinary ? "CORE8_SELECTED_OVER_FIXED"
                   : verdict.pareto ? "CORE8_SELECTED_OVER_FIXED_STRONG_P95_PARETO"
                                    : "FIXED_SELECTED_OVER_CORE8:" + evaluation.reason;
  return verdict;
}

TrackTriangulationConfig heldOutTriangulationConfig() {
  TrackTriangulationConfig config;
  config.locate_first_camera_by_image = true;
  return config;
}

}  // namespace halvestra::algorithms::sfm
