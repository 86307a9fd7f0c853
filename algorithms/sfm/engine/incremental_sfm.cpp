#include "algorithms/sfm/engine/incremental_sfm.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <utility>

#include "algorithms/sfm/core/sfm_log_line.h"
#include "algorithms/sfm/engine/incremental_sfm_engine.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {

const char* admissionProfileName(AdmissionProfile profile) {
  switch (profile) {
    case AdmissionProfile::ProductionZedize:
      return "production_zedize";
    case AdmissionProfile::LadderLike:
      return "ladder_like";
  }
  return "unknown";
}

const char* finalBaIntrinsicsPolicyName(FinalBaIntrinsicsPolicy policy) {
  switch (policy) {
    case FinalBaIntrinsicsPolicy::Core8:
      return "core8";
    case FinalBaIntrinsicsPolicy::Fixed:
      return "fixed";
  }
  return "unknown";
}

void IncrementalSfmStepDiagnostic::setPnpCounts(std::int32_t correspondences, std::int32_t inliers) {
  pnp_correspondences = correspondences;
  pnp_inliers = inliers;
  if (correspondences > 0 && inliers >= 0) {
    pnp_inlier_ratio = static_cast<double>(inliers) / static_cast<double>(correspondences);
  }
}

IncrementalFinalBaConfig IncrementalSfmEngineConfig::engineFinalBaDefaults() {
  IncrementalFinalBaConfig final_ba;
  final_ba.bounded_track_lifecycle = BoundedTrackLifecycle::WideInsertionRestoreAfterFinalAlignment;
  return final_ba;
}

