#pragma once

// The records of the staged bundle adjustment: its input, its configuration with the defaults of every
// threshold, the record of one executed stage, the per-group calibration report, the Jacobian analysis
// of a calibration block, the checkpoint of an accepted stage, the three-sigma report and the result.
// All are plain values: copyable, movable, default-constructed into the state a stage starts from.
//
// The 13 frame intrinsics are f, cx, cy, b1, b2, k1, k2, k3, k4, p1, p2, p3, p4 in this order; the
// calibrations of the staged adjustment keep the principal point as an absolute pixel position.

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "algorithms/sfm/ba/ba_solve.h"
#include "algorithms/sfm/ba/calibration_proposal_state.h"
#include "algorithms/sfm/calibration/camera_insertion_calibration.h"
#include "algorithms/sfm/calibration/intrinsics_mask.h"
#include "algorithms/sfm/dataset/sfm_engine_records.h"
#include "algorithms/sfm/dataset/sfm_keypoint_map.h"
#include "algorithms/sfm/geometry/opencv_adapter/opencv_geometry_adapter.h"
#include "algorithms/sfm/tracks/track_builder.h"

namespace halvestra::algorithms::sfm::ba {

// f, cx, cy, k1, k2: the value layout of an IntrinsicsPinhole block (cx, cy absolute pixels).
using PinholeIntrinsics = geometry::PinholeIntrinsics;

// One frame-model calibration group: group id, calibration (projection, size, 13 intrinsics) and mask.
using FrameCalibrationGroup = CameraInsertionCalibrationGroup;

using IntrinsicsMaskByGroup = std::unordered_map<std::int32_t, IntrinsicsMask>;

// Frame calibrations by image id, as the distortion stages read them: the principal point is an offset
// from the image centre and the factors are given the calibration's image size.
using FrameCalibrationByImage = std::unordered_map<std::int32_t, CentralCameraCalibration>;

inline constexpr PinholeIntrinsics kZeroPinholeIntrinsics{0.0, 0.0, 0.0, 0.0, 0.0};

// One pinhole calibration group.
struct PinholeCalibrationGroup {
  std::int32_t group_id = 0;                       // calibration group id
  PinholeIntrinsics bootstrap_intrinsics;          // the calibration before any refinement
  PinholeIntrinsics current_intrinsics;            // the calibration the stages read and write
};

struct StagedBaInput {
  std::vector<RegisteredCamera> cameras;    // cameras to refine; at least min_cameras
  std::vector<TriangulatedPoint> points;    // points to refine; at least min_points
  std::vector<Track> tracks;                // tracks taking part (track id, observations)
  SfmKeypointMap keypoint_table;            // keypoint positions and the correspondence weights
  std::unordered_set<std::int32_t> excluded_track_ids;  // tracks left out of the adjustment
  PinholeIntrinsics initial_intrinsics;     // shared intrinsics before; f is the reference focal length f0
  std::vector<PinholeCalibrationGroup> calibration_groups;  // non-empty: grouped mode
  std::unordered_map<std::int32_t, std::int32_t> calibration_group_by_image;  // image id -> group id
  std::vector<FrameCalibrationGroup> frame_calibration_groups;  // frame-model calibrations before
  std::int32_t seed_image_a = -1;           // gauge camera, held fixed
  std::int32_t seed_image_b = -1;           // scale camera, translation norm held fixed
  std::unordered_set<std::int32_t> fixed_boundary_camera_ids;      // poses held by stage 0 and grouped stages
  std::unordered_set<std::int32_t> fixed_boundary_point_track_ids;  // points requested fixed at the boundary
  FrameCalibrationByImage frame_calibration_by_image;  // per-image calibrations of stages 2 to 4 (frame model)
};

// Rungs of the grouped camera-model ladder.
enum GroupedIntrinsicsModel : std::int32_t {
  kGroupedModelFocal = 0,                      // "focal"
  kGroupedModelFocalK1 = 1,                    // "focal_k1"
  kGroupedModelFocalK1K2 = 2,                  // "focal_k1_k2"
  kGroupedModelFocalK1PrincipalAffine = 3,     // "focal_k1_principal_affine"
  kGroupedModelFocalK1HighRadial = 4,          // "focal_k1_high_radial"
  kGroupedModelFocalK1TangentialLow = 5,       // "focal_k1_tangential_low"
  kGroupedModelFocalK1Tangential = 6,          // "focal_k1_tangential"
  kGroupedModelCore8 = 7,                      // "core8_f_cx_cy_k1_k2_k3_p1_p2"
  kGroupedModelAll13 = 8,                      // "all13"
};

struct StagedBaConfig {
  BaSolveObserver solve_observer;               // called after every stage solve
  bool euclidean_point_chart = false;           // Ceres charts homogeneous points by Euclidean XYZ
  BaBackendKind backend = BaBackendKind::Ceres;  // back end of every stage
  BaLinearSolverKind linear_solver = BaLinearSolverKind::SparseSchur;  // linear solver of every stage
  std::int32_t trust_region_strategy = 0;       // 0 Levenberg-Marquardt, 1 dogleg
  bool allow_cost_increasing_steps = false;     // stages may accept steps that raise the cost
  std::int32_t max_iterations_stage0 = 100;     // iteration cap of stage 0
  std::int32_t num_threads = 1;                 // solver threads of every stage
  double initial_reprojection_gate_px = 0.0;    // stage 0 and grouped stages drop worse starts; 0: off
  double function_tolerance = 1e-6;             // function tolerance of stages 0, 2, 3 and 4
  double huber_delta_px = 3.0;                  // Huber delta of stage 0, grouped stages, stages 2 and 3
  bool post_ba_three_sigma_refit = false;       // run the three-sigma filter and one refit
  double post_ba_sigma_multiplier = 3.0;        // multiplier k of the three-sigma filter
  std::int32_t post_ba_sigma_min_camera_samples = 16;  // residual samples a camera needs for the filter
  std::int32_t max_iterations_focal = 100;      // iteration cap of the grouped "focal" stage
  double focal_prior_sigma_px = 10.0;           // focal prior sigma of stages 2, 3 and 4
  std::int32_t group_min_cameras = 5;           // group evidence: cameras
  std::int32_t group_min_observations = 1000;   // group evidence: observations
  double focal_change_limit = 0.3;              // bound gate: relative focal change
  double grouped_function_tolerance = 1e-9;     // function tolerance of the grouped stages
  double grouped_gradient_tolerance = 1e-10;    // gradient tolerance of the grouped stages
  double grouped_parameter_tolerance = 1e-10;   // parameter tolerance of the grouped stages
  std::int32_t canonical_mask_runner_target = kGroupedModelFocal;  // highest rung of the canonical ladder
  IntrinsicsMaskByGroup explicit_group_free_masks;  // per-group masks replacing the ladder when non-empty
  bool proof_only_explicit_masks = false;       // explicit masks bypass the group evidence rule
  bool focal_only_before_explicit_masks = false;  // focal-only continuation before the explicit-mask stage
  std::int32_t focal_continuation_max_iterations = 0;  // cap of the continuation stage when > 0; >= 0
  IntrinsicsMaskByGroup explicit_focal_only_group_free_masks;  // masks of the continuation stage
  std::unordered_set<std::int32_t> focal_continuation_fixed_camera_ids;     // continuation: fixed cameras
  std::unordered_set<std::int32_t> focal_continuation_fixed_point_track_ids;  // continuation: extra fixed points
  bool accept_unbounded_calibration = true;     // bound gate: soft bounds only warn
  double outer_radius = 0.5;                    // radial evidence: outer radius
  std::int32_t min_outer_observations = 100;    // radial evidence: observations at or beyond outer_radius
  double min_outer_radius_p90 = 0.5;            // radial evidence: 90th-percentile radius
  double min_radius_span = 0.25;                // radial evidence: p90 - p10
  double high_outer_radius = 0.7;               // high-radial evidence: outer radius
  std::int32_t min_high_outer_observations = 100;  // high-radial evidence: observations beyond it
  double min_high_radius_p90 = 0.75;            // high-radial evidence: 90th-percentile radius
  std::int32_t min_quadrant_observations = 100;  // coverage evidence: observations per quadrant
  double min_tangential_magnitude = 1e-5;       // higher tangential terms need hypot(p1, p2) this large
  std::int32_t max_iterations_focal_k1 = 100;   // cap of stage 2 and of the grouped "focal_k1" stage
  std::int32_t min_cameras_for_distortion_stages = 0;  // stages 2 to 4 skipped with fewer cameras; 0: off
  double stage2_k1_prior_sigma = 0.005;         // k1 prior sigma of stage 2
  double stage2_k2_prior_sigma = 0.0001;        // k2 prior sigma of stage 2
  std::int32_t max_iterations_distortion = 100;  // cap of stage 3 and of grouped stages from model 2 up
  double distortion_prior_sigma = 0.005;        // k1 and k2 prior sigma of stages 3 and 4
  std::int32_t max_iterations_final = 100;      // cap of stage 4
  double final_huber_delta_px = 1.5;            // Huber delta of stage 4
  double final_distortion_warning_limit = 0.5;  // stage 4 warns above this abs(k1) or abs(k2)
  double final_focal_warning_ratio = 2.0;       // stage 4 warns above this relative focal change
  double final_p95_warning_px = 10.0;           // stage 4 warns above this p95 reprojection error
  double distortion_abs_limit = 0.5;            // runaway, pre-guard and gate limit on abs(k1), abs(k2)
  double principal_shift_limit = 0.2;           // bound gate: principal point shift
  double affine_ratio_limit = 0.2;              // bound gate: affine terms over f
  double runaway_focal_change_limit = 0.3;      // runaway test and pre-guard: relative focal change
  double fallback_focal_change_limit = 0.6;     // runaway test when focal_from_max_dim_fallback
  bool focal_from_max_dim_fallback = false;     // the bootstrap focal came from the image-size fallback
  double runaway_cost_growth_factor = 100.0;    // final cost above initial times this is a runaway
  std::int32_t seed_a = -1;                     // seed A as the caller knows it; only reported
  std::int32_t seed_b = -1;                     // seed B; only reported
  std::int32_t min_cameras = 2;                 // fewer cameras: INSUFFICIENT_CAMERAS
  std::int32_t min_points = 3;                  // fewer points: INSUFFICIENT_POINTS
  std::int32_t min_active_observations_for_intrinsics = 0;  // intrinsics stages need this support; 0: off
  bool skip_intrinsics_stages = false;          // no intrinsics stage runs
  std::int32_t pose_convention = 0;             // 1: frame model, camera-to-world poses; else pinhole
};

// Result of the calibration Jacobian analysis.
struct CalibrationJacobianAnalysis {
  std::int32_t sampled_observations = 0;        // observations that contributed
  std::int32_t near_null = 0;                   // diagonal entries of J^T J not above 1e-16 of the largest
  double max_abs_correlation = 0.0;             // largest absolute off-diagonal normalized Gram entry
  double normalized_gram_condition_proxy = 1.0;  // largest over smallest eigenvalue, or +infinity
};

// One per pinhole calibration group of a stage.
struct StagedBaCalibrationGroupReport {
  std::int32_t group_id = -1;                   // calibration group id
  std::int32_t cameras = 0;                     // stage cameras of this group
  std::int32_t observations = 0;                // observations that became reprojection factors
  bool eligible = true;                         // the group's intrinsics stay free in the solve
  std::string status;                           // "candidate", "optimized", "rollback_required", ...
  std::string free_parameters;                  // names of the free intrinsics, or "none"
  std::string fixed_parameters;                 // names of the fixed intrinsics, or "none"
  PinholeIntrinsics before = kZeroPinholeIntrinsics;  // f, cx, cy, k1, k2 when the stage starts
  PinholeIntrinsics after = kZeroPinholeIntrinsics;   // f, cx, cy, k1, k2 after the stage
  double radius_p10 = -1.0;                     // 10th percentile of the undistorted radii
  double radius_p50 = -1.0;                     // median undistorted radius
  double radius_p90 = -1.0;                     // 90th percentile of the undistorted radii
  double radius_max = -1.0;                     // largest undistorted radius
  std::int32_t outer_count = 0;                 // radii at or beyond outer_radius
  std::int32_t undistort_failures = 0;          // observations the undistortion did not resolve
  std::array<std::int32_t, 4> quadrants{};      // per quadrant 2 * [y >= 0] + [x >= 0]
  std::int32_t high_outer_obs = 0;              // radii at or beyond high_outer_radius
  double tangential_magnitude = 0.0;            // hypot(p1, p2) before the solve
  CalibrationJacobianAnalysis jacobian;         // analysis of the solved calibration block
  std::vector<std::string> notes;               // per-group messages
};

// The record of one executed stage, in the state every stage starts from.
struct StagedBaStageResult {
  std::int32_t stage_index = 0;                 // 0; 1, 2, ... for grouped stages; 2, 3, 4 for distortion
  std::string name;                             // display name
  double initial_cost = 0.0;                    // cost before the solve
  double final_cost = 0.0;                      // cost after the solve
  double data_cost = -1.0;                      // squared residual sum of the reprojections
  double prior_cost = -1.0;                     // squared residual sum of all priors
  double intrinsics_prior_cost = -1.0;          // squared residual sum of the intrinsics priors
  double median_reprojection_px = 0.0;          // median reprojection error at the solved values
  double p95_reprojection_px = 0.0;             // 95th-percentile reprojection error
  std::int32_t active_observations = -1;        // inlier observations of the solve
  std::int32_t downweighted_observations = -1;  // downweighted observations of the solve
  std::int32_t points_without_inlier = -1;      // points without an inlier observation
  std::int32_t fixed_points_zero = 0;           // points held for lack of observations
  std::int32_t fixed_points_single = 0;         // points held with a single observation
  std::int32_t num_requested_fixed_boundary_points = 0;  // boundary points requested fixed
  std::int32_t num_fixed_boundary_points = 0;   // boundary points actually fixed
  std::int32_t initial_gate_rejected = 0;       // observations left out by the initial gate
  std::int32_t partition_excluded_tracks = 0;   // tracks left out as excluded
  std::int32_t partition_excluded_observations = 0;  // their observations
  std::vector<std::int32_t> free_point_track_ids;  // track ids of the points left free
  std::int32_t calibration_blocks = 0;          // calibration blocks of the problem
  std::int32_t calibration_block_dimension = 0;  // values per calibration block
  std::int32_t iterations = 0;                  // solver iterations
  std::int32_t num_threads_given = -1;          // solver threads requested
  std::int32_t num_threads_used = -1;           // solver threads used
  std::string linear_solver_given;              // linear solver requested
  std::string linear_solver_used;               // linear solver used
  std::string dense_linear_algebra_library;     // dense linear algebra library
  std::vector<int> linear_solver_ordering_given;  // elimination group sizes requested
  std::vector<int> linear_solver_ordering_used;   // elimination group sizes used
  std::string schur_structure_given;            // Schur structure requested
  std::string schur_structure_used;             // Schur structure used
  double final_gradient_max_norm = -1.0;        // gradient max-norm at the last iteration
  double final_step_norm = -1.0;                // step norm of the last iteration
  double total_time_seconds = -1.0;             // solver timings
  double linear_solver_time_seconds = -1.0;
  double residual_evaluation_time_seconds = -1.0;
  double jacobian_evaluation_time_seconds = -1.0;
  double preprocessor_time_seconds = -1.0;
  double postprocessor_time_seconds = -1.0;
  std::string message;                          // solver message
  bool solution_usable = false;                 // the back end's solution may be used
  std::string gauge;                            // how the gauge was fixed
  std::vector<std::string> warnings;            // warnings and reason codes, in order
  double initial_focal = 0.0;                   // shared intrinsics before and after the stage
  double final_focal = 0.0;
  double initial_k1 = 0.0;
  double final_k1 = 0.0;
  double initial_k2 = 0.0;
  double final_k2 = 0.0;
  std::vector<StagedBaCalibrationGroupReport> calibration_groups;  // one per calibration group
  bool rejected = false;                        // the stage's solution was discarded
};

// Checkpoint of an accepted stage (the pinhole groups and shared intrinsics are not part of it).
struct StagedBaAcceptedState {
  std::int32_t stage_index = 0;                           // the stage's stage_index
  std::int32_t model = 0;                                 // the GroupedIntrinsicsModel it ran for
  std::string stage_name;                                 // the stage's name
  std::vector<RegisteredCamera> cameras;                  // cameras after the commit
  std::vector<TriangulatedPoint> points;                  // points after the commit
  std::vector<FrameCalibrationGroup> frame_calibration_groups;  // frame groups after the commit
  std::vector<StagedBaCalibrationGroupReport> calibration_groups;  // the stage's group reports
};

struct PostBaThreeSigmaCameraReport {
  std::int32_t image_id = 0;       // camera
  std::int32_t samples = 0;        // residuals of this camera
  std::int32_t invalid = 0;        // eligible observations without a residual
  std::int32_t removed = 0;        // observations removed
  double median_px = -1.0;         // median residual; -1 below the minimum sample count
  double scaled_mad_px = -1.0;     // scaled median absolute deviation; -1 below the minimum
  double threshold_px = -1.0;      // removal threshold; -1 below the minimum
};

struct PostBaThreeSigmaReport {
  bool requested = false;                      // the filter was asked for
  bool applied = false;                        // the filter ran
  bool result_valid = false;                   // the returned state is valid
  double multiplier = 3.0;                     // k
  std::int32_t minimum_camera_samples = 16;    // samples a camera needs
  std::int32_t input_observations = 0;         // eligible observations of registered cameras
  std::int32_t valid_samples = 0;              // residuals computed
  std::int32_t behind_or_invalid = 0;          // eligible observations without a residual
  std::int32_t removed = 0;                    // observations removed
  std::int32_t affected_tracks = 0;            // tracks that lost an observation
  std::int32_t underconstrained_tracks = 0;    // affected tracks left with fewer than two
  double first_pass_ms = 0.0;                  // milliseconds of the first pass
  double refit_ms = 0.0;                       // milliseconds of the refit
  std::string status;                          // the driver's verdict
  std::vector<PostBaThreeSigmaCameraReport> cameras;  // ascending image id
};

enum StagedBaStatus : std::int32_t {
  kStagedBaSuccess = 0,
  kStagedBaInsufficientInput = 2,  // too few cameras or points
  kStagedBaNoValidState = 6,       // stage 0 failed or nothing usable came out
};

struct StagedBaResult {
  bool success = false;                                   // a valid staged state was produced
  std::vector<RegisteredCamera> optimized_cameras;        // same images and order as the input
  std::vector<TriangulatedPoint> optimized_points;        // same tracks and order as the input
  PinholeIntrinsics optimized_intrinsics = kZeroPinholeIntrinsics;  // final shared pinhole intrinsics
  std::vector<PinholeCalibrationGroup> optimized_calibration_groups;  // pinhole groups after
  std::vector<FrameCalibrationGroup> optimized_frame_calibration_groups;  // frame groups after
  CalibrationProposalState calibration_proposals;         // per-group proposals
  std::vector<StagedBaStageResult> stages;                // every executed stage, rejected ones included
  std::vector<StagedBaAcceptedState> accepted_states;     // one per accepted grouped stage
  PostBaThreeSigmaReport three_sigma;                     // the filter's report
  std::int32_t status = kStagedBaInsufficientInput;       // StagedBaStatus
  std::string reason;                                     // reason code; empty on success
  double elapsed_ms = 0.0;                                // wall time, steady clock
};

}  // namespace halvestra::algorithms::sfm::ba
