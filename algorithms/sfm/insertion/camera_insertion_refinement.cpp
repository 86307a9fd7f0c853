#include "algorithms/sfm/insertion/camera_insertion_refinement.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <unordered_set>

#include "algorithms/sfm/ba/ba_problem.h"
#include "algorithms/sfm/ba/ba_solve.h"
#include "algorithms/sfm/ba/frame_calibration_group_blocks.h"
#include "algorithms/sfm/ba/loss_function.h"
#include "algorithms/sfm/ba/manifold.h"
#include "algorithms/sfm/ba/metashape_reprojection_factor.h"
#include "algorithms/sfm/ba/weighted_ba_loss.h"
#include "algorithms/sfm/core/indexed_parallel_jobs.h"
#include "algorithms/sfm/core/sfm_log_line.h"
#include "algorithms/sfm/geometry/opencv_adapter/opencv_geometry_adapter.h"
#include "algorithms/sfm/insertion/camera_insertion_geometry_audit.h"
#include "algorithms/sfm/insertion/camera_insertion_pose_information.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

bool finiteRatio(double value) { return std::isfinite(value) && value >= 0.0 && value <= 1.0; }
bool finitePositive(double value) { return std::isfinite(value) && value > 0.0; }

TriangulatedPoint makePoint(std::int32_t track_id, const InsertionVector3& xyz) {
  TriangulatedPoint point;
  point.track_id = track_id;
  point.x = xyz[0];
  point.y = xyz[1];
  point.z = xyz[2];
  return point;
}

// The widest angle, in degrees, between the rays from the point to the observing camera centres.
double widestRayAngleDegrees(const InsertionVector3& point, const std::vector<InsertionVector3>& centers) {
  double widest = 0.0;
  for (std::size_t i = 0; i < centers.size(); ++i) {
    const InsertionVector3 a =
        normalizeVector({centers[i][0] - point[0], centers[i][1] - point[1], centers[i][2] - point[2]});
    for (std::size_t j = i + 1; j < centers.size(); ++j) {
      const InsertionVector3 b =
          normalizeVector({centers[j][0] - point[0], centers[j][1] - point[1], centers[j][2] - point[2]});
      if (vectorNorm(a) == 0.0 || vectorNorm(b) == 0.0) {
        continue;
      }
      const double cosine = std::clamp(dot3(a, b), -1.0, 1.0);
      widest = std::max(widest, std::acos(cosine) * 180.0 / M_PI);
    }
  }
  return widest;
}

// The job of one slot, split into its stages; every early finish stores the proposal.
class BundleProposalJob {
 public:
  BundleProposalJob(std::uint64_t slot, const CameraInsertionBundleProposalInputs& inputs)
      : inputs_(inputs),
        config_(*inputs.config),
        evidence_(*inputs.evidence),
        calibrations_(*inputs.calibrations),
        registered_(*inputs.registered),
        initializer_((*inputs.initializers)[static_cast<std::size_t>(slot)]) {}

  CameraInsertionBundleProposal run() {
    start_ = Clock::now();
    proposal_.initializer = initializer_.kind;
    proposal_.initial_pose = initializerPose(initializer_);
    proposal_.optimized_pose = proposal_.initial_pose;
    kind_name_ = cameraInsertionInitializerKindName(initializer_.kind);

    const auto& active = inputs_.active_image_ids;
    RASSERT(active.size() >= 1U &&
                inputs_.fixed_groups.size() <= static_cast<std::size_t>(std::numeric_limits<int>::max()) &&
                active.size() - 1U <= static_cast<std::size_t>(std::numeric_limits<int>::max()),
            0x65a5e5ac57760e35ULL, active.size(), inputs_.fixed_groups.size());
    proposal_.fixed_existing_cameras = static_cast<std::int32_t>(active.size() - 1U);
    proposal_.fixed_calibration_groups = static_cast<std::int32_t>(inputs_.fixed_groups.size());
    candidate_group_ = groupForImage(calibrations_, evidence_.candidate_image_id);

    if (config_.diagnostic_anchor_provenance) {
      logProvenanceBeforeBundle();
    }
    if (!buildProblem()) {
      return finish();
    }
    proposal_.graph_build_seconds = secondsSince(start_);
    solve();
    return finish();
  }

 private:
  CameraInsertionBundleProposal finish() {
    proposal_.elapsed_seconds = secondsSince(start_);
    return std::move(proposal_);
  }

  bool fail(std::string reason) {
    proposal_.success = false;
    proposal_.reason = std::move(reason);
    return false;
  }

  void logProvenanceBeforeBundle() const {
    const CameraInsertionCalibrationGroup* candidate_group = candidate_group_;
    RASSERT(candidate_group != nullptr, 0x4878a6411abdfd16ULL, evidence_.candidate_image_id);
    const double gate = config_.accepted_network_inlier_threshold_px;
    const InsertionPose& pose = proposal_.initial_pose;
    const InsertionMatrix3 r = transposeRotation(quaternionToRotation({pose[0], pose[1], pose[2], pose[3]}));
    const double focal = candidate_group->calibration.f;
    std::int32_t old_tracks = 0;
    std::int32_t valid = 0;
    std::int32_t behind = 0;
    std::int32_t within_gate = 0;
    std::int32_t two_sided_front = 0;
    std::int32_t two_sided_behind = 0;
    std::vector<double> residuals;
    for (const CameraInsertionEvidenceTrack& track : evidence_.tracks) {
      if (!track.has_point) {
        continue;
      }
      ++old_tracks;
      const ProjectionError e = projectionError(pose, track.point, candidate_group->calibration, track.pixel);
      if (e.valid) {
        ++valid;
        residuals.push_back(e.error_px);
        within_gate += e.error_px <= gate ? 1 : 0;
      } else if (e.behind) {
        ++behind;
      }
      const InsertionVector3 p = multiplyMatrixVector(
          r, {track.point[0] - pose[4], track.point[1] - pose[5], track.point[2] - pose[6]});
      if (std::isfinite(p[2]) && std::abs(p[2]) > 1e-10) {
        const double d =
            focal * std::hypot(p[0] / p[2] - track.normalized[0], p[1] / p[2] - track.normalized[1]);
        if (std::isfinite(d) && d <= gate) {
          ++(p[2] > 0.0 ? two_sided_front : two_sided_behind);
        }
      }
    }
    sfmLogLine(std::cout) << "[camera-insertion-xyz-provenance] stage=before_bundle image_id="
                          << evidence_.candidate_image_id << " initializer=" << kind_name_
                          << " old_track_count=" << old_tracks << " initial_old_candidate_valid=" << valid
                          << " initial_old_candidate_behind=" << behind << " initial_old_candidate_4px=" << within_gate
                          << " normalized_two_sided_front_4px=" << two_sided_front
                          << " normalized_two_sided_behind_4px=" << two_sided_behind
                          << " initial_old_candidate_median_px=" << percentile(residuals, 0.5)
                          << " candidate_inlier_gate_px=" << gate << " seed=2391 mode=observational_only\n";
  }