namespace internal {

IncrementalSfmEngineConfig makeIncrementalSfmEngineConfig(const IncrementalSfmConfig& config,
                                                          IncrementalSfmEngineConfig engine) {
  RASSERT(config.total_thread_budget >= 1 && config.solver_threads >= 1 && config.candidate_ba_solver_threads >= 1 &&
              config.intermediate_ba_solver_threads >= 0 && config.final_ba_solver_threads >= 0 &&
              config.solver_threads <= config.total_thread_budget &&
              config.candidate_ba_solver_threads <= config.total_thread_budget &&
              config.camera_insertion_cheap_evidence_workers > 0 &&
              config.camera_insertion_maximum_initializer_candidates > 0 &&
              config.camera_insertion_maximum_bundle_candidates > 0 &&
              config.camera_insertion_bundle_max_iterations > 0 &&
              std::is_sorted(config.camera_insertion_focal_sweep_excluded_group_ids.begin(),
                             config.camera_insertion_focal_sweep_excluded_group_ids.end()) &&
              std::adjacent_find(config.camera_insertion_focal_sweep_excluded_group_ids.begin(),
                                 config.camera_insertion_focal_sweep_excluded_group_ids.end()) ==
                  config.camera_insertion_focal_sweep_excluded_group_ids.end() &&
              (!config.camera_insertion_adaptive_bundle.enabled ||
               (config.camera_insertion_adaptive_bundle.minimum_factor_observations > 0U &&
                config.camera_insertion_adaptive_bundle.minimum_existing_points > 0)) &&
              config.stall_recovery_full_ba_cycles >= 0 &&
              config.complete_ba_dense_schur_maximum_independent_cameras >= 0 &&
              config.target_projections_per_camera >= 0 && config.complete_ba_camera_interval >= 0 &&
              config.minimum_camera_additions_before_complete_ba >= 0 &&
              config.maximum_remaining_images_before_final_ba >= 0 &&
              config.complete_ba_geometry_max_iterations > 0 && config.complete_ba_intrinsics_max_iterations > 0 &&
              config.complete_ba_focal_continuation_max_iterations > 0,
          0x7c3e95a1d0f2b648ULL, config.total_thread_budget, config.solver_threads, config.candidate_ba_solver_threads,
          config.intermediate_ba_solver_threads, config.final_ba_solver_threads,
          config.camera_insertion_cheap_evidence_workers, config.camera_insertion_maximum_initializer_candidates,
          config.camera_insertion_maximum_bundle_candidates, config.camera_insertion_bundle_max_iterations,
          config.complete_ba_geometry_max_iterations, config.complete_ba_intrinsics_max_iterations,
          config.complete_ba_focal_continuation_max_iterations,
          config.camera_insertion_focal_sweep_excluded_group_ids.size(),
          config.camera_insertion_adaptive_bundle.minimum_factor_observations,
          config.camera_insertion_adaptive_bundle.minimum_existing_points, config.stall_recovery_full_ba_cycles,
          config.complete_ba_camera_interval, config.minimum_camera_additions_before_complete_ba,
          config.maximum_remaining_images_before_final_ba);

  const std::int32_t bundle_threads = config.solver_threads;
  const auto budget = static_cast<std::uint64_t>(config.total_thread_budget);

  // The complete, final and stall-recovery bundle adjustments.
  IncrementalFinalBaConfig& final_ba = engine.final_ba;
  final_ba.complete_ba_callback = config.complete_ba_callback;
  final_ba.ba_backend = config.complete_ba_backend;
  final_ba.requested_linear_solver = config.complete_ba_linear_solver;
  final_ba.dense_schur_maximum_independent_cameras = config.complete_ba_dense_schur_maximum_independent_cameras;
  final_ba.ba_backend_option = config.complete_ba_backend_option;
  final_ba.ba_backend_flag = config.complete_ba_backend_flag;
  final_ba.enabled = config.final_ba_mandatory;
  final_ba.required_intrinsics = config.final_ba_required_intrinsics;
  final_ba.final_ba_intrinsics_policy = isEmptyIntrinsicsMask(config.final_ba_required_intrinsics)
                                            ? FinalBaIntrinsicsPolicy::Fixed
                                            : FinalBaIntrinsicsPolicy::Core8;
  final_ba.geometry_iterations = config.complete_ba_geometry_max_iterations;
  final_ba.intrinsics_iterations = config.complete_ba_intrinsics_max_iterations;
  final_ba.focal_continuation_iterations = config.complete_ba_focal_continuation_max_iterations;
  final_ba.solver_threads = config.final_ba_solver_threads >= 1 ? config.final_ba_solver_threads : bundle_threads;
  final_ba.target_projections_per_camera = config.target_projections_per_camera;
  final_ba.bounded_track_lifecycle = config.bounded_track_lifecycle;
  final_ba.focal_only_before_required_intrinsics = config.every_complete_ba_focal_only_then_core8;
  final_ba.staged_ba_pass_through = config.staged_ba_pass_through;
  final_ba.held_out_enabled = config.held_out_complete_ba;

  // The rig bundle-adjustment transactions.
  engine.rig_ba.ba_backend = config.complete_ba_backend;
  engine.rig_ba.requested_linear_solver = config.complete_ba_linear_solver;
  engine.rig_ba.solver_threads = final_ba.solver_threads;

  // Threads.
  engine.total_thread_budget = budget;
  engine.ba_total_thread_budget = static_cast<std::uint64_t>(config.solver_threads);
  engine.maximum_ba_solver_threads = config.candidate_ba_solver_threads;
  engine.intermediate_ba_solver_num_threads =
      config.intermediate_ba_solver_threads >= 1 ? config.intermediate_ba_solver_threads : bundle_threads;

  // Camera insertion.
  engine.admission_profile = config.admission_profile;
  engine.camera_insertion_mode = config.camera_insertion_mode;
  engine.camera_insertion_initializer_callback = config.camera_insertion_initializer_callback;
  engine.camera_insertion_dense_cheap_evidence_image_lookup = config.camera_insertion_dense_cheap_evidence_image_lookup;
  engine.camera_insertion_bitset_cheap_evidence_connectivity =
      config.camera_insertion_bitset_cheap_evidence_connectivity;
  engine.camera_insertion_cheap_evidence_workers =
      std::min(static_cast<std::uint64_t>(config.camera_insertion_cheap_evidence_workers), budget);
  engine.camera_insertion_maximum_initializer_candidates = config.camera_insertion_maximum_initializer_candidates;
  engine.camera_insertion_maximum_bundle_candidates = config.camera_insertion_maximum_bundle_candidates;
  engine.camera_insertion_bundle_max_iterations = config.camera_insertion_bundle_max_iterations;
  engine.camera_insertion_focal_policy = config.camera_insertion_focal_policy;
  engine.camera_insertion_initial_focal_established = config.camera_insertion_initial_focal_established;
  engine.camera_insertion_focal_sweep_excluded_group_ids = config.camera_insertion_focal_sweep_excluded_group_ids;
  engine.large_graph_hint_minimum_tracks = config.large_graph_hint_minimum_tracks;
  engine.large_graph_hint_optimization_tracks = config.large_graph_hint_optimization_tracks;
  engine.large_graph_hint_pose_information_tracks = config.large_graph_hint_pose_information_tracks;
  engine.large_graph_hint_freeze_existing_points = config.large_graph_hint_freeze_existing_points;
  engine.camera_insertion_geometry_audit = config.camera_insertion_geometry_audit;
  engine.camera_insertion_adaptive_bundle = config.camera_insertion_adaptive_bundle;
  engine.camera_insertion_temporal_evidence = config.camera_insertion_temporal_evidence;  // shares the storage
  engine.anchor_retriangulated_pnp = config.anchor_retriangulated_pnp;
  engine.anchor_retriangulated_pnp_always = config.anchor_retriangulated_pnp_always;
  engine.camera_insertion_transaction_observer = config.camera_insertion_transaction_observer;

  // Tracks and points.
  engine.singleton_track_filter = config.singleton_track_filter;
  engine.track_id_layout = config.track_id_layout;
  engine.dense_track_exclusion_mask = config.dense_track_exclusion_mask;
  engine.allowed_image_ids = config.allowed_image_ids;
  engine.use_retained_points_after_failed_retriangulation = config.use_retained_points_after_failed_retriangulation;
  engine.ladder_pnp_good_point_filter = config.ladder_pnp_good_point_filter;
  engine.exclude_pnp_rejected_existing_tracks_from_insertion =
      config.exclude_pnp_rejected_existing_tracks_from_insertion;

  // Complete bundle adjustments.
  engine.pre_growth_complete_ba = config.pre_growth_complete_ba;
  engine.first_complete_ba_focal_only_then_core8 = config.first_complete_ba_focal_only_then_core8;
  engine.focal_only_new_groups_since_latest_complete_ba = config.focal_only_new_groups_since_latest_complete_ba;
  engine.focal_only_fix_previous_complete_ba_cameras = config.focal_only_fix_previous_complete_ba_cameras;
  engine.focal_only_fix_previous_complete_ba_points = config.focal_only_fix_previous_complete_ba_points;
  engine.periodic_full_ba_camera_interval = config.complete_ba_camera_interval;
  engine.periodic_full_ba_minimum_additions = config.minimum_camera_additions_before_complete_ba;
  engine.periodic_full_ba_max_remaining_images = config.maximum_remaining_images_before_final_ba;
  engine.stall_recovery_full_ba_cycles = config.stall_recovery_full_ba_cycles;
  engine.stall_full_ba_minimum_camera_additions = config.stall_full_ba_minimum_camera_additions;

  // Rigs.
  engine.rig_capture_completion = config.rig_capture_completion;
  engine.rig_capture_completion_ba_deferred = config.rig_capture_completion_ba_deferred;

  // The step callback: the snapshot first, then the progress count; the step record is not read and
  // the annotation stays empty.
  if (config.progress_callback || config.reconstruction_snapshot_callback) {
    engine.step_callback = [progress = config.progress_callback, snapshot = config.reconstruction_snapshot_callback](
                               const IncrementalSfmStepDiagnostic&, const std::vector<RegisteredCamera>& cameras,
                               const std::vector<TriangulatedPoint>& points,
                               const CameraInsertionCalibrationState& calibrations) -> std::string {
      if (snapshot) {
        snapshot(cameras, points, calibrations);
      }
      if (progress) {
        progress(static_cast<std::int32_t>(cameras.size()));
      }
      return {};
    };
  }
  return engine;
}

}  // namespace internal

