#pragma once

// The options of an incremental reconstruction: the caller's IncrementalSfmConfig, the engine's full
// IncrementalSfmEngineConfig with its final-BA and rig-BA parts, the record of one accepted step and the
// named preset "standalone_quality_v5" that the alignment runner and every calibration-scout trial start
// from.
//
//   IncrementalSfmConfig options = makeStandaloneQualityIncrementalSfmExecutionProfile(threads).config;
//   options.progress_callback = [](std::int32_t cameras) { ... };
//   const IncrementalSfmEngineConfig engine =
//       internal::makeIncrementalSfmEngineConfig(options, IncrementalSfmEngineConfig{});
//
// makeIncrementalSfmEngineConfig checks the options (a bad value is a broken contract and raises
// RuntimeAssertError) and writes them over the engine configuration it is given. Engine fields that no
// option sets keep their defaults below; those are the values every reconstruction runs with.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "algorithms/sfm/ba/ba_backend.h"
#include "algorithms/sfm/calibration/camera_insertion_calibration.h"
#include "algorithms/sfm/calibration/intrinsics_mask.h"
#include "algorithms/sfm/core/rig_model.h"
#include "algorithms/sfm/dataset/sfm_engine_records.h"
#include "algorithms/sfm/geometry/pnp_solver.h"
#include "algorithms/sfm/insertion/camera_insertion_evidence.h"
#include "algorithms/sfm/tracks/ba_control_track_selector.h"
#include "algorithms/sfm/tracks/bounded_track_lifecycle.h"
#include "algorithms/sfm/tracks/track_builder.h"

namespace halvestra::algorithms::sfm {

// Records of the steps that call the configuration's observers; each is defined beside the step that
// fills it.
struct IncrementalFinalBaReport;          // one complete or final bundle adjustment
struct CameraInsertionTransactionEvent;   // one insertion attempt of the main loop
struct CameraInsertionInitializerEvent;   // one initializer of the next-camera selection
struct RegistrationAttemptRecord;         // one registration attempt

// How strictly the main loop admits a registered camera.
enum class AdmissionProfile : std::int32_t {
  ProductionZedize = 0,  // "production_zedize"
  LadderLike = 1,        // "ladder_like"
};

// Which intrinsics the final bundle adjustment frees.
enum class FinalBaIntrinsicsPolicy : std::int32_t {
  Core8 = 0,  // "core8"
  Fixed = 1,  // "fixed"
};

// The names logs print; "unknown" outside the lists.
const char* admissionProfileName(AdmissionProfile profile);
const char* finalBaIntrinsicsPolicyName(FinalBaIntrinsicsPolicy policy);

// Callables; an empty one is not called.
using CompleteBaCallback = std::function<void(const IncrementalFinalBaReport&)>;
using CameraInsertionTransactionObserver = std::function<void(const CameraInsertionTransactionEvent&)>;
using CameraInsertionInitializerCallback = std::function<void(const CameraInsertionInitializerEvent&)>;
using RegistrationAttemptObserver = std::function<void(const RegistrationAttemptRecord&)>;
// (new image id, registered cameras) -> a camera that replaces the registered pose, or none.
using CameraPoseOverride =
    std::function<std::optional<RegisteredCamera>(std::int32_t, const std::vector<RegisteredCamera>&)>;
// Called with the number of registered cameras after every accepted camera.
using SfmProgressCallback = std::function<void(std::int32_t)>;
// Called with the cameras, points and calibrations after every accepted camera.
using SfmReconstructionSnapshotCallback =
    std::function<void(const std::vector<RegisteredCamera>&, const std::vector<TriangulatedPoint>&,
                       const CameraInsertionCalibrationState&)>;

// One accepted step: a camera the main loop registered or one that rig capture completion added.
struct IncrementalSfmStepDiagnostic {
  std::int32_t step_index = 0;             // running step number
  std::int32_t round = 0;                  // registration round
  std::int32_t registration_phase = 0;     // 1 or 2 for a registered camera, 3 for a rig capture step
  std::string action;                      // "add_camera" or "rig_capture_propagated"
  std::int32_t image_id = -1;              // the camera's image
  std::int32_t registered_cameras = 0;     // registered cameras after the step
  std::int32_t points_before = 0;          // points before the step
  std::int32_t points_after = 0;           // points after the step
  std::int32_t triangulated_tracks = 0;    // tracks the step triangulated
  std::int32_t pnp_correspondences = -1;   // PnP correspondences of the accepted candidate
  std::int32_t pnp_inliers = -1;           // PnP inliers
  double pnp_inlier_ratio = -1.0;          // inliers / correspondences
  bool frame_model_pnp = false;            // the frame-model PnP path was used
  bool would_reject_gauge = false;         // admission flag
  bool would_reject_cost = false;          // admission flag
  bool would_reject_behind = false;        // admission flag
  double behind_ratio = -1.0;              // behind-camera ratio
  bool would_reject_pose_delta = false;    // admission flag
  bool would_reject_pairwise = false;      // admission flag
  std::string pairwise_reason;             // pairwise-consistency reason
  std::int32_t pairwise_strong_edges = 0;  // strong pairwise edges
  std::int32_t pairwise_contradictions = 0;     // contradicting pairwise edges
  double pairwise_median_disagreement = -1.0;   // median pairwise disagreement
  double pairwise_max_disagreement = -1.0;      // largest pairwise disagreement
  double pairwise_dispersion = -1.0;            // dispersion of the pairwise estimates
  std::array<double, 7> pose{1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};  // qw, qx, qy, qz, Cx, Cy, Cz
  std::string registration_source = "independent_pnp";  // or "rig_capture_propagated"
  std::int32_t rig_id = -1;                // rig capture step: the rig
  std::int32_t rig_capture_id = -1;        // the capture
  std::int32_t rig_source_image_id = -1;   // the accepted image whose capture was completed
  std::int32_t rig_source_role_id = -1;    // that image's role
  std::string annotation;                  // what the step callback returned
  std::vector<std::int32_t> registered_image_ids;  // image ids of the registered cameras after the step