  bool buildProblem() {
    std::size_t factor_capacity = 0;
    for (const CameraInsertionEvidenceTrack& track : evidence_.tracks) {
      RASSERT(track.anchors.size() < std::numeric_limits<std::size_t>::max() &&
                  factor_capacity <= std::numeric_limits<std::size_t>::max() - track.anchors.size() - 1U,
              0x013090c13139a2edULL, track.track_id);
      factor_capacity += track.anchors.size() + 1U;
    }
    problem_.reserve(inputs_.fixed_groups.size() + evidence_.tracks.size() + inputs_.active_image_ids.size(),
                     factor_capacity, inputs_.fixed_groups.size() + 2U);
    const ba::ManifoldId pose_manifold =
        problem_.registerManifold(std::make_unique<ba::SE3Manifold>(), "camera_insertion_pose");
    const ba::ManifoldId point_manifold =
        problem_.registerManifold(std::make_unique<ba::HomogeneousPoint3DManifold>(), "camera_insertion_point");

    const std::string routing = addFrameCalibrationGroupBlocks(problem_, inputs_.fixed_groups, inputs_.active_image_ids,
                                                               inputs_.group_by_image, group_blocks_);
    if (!routing.empty()) {
      return fail("CALIBRATION_ROUTING_FAILED:" + routing);
    }

    for (const std::int32_t image_id : inputs_.active_image_ids) {
      const bool candidate = image_id == evidence_.candidate_image_id;
      const InsertionPose* pose = &proposal_.initial_pose;
      if (!candidate) {
        const auto camera = registered_.find(image_id);
        RASSERT(camera != registered_.end(), 0x43f9e6d661da03e2ULL, image_id);
        pose = &camera->second.pose;
      }
      const ba::ParameterBlockId block =
          problem_.addParameterBlock(ba::BaParameterBlockType::PoseSE3, pose_manifold, pose->data(), pose->size(),
                                     !candidate, "camera_insertion_pose_" + std::to_string(image_id));
      const auto inserted = pose_blocks_.emplace(image_id, block);
      RASSERT(inserted.second, 0x3e1b8f570d431cd3ULL, image_id);
      if (candidate) {
        candidate_pose_id_ = static_cast<std::int64_t>(block);
      }
    }

    large_graph_ = largeGraphHintApplies(config_.large_graph_hint_minimum_tracks, evidence_.tracks.size());
    const std::vector<std::uint64_t> optimization_track_indices = selectSpatialEvidenceTrackIndices(
        evidence_, calibrations_, large_graph_ ? config_.optimization_track_limit : 0U);
    std::vector<bool> selected_for_optimization(evidence_.tracks.size(), false);
    for (const std::uint64_t track_index : optimization_track_indices) {
      RASSERT(track_index < selected_for_optimization.size(), 0x27f6b41ae02bc146ULL, track_index);
      selected_for_optimization[static_cast<std::size_t>(track_index)] = true;
    }
    proposal_.solver_tracks = static_cast<std::int32_t>(optimization_track_indices.size());
    proposal_.full_evidence_tracks = static_cast<std::int32_t>(evidence_.tracks.size());
    std::vector<std::int64_t> point_id_by_evidence_index(evidence_.tracks.size(), -1);
    proposal_.existing_points_frozen =
        (large_graph_ && config_.large_graph_hint_freeze_existing_points) ||
        (config_.freeze_existing_points_for_metric_pnp &&
         initializer_.kind == static_cast<std::int32_t>(CameraInsertionInitializerKind::MetricPnp));

    initial_points_.resize(evidence_.tracks.size());
    for (std::size_t i = 0; i < evidence_.tracks.size(); ++i) {
      const CameraInsertionEvidenceTrack& track = evidence_.tracks[i];
      proposal_.factor_observations += static_cast<std::int32_t>(track.anchors.size() + 1U);
      InsertionVector3 p = track.point;
      if (!(proposal_.existing_points_frozen && track.has_point)) {
        InsertionVector3 triangulated{};
        if (triangulateEvidenceTrack(track, proposal_.initial_pose, registered_, &triangulated)) {
          p = triangulated;
        } else if (!track.has_point) {
          return fail("POINT_INITIALIZATION_FAILED_TRACK=" + std::to_string(track.track_id));
        }
      }
      const double z = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2] + 1.0);
      if (!std::isfinite(z) || z <= 1e-12) {
        return fail("NONFINITE_POINT_INITIALIZER_TRACK=" + std::to_string(track.track_id));
      }
      initial_points_[i] = p;
      if (!selected_for_optimization[i]) {
        continue;
      }
      const bool constant = proposal_.existing_points_frozen && track.has_point;
      const double values[4] = {p[0] / z, p[1] / z, p[2] / z, 1.0 / z};
      const ba::ParameterBlockId id =
          problem_.addParameterBlock(ba::BaParameterBlockType::PointHomogeneous3D, point_manifold, values, 4, constant,
                                     "camera_insertion_point_" + std::to_string(track.track_id));
      point_id_by_evidence_index[i] = static_cast<std::int64_t>(id);
      point_blocks_.push_back(PointBlock{i, id, p, constant});
      ++(constant ? proposal_.fixed_existing_points : proposal_.variable_new_points);
    }
    RASSERT(point_blocks_.size() == optimization_track_indices.size(), 0x4eaeebc0b297bf4bULL, point_blocks_.size());

    const WeightedBaLoss loss(std::make_shared<ba::HuberLoss>(config_.huber_delta_px));
    for (const std::uint64_t track_index : optimization_track_indices) {
      RASSERT(track_index < evidence_.tracks.size() && track_index < point_id_by_evidence_index.size(), 0xecbdcfc25fe342bbULL,
              track_index);
      const std::int64_t point_id = point_id_by_evidence_index[static_cast<std::size_t>(track_index)];
      RASSERT(point_id >= 0, 0x289c0538c7a837a8ULL, track_index);
      const CameraInsertionEvidenceTrack& track = evidence_.tracks[static_cast<std::size_t>(track_index)];
      const std::shared_ptr<const ba::LossFunction>& track_loss = loss.forWeight(track.evidence.weight);
      addObservationFactor(evidence_.candidate_image_id, track.pixel, static_cast<ba::ParameterBlockId>(point_id),
                           track_loss);
      for (const CameraInsertionAnchor& anchor : track.anchors) {
        addObservationFactor(anchor.image_id, anchor.pixel, static_cast<ba::ParameterBlockId>(point_id), track_loss);
      }
    }
    const std::string graph = problem_.validate();
    if (!graph.empty()) {
      return fail("INVALID_BUNDLE_GRAPH:" + graph);
    }
    return true;
  }

  void addObservationFactor(std::int32_t image_id, const std::array<double, 2>& pixel, ba::ParameterBlockId point,
                            const std::shared_ptr<const ba::LossFunction>& loss) {
    const auto pose = pose_blocks_.find(image_id);
    RASSERT(pose != pose_blocks_.end(), 0xeb13f108ac635d48ULL, image_id);
    const std::optional<ba::ParameterBlockId> calibration = group_blocks_.blockForImage(image_id);
    RASSERT(calibration.has_value(), 0xe64a888a3a7e1ed0ULL, image_id);
    const CameraInsertionCalibrationGroup* calibration_group = group_blocks_.groupForImage(image_id);
    RASSERT(calibration_group != nullptr, 0x75fb2591216c3518ULL, image_id);
    problem_.addFactor(std::make_unique<ba::MetashapeReprojectionFactor>(pixel[0], pixel[1], 1.0, 0.0, 0.0,
                                                                         calibration_group->calibration.projection),
                       {pose->second, point, *calibration}, loss, "");
    ++proposal_.solver_factor_observations;
  }

  void solve() {
    if (config_.diagnostic_geometry_audit) {
      logAudit("bundle_dlt_", proposal_.initial_pose, initialPointList(), {});
    }
    ba::BaSolveOptions options;
    options.backend = static_cast<ba::BaBackendKind>(config_.bundle_backend);
    options.max_iterations = config_.max_iterations;
    options.num_threads = config_.solver_num_threads;
    options.function_tolerance = config_.bundle_tolerance;
    options.gradient_tolerance = 1e-10;
    options.parameter_tolerance = 1e-10;
    options.linear_solver = ba::BaLinearSolverKind::SparseSchur;
    const Clock::time_point solve_start = Clock::now();
    ba::BaSolveResult solved = ba::solveBaProblem(problem_, options);
    proposal_.solver_wall_seconds = secondsSince(solve_start);
    const Clock::time_point post_start = Clock::now();
    ba::evaluateSolvedFactors(problem_, solved);
    proposal_.ba_diagnostics_seconds = secondsSince(post_start);
    copySolverSummary(solved);
    if (!proposal_.success) {
      proposal_.post_solve_seconds = secondsSince(post_start);
      return;
    }
    unpackPoints(solved);
    evaluateAcceptedNetwork();
    if (config_.diagnostic_anchor_provenance) {
      logProvenanceAfterBundle();
    }
    evaluateFullEvidence();
    evaluatePoseInformation();
    if (config_.diagnostic_geometry_audit) {
      logAudit("bundle_optimized_", proposal_.optimized_pose, proposal_.optimized_points, initialPointList());
    }
    proposal_.post_solve_seconds = secondsSince(post_start);
  }

  void copySolverSummary(const ba::BaSolveResult& solved) {
    proposal_.success = solved.solution_usable;
    proposal_.reason = solved.message;
    proposal_.solver_initial_cost = solved.initial_cost;
    proposal_.solver_final_cost = solved.final_cost;
    proposal_.solver_iterations = solved.iterations;
    proposal_.solver_threads_requested = solved.threads_given;
    proposal_.solver_threads_used = solved.threads_used;
    proposal_.linear_solver_requested = solved.linear_solver_given;
    proposal_.linear_solver_used = solved.linear_solver_used;
    proposal_.ordering_used.assign(solved.ordering_used.begin(), solved.ordering_used.end());
    proposal_.schur_structure = solved.schur_structure_used;
    proposal_.terminal_gradient_inf = solved.terminal_gradient_inf;
    proposal_.terminal_step_norm = solved.terminal_step_norm;
    proposal_.solver_total_seconds = solved.total_seconds;
    proposal_.solver_linear_seconds = solved.linear_solver_seconds;
    proposal_.solver_residual_seconds = solved.residual_seconds;
    proposal_.solver_jacobian_seconds = solved.jacobian_seconds;
    proposal_.solver_pre_seconds = solved.preprocess_seconds;
    proposal_.solver_post_seconds = solved.postprocess_seconds;
  }

  void unpackPoints(const ba::BaSolveResult& solved) {
    const Clock::time_point start = Clock::now();
    const std::int64_t candidate_pose_id = candidate_pose_id_;
    RASSERT(candidate_pose_id >= 0 && static_cast<std::size_t>(candidate_pose_id) < solved.parameter_values.size(),
            0x41fe0893152b2f47ULL, candidate_pose_id);
    const std::vector<double>& optimized_pose = solved.parameter_values[static_cast<std::size_t>(candidate_pose_id)];
    RASSERT(optimized_pose.size() == 7U, 0xe9f9671fb7751712ULL, optimized_pose.size());
    std::copy(optimized_pose.begin(), optimized_pose.end(), proposal_.optimized_pose.begin());

    for (const PointBlock& point_block : point_blocks_) {
      RASSERT(point_block.evidence_index < evidence_.tracks.size() &&
                  static_cast<std::size_t>(point_block.id) < solved.parameter_values.size(),
              0xbe5c84befe07a134ULL, point_block.evidence_index, point_block.id);
      const std::vector<double>& parameters = solved.parameter_values[static_cast<std::size_t>(point_block.id)];
      RASSERT(parameters.size() == 4U && std::isfinite(parameters[3]), 0xa8b71a02aada6049ULL, point_block.id);
      const std::int32_t track_id = evidence_.tracks[point_block.evidence_index].track_id;
      double w = parameters[3];
      if (std::abs(w) <= 1e-12) {
        ++proposal_.points_at_infinity;
        at_infinity_.insert(track_id);
        w = std::signbit(w) ? -1e-12 : 1e-12;
      }
      const InsertionVector3 point =
          point_block.frozen ? point_block.initial
                             : InsertionVector3{parameters[0] / w, parameters[1] / w, parameters[2] / w};
      optimized_by_track_[track_id] = point;
    }
    for (std::size_t track_index = 0; track_index < evidence_.tracks.size(); ++track_index) {
      const CameraInsertionEvidenceTrack& track = evidence_.tracks[track_index];
      if (optimized_by_track_.contains(track.track_id)) {
        continue;
      }
      RASSERT(track_index < initial_points_.size(), 0x870c442ebb2bca03ULL, track_index);
      InsertionVector3 point = initial_points_[track_index];
      if (!track.has_point) {
        InsertionVector3 triangulated{};
        if (triangulateEvidenceTrack(track, proposal_.optimized_pose, registered_, &triangulated)) {
          point = triangulated;
        } else {
          ++proposal_.post_solve_retriangulation_failures;
          retriangulation_failed_.insert(track.track_id);
        }
      }
      optimized_by_track_[track.track_id] = point;
    }
    proposal_.optimized_points.clear();
    proposal_.optimized_points.reserve(evidence_.tracks.size());
    for (const CameraInsertionEvidenceTrack& track : evidence_.tracks) {
      const auto point = optimized_by_track_.find(track.track_id);
      RASSERT(point != optimized_by_track_.end(), 0x50c8c12474db6bdcULL, track.track_id);
      proposal_.optimized_points.push_back(makePoint(track.track_id, point->second));
    }
    proposal_.point_unpack_seconds = secondsSince(start);
    if (proposal_.existing_points_frozen) {
      double movement = 0.0;
      for (const CameraInsertionEvidenceTrack& track : evidence_.tracks) {
        if (track.has_point) {
          const InsertionVector3& q = optimized_by_track_.at(track.track_id);
          movement = std::max(movement, std::hypot(q[0] - track.point[0], q[1] - track.point[1], q[2] - track.point[2]));
        }
      }
      proposal_.existing_point_max_movement = movement;
    }
    RASSERT(!proposal_.existing_points_frozen || proposal_.existing_point_max_movement == 0.0, 0x510599c362121a28ULL,
            proposal_.existing_point_max_movement);
  }

  void evaluateAcceptedNetwork() {
    const Clock::time_point start = Clock::now();
    const CameraInsertionCalibrationGroup* candidate_group = candidate_group_;
    RASSERT(candidate_group != nullptr, 0x57d4d404239f20bfULL, evidence_.candidate_image_id);
    const double gate = config_.accepted_network_inlier_threshold_px;
    double inlier_weight = 0.0;
    double total_weight = 0.0;
    double cost = 0.0;
    std::vector<double> residuals;
    for (const CameraInsertionEvidenceTrack& track : evidence_.tracks) {
      if (!track.has_point) {
        continue;
      }
      const double w = track.evidence.weight;
      const ProjectionError e =
          projectionError(proposal_.optimized_pose, track.point, candidate_group->calibration, track.pixel);
      if (e.valid) {
        ++proposal_.accepted_network_valid;
        residuals.push_back(e.error_px);
        if (e.error_px <= gate) {
          ++proposal_.accepted_network_inliers;
          inlier_weight += w;
        }
        const double truncated = std::min(gate, e.error_px);
        cost += 0.5 * w * truncated * truncated;
      } else {
        ++(e.behind ? proposal_.accepted_network_behind : proposal_.accepted_network_numerical);
        cost += 0.5 * w * gate * gate;
      }
      ++proposal_.accepted_network_tracks;
      total_weight += w;
    }
    if (total_weight > 0.0) {
      proposal_.accepted_network_inlier_ratio = inlier_weight / total_weight;
      proposal_.accepted_network_truncated_cost = cost / total_weight;
    }
    proposal_.accepted_network_median_px = percentile(residuals, 0.5);
    proposal_.accepted_network_p95_px = percentile(residuals, 0.95);
    proposal_.accepted_network_evaluation_seconds = secondsSince(start);
  }

  void logProvenanceAfterBundle() const {
    const CameraInsertionCalibrationGroup* candidate_group = candidate_group_;
    const double gate = config_.accepted_network_inlier_threshold_px;
    std::int32_t old_tracks = 0;
    std::int32_t local_valid = 0;
    std::int32_t local_within_gate = 0;
    std::int32_t missing_pairs = 0;
    std::int32_t motion_nonfinite = 0;
    std::vector<double> local_candidate;
    std::vector<double> old_anchor;
    std::vector<double> local_anchor;
    std::vector<double> motion;
    for (const CameraInsertionEvidenceTrack& track : evidence_.tracks) {
      if (!track.has_point) {
        continue;
      }
      ++old_tracks;
      const auto found = optimized_by_track_.find(track.track_id);
      RASSERT(found != optimized_by_track_.end(), 0x08efb4143f002223ULL, track.track_id);
      const InsertionVector3& q = found->second;
      const double moved = std::hypot(q[0] - track.point[0], q[1] - track.point[1], q[2] - track.point[2]);
      if (std::isfinite(moved)) {
        motion.push_back(moved);
      } else {
        ++motion_nonfinite;
      }
      const ProjectionError local = projectionError(proposal_.optimized_pose, q, candidate_group->calibration, track.pixel);
      if (local.valid) {
        ++local_valid;
        local_candidate.push_back(local.error_px);
        local_within_gate += local.error_px <= gate ? 1 : 0;
      }
      for (const CameraInsertionAnchor& anchor : track.anchors) {
        const auto camera = registered_.find(anchor.image_id);
        const CameraInsertionCalibrationGroup* group = groupForImage(calibrations_, anchor.image_id);
        RASSERT(camera != registered_.end() && group != nullptr, 0x77352da8ef91ee4dULL, anchor.image_id);
        const ProjectionError old_error =
            projectionError(camera->second.pose, track.point, group->calibration, anchor.pixel);
        const ProjectionError local_error = projectionError(camera->second.pose, q, group->calibration, anchor.pixel);
        if (old_error.valid) {
          old_anchor.push_back(old_error.error_px);
        }
        if (local_error.valid) {
          local_anchor.push_back(local_error.error_px);
        }
        if (!old_error.valid || !local_error.valid) {
          ++missing_pairs;
        }
      }
    }
    sfmLogLine(std::cout) << "[camera-insertion-xyz-provenance] stage=same_track_after_bundle image_id="
                          << evidence_.candidate_image_id << " initializer=" << kind_name_
                          << " old_track_count=" << old_tracks
                          << " old_candidate_valid=" << proposal_.accepted_network_valid
                          << " old_candidate_4px=" << proposal_.accepted_network_inliers
                          << " local_candidate_valid=" << local_valid << " local_candidate_4px=" << local_within_gate
                          << " local_candidate_median_px=" << percentile(local_candidate, 0.5)
                          << " old_anchor_valid=" << old_anchor.size()
                          << " old_anchor_median_px=" << percentile(old_anchor, 0.5)
                          << " local_anchor_valid=" << local_anchor.size()
                          << " local_anchor_median_px=" << percentile(local_anchor, 0.5)
                          << " missing_anchor_pair_projections=" << missing_pairs
                          << " xyz_motion_finite=" << motion.size() << " xyz_motion_nonfinite=" << motion_nonfinite
                          << " xyz_motion_median=" << percentile(motion, 0.5)
                          << " xyz_motion_p95=" << percentile(motion, 0.95) << " candidate_inlier_gate_px=" << gate
                          << " seed=2391 mode=observational_only\n";
  }

  void evaluateFullEvidence() {
    const Clock::time_point start = Clock::now();
    const double delta = config_.huber_delta_px;
    double valid_weight = 0.0;
    double cost = 0.0;
    std::vector<double> residuals;
    std::vector<InsertionVector3> centers;
    proposal_.committable_points.clear();
    for (const CameraInsertionEvidenceTrack& track : evidence_.tracks) {
      const auto found = optimized_by_track_.find(track.track_id);
      RASSERT(found != optimized_by_track_.end(), 0x7111dac45e3ff028ULL, track.track_id);
      const InsertionVector3& point = found->second;
      bool committable = !at_infinity_.contains(track.track_id) && !retriangulation_failed_.contains(track.track_id);
      const double w = track.evidence.weight;
      centers.clear();
      const auto evaluate = [&](std::int32_t image_id, const std::array<double, 2>& pixel) {
        const InsertionPose* pose = &proposal_.optimized_pose;
        if (image_id != evidence_.candidate_image_id) {
          const auto camera = registered_.find(image_id);
          RASSERT(camera != registered_.end(), 0x440c0c07109d5543ULL, image_id);
          pose = &camera->second.pose;
        }
        const CameraInsertionCalibrationGroup* group = groupForImage(calibrations_, image_id);
        RASSERT(group != nullptr, 0xbf12d4fb02a73660ULL, image_id);
        centers.push_back({(*pose)[4], (*pose)[5], (*pose)[6]});
        const ProjectionError e = projectionError(*pose, point, group->calibration, pixel);
        if (e.valid) {
          ++proposal_.valid;
          valid_weight += w;
          residuals.push_back(e.error_px);
          const double r = e.error_px;
          cost += w * (r <= delta ? 0.5 * r * r : delta * (r - 0.5 * delta));
        } else {
          ++(e.behind ? proposal_.behind : proposal_.numerical);
          committable = false;
        }
      };
      evaluate(evidence_.candidate_image_id, track.pixel);
      for (const CameraInsertionAnchor& anchor : track.anchors) {
        evaluate(anchor.image_id, anchor.pixel);
      }
      if (committable) {
        TriangulatedPoint committed = makePoint(track.track_id, point);
        committed.observation_count = static_cast<std::int32_t>(track.anchors.size() + 1U);
        committed.triangulation_angle_deg = widestRayAngleDegrees(point, centers);
        committed.label = "camera_insertion_bundle";
        proposal_.committable_points.push_back(std::move(committed));
      }
    }
    proposal_.median_px = percentile(residuals, 0.5);
    proposal_.p95_px = percentile(residuals, 0.95);
    proposal_.robust_cost_per_valid = valid_weight > 0.0 ? cost / valid_weight : -1.0;
    proposal_.full_evidence_evaluation_seconds = secondsSince(start);
  }

  void evaluatePoseInformation() {
    const Clock::time_point start = Clock::now();
    PointIndex points_by_track;
    points_by_track.reserve(optimized_by_track_.size());
    for (const auto& [track_id, point] : optimized_by_track_) {
      points_by_track.emplace(track_id, point);
    }
    const CameraInsertionPoseInformation information =
        computePoseInformation(evidence_, proposal_.optimized_pose, points_by_track, registered_, calibrations_,
                               config_.huber_delta_px, large_graph_ ? config_.pose_information_track_limit : 0U);
    proposal_.information_eigenvalues = information.eigenvalues;
    proposal_.weakest_information = information.eigenvalues[0];
    proposal_.rank = information.rank;
    proposal_.information_condition = information.condition;
    proposal_.information_tracks = information.tracks;
    // The candidate's baseline: the median distance from its refined centre to the fixed cameras.
    std::vector<double> baselines;
    for (const std::int32_t image_id : inputs_.active_image_ids) {
      if (image_id == evidence_.candidate_image_id) {
        continue;
      }
      const auto& pose = registered_.at(image_id).pose;
      baselines.push_back(std::hypot(pose[4] - proposal_.optimized_pose[4], pose[5] - proposal_.optimized_pose[5],
                                     pose[6] - proposal_.optimized_pose[6]));
    }
    proposal_.candidate_baseline_median = percentile(baselines, 0.5);
    proposal_.pose_information_seconds = secondsSince(start);
  }

  std::vector<TriangulatedPoint> initialPointList() const {
    std::vector<TriangulatedPoint> points;
    points.reserve(evidence_.tracks.size());
    for (std::size_t i = 0; i < evidence_.tracks.size() && i < initial_points_.size(); ++i) {
      points.push_back(makePoint(evidence_.tracks[i].track_id, initial_points_[i]));
    }
    return points;
  }

  void logAudit(const std::string& prefix, const InsertionPose& pose, const std::vector<TriangulatedPoint>& points,
                const std::vector<TriangulatedPoint>& reference) const {
    if (inputs_.registered_cameras == nullptr) {
      return;
    }
    logCameraInsertionGeometryAudit(prefix + kind_name_, evidence_, pose, points, *inputs_.registered_cameras,
                                    calibrations_, config_.huber_delta_px,
                                    config_.accepted_network_inlier_threshold_px, reference);
  }

  struct PointBlock {
    std::size_t evidence_index = 0;
    ba::ParameterBlockId id = 0;
    InsertionVector3 initial{0.0, 0.0, 0.0};
    bool frozen = false;
  };

  const CameraInsertionBundleProposalInputs& inputs_;
  const CameraInsertionRefineConfig& config_;
  const CameraInsertionEvidence& evidence_;
  const CameraInsertionCalibrationState& calibrations_;
  const RegisteredCameraIndex& registered_;
  const CameraInsertionInitializer& initializer_;
  const CameraInsertionCalibrationGroup* candidate_group_ = nullptr;
  std::string kind_name_;
  Clock::time_point start_;
  CameraInsertionBundleProposal proposal_;
  ba::BaProblem problem_;
  FrameCalibrationGroupBlocks group_blocks_;
  std::unordered_map<std::int32_t, ba::ParameterBlockId> pose_blocks_;
  std::int64_t candidate_pose_id_ = -1;
  bool large_graph_ = false;
  std::vector<InsertionVector3> initial_points_;
  std::vector<PointBlock> point_blocks_;
  std::unordered_map<std::int32_t, InsertionVector3> optimized_by_track_;
  std::unordered_set<std::int32_t> at_infinity_;
  std::unordered_set<std::int32_t> retriangulation_failed_;
};