IncrementalSfmExecutionProfile makeStandaloneQualityIncrementalSfmExecutionProfile(std::int32_t total_thread_budget) {
  RASSERT(total_thread_budget >= 1, 0x2ad4c8716e05f93bULL, total_thread_budget);
  IncrementalSfmExecutionProfile profile;
  profile.name = "standalone_quality_v5";
  profile.config.total_thread_budget = total_thread_budget;
  profile.config.solver_threads = std::min(total_thread_budget, 16);
  profile.config.candidate_ba_solver_threads = 1;
  return profile;
}


// --- Run wrapper --------------------------------------------------------------------------------------

namespace {

using RunClock = std::chrono::steady_clock;

// Bytes of a 64-bit value into the program's FNV-1a hash, least significant first.
void feedWord(std::uint64_t& hash, std::uint64_t value) {
  for (int byte = 0; byte < 8; ++byte) {
    hash ^= (value >> (8 * byte)) & 0xffU;
    hash *= 1099511628211ULL;
  }
}

void writeInputRejected(const IncrementalSfmInput& input, const std::string& reason) {
  const SfmDataset& dataset = input.dataset;
  SfmLogLine(std::cerr) << "[incremental-sfm] INPUT_REJECTED reason=" << reason << " images=" << dataset.image_count
                        << " calibration_state=" << (dataset.calibration_state != nullptr ? 1 : 0)
                        << " pinhole_calibrations="
                        << (dataset.pinhole_calibrations != nullptr ? dataset.pinhole_calibrations->size() : 0U)
                        << " frame_calibrations="
                        << (dataset.frame_calibrations != nullptr ? dataset.frame_calibrations->size() : 0U) << '\n';
}

bool anyCompleteBaApplied(const IncrementalSfmEngineResult& engine) {
  const auto applied = [](const IncrementalFinalBaReport& report) { return report.applied; };
  return engine.final_ba.applied ||
         std::any_of(engine.periodic_complete_ba_reports.begin(), engine.periodic_complete_ba_reports.end(), applied) ||
         std::any_of(engine.stall_recovery_complete_ba_reports.begin(),
                     engine.stall_recovery_complete_ba_reports.end(), applied);
}

}  // namespace