  // PnP counts of the registered image: the ratio only when correspondences > 0 and inliers >= 0.
  void setPnpCounts(std::int32_t correspondences, std::int32_t inliers);
};

// (step, cameras, points, calibrations) -> the step's annotation.
using SfmStepCallback = std::function<std::string(const IncrementalSfmStepDiagnostic&,
                                                  const std::vector<RegisteredCamera>&,
                                                  const std::vector<TriangulatedPoint>&,
                                                  const CameraInsertionCalibrationState&)>;

// The caller's options of one reconstruction.
struct IncrementalSfmConfig {
  ba::BaBackendKind complete_ba_backend = ba::BaBackendKind::Ceres;  // back end of complete and rig BAs
  ba::BaLinearSolverKind complete_ba_linear_solver = ba::BaLinearSolverKind::DenseSchur;  // their linear solver
  std::int32_t complete_ba_dense_schur_maximum_independent_cameras = 128;  // dense Schur camera limit; >= 0
  std::int32_t complete_ba_backend_option = 0;        // passed to the staged BA
  bool complete_ba_backend_flag = false;              // passed to the staged BA
  std::int32_t complete_ba_geometry_max_iterations = 20;   // geometry iterations of a complete BA; > 0
  std::int32_t complete_ba_intrinsics_max_iterations = 20;  // intrinsics iterations; > 0
  std::int32_t complete_ba_focal_continuation_max_iterations = 100;  // focal continuation iterations; > 0
  bool final_ba_mandatory = true;                     // run the final bundle adjustment
  IntrinsicsMask final_ba_required_intrinsics = core8IntrinsicsMask();  // intrinsics the final BA frees
  bool first_complete_ba_focal_only_then_core8 = true;   // the first complete BA frees f before core8
  bool every_complete_ba_focal_only_then_core8 = false;  // every complete BA frees f before the required mask
  bool focal_only_new_groups_since_latest_complete_ba = false;  // focal-only pass on new groups only
  bool focal_only_fix_previous_complete_ba_cameras = false;     // hold cameras of the previous complete BA
  bool focal_only_fix_previous_complete_ba_points = false;      // hold points of the previous complete BA
  CompleteBaCallback complete_ba_callback;                     // after every complete BA
  CameraInsertionTransactionObserver camera_insertion_transaction_observer;  // after every insertion attempt
  SfmProgressCallback progress_callback;                       // after every accepted camera
  SfmReconstructionSnapshotCallback reconstruction_snapshot_callback;  // after every accepted camera
  bool staged_ba_pass_through = true;  // staged BA: a calibration past its soft bounds passes with a warning
  AdmissionProfile admission_profile = AdmissionProfile::LadderLike;  // camera admission
  CameraInsertionMode camera_insertion_mode = CameraInsertionMode::UnifiedBundle;  // how cameras are added
  bool camera_insertion_dense_cheap_evidence_image_lookup = true;   // dense image table for cheap evidence
  bool camera_insertion_bitset_cheap_evidence_connectivity = true;  // bitset connectivity for cheap evidence
  std::int32_t camera_insertion_cheap_evidence_workers = 24;   // cheap-evidence workers (clamped); > 0
  std::int32_t camera_insertion_maximum_initializer_candidates = 2;  // candidates given initializers; > 0
  std::int32_t camera_insertion_maximum_bundle_candidates = 1;       // candidates given bundles; > 0
  std::int32_t camera_insertion_bundle_max_iterations = 10;          // bundle proposal iterations; > 0
  bool camera_insertion_focal_policy = true;                   // run the insertion focal policy
  bool camera_insertion_initial_focal_established = false;     // the initial focal is already trusted
  std::vector<std::int32_t> camera_insertion_focal_sweep_excluded_group_ids;  // ascending, no repeats
  std::uint64_t large_graph_hint_minimum_tracks = 6000;        // tracks that make a graph large
  std::uint64_t large_graph_hint_optimization_tracks = 1000;   // tracks optimized in a large graph
  std::uint64_t large_graph_hint_pose_information_tracks = 1024;  // tracks of pose information
  bool large_graph_hint_freeze_existing_points = true;         // hold existing points in a large graph
  bool camera_insertion_geometry_audit = false;                // audit insertion geometry
  CameraInsertionInitializerCallback camera_insertion_initializer_callback;  // per initializer
  CameraInsertionAdaptiveBundle camera_insertion_adaptive_bundle{true, 100000, 1000};  // adaptive bundle
  bool anchor_retriangulated_pnp = false;                      // anchor-retriangulated PnP initializer
  bool anchor_retriangulated_pnp_always = false;               // ... also when others succeed
  CameraInsertionTemporalEvidence camera_insertion_temporal_evidence;  // moments of a time series
  std::int32_t stall_recovery_full_ba_cycles = 0;              // complete BAs on a stall; >= 0
  std::int32_t stall_full_ba_minimum_camera_additions = 60;    // cameras added before a stall BA
  bool held_out_complete_ba = false;                           // held-out gates on complete BAs
  bool pre_growth_complete_ba = false;                         // a complete BA before growth
  bool singleton_track_filter = true;                          // drop tracks seen by one camera
  FeatureTrackIdLayout track_id_layout = FeatureTrackIdLayout::DenseCanonical;  // layout of the track ids
  bool dense_track_exclusion_mask = false;                     // byte mask instead of sorted ids
  bool use_retained_points_after_failed_retriangulation = true;  // keep points a retriangulation lost
  bool ladder_pnp_good_point_filter = true;                    // PnP point-quality filter
  bool exclude_pnp_rejected_existing_tracks_from_insertion = true;  // PnP-rejected tracks leave insertion
  std::int32_t total_thread_budget = 1;                        // threads of the whole run; >= 1
  std::int32_t solver_threads = 1;                             // BA threads; 1 .. total_thread_budget
  std::int32_t candidate_ba_solver_threads = 1;                // threads per candidate BA; 1 .. total
  std::int32_t intermediate_ba_solver_threads = 0;             // periodic BA threads; 0: solver_threads
  std::int32_t final_ba_solver_threads = 0;                    // final and rig BA threads; 0: solver_threads
  std::int32_t target_projections_per_camera = 4000;           // control-track target per camera; >= 0
  BoundedTrackLifecycle bounded_track_lifecycle =
      BoundedTrackLifecycle::WideInsertionRestoreAfterFinalAlignment;  // bounded working-set lifecycle
  std::int32_t complete_ba_camera_interval = 180;              // accepted cameras between complete BAs; >= 0
  std::int32_t minimum_camera_additions_before_complete_ba = 180;  // additions before the first; >= 0
  std::int32_t maximum_remaining_images_before_final_ba = 30;  // no periodic BA this close to the end; >= 0
  std::vector<std::int32_t> allowed_image_ids;                 // empty: every image
  bool rig_capture_completion = true;                          // complete rig captures
  bool rig_capture_completion_ba_deferred = true;              // defer their bundle adjustment
};

// A named preset of options.
struct IncrementalSfmExecutionProfile {
  std::string_view name;        // "standalone_quality_v5"
  IncrementalSfmConfig config;  // the options
};

// The options of the complete, final and stall-recovery bundle adjustments.
struct IncrementalFinalBaConfig {
  CompleteBaCallback complete_ba_callback;                  // after every complete BA
  ba::BaBackendKind ba_backend = ba::BaBackendKind::Ceres;  // back end
  ba::BaLinearSolverKind requested_linear_solver = ba::BaLinearSolverKind::SparseSchur;  // linear solver
  std::int32_t dense_schur_maximum_independent_cameras = 0;  // dense Schur camera limit
  std::int32_t ba_backend_option = 0;                       // passed to the staged BA
  bool ba_backend_flag = false;                             // passed to the staged BA
  bool enabled = true;                                      // false: every call reports "SKIPPED_DISABLED"
  FinalBaIntrinsicsPolicy final_ba_intrinsics_policy = FinalBaIntrinsicsPolicy::Core8;  // fixed or core8
  IntrinsicsMask required_intrinsics = core8IntrinsicsMask();  // intrinsics freed
  std::unordered_map<std::int32_t, IntrinsicsMask> explicit_group_free_masks;  // per-group masks
  std::int32_t geometry_iterations = 30;                    // geometry iterations
  std::int32_t intrinsics_iterations = 30;                  // intrinsics iterations
  std::int32_t focal_continuation_iterations = 0;           // focal continuation iterations
  std::int32_t solver_threads = 1;                          // solver threads
  std::int32_t target_projections_per_camera = 4000;        // control-track target per camera
  BaControlTrackRanking control_track_ranking = BaControlTrackRanking::Scale;  // control-track ranking
  BoundedTrackLifecycle bounded_track_lifecycle = BoundedTrackLifecycle::ReconcileEveryCompleteBa;  // lifecycle
  double initial_gate_px = 100.0;                           // initial reprojection gate, pixels
  double huber_delta_px = 3.0;                              // Huber delta, pixels
  bool post_ba_three_sigma_refit_requested = false;         // three-sigma filter and refit
  bool select_core8_against_fixed = false;                  // compare core8 with fixed intrinsics
  bool focal_only_before_required_intrinsics = false;       // a focal-only pass first
  std::unordered_set<std::int32_t> focal_only_group_ids;    // groups of the focal-only pass
  std::unordered_set<std::int32_t> focal_only_fixed_camera_ids;  // cameras it holds
  std::unordered_set<std::int32_t> focal_only_fixed_point_track_ids;  // points it holds
  bool staged_ba_pass_through = true;  // staged BA: a calibration past its soft bounds passes with a warning
  bool held_out_enabled = false;                            // held-out gates
  std::uint64_t held_out_seed = 2391;                       // held-out partition seed
  std::int32_t held_out_partition_stride = 4;               // every n-th track held out
  std::int32_t minimum_held_out_tracks = 12;                // fewer: no held-out gate
  double held_out_min_valid_tracks_ratio = 0.8;             // held-out gate thresholds
  double held_out_min_valid_observations_ratio = 0.8;
  double held_out_max_behind_ratio = 1.2;
  double held_out_max_numerical_failure_ratio = 1.2;
  double held_out_max_median_ratio = 1.01;
  double held_out_max_p95_ratio = 1.05;
  double held_out_strong_p95_ratio = 0.95;
  double held_out_strong_p95_max_median_ratio = 1.02;
};

// The options of the rig bundle-adjustment transactions.
struct IncrementalRigBaConfig {
  ba::BaBackendKind ba_backend = ba::BaBackendKind::Ceres;  // back end
  ba::BaLinearSolverKind requested_linear_solver = ba::BaLinearSolverKind::SparseSchur;  // linear solver
  std::int32_t max_iterations = 30;                         // iteration cap
  std::int32_t solver_threads = 1;                          // solver threads
  double huber_delta_px = 3.0;                              // Huber delta, pixels
  double initial_gate_px = 100.0;                           // initial reprojection gate, pixels
  std::int32_t target_projections_per_camera = 4000;        // control-track target per camera
  BaControlTrackRanking control_track_ranking = BaControlTrackRanking::Scale;  // control-track ranking
  BoundedTrackLifecycle bounded_track_lifecycle = BoundedTrackLifecycle::ReconcileEveryCompleteBa;  // lifecycle
  std::vector<std::int32_t> variable_image_ids;             // images whose poses move
  bool all_images_variable = true;                          // every image's pose moves
  bool use_retained_points_after_failed_retriangulation = false;  // keep points a retriangulation lost
  std::int32_t rig_ba_option = 0;                           // read only by the rig bundle adjustment
};

// The engine's complete configuration.
struct IncrementalSfmEngineConfig {
  std::uint64_t total_thread_budget = 1;                    // threads of the whole run
  std::uint64_t ba_total_thread_budget = 1;                 // BA threads
  std::int32_t maximum_ba_solver_threads = 1;               // threads per candidate BA
  AdmissionProfile admission_profile = AdmissionProfile::ProductionZedize;  // camera admission
  CameraInsertionMode camera_insertion_mode = CameraInsertionMode::LegacyPnp;  // how cameras are added
  geometry::PnpSolver pnp_solver = geometry::PnpSolver::OpenCvCurrent;  // PnP of the legacy mode
  geometry::PnpSolver camera_insertion_metric_pnp_solver = geometry::PnpSolver::OpenCvCurrent;  // metric PnP
  std::uint64_t camera_insertion_seed = 2391;               // seed of camera insertion
  std::int32_t camera_insertion_maximum_metric_pnp_workers = 1;  // metric PnP workers
  bool camera_insertion_initializer_switch = false;         // initializer configuration switch
  CameraInsertionInitializerCallback camera_insertion_initializer_callback;  // per initializer
  bool camera_insertion_neighborhood_core8 = false;         // core8 in the neighbourhood BA
  bool camera_insertion_dense_cheap_evidence_image_lookup = false;   // dense image table
  bool camera_insertion_verify_dense_cheap_evidence_image_lookup = false;  // proof of the dense table
  bool camera_insertion_bitset_cheap_evidence_connectivity = false;  // bitset connectivity
  bool camera_insertion_verify_bitset_cheap_evidence_connectivity = false;  // proof of the bitsets
  std::uint64_t camera_insertion_cheap_evidence_workers = 1;  // cheap-evidence workers
  bool camera_insertion_neighborhood_ba = false;            // neighbourhood BA after insertion
  bool camera_insertion_anchor_transaction = true;          // anchor transaction
  bool camera_insertion_anchor_freeze = false;              // hold anchors
  std::int32_t camera_insertion_maximum_initializer_candidates = 4;  // candidates given initializers
  std::int32_t camera_insertion_maximum_bundle_candidates = 3;       // candidates given bundles
  std::int32_t camera_insertion_bundle_max_iterations = 30;          // bundle proposal iterations
  bool camera_insertion_focal_policy = false;               // insertion focal policy
  bool camera_insertion_initial_focal_established = false;  // the initial focal is already trusted
  std::vector<std::int32_t> camera_insertion_focal_sweep_excluded_group_ids;  // groups without a sweep
  std::uint64_t large_graph_hint_minimum_tracks = 6000;     // tracks that make a graph large
  std::uint64_t large_graph_hint_optimization_tracks = 1000;  // tracks optimized in a large graph
  std::uint64_t large_graph_hint_pose_information_tracks = 1024;  // tracks of pose information
  bool large_graph_hint_freeze_existing_points = true;      // hold existing points in a large graph
  bool camera_insertion_geometry_audit = false;             // audit insertion geometry
  CameraInsertionAdaptiveBundle camera_insertion_adaptive_bundle;  // adaptive bundle
  CameraInsertionTemporalEvidence camera_insertion_temporal_evidence;  // moments of a time series
  std::int32_t camera_insertion_bundle_option = 0;          // unified-bundle configuration option
  bool anchor_retriangulated_pnp = false;                   // anchor-retriangulated PnP initializer
  bool anchor_retriangulated_pnp_always = false;            // ... also when others succeed
  bool singleton_track_filter = false;                      // drop tracks seen by one camera
  FeatureTrackIdLayout track_id_layout = FeatureTrackIdLayout::DenseCanonical;  // layout of the track ids
  bool dense_track_exclusion_mask = false;                  // byte mask instead of sorted ids
  std::int32_t camera_insertion_mini_group = -1;            // mini-group of the next-camera selection
  std::int32_t seed_image_a = -1;                           // first seed image (run wrapper)
  std::int32_t seed_image_b = -1;                           // second seed image (run wrapper)
  std::vector<std::int32_t> allowed_image_ids;              // empty: every image
  std::vector<std::int32_t> proof_forced_camera_ids;        // proof aid: forced cameras
  bool pnp_point_validation = false;                        // validate PnP points
  bool diagnostic_force_accept = false;                     // diagnostic: accept every camera
  std::int32_t diagnostic_bypass_until_registered = 0;      // diagnostic: bypass gates until this many
  bool camera_insertion_shadow = false;                     // shadow evaluation
  bool camera_insertion_shadow_bundle = false;              // shadow bundle evaluation
  std::int32_t camera_insertion_shadow_image = -1;          // shadow image; -1 any
  CameraInsertionCalibrationState camera_insertion_calibrations;  // from the dataset (run wrapper)
  bool ladder_affected_tracks_retriangulation = true;       // retriangulate affected tracks
  bool use_retained_points_after_failed_retriangulation = true;  // keep points a retriangulation lost
  bool ladder_pnp_good_point_filter = true;                 // PnP point-quality filter
  bool exclude_pnp_rejected_existing_tracks_from_insertion = false;  // PnP-rejected tracks leave insertion
  bool stable_consensus_after_each_accepted_complete_ba = false;  // stable-observation consensus
  bool pre_growth_complete_ba = false;                      // a complete BA before growth
  bool diagnostic_skip_final_tie_point_filter = false;      // diagnostic: no final tie-point filter
  std::vector<std::int32_t> initial_stale_retained_point_track_ids;  // stale points at the start
  std::int32_t initial_step_index = 0;                      // first step number
  std::int32_t initial_independent_complete_ba_count = 0;   // complete BAs already run
  std::int32_t initial_registration_attempts = 0;           // attempts already made
  double maximum_post_registration_cost_ratio = 8.0;        // cost ratio a registration may reach
  double initial_reference_cost_per_observation = 0.0;      // reference cost per observation
  bool first_complete_ba_focal_only_then_core8 = false;     // the first complete BA frees f before core8
  bool focal_only_new_groups_since_latest_complete_ba = false;  // focal-only pass on new groups only
  bool focal_only_fix_previous_complete_ba_cameras = false;     // hold cameras of the previous complete BA
  bool focal_only_fix_previous_complete_ba_points = false;      // hold points of the previous complete BA
  IncrementalFinalBaConfig final_ba = engineFinalBaDefaults();  // complete, final and stall BAs
  std::int32_t intermediate_ba_solver_num_threads = 1;      // periodic BA threads
  std::int32_t periodic_full_ba_camera_interval = 60;       // accepted cameras between complete BAs
  std::int32_t periodic_full_ba_minimum_additions = 180;    // additions before the first
  std::int32_t periodic_full_ba_max_remaining_images = 30;  // no periodic BA this close to the end
  std::int32_t stall_recovery_full_ba_cycles = 0;           // complete BAs on a stall
  std::int32_t stall_full_ba_minimum_camera_additions = 60;  // cameras added before a stall BA
  const RigModel* rig_model = nullptr;                      // the dataset's rig model (not owned)
  bool rig_capture_completion = true;                       // complete rig captures
  bool rig_capture_completion_ba_deferred = true;           // defer their bundle adjustment
  IncrementalRigBaConfig rig_ba;                            // rig BA transactions
  std::vector<Track> proof_online_track_reactivation_candidates;  // proof aid: tracks to reactivate
  std::int32_t proof_online_track_reactivation_minimum_registered_observations = 4;  // their minimum
  CameraInsertionTransactionObserver camera_insertion_transaction_observer;  // after every insertion attempt
  RegistrationAttemptObserver registration_attempt_observer;  // after every registration attempt
  CameraPoseOverride proof_camera_pose_override;            // proof aid: replaces a registered pose
  SfmStepCallback step_callback;                            // after every accepted camera