// The multi-view DLT point of all anchors of the track; false unless exactly one finite point comes back.
bool triangulateFromAllAnchors(const CameraInsertionEvidenceTrack& track, const RegisteredCameraIndex& registered,
                               const CameraInsertionCalibrationState& calibrations, InsertionVector3* point) {
  std::vector<geometry::TriangulationView> views;
  std::vector<std::vector<geometry::Point2>> observations;
  std::vector<CentralCameraCalibration> cameras;
  for (const CameraInsertionAnchor& anchor : track.anchors) {
    const auto camera = registered.find(anchor.image_id);
    const CameraInsertionCalibrationGroup* group = groupForImage(calibrations, anchor.image_id);
    RASSERT(camera != registered.end() && group != nullptr, 0x53093481448a65ecULL, anchor.image_id);
    const std::array<double, 12> projection = poseProjectionMatrix(camera->second.pose);
    geometry::TriangulationView view;
    view.rotation = {projection[0], projection[1], projection[2], projection[4],  projection[5],
                     projection[6], projection[8], projection[9], projection[10]};
    view.translation = {projection[3], projection[7], projection[11]};
    views.push_back(view);
    observations.push_back({anchor.pixel});
    CentralCameraCalibration centred = group->calibration;  // the camera model takes a centre offset
    centred.cx -= 0.5 * centred.width;
    centred.cy -= 0.5 * centred.height;
    cameras.push_back(centred);
  }
  const geometry::TriangulationResult triangulated =
      geometry::triangulatePointsMultiViewDlt(views, observations, cameras);
  if (triangulated.points.size() != 1U) {
    return false;
  }
  const geometry::TriangulatedHomogeneousPoint& solved = triangulated.points.front();
  *point = {solved.x, solved.y, solved.z};
  return std::isfinite(solved.x) && std::isfinite(solved.y) && std::isfinite(solved.z);
}