std::string validateIncrementalInput(const IncrementalSfmInput& input) {
  std::string error = validateSfmDataset(input.dataset);
  if (!error.empty()) {
    return error;
  }
  RASSERT(input.seed_image_a >= 0 && input.seed_image_b >= 0 && input.seed_image_a != input.seed_image_b &&
              input.seed_image_a < input.dataset.image_count && input.seed_image_b < input.dataset.image_count &&
              input.seed_cameras.size() >= 2U && !input.seed_points.empty(),
          0x58e1c0a7d3b92f46ULL, input.seed_image_a, input.seed_image_b, input.dataset.image_count,
          input.seed_cameras.size(), input.seed_points.size());
  return "";
}

std::uint64_t trackObservationCanonicalHash(const std::vector<FeatureTrack>& tracks) {
  std::vector<const FeatureTrack*> ordered;
  ordered.reserve(tracks.size());
  for (const FeatureTrack& track : tracks) {
    ordered.push_back(&track);
  }
  std::sort(ordered.begin(), ordered.end(),
            [](const FeatureTrack* a, const FeatureTrack* b) { return a->track_id < b->track_id; });
  std::uint64_t hash = 1469598103934665603ULL;
  for (const FeatureTrack* track : ordered) {
    feedWord(hash, track->track_id);
    std::vector<Observation> observations = track->observations;
    std::sort(observations.begin(), observations.end());
    feedWord(hash, observations.size());
    for (const Observation& observation : observations) {
      feedWord(hash, observation.image_index);
      feedWord(hash, observation.keypoint_index);
    }
  }
  return hash;
}

