#include "algorithms/sfm/ba/staged_ba_distortion_stages.h"

#include <cmath>
#include <iostream>
#include <limits>
#include <memory>

#include "algorithms/sfm/ba/loss_function.h"
#include "algorithms/sfm/ba/manifold.h"
#include "algorithms/sfm/ba/metashape_reprojection_factor.h"
#include "algorithms/sfm/ba/reprojection_factor.h"
#include "algorithms/sfm/ba/staged_ba_pose.h"
#include "algorithms/sfm/ba/staged_ba_problem.h"
#include "algorithms/sfm/ba/staged_ba_stage_support.h"
#include "algorithms/sfm/ba/weighted_ba_loss.h"
#include "algorithms/sfm/core/sfm_log_line.h"

namespace halvestra::algorithms::sfm::ba {

namespace {

constexpr double kBehindCameraDepth = 1e-10;

// What one distortion stage sets apart from the others.
struct DistortionStageSettings {
  std::int32_t stage_index = 0;
  const char* name = "";
  bool focal_k1_only = false;  // free coordinates 0 and 3 only (stage 2), else all five
  double huber_delta_px = 0.0;
  double k1_prior_sigma = 0.0;
  double k2_prior_sigma = 0.0;
  std::int32_t max_iterations = 0;
  const char* seed_warning = "";
  const char* fallback_gauge = "";
  bool plausibility_warnings = false;  // stage 4
  const char* function = "";
};

// The five solved values of the shared intrinsics block, or the incoming ones when there are none.
PinholeIntrinsics solvedIntrinsics(const BaSolveResult& result, ParameterBlockId block,
                                   const PinholeIntrinsics& incoming) {
  if (block >= result.parameter_values.size() || result.parameter_values[block].size() < 5U) {
    return incoming;
  }
  const std::vector<double>& v = result.parameter_values[block];
  return PinholeIntrinsics{v[0], v[1], v[2], v[3], v[4]};
}

void appendPlausibilityWarnings(StagedBaStageResult& stage, const StagedBaConfig& config, const BaSolveResult& result,
                                double incoming_focal, const PinholeIntrinsics& out) {
  if (std::abs(out.k1) > config.final_distortion_warning_limit ||
      std::abs(out.k2) > config.final_distortion_warning_limit) {
    stage.warnings.emplace_back("WARN_DISTORTION_RUNAWAY");
  }
  if (std::abs(out.f - incoming_focal) / incoming_focal > config.final_focal_warning_ratio) {
    stage.warnings.emplace_back("WARN_FOCAL_OUT_OF_RANGE");
  }
  if (stage.p95_reprojection_px > config.final_p95_warning_px) {
    stage.warnings.emplace_back("WARN_HIGH_REPROJECTION_TAIL");
  }
  if (result.status != BaSolveStatus::Converged) {
    stage.warnings.emplace_back("WARN_BA_TERMINATED_EARLY");
  }
}

void runDistortionStage(const DistortionStageSettings& settings, StagedBaStageResult& stage, const StagedBaConfig& config,
                        const PinholeIntrinsics& intrinsics, const std::vector<RegisteredCamera>& cameras,
                        const std::vector<TriangulatedPoint>& points, const std::vector<Track>& tracks,
                        const SfmKeypointMap& keypoint_table, std::int32_t seed_image_a, std::int32_t seed_image_b,
                        const FrameCalibrationByImage& frame_calibration_by_image,
                        std::vector<RegisteredCamera>& out_cameras, std::vector<TriangulatedPoint>& out_points,
                        PinholeIntrinsics& out_intrinsics) {
  stage = StagedBaStageResult{};
  stage.stage_index = settings.stage_index;
  stage.name = settings.name;
  stage.initial_focal = intrinsics.f;
  stage.initial_k1 = intrinsics.k1;
  stage.initial_k2 = intrinsics.k2;
  const bool frame_mode = config.pose_convention == 1;

  const SeedGaugeStatus seeds = inspectSeedGauge(cameras, seed_image_a, seed_image_b);
  if (seeds.seeds_found && !seeds.seed_a_canonical) {
    stage.warnings.emplace_back("NON_CANONICAL_SEED_A_FOR_EXACT_SCALE_GAUGE");
    return;
  }

  staged_detail::StageAssembly assembly;
  staged_detail::beginStageAssembly(assembly, tracks);
  BaProblem& problem = assembly.problem;
  std::unique_ptr<Manifold> intrinsics_manifold = std::make_unique<EuclideanManifold>(5);
  if (settings.focal_k1_only) {
    intrinsics_manifold = std::make_unique<FreezeSubsetManifold>(std::move(intrinsics_manifold), std::vector<int>{0, 3});
  }
  const ManifoldId intr = problem.registerManifold(std::move(intrinsics_manifold), "intr");
  const double intrinsics_values[5] = {intrinsics.f, intrinsics.cx, intrinsics.cy, intrinsics.k1, intrinsics.k2};
  const ParameterBlockId intrinsics_block =
      problem.addParameterBlock(BaParameterBlockType::IntrinsicsPinhole, intr, intrinsics_values, 5, false, "intrinsics");
  staged_detail::addStagePoseBlocks(assembly, cameras, config.pose_convention);
  staged_detail::addStagePointBlocks(assembly, points, {}, stage, staged_detail::StagePointBlockName::WithTrackId);

  std::unordered_map<std::int32_t, ParameterBlockId> calibration_block_by_image;
  if (frame_mode) {
    const std::string error =
        addImageFrameCalibrationBlocks(problem, cameras, frame_calibration_by_image, calibration_block_by_image);
    if (!error.empty()) {
      stage.warnings.push_back(error);
      stage.initial_cost = 0.0;
      stage.final_cost = 0.0;
      return;
    }
  }

  const WeightedBaLoss loss(std::make_shared<HuberLoss>(settings.huber_delta_px));
  std::int32_t observations = 0;
  std::int32_t behind_camera = 0;
  for (const staged_detail::StagePoint& point_entry : assembly.points) {
    if (point_entry.track == nullptr) {
      continue;
    }
    const TriangulatedPoint& point = points[point_entry.input_index];
    for (const Observation& observation : point_entry.track->observations) {
      if (observation.image_index > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        continue;
      }
      const std::int32_t image_id = static_cast<std::int32_t>(observation.image_index);
      const auto camera_it = assembly.camera_by_image.find(image_id);
      if (camera_it == assembly.camera_by_image.end()) {
        continue;
      }
      // A keypoint without a finite position (dense rows hold NaN for absent ids) counts as missing.
      const SfmKeypointCoordinate* pixel =
          findObservationKeypoint(keypoint_table, observation.image_index, observation.keypoint_index);
      if (pixel == nullptr || !std::isfinite(pixel->first) || !std::isfinite(pixel->second)) {
        continue;
      }
      const staged_detail::StageCamera& camera = assembly.cameras[camera_it->second];
      const CentralCameraCalibration* calibration = nullptr;
      if (frame_mode) {
        calibration = &frame_calibration_by_image.at(image_id);
      }
      if (calibration == nullptr || calibration->projection == CentralCameraProjection::Frame) {
        const double depth = camera.depth_axis[0] * point.x + camera.depth_axis[1] * point.y +
                             camera.depth_axis[2] * point.z + camera.depth_offset;
        if (depth <= kBehindCameraDepth) {
          ++behind_camera;
          continue;
        }
      }
      const std::string suffix = std::to_string(image_id) + "_p" + std::to_string(point_entry.track_id);
      const std::shared_ptr<const LossFunction>& observation_loss = loss.forWeight(
          correspondenceWeight(keypoint_table.weights, observation.image_index, observation.keypoint_index));
      if (!frame_mode) {
        problem.addFactor(std::make_unique<ReprojectionFactor>(pixel->first, pixel->second, 1.0),
                          {camera.block, point_entry.block, intrinsics_block}, observation_loss, "r_c" + suffix);
      } else {
        const auto block = calibration_block_by_image.find(image_id);
        if (block == calibration_block_by_image.end()) {
          continue;
        }
        problem.addFactor(std::make_unique<MetashapeReprojectionFactor>(
                              pixel->first, pixel->second, 1.0, static_cast<double>(calibration->width),
                              static_cast<double>(calibration->height), calibration->projection),
                          {camera.block, point_entry.block, block->second}, observation_loss, "mr_c" + suffix);
      }
      ++observations;
    }
  }

  problem.addFactor(std::make_unique<FocalPriorFactor>(intrinsics.f, config.focal_prior_sigma_px), {intrinsics_block},
                    "focal_prior");
  problem.addFactor(std::make_unique<K1PriorFactor>(intrinsics.k1, settings.k1_prior_sigma), {intrinsics_block},
                    "k1_prior");
  problem.addFactor(std::make_unique<K2PriorFactor>(intrinsics.k2, settings.k2_prior_sigma), {intrinsics_block},
                    "k2_prior");

  staged_detail::StageGaugeTexts gauge_texts;
  gauge_texts.fallback_warning = settings.seed_warning;
  gauge_texts.fallback_gauge = settings.fallback_gauge;
  staged_detail::fixStageGauge(assembly, cameras, seed_image_a, seed_image_b, {}, gauge_texts, stage, settings.function);

  BaSolveOptions options = staged_detail::stageSolveOptions(config);
  options.function_tolerance = config.function_tolerance;
  options.max_iterations = settings.max_iterations;
  const BaSolveResult result = staged_detail::solveStage(problem, options, config, stage);
  if (behind_camera > 0) {
    stage.warnings.push_back("BEHIND_CAMERA_SKIPPED=" + std::to_string(behind_camera));
  }
  staged_detail::computeStageReprojectionStatistics(problem, result, stage);

  out_cameras = staged_detail::readBackStageCameras(assembly, cameras, result, config.pose_convention);
  out_points = staged_detail::readBackStagePoints(assembly, points, result);
  out_intrinsics = solvedIntrinsics(result, intrinsics_block, intrinsics);
  stage.final_focal = out_intrinsics.f;
  stage.final_k1 = out_intrinsics.k1;
  stage.final_k2 = out_intrinsics.k2;
  if (settings.plausibility_warnings) {
    appendPlausibilityWarnings(stage, config, result, intrinsics.f, out_intrinsics);
  }

  SfmLogLine line(std::cerr);
  line << "[staged-ba:stage" << settings.stage_index << "] cams=" << cameras.size() << " pts=" << points.size()
       << " obs=" << observations << " cost:" << stage.initial_cost << "->" << stage.final_cost
       << " data:" << stage.data_cost << " prior:" << stage.prior_cost << " med:" << stage.median_reprojection_px
       << "px p95:" << stage.p95_reprojection_px << "px";
  if (settings.plausibility_warnings) {
    line << " downw:" << stage.downweighted_observations << " focal:" << stage.initial_focal << "->"
         << stage.final_focal << " warns:" << stage.warnings.size();
  } else {
    line << " k1:" << stage.initial_k1 << "->" << stage.final_k1 << " k2:" << stage.initial_k2 << "->"
         << stage.final_k2;
  }
  line << " " << stage.gauge << '\n';
}

}  // namespace

void runStage2(StagedBaStageResult& stage, const StagedBaConfig& config, const PinholeIntrinsics& intrinsics,
               const std::vector<RegisteredCamera>& cameras, const std::vector<TriangulatedPoint>& points,
               const std::vector<Track>& tracks, const SfmKeypointMap& keypoint_table, std::int32_t seed_image_a,
               std::int32_t seed_image_b, const FrameCalibrationByImage& frame_calibration_by_image,
               std::vector<RegisteredCamera>& out_cameras, std::vector<TriangulatedPoint>& out_points,
               PinholeIntrinsics& out_intrinsics) {
  DistortionStageSettings settings;
  settings.stage_index = 2;
  settings.name = "Stage 2 — poses+points+focal+k1, k2 pinned, PP free";
  settings.focal_k1_only = true;
  settings.huber_delta_px = config.huber_delta_px;
  settings.k1_prior_sigma = config.stage2_k1_prior_sigma;
  settings.k2_prior_sigma = config.stage2_k2_prior_sigma;
  settings.max_iterations = config.max_iterations_focal_k1;
  settings.seed_warning = "WARN_SEED_NOT_FOUND: falling back to local gauge";
  settings.fallback_gauge = "FALLBACK: fixed lowest-id + max-baseline";
  settings.function = __func__;
  runDistortionStage(settings, stage, config, intrinsics, cameras, points, tracks, keypoint_table, seed_image_a,
                     seed_image_b, frame_calibration_by_image, out_cameras, out_points, out_intrinsics);
}

void runStage3(StagedBaStageResult& stage, const StagedBaConfig& config, const PinholeIntrinsics& intrinsics,
               const std::vector<RegisteredCamera>& cameras, const std::vector<TriangulatedPoint>& points,
               const std::vector<Track>& tracks, const SfmKeypointMap& keypoint_table, std::int32_t seed_image_a,
               std::int32_t seed_image_b, const FrameCalibrationByImage& frame_calibration_by_image,
               std::vector<RegisteredCamera>& out_cameras, std::vector<TriangulatedPoint>& out_points,
               PinholeIntrinsics& out_intrinsics) {
  DistortionStageSettings settings;
  settings.stage_index = 3;
  settings.name = "Stage 3 — poses+points+focal+k1+k2, PP fixed";
  settings.huber_delta_px = config.huber_delta_px;
  settings.k1_prior_sigma = config.distortion_prior_sigma;
  settings.k2_prior_sigma = config.distortion_prior_sigma;
  settings.max_iterations = config.max_iterations_distortion;
  settings.seed_warning = "WARN_SEED_NOT_FOUND";
  settings.fallback_gauge = "FALLBACK";
  settings.function = __func__;
  runDistortionStage(settings, stage, config, intrinsics, cameras, points, tracks, keypoint_table, seed_image_a,
                     seed_image_b, frame_calibration_by_image, out_cameras, out_points, out_intrinsics);
}

void runStage4(StagedBaStageResult& stage, const StagedBaConfig& config, const PinholeIntrinsics& intrinsics,
               const std::vector<RegisteredCamera>& cameras, const std::vector<TriangulatedPoint>& points,
               const std::vector<Track>& tracks, const SfmKeypointMap& keypoint_table, std::int32_t seed_image_a,
               std::int32_t seed_image_b, const FrameCalibrationByImage& frame_calibration_by_image,
               std::vector<RegisteredCamera>& out_cameras, std::vector<TriangulatedPoint>& out_points,
               PinholeIntrinsics& out_intrinsics) {
  DistortionStageSettings settings;
  settings.stage_index = 4;
  settings.name = "Stage 4 — tightened final BA + outlier diagnostics";
  settings.huber_delta_px = config.final_huber_delta_px;
  settings.k1_prior_sigma = config.distortion_prior_sigma;
  settings.k2_prior_sigma = config.distortion_prior_sigma;
  settings.max_iterations = config.max_iterations_final;
  settings.seed_warning = "WARN_SEED_NOT_FOUND";
  settings.fallback_gauge = "FALLBACK";
  settings.plausibility_warnings = true;
  settings.function = __func__;
  runDistortionStage(settings, stage, config, intrinsics, cameras, points, tracks, keypoint_table, seed_image_a,
                     seed_image_b, frame_calibration_by_image, out_cameras, out_points, out_intrinsics);
}

std::string addImageFrameCalibrationBlocks(BaProblem& problem, const std::vector<RegisteredCamera>& cameras,
                                           const FrameCalibrationByImage& frame_calibration_by_image,
                                           std::unordered_map<std::int32_t, ParameterBlockId>& block_by_image) {
  block_by_image.clear();
  for (const RegisteredCamera& camera : cameras) {
    if (!frame_calibration_by_image.contains(camera.image_id)) {
      return "MISSING_METASHAPE_CALIBRATION: image " + std::to_string(camera.image_id);
    }
  }
  const ManifoldId manifold =
      problem.registerManifold(std::make_unique<EuclideanManifold>(kFrameIntrinsicCount), "intr_metashape");
  for (const RegisteredCamera& camera : cameras) {
    const FrameCalibrationParameters values =
        makeFrameCalibrationParameters(frame_calibration_by_image.at(camera.image_id));
    block_by_image[camera.image_id] =
        problem.addParameterBlock(BaParameterBlockType::IntrinsicsMetashapeFrame, manifold, values.data(),
                                  values.size(), false, "intr_metashape_" + std::to_string(camera.image_id));
  }
  return {};
}

}  // namespace halvestra::algorithms::sfm::ba