// The image and camera count for which the pre-bundle anchor provenance line is written.
constexpr std::int32_t kAnchorProvenanceImage = 39;
constexpr std::size_t kAnchorProvenanceRegisteredCameras = 3;

// Stored against re-triangulated anchor points of the candidate's old tracks, before any bundle.
void logPreBundleAnchorProvenance(const CameraInsertionEvidence& evidence,
                                  const std::vector<CameraInsertionInitializer>& initializers,
                                  const RegisteredCameraIndex& registered,
                                  const CameraInsertionCalibrationState& calibrations,
                                  const CameraInsertionRefineConfig& config) {
  const CameraInsertionCalibrationGroup* candidate_group = groupForImage(calibrations, evidence.candidate_image_id);
  RASSERT(candidate_group != nullptr, 0x6bc6fdd398702691ULL, evidence.candidate_image_id);
  const double gate = config.accepted_network_inlier_threshold_px;
  const auto bearing = std::find_if(initializers.begin(), initializers.end(), [](const CameraInsertionInitializer& i) {
    return i.available && i.kind == static_cast<std::int32_t>(CameraInsertionInitializerKind::MultiEdgeBearing);
  });
  std::int32_t old_tracks = 0, two_anchor_tracks = 0, triangulated = 0, triangulation_failed = 0;
  std::int32_t exact = 0, above = 0, wide_angles = 0;
  std::int32_t old_valid = 0, new_valid = 0, old_within = 0, new_within = 0;
  double motion_max = 0.0;
  std::vector<double> motions, baselines, ratios, angles, old_anchor, new_anchor, old_candidate, new_candidate;
  for (const CameraInsertionEvidenceTrack& track : evidence.tracks) {
    if (!track.has_point) {
      continue;
    }
    ++old_tracks;
    const std::size_t k = track.anchors.size();
    two_anchor_tracks += k == 2U ? 1 : 0;
    InsertionVector3 point{};
    if (k < 2U || !triangulateFromAllAnchors(track, registered, calibrations, &point)) {
      ++triangulation_failed;
      continue;
    }
    ++triangulated;
    const double motion = std::hypot(point[0] - track.point[0], point[1] - track.point[1], point[2] - track.point[2]);
    motions.push_back(motion);
    exact += point == track.point ? 1 : 0;
    above += motion > 1e-12 ? 1 : 0;
    motion_max = std::max(motion_max, motion);
    if (k == 2U) {
      const RegisteredCamera& a = registered.at(track.anchors[0].image_id);
      const RegisteredCamera& b = registered.at(track.anchors[1].image_id);
      const double baseline = std::hypot(a.pose[4] - b.pose[4], a.pose[5] - b.pose[5], a.pose[6] - b.pose[6]);
      baselines.push_back(baseline);
      if (baseline > 1e-12) {
        ratios.push_back(motion / baseline);
      }
      const InsertionVector3 da =
          worldRayDirection({a.pose[0], a.pose[1], a.pose[2], a.pose[3]}, track.anchors[0].unit_bearing);
      const InsertionVector3 db =
          worldRayDirection({b.pose[0], b.pose[1], b.pose[2], b.pose[3]}, track.anchors[1].unit_bearing);
      const double angle = std::acos(std::clamp(dot3(da, db), -1.0, 1.0)) * 180.0 / M_PI;
      angles.push_back(angle);
      wide_angles += angle >= 2.0 ? 1 : 0;
    }
    for (const CameraInsertionAnchor& anchor : track.anchors) {
      const RegisteredCamera& camera = registered.at(anchor.image_id);
      const CentralCameraCalibration& calibration = groupForImage(calibrations, anchor.image_id)->calibration;
      const ProjectionError old_error = projectionError(camera.pose, track.point, calibration, anchor.pixel);
      const ProjectionError new_error = projectionError(camera.pose, point, calibration, anchor.pixel);
      if (old_error.valid) old_anchor.push_back(old_error.error_px);
      if (new_error.valid) new_anchor.push_back(new_error.error_px);
    }
    if (bearing != initializers.end()) {
      const InsertionPose pose = initializerPose(*bearing);
      const ProjectionError old_error = projectionError(pose, track.point, candidate_group->calibration, track.pixel);
      const ProjectionError new_error = projectionError(pose, point, candidate_group->calibration, track.pixel);
      if (old_error.valid) {
        ++old_valid;
        old_candidate.push_back(old_error.error_px);
        old_within += old_error.error_px <= gate ? 1 : 0;
      }
      if (new_error.valid) {
        ++new_valid;
        new_candidate.push_back(new_error.error_px);
        new_within += new_error.error_px <= gate ? 1 : 0;
      }
    }
  }
  sfmLogLine(std::cout) << "[camera-insertion-anchor-provenance] stage=pre_bundle image_id="
                        << evidence.candidate_image_id << " old_tracks=" << old_tracks
                        << " two_anchor_tracks=" << two_anchor_tracks << " triangulated=" << triangulated
                        << " triangulation_failed=" << triangulation_failed << " exact_xyz_matches=" << exact
                        << " xyz_motion_above_1e12=" << above << " xyz_motion_max=" << motion_max
                        << " two_anchor_angle_ge_2deg=" << wide_angles
                        << " angle_median_deg=" << percentile(angles, 0.5)
                        << " baseline_median=" << percentile(baselines, 0.5)
                        << " xyz_motion_median=" << percentile(motions, 0.5)
                        << " xyz_motion_p95=" << percentile(motions, 0.95)
                        << " xyz_motion_over_baseline_median=" << percentile(ratios, 0.5)
                        << " old_anchor_median_px=" << percentile(old_anchor, 0.5)
                        << " triangulated_anchor_median_px=" << percentile(new_anchor, 0.5)
                        << " old_candidate_valid=" << old_valid << " triangulated_candidate_valid=" << new_valid
                        << " old_candidate_4px=" << old_within << " triangulated_candidate_4px=" << new_within
                        << " old_candidate_median_px=" << percentile(old_candidate, 0.5)
                        << " triangulated_candidate_median_px=" << percentile(new_candidate, 0.5)
                        << " candidate_pose=unrefined_multi_edge gate_px=" << gate
                        << " seed=2391 mode=observational_only\n";
}

}  // namespace

