#include "algorithms/sfm/incremental_sfm.h"

#include <algorithm>
#include <utility>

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

}  // namespace halvestra::algorithms::sfm
