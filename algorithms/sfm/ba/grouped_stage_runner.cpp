#include "algorithms/sfm/ba/grouped_stage_runner.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <string>
#include <utility>

#include "algorithms/sfm/ba/grouped_intrinsics_stage.h"
#include "algorithms/sfm/core/sfm_log_line.h"

namespace halvestra::algorithms::sfm::ba {

std::string groupedStageRejectionReason(const StagedBaStageResult& stage, std::int32_t model,
                                        const StagedBaInput& input, const StagedBaConfig& config) {
  if (!stage.solution_usable) {
    return "SOLVER_SOLUTION_UNUSABLE";
  }
  if (stage.rejected) {
    return "GROUP_CALIBRATION_BOUND_TARGET=" + std::to_string(model);
  }
  const std::int32_t minimum = config.min_active_observations_for_intrinsics;
  if (minimum > 0 && stage.active_observations < minimum) {
    return "LOW_SUPPORT_INTRINSICS=" + std::to_string(stage.active_observations);
  }
  if (input.calibration_groups.empty() && isIntrinsicsRunaway(stage, input.initial_intrinsics.f, config)) {
    return "INTRINSICS_RUNAWAY";
  }
  return {};
}

bool runGroupedStageWithRollback(GroupedStageRunner& runner, std::int32_t model,
                                 const IntrinsicsMaskByGroup& explicit_free_masks, bool focal_continuation) {
  std::vector<RegisteredCamera> snapshot_cameras = runner.cameras;
  std::vector<TriangulatedPoint> snapshot_points = runner.points;
  std::vector<PinholeCalibrationGroup> snapshot_pinhole_groups = runner.pinhole_groups;
  std::vector<FrameCalibrationGroup> snapshot_frame_groups = runner.frame_groups;
  const PinholeIntrinsics snapshot_intrinsics = runner.shared_intrinsics;

  std::unordered_set<std::int32_t> fixed_point_track_ids = runner.input.fixed_boundary_point_track_ids;
  const std::unordered_set<std::int32_t>* fixed_camera_ids = &runner.input.fixed_boundary_camera_ids;
  if (focal_continuation) {
    fixed_point_track_ids.insert(runner.config.focal_continuation_fixed_point_track_ids.begin(),
                                 runner.config.focal_continuation_fixed_point_track_ids.end());
    fixed_camera_ids = &runner.config.focal_continuation_fixed_camera_ids;
  }
  const std::int32_t stage_index = runner.stage_counter++;

  StagedBaStageResult stage;
  std::vector<RegisteredCamera> candidate_cameras;
  std::vector<TriangulatedPoint> candidate_points;
  std::vector<PinholeCalibrationGroup> candidate_pinhole_groups;
  std::vector<FrameCalibrationGroup> candidate_frame_groups;
  runGroupedIntrinsicsStage(stage, runner.config, model, explicit_free_masks, stage_index, focal_continuation,
                            runner.pinhole_groups, runner.frame_groups, runner.input.calibration_group_by_image,
                            runner.input.excluded_track_ids, *fixed_camera_ids, fixed_point_track_ids,
                            runner.cameras, runner.points, runner.input.tracks, runner.input.keypoint_table,
                            runner.input.seed_image_a, runner.input.seed_image_b, candidate_cameras,
                            candidate_points, candidate_pinhole_groups, candidate_frame_groups);

  const std::string reason = groupedStageRejectionReason(stage, model, runner.input, runner.config);
  const bool accepted = reason.empty();
  if (!accepted) {
    stage.rejected = true;
    stage.warnings.push_back("REJECTED_" + reason);
    runner.cameras = std::move(snapshot_cameras);
    runner.points = std::move(snapshot_points);
    runner.pinhole_groups = std::move(snapshot_pinhole_groups);
    runner.frame_groups = std::move(snapshot_frame_groups);
    runner.shared_intrinsics = snapshot_intrinsics;
    SfmLogLine(std::cerr) << "[staged-ba] REJECT grouped stage=" << stage_index << " reason=" << reason
                          << " restored_complete_pre_stage_state\n";
  } else {
    runner.cameras = std::move(candidate_cameras);
    runner.points = std::move(candidate_points);
    runner.pinhole_groups = std::move(candidate_pinhole_groups);
    runner.frame_groups = std::move(candidate_frame_groups);
    StagedBaAcceptedState checkpoint;
    checkpoint.stage_index = stage.stage_index;
    checkpoint.model = model;
    checkpoint.stage_name = stage.name;
    checkpoint.cameras = runner.cameras;
    checkpoint.points = runner.points;
    checkpoint.frame_calibration_groups = runner.frame_groups;
    checkpoint.calibration_groups = stage.calibration_groups;
    runner.result.accepted_states.push_back(std::move(checkpoint));
  }
  runner.result.stages.push_back(std::move(stage));
  return accepted;
}

bool isIntrinsicsRunaway(const StagedBaStageResult& stage, double reference_focal, const StagedBaConfig& config) {
  if (std::abs(stage.final_k1) > config.distortion_abs_limit || std::abs(stage.final_k2) > config.distortion_abs_limit) {
    return true;
  }
  const double focal_limit =
      config.focal_from_max_dim_fallback ? config.fallback_focal_change_limit : config.runaway_focal_change_limit;
  if (std::abs(stage.final_focal - reference_focal) / std::max(reference_focal, 1.0) > focal_limit) {
    return true;
  }
  return stage.initial_cost > 0.0 && stage.final_cost > stage.initial_cost * config.runaway_cost_growth_factor;
}

}  // namespace halvestra::algorithms::sfm::ba