void solveInitializerBundleProposal(std::uint64_t initializer_slot, const CameraInsertionBundleProposalInputs& inputs,
                                    std::vector<std::optional<CameraInsertionBundleProposal>>& proposal_slots) {
  RASSERT(inputs.initializers != nullptr && inputs.config != nullptr && inputs.calibrations != nullptr &&
              inputs.evidence != nullptr && inputs.registered != nullptr,
          0x5b625b3f81daffceULL, initializer_slot);
  const std::vector<CameraInsertionInitializer>& initializers = *inputs.initializers;
  RASSERT(initializer_slot < initializers.size() && initializer_slot < proposal_slots.size(), 0xf06902072d7bb161ULL,
          initializer_slot, initializers.size(), proposal_slots.size());
  if (!initializers[static_cast<std::size_t>(initializer_slot)].available) {
    return;
  }
  proposal_slots[static_cast<std::size_t>(initializer_slot)] = BundleProposalJob(initializer_slot, inputs).run();
}

bool admissibleBundleProposal(const CameraInsertionBundleProposal& proposal, const CameraInsertionRefineConfig& config) {
  const double n = static_cast<double>(proposal.factor_observations);
  const bool any = proposal.factor_observations >= 1;
  const double valid_ratio = any ? static_cast<double>(proposal.valid) / n : 0.0;
  const double behind_ratio = any ? static_cast<double>(proposal.behind) / n : 1.0;
  const double numerical_ratio = any ? static_cast<double>(proposal.numerical) / n : 1.0;
  return proposal.success && proposal.valid > 0 && proposal.rank >= 6 &&
         valid_ratio >= config.minimum_valid_observation_ratio &&
         behind_ratio <= config.maximum_behind_observation_ratio &&
         numerical_ratio <= config.maximum_numerical_failure_ratio && std::isfinite(proposal.median_px) &&
         proposal.median_px <= config.maximum_residual_median_px;
}