namespace internal {

std::string incrementalRunFailureReason(const IncrementalSfmEngineResult& engine, bool final_ba_mandatory) {
  const IncrementalFinalBaReport& final_ba = engine.final_ba;
  const bool rig_ok = !engine.final_rig_ba_required || engine.final_rig_ba_applied;
  const bool no_active_factors =
      final_ba_mandatory && final_ba.attempted && final_ba.rolled_back && final_ba.reason == "NO_ACTIVE_FACTORS";
  // A run with a mandatory final bundle adjustment whose complete-state adjustments were never applied
  // would publish unadjusted poses and bootstrap focal lengths: that is a failure of its own.
  const bool never_adjusted = final_ba_mandatory && !anyCompleteBaApplied(engine);
  if (engine.cameras.size() < 2U) {
    return "INCREMENTAL_ENGINE_FAILED";
  }
  if (!rig_ok) {
    return "REQUIRED_FINAL_RIG_BA_NOT_APPLIED:" + engine.final_rig_ba_reason;
  }
  if (no_active_factors) {
    return "MANDATORY_FINAL_BA_NO_ACTIVE_FACTORS";
  }
  if (never_adjusted) {
    return "MANDATORY_FINAL_BA_NOT_APPLIED:" + final_ba.reason;
  }
  return "";
}

IncrementalSfmResult runIncrementalSfmWithEngineConfig(IncrementalSfmInput input,
                                                       const IncrementalSfmEngineConfig& engine_config,
                                                       IncrementalSfmEngineResult& engine_result) {
  const RunClock::time_point start = RunClock::now();
  IncrementalSfmResult result;
  engine_result = IncrementalSfmEngineResult{};
  result.failure_reason = validateIncrementalInput(input);
  if (!result.failure_reason.empty()) {
    writeInputRejected(input, result.failure_reason);
    return result;
  }
  const SfmDataset& dataset = input.dataset;
  IncrementalSfmEngineConfig engine = engine_config;
  engine.seed_image_a = input.seed_image_a;
  engine.seed_image_b = input.seed_image_b;
  engine.rig_model = dataset.rig_model;

  // The bounded-track lifecycle must suit the rigs.
  const BoundedTrackLifecycle lifecycle = engine.final_ba.bounded_track_lifecycle;
  const BoundedTrackLifecyclePolicy policy = expandBaModeFlags(lifecycle);
  const std::size_t rig_images = dataset.rig_model != nullptr ? dataset.rig_model->rigImageCount() : 0U;
  const bool restricted = policy.bounds_camera_insertion_point_evidence;
  const bool supported = policy.valid && (rig_images == 0U || !restricted);
  SfmLogLine(std::cout) << "[incremental-sfm] BOUNDED_TRACK_LIFECYCLE_RESOLUTION requested="
                        << boundedTrackLifecycleName(lifecycle) << " effective=" << boundedTrackLifecycleName(lifecycle)
                        << " rig_images=" << rig_images << " supported=" << supported << " reason="
                        << (supported ? "requested_policy_supported"
                                      : (policy.valid ? "requested_policy_unsupported_for_typed_rig"
                                                      : "invalid_requested_policy"))
                        << '\n';
  if (!supported) {
    result.failure_reason =
        policy.valid ? "BOUNDED_TRACK_LIFECYCLE_UNSUPPORTED_WITH_TYPED_RIG" : "INVALID_BOUNDED_TRACK_LIFECYCLE";
    SfmLogLine(std::cerr) << "[incremental-sfm] INPUT_REJECTED reason=" << result.failure_reason
                          << " requested=" << boundedTrackLifecycleName(lifecycle) << " rig_images=" << rig_images
                          << " action=stop_before_optimization\n";
    return result;
  }

  // The dataset's calibrations, keeping the caller's free masks of the groups that remain.
  const CameraInsertionCalibrationState caller_calibrations = engine.camera_insertion_calibrations;
  engine.camera_insertion_calibrations =
      makeCameraInsertionCalibrationState(*dataset.calibration_state, emptyIntrinsicsMask());
  for (CameraInsertionCalibrationGroup& group : engine.camera_insertion_calibrations.groups) {
    if (const CameraInsertionCalibrationGroup* remembered = groupById(caller_calibrations, group.group_id)) {
      group.free_mask = remembered->free_mask;
    }
  }
  const bool fisheye = std::any_of(
      engine.camera_insertion_calibrations.groups.begin(), engine.camera_insertion_calibrations.groups.end(),
      [](const CameraInsertionCalibrationGroup& group) {
        return group.calibration.projection == CentralCameraProjection::Equidistant ||
               group.calibration.projection == CentralCameraProjection::Equisolid;
      });
  if (fisheye) {
    engine.final_ba.initial_gate_px = 8.0;
  }

  const std::size_t required_intrinsics =
      static_cast<std::size_t>(std::count(engine.final_ba.required_intrinsics.begin(),
                                          engine.final_ba.required_intrinsics.end(), true));
  SfmLogLine(std::cout) << "[incremental-sfm] start images=" << dataset.image_count
                        << " tracks=" << dataset.tracks->size()
                        << " track_observation_canonical_hash=" << trackObservationCanonicalHash(*dataset.tracks)
                        << " seed_a=" << input.seed_image_a << " seed_b=" << input.seed_image_b
                        << " seed_cameras=" << input.seed_cameras.size() << " seed_points=" << input.seed_points.size()
                        << " calibration_groups=" << engine.camera_insertion_calibrations.groups.size()
                        << " calibration_owners=" << engine.camera_insertion_calibrations.group_by_image.size()
                        << " calibration_hash="
                        << sfmCalibrationStateCanonicalHash(*dataset.calibration_state, dataset.image_count)
                        << " total_thread_budget=" << engine.total_thread_budget
                        << " admission_profile=" << admissionProfileName(engine.admission_profile)
                        << " camera_insertion_mode="
                        << (engine.camera_insertion_mode == CameraInsertionMode::LegacyPnp ? "legacy_pnp"
                                                                                          : "unified_bundle")
                        << " stall_recovery_cycle_cap=" << engine.stall_recovery_full_ba_cycles
                        << " stall_full_ba_minimum_camera_additions=" << engine.stall_full_ba_minimum_camera_additions
                        << " final_ba_intrinsics_policy="
                        << finalBaIntrinsicsPolicyName(engine.final_ba.final_ba_intrinsics_policy)
                        << " periodic_complete_ba_camera_interval=" << engine.periodic_full_ba_camera_interval
                        << " minimum_camera_additions_before_complete_ba=" << engine.periodic_full_ba_minimum_additions
                        << " maximum_remaining_images_before_final_ba=" << engine.periodic_full_ba_max_remaining_images
                        << " complete_ba_initial_reprojection_gate_px=" << engine.final_ba.initial_gate_px
                        << " projection_aware_gate=" << (fisheye ? "fisheye" : "frame")
                        << " bounded_track_lifecycle=" << boundedTrackLifecycleName(lifecycle)
                        << " final_ba_mandatory=" << engine.final_ba.enabled
                        << " required_intrinsics_count=" << required_intrinsics << " rig_images=" << rig_images
                        << " seed=2391\n";

  runIncrementalSfmEngine(engine_result, dataset.image_count, std::move(input.seed_cameras),
                          std::move(input.seed_points), *dataset.tracks, *dataset.covisibility, *dataset.keypoints,
                          *dataset.pinhole_calibrations, *dataset.frame_calibrations, dataset.compatibility_intrinsics,
                          engine);

  const IncrementalFinalBaReport& final_ba = engine_result.final_ba;
  result.failure_reason = incrementalRunFailureReason(engine_result, engine.final_ba.enabled);
  result.success = result.failure_reason.empty();

  result.cameras = engine_result.cameras;
  result.points = engine_result.points;
  result.stale_retained_points = engine_result.stale_retained_points;
  result.final_ba_verified_points = engine_result.final_ba_verified_points;
  result.calibration_state = calibrationSetFromCameraInsertionState(engine_result.calibrations);
  result.camera_insertion_calibration_groups = engine_result.calibrations.groups;
  result.rounds = engine_result.rounds;
  result.final_ba_attempted = final_ba.attempted;
  result.final_ba_applied = final_ba.applied;
  result.final_ba_reused_complete_state = engine_result.final_ba_reused_complete_state;
  result.final_ba_rolled_back = final_ba.rolled_back;
  result.final_ba_reason = final_ba.reason;
  result.final_rig_ba_required = engine_result.final_rig_ba_required;
  result.final_rig_ba_applied = engine_result.final_rig_ba_applied;
  result.final_rig_ba_reason = engine_result.final_rig_ba_reason;
  result.final_median_reprojection_px = final_ba.final_median_reprojection_px;
  result.final_p95_reprojection_px = final_ba.final_p95_reprojection_px;
  result.warnings = engine_result.warnings;

  SfmLogLine(std::cout) << "[incremental-sfm] result success=" << result.success
                        << " cameras=" << result.cameras.size() << " points=" << result.points.size()
                        << " stale_retained_points=" << result.stale_retained_points.size()
                        << " final_ba_verified_points=" << result.final_ba_verified_points.size()
                        << " rounds=" << result.rounds << " final_ba_attempted=" << result.final_ba_attempted
                        << " final_ba_applied=" << result.final_ba_applied
                        << " final_ba_reused_complete_state=" << result.final_ba_reused_complete_state
                        << " final_ba_reason=" << result.final_ba_reason
                        << " final_rig_ba_required=" << result.final_rig_ba_required
                        << " final_rig_ba_applied=" << result.final_rig_ba_applied
                        << " final_rig_ba_reason=" << result.final_rig_ba_reason
                        << " failure_reason=" << result.failure_reason << " elapsed_ms="
                        << std::chrono::duration<double, std::milli>(RunClock::now() - start).count() << '\n';
  return result;
}

}  // namespace internal

IncrementalSfmResult runIncrementalSfm(const IncrementalSfmInput& input, const IncrementalSfmConfig& config) {
  IncrementalSfmEngineConfig defaults;
  defaults.final_ba.bounded_track_lifecycle = BoundedTrackLifecycle::WideInsertionRestoreAfterFinalAlignment;
  const IncrementalSfmEngineConfig engine = internal::makeIncrementalSfmEngineConfig(config, std::move(defaults));
  IncrementalSfmEngineResult engine_result;
  return internal::runIncrementalSfmWithEngineConfig(input, engine, engine_result);
}

}  // namespace halvestra::algorithms::sfm
