#include "algorithms/sfm/ba/grouped_intrinsics_stage.h"

#include <algorithm>
#include <iostream>
#include <memory>

#include "algorithms/sfm/ba/calibration_bound_gate.h"
#include "algorithms/sfm/ba/grouped_intrinsics_model.h"
#include "algorithms/sfm/ba/loss_function.h"
#include "algorithms/sfm/ba/staged_ba_pose.h"
#include "algorithms/sfm/ba/staged_ba_problem.h"
#include "algorithms/sfm/ba/staged_ba_stage_support.h"
#include "algorithms/sfm/ba/weighted_ba_loss.h"
#include "algorithms/sfm/core/sfm_log_line.h"
#include "algorithms/sfm/dataset/sfm_dataset.h"

namespace halvestra::algorithms::sfm::ba {

namespace {

using staged_detail::raiseStageInvariant;

// The iteration cap of a rung: models 0 and 1 (negative ones count as large) use the focal or focal_k1
// cap by whether k1 moves, every other model the distortion cap.
std::int32_t groupedIterationCap(std::int32_t model, const IntrinsicsMaskByGroup& explicit_masks,
                                 const StagedBaConfig& config) {
  if (static_cast<std::uint32_t>(model) > 1U) {
    return config.max_iterations_distortion;
  }
  bool k1_involved = false;
  if (!explicit_masks.empty()) {
    k1_involved = std::any_of(explicit_masks.begin(), explicit_masks.end(),
                              [](const auto& entry) { return entry.second[kFrameK1]; });
  } else {
    k1_involved = model != kGroupedModelFocal;
  }
  return k1_involved ? config.max_iterations_focal_k1 : config.max_iterations_focal;
}

}  // namespace

void runGroupedIntrinsicsStage(StagedBaStageResult& stage, const StagedBaConfig& config, std::int32_t model,
                               const IntrinsicsMaskByGroup& explicit_free_masks, std::int32_t stage_index,
                               bool focal_continuation, const std::vector<PinholeCalibrationGroup>& calibration_groups,
                               const std::vector<FrameCalibrationGroup>& frame_groups,
                               const std::unordered_map<std::int32_t, std::int32_t>& image_to_group,
                               const std::unordered_set<std::int32_t>& excluded_track_ids,
                               const std::unordered_set<std::int32_t>& fixed_camera_ids,
                               const std::unordered_set<std::int32_t>& fixed_point_track_ids,
                               const std::vector<RegisteredCamera>& cameras,
                               const std::vector<TriangulatedPoint>& points, const std::vector<Track>& tracks,
                               const SfmKeypointMap& keypoint_table, std::int32_t seed_image_a,
                               std::int32_t seed_image_b, std::vector<RegisteredCamera>& out_cameras,
                               std::vector<TriangulatedPoint>& out_points,
                               std::vector<PinholeCalibrationGroup>& out_calibration_groups,
                               std::vector<FrameCalibrationGroup>& out_frame_groups) {
  stage = StagedBaStageResult{};
  const GroupedModelSelection selection = groupedIntrinsicsModel(model, explicit_free_masks);
  stage.stage_index = stage_index;
  stage.name = "Stage " + std::to_string(stage_index) + " — canonical grouped intrinsics " + selection.name;
  stage.num_requested_fixed_boundary_points = static_cast<std::int32_t>(fixed_point_track_ids.size());
  staged_detail::requireBoundaryPointsExist(points, fixed_point_track_ids, __func__);
  if (calibration_groups.size() == 1U) {
    stage.initial_focal = calibration_groups.front().current_intrinsics.f;
    stage.initial_k1 = calibration_groups.front().current_intrinsics.k1;
    stage.initial_k2 = calibration_groups.front().current_intrinsics.k2;
  }
  const SeedGaugeStatus seeds = inspectSeedGauge(cameras, seed_image_a, seed_image_b);
  if (seeds.seeds_found && !seeds.seed_a_canonical) {
    stage.warnings.emplace_back("NON_CANONICAL_SEED_A_FOR_EXACT_SCALE_GAUGE");
    return;
  }

  staged_detail::StageAssembly assembly;
  staged_detail::beginStageAssembly(assembly, tracks);
  reserveStagedBaProblem(assembly.problem, cameras.size(), points.size(), frame_groups.size(),
                         estimateStagedBaFactorCapacity(tracks, excluded_track_ids));

  std::unordered_map<std::int32_t, std::int32_t> effective_group_by_image = image_to_group;
  if (effective_group_by_image.empty() && !calibration_groups.empty()) {
    RASSERT(calibration_groups.size() == 1U, 0x4a06d3e9b1f7c285ULL, calibration_groups.size());
    for (const RegisteredCamera& camera : cameras) {
      effective_group_by_image[camera.image_id] = calibration_groups.front().group_id;
    }
  }

  std::unordered_map<std::int32_t, IntrinsicsMask> input_free_masks;
  for (const FrameCalibrationGroup& group : frame_groups) {
    input_free_masks[group.group_id] = group.free_mask;
  }
  std::vector<FrameCalibrationGroup> canonical_groups = frame_groups;
  if (canonical_groups.empty()) {
    for (const PinholeCalibrationGroup& group : calibration_groups) {
      canonical_groups.push_back(
          FrameCalibrationGroup{group.group_id, frameCalibrationFromPinhole(group.current_intrinsics, 1, 1),
                                selection.mask});
    }
  }
  for (FrameCalibrationGroup& canonical : canonical_groups) {
    const auto pinhole = std::find_if(calibration_groups.begin(), calibration_groups.end(),
                                      [&](const PinholeCalibrationGroup& g) { return g.group_id == canonical.group_id; });
    if (pinhole == calibration_groups.end()) {
      stage.warnings.push_back("MISSING_PINHOLE_STATE_FOR_CANONICAL_G1_GROUP=" + std::to_string(canonical.group_id));
      return;
    }
    canonical.calibration.f = pinhole->current_intrinsics.f;
    canonical.calibration.cx = pinhole->current_intrinsics.cx;
    canonical.calibration.cy = pinhole->current_intrinsics.cy;
    canonical.calibration.k1 = pinhole->current_intrinsics.k1;
    canonical.calibration.k2 = pinhole->current_intrinsics.k2;
    const GroupFreeMask free_mask = groupFreeMask(canonical.group_id, selection.mask, explicit_free_masks);
    if (!free_mask.error.empty()) {
      stage.warnings.push_back(free_mask.error);
      return;
    }
    canonical.free_mask = free_mask.mask;
  }

  std::vector<std::int32_t> image_ids;
  image_ids.reserve(cameras.size());
  for (const RegisteredCamera& camera : cameras) {
    image_ids.push_back(camera.image_id);
  }
  FrameCalibrationGroupBlocks group_blocks;
  const std::string blocks_error = addFrameCalibrationGroupBlocks(assembly.problem, canonical_groups, image_ids,
                                                                  effective_group_by_image, group_blocks);
  if (!blocks_error.empty()) {
    stage.warnings.push_back(blocks_error);
    return;
  }
  stage.calibration_blocks = static_cast<std::int32_t>(group_blocks.groups.size());
  stage.calibration_block_dimension = kFrameIntrinsicCount;

  std::unordered_map<std::int32_t, std::size_t> group_report_index;
  for (const PinholeCalibrationGroup& group : calibration_groups) {
    StagedBaCalibrationGroupReport report;
    report.group_id = group.group_id;
    report.before = group.current_intrinsics;
    report.after = group.current_intrinsics;
    report.eligible = false;
    const auto canonical_group =
        std::find_if(canonical_groups.begin(), canonical_groups.end(),
                     [&](const FrameCalibrationGroup& g) { return g.group_id == group.group_id; });
    RASSERT(canonical_group!=canonical_groups.end(), 0x6c2f90e4a7b1d358ULL, group.group_id);
    report.free_parameters = intrinsicsParameterList(canonical_group->free_mask, true);
    report.fixed_parameters = intrinsicsParameterList(canonical_group->free_mask, false);
    group_report_index[group.group_id] = stage.calibration_groups.size();
    stage.calibration_groups.push_back(std::move(report));
  }
  std::unordered_map<std::int32_t, const CentralCameraCalibration*> frame_calibration_by_group;
  std::unordered_map<std::int32_t, IntrinsicsMask> active_masks;
  for (const FrameCalibrationGroup& group : group_blocks.groups) {
    frame_calibration_by_group[group.group_id] = &group.calibration;
    active_masks[group.group_id] = group.free_mask;
  }
  std::unordered_map<std::int32_t, GroupEvidenceAccumulator> evidence;

  staged_detail::addStagePoseBlocks(assembly, cameras);
  for (staged_detail::StageCamera& camera : assembly.cameras) {
    const auto mapping = effective_group_by_image.find(camera.image_id);
    if (mapping == effective_group_by_image.end()) {
      raiseStageInvariant(__func__, "mapping != effective_group_by_image.end()", 0x27b8e05d4c9f1a63ULL,
                          camera.image_id);
    }
    const auto report = group_report_index.find(mapping->second);
    if (!(report != group_report_index.end() && report->second < stage.calibration_groups.size())) {
      raiseStageInvariant(__func__,
                          "report != group_report_index.end() && report->second < stage.calibration_groups.size()",
                          0x53fa1d86c0e72b49ULL, mapping->second);
    }
    camera.report = report->second;
    ++stage.calibration_groups[camera.report].cameras;
  }
  staged_detail::addStagePointBlocks(assembly, points, excluded_track_ids, stage);

  const WeightedBaLoss loss(std::make_shared<HuberLoss>(config.huber_delta_px));
  staged_detail::ObservationFactorOptions factor_options;
  factor_options.keypoints = &keypoint_table;
  factor_options.blocks = &group_blocks;
  factor_options.loss = &loss;
  factor_options.initial_gate_px = config.initial_reprojection_gate_px;
  factor_options.function = __func__;
  factor_options.on_accepted = [&](std::int32_t group_id, double u, double v) {
    const auto frame_calibration = frame_calibration_by_group.find(group_id);
    if (frame_calibration == frame_calibration_by_group.end()) {
      raiseStageInvariant("runGroupedIntrinsicsStage", "frame_calibration!=frame_calibration_by_group.end()",
                          0x1d4e7a93b05fc268ULL, group_id);
    }
    accumulateGroupEvidence(evidence[group_id], u, v, *frame_calibration->second);
  };
  const staged_detail::ObservationFactorCounts counts =
      staged_detail::addStageObservationFactors(assembly, points, factor_options, stage);

  staged_detail::classifyStagePoints(assembly, fixed_point_track_ids, stage, __func__);
  for (const std::string& warning : {staged_detail::underconstrainedPointsWarning(stage),
                                     staged_detail::initialGateWarning(stage, config.initial_reprojection_gate_px)}) {
    if (!warning.empty()) {
      stage.warnings.push_back(warning);
    }
  }

  GroupEvidenceContext evidence_context;
  evidence_context.explicit_masks = !explicit_free_masks.empty();
  evidence_context.has_image_group_map = !image_to_group.empty();
  evidence_context.model_name = &selection.name;
  for (StagedBaCalibrationGroupReport& report : stage.calibration_groups) {
    evidence_context.active_mask = &active_masks.at(report.group_id);
    evidence_context.calibration = frame_calibration_by_group.at(report.group_id);
    if (decideGroupEvidence(report, evidence[report.group_id], evidence_context, config)) {
      assembly.problem.parameterBlock(group_blocks.block_by_group.at(report.group_id)).constant = true;
    }
  }

  staged_detail::StageGaugeTexts gauge_texts;
  gauge_texts.fallback_warning = "WARN_SEED_NOT_FOUND: falling back to local gauge in Stage 1";
  gauge_texts.fallback_gauge = "FALLBACK: fixed lowest-id + max-baseline";
  staged_detail::fixStageGauge(assembly, cameras, seed_image_a, seed_image_b, fixed_camera_ids, gauge_texts, stage,
                               __func__);

  BaSolveOptions options = staged_detail::stageSolveOptions(config);
  options.function_tolerance = config.grouped_function_tolerance;
  options.gradient_tolerance = config.grouped_gradient_tolerance;
  options.parameter_tolerance = config.grouped_parameter_tolerance;
  options.max_iterations = groupedIterationCap(model, explicit_free_masks, config);
  if (focal_continuation) {
    const std::int32_t ordinary = options.max_iterations;
    if (config.focal_continuation_max_iterations > 0) {
      options.max_iterations = config.focal_continuation_max_iterations;
    }
    SfmLogLine(std::cerr) << "[staged-ba] focal-continuation-budget stage=" << stage_index
                          << " selected=" << options.max_iterations
                          << " requested=" << config.focal_continuation_max_iterations
                          << " ordinary_intrinsics=" << ordinary
                          << " inherited=" << (config.focal_continuation_max_iterations == 0 ? 1 : 0)
                          << " scope=existing_focal_continuation_only seed=2391\n";
  }
  const BaSolveResult result = staged_detail::solveStage(assembly.problem, options, config, stage);
  if (counts.behind_camera > 0) {
    stage.warnings.push_back("BEHIND_CAMERA_SKIPPED=" + std::to_string(counts.behind_camera));
  }
  staged_detail::computeStageReprojectionStatistics(assembly.problem, result, stage);
  out_cameras = staged_detail::readBackStageCameras(assembly, cameras, result);
  out_points = staged_detail::readBackStagePoints(assembly, points, result);
  out_calibration_groups = calibration_groups;
  out_frame_groups = group_blocks.groups;

  const CalibrationGateContext gate{.input_pinhole_groups = calibration_groups,
                                    .output_pinhole_groups = out_calibration_groups,
                                    .output_frame_groups = out_frame_groups,
                                    .problem = assembly.problem,
                                    .result = result,
                                    .blocks = group_blocks,
                                    .active_masks = active_masks,
                                    .input_free_masks = input_free_masks,
                                    .explicit_masks = explicit_free_masks,
                                    .model_mask = selection.mask,
                                    .model_name = selection.name,
                                    .stage_index = stage_index,
                                    .config = config};
  applyCalibrationBoundGate(stage, gate);

  SfmLogLine line(std::cerr);
  line << "[staged-ba:stage" << stage_index << "] cams=" << cameras.size() << " pts=" << points.size()
       << " obs=" << counts.factors << " calibration_blocks=" << stage.calibration_blocks
       << " calibration_block_dimension=" << stage.calibration_block_dimension << " free_mask=" << selection.name
       << " cost:" << stage.initial_cost << "->" << stage.final_cost << " data:" << stage.data_cost
       << " prior:" << stage.prior_cost << " med:" << stage.median_reprojection_px
       << "px p95:" << stage.p95_reprojection_px << "px active:" << stage.active_observations
       << " partition_excluded_tracks:" << stage.partition_excluded_tracks
       << " partition_excluded_observations:" << stage.partition_excluded_observations
       << " fixed_boundary_points:" << stage.num_fixed_boundary_points << "/"
       << stage.num_requested_fixed_boundary_points << staged_detail::stageSolverSummaryText(stage)
       << " groups=" << out_calibration_groups.size();
  for (const StagedBaCalibrationGroupReport& report : stage.calibration_groups) {
    line << " [g" << report.group_id << ":" << report.status << " f=" << report.before.f << "->" << report.after.f
         << " k1=" << report.before.k1 << "->" << report.after.k1 << " k2=" << report.before.k2 << "->"
         << report.after.k2 << " cams=" << report.cameras << " obs=" << report.observations
         << " radius_p10=" << report.radius_p10 << " radius_p50=" << report.radius_p50
         << " radius_p90=" << report.radius_p90 << " radius_max=" << report.radius_max
         << " outer_obs=" << report.outer_count << " radius_undistort_failures=" << report.undistort_failures
         << " high_outer_obs=" << report.high_outer_obs << " quadrants=" << report.quadrants[0] << ","
         << report.quadrants[1] << "," << report.quadrants[2] << "," << report.quadrants[3]
         << " jac_obs=" << report.jacobian.sampled_observations << " jac_near_null=" << report.jacobian.near_null
         << " jac_max_corr=" << report.jacobian.max_abs_correlation
         << " jac_cond_proxy=" << report.jacobian.normalized_gram_condition_proxy << "]";
  }
  if (stage.rejected) {
    line << " REJECTED";
  }
  line << " " << stage.gauge << '\n';
}

}  // namespace halvestra::algorithms::sfm::ba