CameraInsertionRefinement refineCameraInsertionInitializers(const CameraInsertionEvidence& evidence,
                                                            const std::vector<CameraInsertionInitializer>& initializers,
                                                            const std::vector<RegisteredCamera>& registered,
                                                            const CameraInsertionCalibrationState& calibrations,
                                                            const CameraInsertionRefineConfig& config) {
  CameraInsertionRefinement result;
  if (!evidence.valid) {
    result.bundle_reason = evidence.reason;
    return result;
  }
  RASSERT(config.max_iterations > 0 && config.solver_num_threads > 0 && config.maximum_proposal_workers > 0 &&
              finitePositive(config.huber_delta_px),
          0x86bb65d7d66b2c9bULL, config.max_iterations, config.solver_num_threads, config.maximum_proposal_workers);
  RASSERT(finiteRatio(config.minimum_valid_observation_ratio), 0x194de86add2f5f6fULL, config.minimum_valid_observation_ratio);
  RASSERT(!evidence.tracks.empty(), 0xaaffa0086820d2deULL, evidence.candidate_image_id);
  {
    std::unordered_set<std::int32_t> track_ids;
    for (const CameraInsertionEvidenceTrack& track : evidence.tracks) {
      const auto inserted = track_ids.insert(track.track_id);
      RASSERT(inserted.second, 0xac124616764b1984ULL, track.track_id);
    }
  }
  RASSERT(finiteRatio(config.maximum_behind_observation_ratio) && finiteRatio(config.maximum_numerical_failure_ratio) &&
              finitePositive(config.accepted_network_inlier_threshold_px) &&
              finitePositive(config.maximum_residual_median_px),
          0x99d7f7cb3c829501ULL);

  RegisteredCameraIndex camera_by_image;
  camera_by_image.reserve(registered.size());
  for (const RegisteredCamera& camera : registered) {
    const auto inserted = camera_by_image.emplace(camera.image_id, camera);
    RASSERT(inserted.second, 0x19ff21ef1216d1d2ULL, camera.image_id);
  }

  if (config.diagnostic_anchor_provenance && evidence.candidate_image_id == kAnchorProvenanceImage &&
      registered.size() == kAnchorProvenanceRegisteredCameras) {
    logPreBundleAnchorProvenance(evidence, initializers, camera_by_image, calibrations, config);
  }

  // The cameras of the common problem: every anchor image, and the candidate itself, whose pose block is the
  // free one.
  std::set<std::int32_t> active;
  active.insert(evidence.candidate_image_id);
  for (const CameraInsertionEvidenceTrack& track : evidence.tracks) {
    for (const CameraInsertionAnchor& anchor : track.anchors) {
      active.insert(anchor.image_id);
    }
  }
  CameraInsertionBundleProposalInputs inputs;
  inputs.active_image_ids.assign(active.begin(), active.end());
  std::set<std::int32_t> active_group_ids;
  for (const std::int32_t image_id : inputs.active_image_ids) {
    const auto owner = calibrations.group_by_image.find(image_id);
    RASSERT(owner != calibrations.group_by_image.end(), 0xfa7afa3f79d6949cULL, image_id);
    active_group_ids.insert(owner->second);
    inputs.group_by_image.emplace(image_id, owner->second);
  }
  for (const CameraInsertionCalibrationGroup& group : calibrations.groups) {
    if (active_group_ids.contains(group.group_id)) {
      CameraInsertionCalibrationGroup fixed = group;
      fixed.free_mask = emptyIntrinsicsMask();
      inputs.fixed_groups.push_back(std::move(fixed));
    }
  }
  RASSERT(inputs.fixed_groups.size() == active_group_ids.size(), 0xcdb48f0767d78fdaULL, inputs.fixed_groups.size(),
          active_group_ids.size());
  RASSERT(initializers.size() <= static_cast<std::size_t>(std::numeric_limits<int>::max()), 0x65256a1fe0214c20ULL,
          initializers.size());

  inputs.initializers = &initializers;
  inputs.config = &config;
  inputs.calibrations = &calibrations;
  inputs.evidence = &evidence;
  inputs.registered = &camera_by_image;
  inputs.registered_cameras = &registered;
  std::vector<std::optional<CameraInsertionBundleProposal>> proposal_slots(initializers.size());
  result.bundle_proposal_jobs = static_cast<std::int32_t>(
      std::count_if(initializers.begin(), initializers.end(),
                    [](const CameraInsertionInitializer& initializer) { return initializer.available; }));
  const std::int32_t workers = std::max(1, std::min(result.bundle_proposal_jobs, config.maximum_proposal_workers));
  const Clock::time_point start = Clock::now();
  result.bundle_proposal_workers = runBoundedIndexedOpenMpJobs(
      initializers.size(), workers,
      [&](std::uint64_t slot) { solveInitializerBundleProposal(slot, inputs, proposal_slots); });
  result.bundle_proposal_wall_seconds = secondsSince(start);

  for (std::optional<CameraInsertionBundleProposal>& slot : proposal_slots) {
    if (slot.has_value()) {
      result.bundle_proposal_cumulative_seconds += slot->elapsed_seconds;
      result.proposals.push_back(std::move(*slot));
    }
  }

  if (result.proposals.size() == 2U && result.proposals[0].success && result.proposals[1].success) {
    const InsertionPose& a = result.proposals[0].optimized_pose;
    const InsertionPose& b = result.proposals[1].optimized_pose;
    result.refined_hypothesis_rotation_difference_deg = rotationMatrixAngleDegrees(
        quaternionToRotation({a[0], a[1], a[2], a[3]}), quaternionToRotation({b[0], b[1], b[2], b[3]}));
    const double scene = std::max(
        (result.proposals[0].candidate_baseline_median + result.proposals[1].candidate_baseline_median) * 0.5, 1e-6);
    result.refined_hypothesis_center_scene_ratio = std::hypot(a[4] - b[4], a[5] - b[5], a[6] - b[6]) / scene;
  }

  for (std::size_t i = 0; i < result.proposals.size(); ++i) {
    const CameraInsertionBundleProposal& proposal = result.proposals[i];
    if (!admissibleBundleProposal(proposal, config)) {
      continue;
    }
    if (result.bundle_selected < 0 ||
        proposal.robust_cost_per_valid <
            result.proposals[static_cast<std::size_t>(result.bundle_selected)].robust_cost_per_valid) {
      result.bundle_selected = static_cast<std::int32_t>(i);
    }
  }
  result.bundle_reason =
      result.bundle_selected >= 0 ? "SHADOW_LOWEST_COMMON_ROBUST_COST" : "NO_ADMISSIBLE_COMMON_BUNDLE_PROPOSAL";
  return result;
}

