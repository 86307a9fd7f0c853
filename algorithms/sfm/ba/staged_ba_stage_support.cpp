#include "algorithms/sfm/ba/staged_ba_stage_support.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <sstream>

#include "algorithms/sfm/ba/fixed_text.h"
#include "algorithms/sfm/ba/manifold.h"
#include "algorithms/sfm/ba/metashape_reprojection_factor.h"
#include "algorithms/sfm/ba/staged_ba_pose.h"
#include "algorithms/sfm/ba/staged_ba_problem.h"

namespace halvestra::algorithms::sfm::ba::staged_detail {

namespace {

constexpr double kBehindCameraDepth = 1e-10;

std::vector<double> unitHomogeneous(const TriangulatedPoint& point) {
  const double norm = std::sqrt(point.x * point.x + point.y * point.y + point.z * point.z + 1.0);
  return {point.x / norm, point.y / norm, point.z / norm, 1.0 / norm};
}

// The solved values of a block when the back end returned a full vector for it, else null.
const std::vector<double>* solvedValues(const BaProblem& problem, const BaSolveResult& result, ParameterBlockId id) {
  if (id >= result.parameter_values.size()) {
    return nullptr;
  }
  const std::vector<double>& values = result.parameter_values[id];
  const int size = baParameterBlockTypeSize(problem.parameterBlock(id).type);
  return !values.empty() && values.size() >= static_cast<std::size_t>(size) ? &values : nullptr;
}

}  // namespace

PinholeIntrinsics pinholeIntrinsicsOf(const CentralCameraCalibration& calibration) {
  return PinholeIntrinsics{calibration.f, calibration.cx, calibration.cy, calibration.k1, calibration.k2};
}

void requireBoundaryPointsExist(const std::vector<TriangulatedPoint>& points,
                                const std::unordered_set<std::int32_t>& fixed_point_track_ids, const char* function) {
  if (fixed_point_track_ids.empty()) {
    return;
  }
  std::unordered_set<std::int32_t> available_point_track_ids;
  available_point_track_ids.reserve(points.size());
  for (const TriangulatedPoint& point : points) {
    available_point_track_ids.insert(point.track_id);
  }
  for (const std::int32_t track_id : fixed_point_track_ids) {
    if (!available_point_track_ids.contains(track_id)) {
      raiseStageInvariant(function, "available_point_track_ids.contains(track_id)", 0x58d2e6b0a17f43c9ULL, track_id);
    }
  }
}

void beginStageAssembly(StageAssembly& assembly, const std::vector<Track>& tracks) {
  assembly.track_by_id.reserve(tracks.size());
  for (const Track& track : tracks) {
    assembly.track_by_id.emplace(track.track_id, &track);
  }
  assembly.pose_manifold = assembly.problem.registerManifold(std::make_unique<SE3Manifold>(), "pose");
  assembly.fixed_norm_manifold =
      assembly.problem.registerManifold(makeFixedTranslationNormManifold(), "pose_fixed_translation_norm");
  assembly.point_manifold = assembly.problem.registerManifold(std::make_unique<HomogeneousPoint3DManifold>(), "pt");
}

void addStagePoseBlocks(StageAssembly& assembly, const std::vector<RegisteredCamera>& cameras) {
  assembly.cameras.reserve(cameras.size());
  for (const RegisteredCamera& camera : cameras) {
    const StagedBaCameraPose pose = registeredCameraToBaPose(camera, 1);
    StageCamera entry;
    entry.image_id = camera.image_id;
    entry.block = assembly.problem.addParameterBlock(BaParameterBlockType::PoseSE3, assembly.pose_manifold,
                                                     pose.values.data(), pose.values.size(), false,
                                                     "cam_" + std::to_string(camera.image_id));
    entry.depth_axis = pose.depth_axis;
    entry.depth_offset = pose.depth_offset;
    assembly.camera_by_image[camera.image_id] = assembly.cameras.size();
    assembly.cameras.push_back(entry);
  }
}

void addStagePointBlocks(StageAssembly& assembly, const std::vector<TriangulatedPoint>& points,
                         const std::unordered_set<std::int32_t>& excluded_track_ids, StagedBaStageResult& stage) {
  assembly.points.reserve(points.size());
  for (std::size_t index = 0; index < points.size(); ++index) {
    const TriangulatedPoint& point = points[index];
    const Track* track = nullptr;
    if (point.track_id >= 0) {
      const auto found = assembly.track_by_id.find(static_cast<std::uint64_t>(point.track_id));
      track = found == assembly.track_by_id.end() ? nullptr : found->second;
    }
    if (excluded_track_ids.contains(point.track_id)) {
      ++stage.partition_excluded_tracks;
      if (track != nullptr) {
        stage.partition_excluded_observations += static_cast<std::int32_t>(track->observations.size());
      }
      continue;
    }
    const std::vector<double> values = unitHomogeneous(point);
    StagePoint entry;
    entry.track_id = point.track_id;
    entry.block = assembly.problem.addParameterBlock(BaParameterBlockType::PointHomogeneous3D, assembly.point_manifold,
                                                     values.data(), values.size(), false, "pt");
    entry.input_index = index;
    entry.track = track;
    assembly.points.push_back(entry);
  }
}

ObservationFactorCounts addStageObservationFactors(StageAssembly& assembly, const std::vector<TriangulatedPoint>& points,
                                                   const ObservationFactorOptions& options, StagedBaStageResult& stage) {
  ObservationFactorCounts counts;
  for (StagePoint& point_entry : assembly.points) {
    if (point_entry.track == nullptr) {
      continue;
    }
    const TriangulatedPoint& point = points[point_entry.input_index];
    for (const Observation& observation : point_entry.track->observations) {
      if (observation.image_index > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        continue;
      }
      const auto camera_it = assembly.camera_by_image.find(static_cast<std::int32_t>(observation.image_index));
      if (camera_it == assembly.camera_by_image.end()) {
        continue;
      }
      // A keypoint without a finite position (dense rows hold NaN for absent ids) counts as missing.
      const SfmKeypointCoordinate* pixel =
          findObservationKeypoint(*options.keypoints, observation.image_index, observation.keypoint_index);
      if (pixel == nullptr || !std::isfinite(pixel->first) || !std::isfinite(pixel->second)) {
        continue;
      }
      const StageCamera& camera = assembly.cameras[camera_it->second];
      const CameraInsertionCalibrationGroup* calibration_group = options.blocks->groupForImage(camera.image_id);
      if (calibration_group == nullptr) {
        raiseStageInvariant(options.function, "calibration_group != nullptr", 0x3a7f1c5e90d2b846ULL, camera.image_id);
      }
      if (calibration_group->calibration.projection == CentralCameraProjection::Frame) {
        const double depth = camera.depth_axis[0] * point.x + camera.depth_axis[1] * point.y +
                             camera.depth_axis[2] * point.z + camera.depth_offset;
        if (depth <= kBehindCameraDepth) {
          ++counts.behind_camera;
          continue;
        }
      }
      const std::optional<ParameterBlockId> calibration_block = options.blocks->blockForImage(camera.image_id);
      if (!calibration_block.has_value()) {
        raiseStageInvariant(options.function, "calibration_block.has_value()", 0x61c0b8e4f27a3d95ULL, camera.image_id);
      }
      auto factor = std::make_unique<MetashapeReprojectionFactor>(pixel->first, pixel->second, 1.0, 0.0, 0.0,
                                                                  calibration_group->calibration.projection);
      const std::vector<ParameterBlockId> blocks{camera.block, point_entry.block, *calibration_block};
      if (options.initial_gate_px > 0.0) {
        const double* values[3] = {assembly.problem.parameterBlock(blocks[0]).values.data(),
                                   assembly.problem.parameterBlock(blocks[1]).values.data(),
                                   assembly.problem.parameterBlock(blocks[2]).values.data()};
        double residuals[2] = {0.0, 0.0};
        const bool evaluated = factor->evaluate(values, residuals, nullptr);
        const double error = std::hypot(residuals[0], residuals[1]);
        if (!evaluated || !std::isfinite(error) || error > options.initial_gate_px) {
          ++stage.initial_gate_rejected;
          continue;
        }
      }
      if (options.on_accepted) {
        options.on_accepted(calibration_group->group_id, pixel->first, pixel->second);
      }
      const double weight =
          correspondenceWeight(options.keypoints->weights, observation.image_index, observation.keypoint_index);
      assembly.problem.addFactor(std::move(factor), blocks, options.loss->forWeight(weight), "fr");
      ++stage.calibration_groups[camera.report].observations;
      ++counts.factors;
      ++point_entry.factors;
    }
  }
  return counts;
}

void classifyStagePoints(StageAssembly& assembly, const std::unordered_set<std::int32_t>& fixed_point_track_ids,
                         StagedBaStageResult& stage, const char* function) {
  for (const StagePoint& point : assembly.points) {
    BaParameterBlock& block = assembly.problem.parameterBlock(point.block);
    if (fixed_point_track_ids.contains(point.track_id)) {
      block.constant = true;
      ++stage.num_fixed_boundary_points;
    } else if (point.factors >= 2) {
      stage.free_point_track_ids.push_back(point.track_id);
    } else if (point.factors == 1) {
      block.constant = true;
      ++stage.fixed_points_single;
    } else {
      block.constant = true;
      ++stage.fixed_points_zero;
    }
  }
  if (!(stage.num_fixed_boundary_points <= stage.num_requested_fixed_boundary_points)) {
    raiseStageInvariant(function, "stage.num_fixed_boundary_points<= stage.num_requested_fixed_boundary_points",
                        0x7b24e9c05a13f86dULL, stage.num_fixed_boundary_points,
                        stage.num_requested_fixed_boundary_points);
  }
}

std::string underconstrainedPointsWarning(const StagedBaStageResult& stage) {
  if (stage.fixed_points_zero <= 0 && stage.fixed_points_single <= 0) {
    return {};
  }
  return "UNDERCONSTRAINED_POINTS_FIXED_ZERO=" + std::to_string(stage.fixed_points_zero) +
         "_SINGLE=" + std::to_string(stage.fixed_points_single);
}

std::string initialGateWarning(const StagedBaStageResult& stage, double gate_px) {
  if (stage.initial_gate_rejected <= 0) {
    return {};
  }
  return "INITIAL_REPROJECTION_GATE_REJECTED=" + std::to_string(stage.initial_gate_rejected) +
         "_THRESHOLD_PX=" + fixedSixDecimals(gate_px);
}

void fixStageGauge(StageAssembly& assembly, const std::vector<RegisteredCamera>& cameras, std::int32_t seed_a,
                   std::int32_t seed_b, const std::unordered_set<std::int32_t>& fixed_camera_ids,
                   const StageGaugeTexts& texts, StagedBaStageResult& stage, const char* function) {
  BaProblem& problem = assembly.problem;
  const auto seed_a_it = assembly.camera_by_image.find(seed_a);
  const auto seed_b_it = assembly.camera_by_image.find(seed_b);
  if (seed_a_it != assembly.camera_by_image.end() && seed_b_it != assembly.camera_by_image.end()) {
    problem.parameterBlock(assembly.cameras[seed_a_it->second].block).constant = true;
    BaParameterBlock& seed_b_block = problem.parameterBlock(assembly.cameras[seed_b_it->second].block);
    if (!(seed_b_block.values.size() >= 7U)) {
      raiseStageInvariant(function, "seed_b_block.data.size() >= 7U", 0x0e85c3a7d9f2146bULL,
                          seed_b_block.values.size());
    }
    const double baseline = std::sqrt(seed_b_block.values[4] * seed_b_block.values[4] +
                                      seed_b_block.values[5] * seed_b_block.values[5] +
                                      seed_b_block.values[6] * seed_b_block.values[6]);
    if (!(std::isfinite(baseline) && baseline > 1e-12)) {
      raiseStageInvariant(function, "std::isfinite(baseline) && baseline > 1e-12", 0x4c9a17e3b60d58f2ULL, baseline);
    }
    seed_b_block.manifold = assembly.fixed_norm_manifold;
    stage.gauge = "fixed_seed_cam_" + std::to_string(seed_a) + " + exact_fixed_translation_norm(seed_cam_" +
                  std::to_string(seed_b) + ")";
  } else {
    stage.warnings.emplace_back(texts.fallback_warning);
    stage.gauge = texts.fallback_gauge;
    if (!assembly.cameras.empty()) {
      problem.parameterBlock(assembly.cameras.front().block).constant = true;
    }
    double best = 0.0;
    std::size_t best_i = 0;
    std::size_t best_j = 0;
    bool found = false;
    for (std::size_t i = 0; i < cameras.size(); ++i) {
      for (std::size_t j = i + 1; j < cameras.size(); ++j) {
        double squared = 0.0;
        for (std::size_t k = 4; k < 7; ++k) {
          const double d = cameras[i].pose[k] - cameras[j].pose[k];
          squared += d * d;
        }
        if (squared > best) {
          best = squared;
          best_i = i;
          best_j = j;
          found = true;
        }
      }
    }
    if (found && best > 1e-12) {
      problem.parameterBlock(assembly.cameras[best_i].block).constant = true;
      problem.parameterBlock(assembly.cameras[best_j].block).constant = true;
    }
  }
  for (const std::int32_t image : fixed_camera_ids) {
    const auto camera = assembly.camera_by_image.find(image);
    if (camera == assembly.camera_by_image.end()) {
      raiseStageInvariant(function, "camera != cam_pb.end()", 0x2b6f08d4e3a9c715ULL, image);
    }
    problem.parameterBlock(assembly.cameras[camera->second].block).constant = true;
  }
  if (!fixed_camera_ids.empty()) {
    stage.gauge += " + fixed_boundary_cameras=" + std::to_string(fixed_camera_ids.size());
  }
}

BaSolveResult solveStage(const BaProblem& problem, const BaSolveOptions& options, const StagedBaConfig& config,
                         StagedBaStageResult& stage) {
  BaSolveResult result = solveStagedBaProblem(problem, options, config);
  copyStageSolveSummary(result, stage);
  stage.data_cost = result.reprojection_squared_sum;
  stage.prior_cost = result.prior_squared_sum;
  stage.intrinsics_prior_cost = result.intrinsics_prior_squared_sum;
  stage.active_observations = result.inlier_observations;
  stage.downweighted_observations = result.downweighted_observations;
  stage.points_without_inlier = result.points_without_inlier;
  return result;
}

void computeStageReprojectionStatistics(const BaProblem& problem, const BaSolveResult& result,
                                        StagedBaStageResult& stage) {
  std::vector<double> norms;
  for (std::size_t id = 0; id < problem.factorCount(); ++id) {
    const BaFactor& factor = problem.factor(static_cast<FactorId>(id));
    if (factor.kind != FactorKind::PinholeReprojection && factor.kind != FactorKind::MetashapeReprojection) {
      continue;
    }
    std::vector<const double*> values;
    for (const ParameterBlockId block : factor.parameter_blocks) {
      const std::vector<double>* solved = solvedValues(problem, result, block);
      if (solved == nullptr) {
        break;
      }
      values.push_back(solved->data());
    }
    if (values.size() != factor.parameter_blocks.size()) {
      continue;
    }
    double residuals[2] = {0.0, 0.0};
    if (factor.implementation->evaluate(values.data(), residuals, nullptr)) {
      norms.push_back(std::sqrt(residuals[0] * residuals[0] + residuals[1] * residuals[1]));
    }
  }
  if (norms.empty()) {
    return;
  }
  std::sort(norms.begin(), norms.end());
  const std::size_t n = norms.size();
  stage.median_reprojection_px = norms[n / 2];
  stage.p95_reprojection_px = norms[std::min(static_cast<std::size_t>(0.95 * static_cast<double>(n)), n - 1)];
}

std::vector<RegisteredCamera> readBackStageCameras(const StageAssembly& assembly,
                                                   const std::vector<RegisteredCamera>& cameras,
                                                   const BaSolveResult& result) {
  std::vector<RegisteredCamera> refined = cameras;
  for (std::size_t index = 0; index < assembly.cameras.size(); ++index) {
    const ParameterBlockId block = assembly.cameras[index].block;
    if (block < result.parameter_values.size() && result.parameter_values[block].size() >= 7U) {
      refined[index].pose = baPoseToRegisteredCamera(result.parameter_values[block], 1);
    }
  }
  return refined;
}

std::vector<TriangulatedPoint> readBackStagePoints(const StageAssembly& assembly,
                                                   const std::vector<TriangulatedPoint>& points,
                                                   const BaSolveResult& result) {
  std::vector<TriangulatedPoint> refined = points;
  for (const StagePoint& point : assembly.points) {
    if (point.block >= result.parameter_values.size() || result.parameter_values[point.block].size() < 4U) {
      continue;
    }
    const std::vector<double>& v = result.parameter_values[point.block];
    TriangulatedPoint& out = refined[point.input_index];
    if (v[3] != 0.0) {
      out.x = v[0] / v[3];
      out.y = v[1] / v[3];
      out.z = v[2] / v[3];
    } else {
      out.x = v[0];
      out.y = v[1];
      out.z = v[2];
    }
  }
  return refined;
}

BaSolveOptions stageSolveOptions(const StagedBaConfig& config) {
  BaSolveOptions options;
  options.backend = config.backend;
  options.num_threads = config.num_threads;
  options.allow_uphill_steps = config.allow_cost_increasing_steps;
  options.linear_solver = config.linear_solver;
  options.trust_region_strategy = config.trust_region_strategy;
  options.verbose = false;
  options.schur_jacobi_diagnostic = false;
  options.lapack_diagnostic = false;
  return options;
}

std::string stageSolverSummaryText(const StagedBaStageResult& stage) {
  std::ostringstream text;
  text << " solver_iterations:" << stage.iterations << " solver_threads:" << stage.num_threads_given << "->"
       << stage.num_threads_used << " linear_solver:" << stage.linear_solver_given << "->"
       << stage.linear_solver_used << " dense_linear_algebra:" << stage.dense_linear_algebra_library
       << " ordering_given:" << stage.linear_solver_ordering_given.size()
       << " ordering_used:" << stage.linear_solver_ordering_used.size()
       << " schur_structure:" << stage.schur_structure_used << " terminal_gradient_inf:" << stage.final_gradient_max_norm
       << " terminal_step_norm:" << stage.final_step_norm << " solver_total_s:" << stage.total_time_seconds
       << " solver_linear_s:" << stage.linear_solver_time_seconds
       << " solver_residual_eval_s:" << stage.residual_evaluation_time_seconds
       << " solver_jacobian_eval_s:" << stage.jacobian_evaluation_time_seconds
       << " solver_pre_s:" << stage.preprocessor_time_seconds << " solver_post_s:" << stage.postprocessor_time_seconds;
  return text.str();
}

}  // namespace halvestra::algorithms::sfm::ba::staged_detail
