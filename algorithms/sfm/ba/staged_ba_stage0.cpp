#include "algorithms/sfm/ba/staged_ba_stage0.h"

#include <iostream>
#include <memory>
#include <unordered_map>

#include "algorithms/sfm/ba/loss_function.h"
#include "algorithms/sfm/ba/staged_ba_pinhole_routing.h"
#include "algorithms/sfm/ba/staged_ba_pose.h"
#include "algorithms/sfm/ba/staged_ba_problem.h"
#include "algorithms/sfm/ba/staged_ba_stage_support.h"
#include "algorithms/sfm/ba/weighted_ba_loss.h"
#include "algorithms/sfm/core/sfm_log_line.h"
#include "algorithms/sfm/dataset/sfm_dataset.h"

namespace halvestra::algorithms::sfm::ba {

namespace {

using staged_detail::raiseStageInvariant;

constexpr const char* kStage0Name = "Stage 0 — poses+points, fixed intrinsics, Huber loss";
constexpr const char* kAllIntrinsicNames = "f,principal_x,principal_y,b1,b2,k1,k2,k3,k4,p1,p2,p3,p4";

StagedBaCalibrationGroupReport fixedGroupReport(std::int32_t group_id, const PinholeIntrinsics& intrinsics) {
  StagedBaCalibrationGroupReport report;
  report.group_id = group_id;
  report.free_parameters = "none";
  report.fixed_parameters = kAllIntrinsicNames;
  report.before = intrinsics;
  report.after = intrinsics;
  return report;
}

}  // namespace

void runStage0(const StagedBaInput& input, const StagedBaConfig& config, StagedBaStageResult& stage,
               std::vector<RegisteredCamera>& refined_cameras, std::vector<TriangulatedPoint>& refined_points,
               std::vector<PinholeCalibrationGroup>& pinhole_groups,
               std::vector<FrameCalibrationGroup>& frame_groups) {
  stage = StagedBaStageResult{};
  stage.stage_index = 0;
  stage.name = kStage0Name;
  const bool frame_mode = config.pose_convention == 1;
  if (input.calibration_groups.empty()) {
    stage.initial_focal = input.initial_intrinsics.f;
    stage.initial_k1 = input.initial_intrinsics.k1;
    stage.initial_k2 = input.initial_intrinsics.k2;
  }
  stage.num_requested_fixed_boundary_points = static_cast<std::int32_t>(input.fixed_boundary_point_track_ids.size());
  staged_detail::requireBoundaryPointsExist(input.points, input.fixed_boundary_point_track_ids, __func__);

  const SeedGaugeStatus seeds = inspectSeedGauge(input.cameras, input.seed_image_a, input.seed_image_b);
  if (seeds.seeds_found && !seeds.seed_a_canonical) {
    stage.warnings.emplace_back("NON_CANONICAL_SEED_A_FOR_EXACT_SCALE_GAUGE");
    return;
  }

  staged_detail::StageAssembly assembly;
  reserveStagedBaProblem(assembly.problem, input.cameras.size(), input.points.size(),
                         input.frame_calibration_groups.size(),
                         estimateStagedBaFactorCapacity(input.tracks, input.excluded_track_ids));
  staged_detail::beginStageAssembly(assembly, input.tracks);

  std::unordered_map<std::int32_t, std::size_t> group_report_index;
  PinholeGroupRouting routing;
  if (!frame_mode) {
    const std::string error = normalizePinholeGroupRouting(input, routing);
    if (!error.empty()) {
      stage.warnings.push_back(error);
      return;
    }
    for (const PinholeCalibrationGroup& group : routing.groups) {
      group_report_index[group.group_id] = stage.calibration_groups.size();
      stage.calibration_groups.push_back(fixedGroupReport(group.group_id, group.current_intrinsics));
    }
    if (routing.groups.size() == 1U) {
      stage.initial_focal = routing.groups.front().current_intrinsics.f;
      stage.initial_k1 = routing.groups.front().current_intrinsics.k1;
      stage.initial_k2 = routing.groups.front().current_intrinsics.k2;
    }
  }

  std::vector<FrameCalibrationGroup> used_frame_groups = input.frame_calibration_groups;
  if (!frame_mode && used_frame_groups.empty()) {
    for (const PinholeCalibrationGroup& group : routing.groups) {
      FrameCalibrationGroup frame_group;
      frame_group.group_id = group.group_id;
      frame_group.calibration = frameCalibrationFromPinhole(group.current_intrinsics, 1, 1);
      used_frame_groups.push_back(frame_group);
    }
  }
  std::vector<std::int32_t> image_ids;
  image_ids.reserve(input.cameras.size());
  for (const RegisteredCamera& camera : input.cameras) {
    image_ids.push_back(camera.image_id);
  }
  FrameCalibrationGroupBlocks fixed_routing;
  const std::string blocks_error =
      addFixedFrameCalibrationGroupBlocks(assembly.problem, used_frame_groups, image_ids,
                                          frame_mode ? input.calibration_group_by_image : routing.group_by_image,
                                          fixed_routing);
  if (!blocks_error.empty()) {
    stage.warnings.push_back(blocks_error);
    return;
  }
  stage.calibration_blocks = static_cast<std::int32_t>(fixed_routing.groups.size());
  stage.calibration_block_dimension = kFrameIntrinsicCount;
  if (frame_mode) {
    for (const FrameCalibrationGroup& group : used_frame_groups) {
      group_report_index[group.group_id] = stage.calibration_groups.size();
      stage.calibration_groups.push_back(fixedGroupReport(group.group_id, staged_detail::pinholeIntrinsicsOf(group.calibration)));
    }
  } else {
    pinhole_groups = routing.groups;
  }
  frame_groups = used_frame_groups;

  staged_detail::addStagePoseBlocks(assembly, input.cameras);
  staged_detail::addStagePointBlocks(assembly, input.points, input.excluded_track_ids, stage);
  for (staged_detail::StageCamera& camera : assembly.cameras) {
    const auto group_it = fixed_routing.group_by_image.find(camera.image_id);
    if (group_it == fixed_routing.group_by_image.end()) {
      raiseStageInvariant(__func__, "group_it != fixed_routing.group_by_image.end()", 0x19e7c4a02b5d68f3ULL,
                          camera.image_id);
    }
    const auto report_it = group_report_index.find(group_it->second);
    if (report_it == group_report_index.end()) {
      raiseStageInvariant(__func__, "report_it != group_report_index.end()", 0x5f03d9b8e1c7a246ULL, group_it->second);
    }
    if (!(report_it->second < stage.calibration_groups.size())) {
      raiseStageInvariant(__func__, "report_it->second < stage.calibration_groups.size()", 0x6e48a1f7c3092bd5ULL,
                          report_it->second, stage.calibration_groups.size());
    }
    camera.report = report_it->second;
    ++stage.calibration_groups[camera.report].cameras;
  }

  const WeightedBaLoss loss(std::make_shared<HuberLoss>(config.huber_delta_px));
  staged_detail::ObservationFactorOptions factor_options;
  factor_options.keypoints = &input.keypoint_table;
  factor_options.blocks = &fixed_routing;
  factor_options.loss = &loss;
  factor_options.initial_gate_px = config.initial_reprojection_gate_px;
  factor_options.function = __func__;
  const staged_detail::ObservationFactorCounts counts =
      staged_detail::addStageObservationFactors(assembly, input.points, factor_options, stage);

  staged_detail::classifyStagePoints(assembly, input.fixed_boundary_point_track_ids, stage, __func__);
  const std::string underconstrained = staged_detail::underconstrainedPointsWarning(stage);
  if (!underconstrained.empty()) {
    stage.warnings.push_back(underconstrained);
  }
  if (counts.behind_camera > 0) {
    stage.warnings.push_back("BEHIND_CAMERA_SKIPPED=" + std::to_string(counts.behind_camera));
  }
  const std::string gate = staged_detail::initialGateWarning(stage, config.initial_reprojection_gate_px);
  if (!gate.empty()) {
    stage.warnings.push_back(gate);
  }
  stage.active_observations = counts.factors;

  staged_detail::StageGaugeTexts gauge_texts;
  gauge_texts.fallback_warning = "WARN_SEED_NOT_FOUND: seed cameras not in set, falling back to local gauge";
  gauge_texts.fallback_gauge = "FALLBACK: fixed lowest-id + max-baseline (seed not found)";
  staged_detail::fixStageGauge(assembly, input.cameras, input.seed_image_a, input.seed_image_b,
                               input.fixed_boundary_camera_ids, gauge_texts, stage, __func__);

  BaSolveOptions options = staged_detail::stageSolveOptions(config);
  options.max_iterations = config.max_iterations_stage0;
  options.function_tolerance = config.function_tolerance;
  options.gradient_tolerance = 1e-6;
  options.parameter_tolerance = 1e-8;
  const BaSolveResult result = staged_detail::solveStage(assembly.problem, options, config, stage);
  staged_detail::computeStageReprojectionStatistics(assembly.problem, result, stage);

  refined_cameras = staged_detail::readBackStageCameras(assembly, input.cameras, result);
  refined_points = staged_detail::readBackStagePoints(assembly, input.points, result);
  if (!frame_mode && routing.groups.size() == 1U) {
    stage.final_focal = routing.groups.front().current_intrinsics.f;
    stage.final_k1 = routing.groups.front().current_intrinsics.k1;
    stage.final_k2 = routing.groups.front().current_intrinsics.k2;
  } else if (frame_mode || routing.groups.empty()) {
    stage.final_focal = input.initial_intrinsics.f;
    stage.final_k1 = input.initial_intrinsics.k1;
    stage.final_k2 = input.initial_intrinsics.k2;
  }

  for (const StagedBaCalibrationGroupReport& report : stage.calibration_groups) {
    SfmLogLine(std::cerr) << "[staged-ba:stage0-group] group_id=" << report.group_id << " cameras=" << report.cameras
                          << " factor_observations=" << report.observations << " f=" << report.after.f
                          << " cx=" << report.after.cx << " cy=" << report.after.cy << " k1=" << report.after.k1
                          << " k2=" << report.after.k2 << " free_dimensions=none fixed_dimensions=" << kAllIntrinsicNames
                          << '\n';
  }
  SfmLogLine(std::cerr) << "[staged-ba:stage0] cams=" << input.cameras.size() << " pts=" << input.points.size()
                        << " obs=" << counts.factors << " calibration_blocks=" << stage.calibration_blocks
                        << " calibration_block_dimension=" << stage.calibration_block_dimension
                        << " cost:" << stage.initial_cost << "->" << stage.final_cost << " data:" << stage.data_cost
                        << " prior:" << stage.prior_cost << " med:" << stage.median_reprojection_px
                        << "px p95:" << stage.p95_reprojection_px << "px active:" << stage.active_observations
                        << " downw:" << stage.downweighted_observations
                        << " fixed_points_zero:" << stage.fixed_points_zero
                        << " fixed_points_single:" << stage.fixed_points_single
                        << " fixed_boundary_points:" << stage.num_fixed_boundary_points << "/"
                        << stage.num_requested_fixed_boundary_points
                        << " initial_gate_rejected:" << stage.initial_gate_rejected
                        << " initial_gate_px:" << config.initial_reprojection_gate_px
                        << " partition_excluded_tracks:" << stage.partition_excluded_tracks
                        << " partition_excluded_observations:" << stage.partition_excluded_observations
                        << staged_detail::stageSolverSummaryText(stage) << " " << stage.gauge << '\n';
}

}  // namespace halvestra::algorithms::sfm::ba