CameraInsertionRefineCall makeCameraInsertionRefineCall(const std::vector<RegisteredCamera>& registered,
                                                        const CameraInsertionCalibrationState& calibrations,
                                                        const CameraInsertionRefineConfig& config) {
  return [&registered, &calibrations, config](const CameraInsertionEvidence& evidence,
                                              const std::vector<CameraInsertionInitializer>& initializers,
                                              std::int32_t solver_threads, std::int32_t proposal_workers) {
    CameraInsertionRefineConfig job_config = config;
    job_config.solver_num_threads = solver_threads;
    job_config.maximum_proposal_workers = proposal_workers;
    return refineCameraInsertionInitializers(evidence, initializers, registered, calibrations, job_config);
  };
}

void runBundleJob(std::uint64_t job, const std::vector<std::size_t>& bundle_order, const BundlePhaseBudget& budget,
                  std::uint64_t total_thread_budget, std::uint64_t ba_total_thread_budget,
                  const std::vector<RegisteredCamera>& registered, const CameraInsertionCalibrationState& calibrations,
                  const CameraInsertionRefineConfig& config, std::vector<CameraInsertionCandidate>& candidates) {
  runBundleJob(job, bundle_order, budget, total_thread_budget, ba_total_thread_budget,
               makeCameraInsertionRefineCall(registered, calibrations, config), candidates);
}

}  // namespace halvestra::algorithms::sfm