  // The final-BA defaults inside an engine configuration: the lifecycle of the bounded working set is
  // WideInsertionRestoreAfterFinalAlignment there.
  static IncrementalFinalBaConfig engineFinalBaDefaults();
};

struct IncrementalSfmEngineResult;  // what one engine run produced (incremental_sfm_engine.h)

// One reconstruction problem: the dataset and the two-view seed.
struct IncrementalSfmInput {
  SfmDataset dataset;                            // views onto the prepared data
  std::int32_t seed_image_a = -1;                // first image of the seed
  std::int32_t seed_image_b = -1;                // second image of the seed
  std::vector<RegisteredCamera> seed_cameras;    // the seed's cameras (at least two)
  std::vector<TriangulatedPoint> seed_points;    // the seed's points (not empty)
};

// The outcome of one reconstruction.
struct IncrementalSfmResult {
  bool success = false;                          // at least two cameras, rig contract and final BA kept
  std::string failure_reason;                    // dataset code or the run's reason; empty on success
  std::vector<RegisteredCamera> cameras;         // registered cameras
  std::vector<TriangulatedPoint> points;         // triangulated points
  std::vector<std::int32_t> stale_retained_points;    // stale point track ids, ascending
  std::vector<std::int32_t> final_ba_verified_points;  // track ids the final state vouches for
  SfmCalibrationState calibration_state;         // the final calibrations
  std::vector<CameraInsertionCalibrationGroup> camera_insertion_calibration_groups;  // with free masks
  std::int32_t rounds = 0;                       // accepted registrations
  bool final_ba_attempted = false;               // the final BA got past its checks
  bool final_ba_applied = false;                 // its state was written back
  bool final_ba_reused_complete_state = false;   // the latest complete BA served as final
  bool final_ba_rolled_back = false;             // it was rolled back
  std::string final_ba_reason;                   // its reason
  bool final_rig_ba_required = false;            // a final rig BA was required
  bool final_rig_ba_applied = false;             // and applied
  std::string final_rig_ba_reason = "NOT_REQUIRED";  // the rig contract's reason
  double final_median_reprojection_px = -1.0;    // of the final BA
  double final_p95_reprojection_px = -1.0;       // of the final BA
  std::vector<std::string> warnings;             // the run's warnings
};

// One complete reconstruction. Expected failures come back in the result (a rejected dataset with its
// validator's code); broken invariants, bad seeds among them, raise RuntimeAssertError.
IncrementalSfmResult runIncrementalSfm(const IncrementalSfmInput& input, const IncrementalSfmConfig& config);

// "" when the input may run, else the dataset's reason code; bad seed ids or lists raise.
std::string validateIncrementalInput(const IncrementalSfmInput& input);

// The hash of the tracks printed on the start line; independent of the order of the tracks and of the
// observations within a track.
std::uint64_t trackObservationCanonicalHash(const std::vector<FeatureTrack>& tracks);

namespace internal {

// Checks the options (RuntimeAssertError on any bad value) and returns engine with every field that an
// option sets written over it.
IncrementalSfmEngineConfig makeIncrementalSfmEngineConfig(const IncrementalSfmConfig& config,
                                                          IncrementalSfmEngineConfig engine);

// The run's failure code from the engine's result, "" for a success: fewer than two cameras, a required
// final rig BA not applied, a mandatory final BA without active factors, or a mandatory final BA while
// no complete BA of the run was ever applied ("MANDATORY_FINAL_BA_NOT_APPLIED:" + the final reason).
std::string incrementalRunFailureReason(const IncrementalSfmEngineResult& engine, bool final_ba_mandatory);

// One reconstruction with a prepared engine configuration; the engine's own result goes to engine_result.
IncrementalSfmResult runIncrementalSfmWithEngineConfig(IncrementalSfmInput input,
                                                       const IncrementalSfmEngineConfig& engine_config,
                                                       IncrementalSfmEngineResult& engine_result);

}  // namespace internal

// "standalone_quality_v5" for a thread budget: solver threads min(budget, 16), one thread per
// candidate BA, every other option at its default. A budget below 1 raises RuntimeAssertError.
IncrementalSfmExecutionProfile makeStandaloneQualityIncrementalSfmExecutionProfile(std::int32_t total_thread_budget);

}  // namespace halvestra::algorithms::sfm
