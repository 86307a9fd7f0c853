#pragma once

// The rig bundle adjustment: refines a reconstruction in which some cameras belong to camera rigs. An
// image of an active rig capture has no pose of its own: its pose is the capture's world pose composed
// with the extrinsics of its rig role, so each capture contributes one world pose and each role one
// shared extrinsics block. Images outside active captures keep ordinary poses, calibration groups
// contribute frame-model intrinsics blocks and points are homogeneous. The gauge holds seed camera A's
// world pose and, softly, its distance to a second world pose; the result is moved rigidly so that seed
// A has the identity pose. Points that no longer agree with cameras that moved are retriangulated, kept
// or dropped, and the caller gets their track ids.
//
//   RigBundleAdjustmentResult run = runRigBundleAdjustment(rig_model, rig_states, cameras, points, tracks,
//                                                          keypoints, calibrations, seed_a, seed_b, config,
//                                                          retriangulate);
//   run.report.trigger = "rig_activated";
//   if (run.success && run.report.applied) { adopt(run.cameras, run.points, run.calibrations, run.rig_states); }
//
// Expected failures come back as success = false with the report's reason (an UPPER_SNAKE code); the
// inputs are never changed. Log lines ("[rig-ba] CONTROL_SELECTION", "[rig-ba] COST_NOT_PRESERVED",
// "[rig-ba] CALIBRATION_RANGE_WARNING", "[rig-ba] RESULT") go to the standard output stream.

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "algorithms/sfm/ba/ba_backend.h"
#include "algorithms/sfm/calibration/camera_insertion_calibration.h"
#include "algorithms/sfm/core/rig_model.h"
#include "algorithms/sfm/dataset/sfm_engine_records.h"
#include "algorithms/sfm/dataset/sfm_keypoint_map.h"
#include "algorithms/sfm/tracks/ba_control_track_selector.h"
#include "algorithms/sfm/tracks/bounded_track_lifecycle.h"
#include "algorithms/sfm/tracks/track_builder.h"

namespace halvestra::algorithms::sfm {

enum class RigBaCalibrationPolicy : std::int32_t {
  OptimizeAcceptedFreeMasks = 0,       // "optimize_accepted_free_masks": the groups' free intrinsics move
  FixValuesPreserveAcceptedMasks = 1,  // "fix_values_preserve_accepted_masks": every intrinsic is held
};

// The names above; "invalid" for any other value.
const char* rigBaCalibrationPolicyName(RigBaCalibrationPolicy policy);

struct RigBundleAdjustmentConfig {
  ba::BaBackendKind solver_backend = ba::BaBackendKind::Ceres;  // back end; a value naming none fails the solve
  ba::BaLinearSolverKind linear_solver = ba::BaLinearSolverKind::SparseSchur;  // linear solver of the back end
  std::int32_t max_iterations = 30;                   // solver iteration limit, > 0
  std::int32_t solver_threads = 1;                    // solver threads, > 0
  double huber_delta_px = 3.0;                        // Huber scale of every observation, pixels, > 0
  double initial_gate_px = 100.0;                     // initial reprojection gate, pixels; 0 disables it
  std::int32_t target_projections_per_camera = 4000;  // control-track budget per camera; 0 disables selection
  BaControlTrackRanking control_track_ranking = BaControlTrackRanking::Scale;  // ranking of the selector
  BoundedTrackLifecycle bounded_track_lifecycle =
      BoundedTrackLifecycle::ReconcileEveryCompleteBa;  // only this and WideInsertionRestoreAfterFinalAlignment
  std::vector<std::int32_t> variable_image_ids;       // local scope (ascending, registered); empty: global
  bool optimize_role_extrinsics = true;               // refine the extrinsics of non-reference roles
  bool retain_unretriangulated_stale_points = false;  // keep a stale point retriangulation lost at its old place
  RigBaCalibrationPolicy calibration_policy = RigBaCalibrationPolicy::OptimizeAcceptedFreeMasks;  // intrinsics
};

// The diagnostics of one run; the caller keeps one per attempt.
struct RigBundleAdjustmentReport {
  std::string trigger;                           // why the caller ran it; filled by the caller
  bool attempted = false;                        // the inputs were copied
  bool solution_usable = false;                  // the solve result's solution_usable
  bool applied = false;                          // the result was committed
  std::string reason;                            // reason code; "RIG_BA_APPLIED" on success
  std::int32_t active_rigs = 0;                  // rig states with activated set
  std::int32_t active_captures = 0;              // captures of activated rigs with a registered image
  std::int32_t constrained_cameras = 0;          // registered images assigned to active captures
  std::int32_t independent_cameras = 0;          // cameras minus constrained cameras
  std::int32_t variable_world_poses = 0;         // free capture and camera blocks
  std::int32_t fixed_world_poses = 0;            // constant capture and camera blocks
  std::int32_t requested_variable_images = 0;    // number of variable_image_ids
  std::int32_t variable_role_extrinsics = 0;     // free role blocks
  std::int32_t fixed_role_extrinsics = 0;        // constant role blocks
  std::int32_t calibration_groups = 0;           // groups that received a block
  std::int32_t variable_calibration_groups = 0;  // of these, groups with a free intrinsic
  std::int32_t fixed_calibration_groups = 0;     // groups with no free intrinsic
  std::string calibration_policy = "optimize_accepted_free_masks";  // name of the policy used
  std::int32_t point_count = 0;                  // input points
  std::int32_t observations = 0;                 // reprojection factors added
  std::int32_t target_projections_per_camera = 4000;  // copied from the config
  bool control_selection_enabled = true;         // target_projections_per_camera > 0
  bool control_selection_applied = false;        // the selection kept fewer tracks than were eligible
  std::uint64_t control_selection_camera_order_hash = 0;  // from the selector
  std::uint64_t control_selection_track_id_hash = 0;      // controlSelectionTrackIdHash of the selection
  std::int32_t control_selection_tracks_before = 0;       // eligible point tracks
  std::int32_t control_selection_tracks_after = 0;        // selected point tracks
  std::vector<std::int32_t> control_selection_selected_track_ids;  // ascending; only under a bounding lifecycle
  std::int64_t control_selection_projections_before = 0;  // eligible projections
  std::int64_t control_selection_projections_after = 0;   // selected projections
  std::int32_t control_selection_over_budget_cameras = 0;  // from the selector
  std::int32_t control_selection_over_budget_cells = 0;    // from the selector
  std::int32_t solver_points = 0;                 // point blocks added
  std::vector<std::int32_t> solver_point_track_ids;  // track ids of the point blocks left free, ascending
  std::int32_t final_valid_observations = 0;      // reprojections evaluated finite at the solution
  std::int32_t final_invalid_observations = 0;    // reprojections that failed or were not finite
  double final_median_reprojection_px = -1.0;     // over the valid ones; -1 without any
  double final_p95_reprojection_px = -1.0;
  std::int32_t initial_gate_rejected = 0;         // observations refused by the initial gate
  std::int32_t fixed_underconstrained_points = 0;  // point blocks held for having fewer than two factors
  std::int32_t moved_cameras = 0;                 // cameras whose pose changed
  std::int32_t lifecycle_deferred_unselected_points = 0;  // points outside the selection, not examined
  std::int32_t stale_points_detected = 0;         // points that disagree with moved cameras
  std::int32_t stale_points_retriangulated = 0;
  std::int32_t stale_points_retained = 0;
  std::int32_t stale_points_removed = 0;
  std::vector<std::int32_t> stale_retriangulated_track_ids;  // ascending
  std::vector<std::int32_t> stale_retained_track_ids;        // ascending
  std::vector<std::int32_t> stale_removed_track_ids;         // ascending
  double gauge_baseline_before = -1.0;            // distance of the two gauge poses before the solve
  double gauge_baseline_after = -1.0;             // and after it
  double calibration_max_abs_change = -1.0;       // largest change of any intrinsic; -1 before the check
  std::int32_t calibration_range_warning_groups = 0;  // groups with an unusual solved calibration
  bool seed_gauge_canonicalized = false;          // the result was moved into the seed gauge
  double cost_before = -1.0;                      // initial cost of the solve
  double cost_after = -1.0;                       // final cost of the solve
  bool cost_increase_accepted = false;            // the cost rose and the run went on
  double elapsed_ms = 0.0;                        // steady-clock time from entry; set only after a solve
  ba::BaSolveResult solve_result;                 // the back end's result
};

struct RigBundleAdjustmentResult {
  bool success = false;                          // the whole run succeeded
  std::vector<RegisteredCamera> cameras;         // the input cameras until success
  std::vector<TriangulatedPoint> points;         // the input points until success
  CameraInsertionCalibrationState calibrations;  // the input calibrations until success
  std::vector<RigCalibrationState> rig_states;   // the input rig states until success
  RigBundleAdjustmentReport report;              // diagnostics of this run
};

// Retriangulates the given tracks against the cameras, each image with its frame calibration (principal
// point in pixels from the top-left corner), and returns the points it could triangulate, at most one per
// track. The engine passes retriangulateTracksFrame with a minimum angle of 2 degrees, a reprojection
// limit of 8 pixels, positive depth, conflicted-track rejection, first-camera lookup by image, two
// observations, one worker and the strict observing-track validation.
using RigBaRetriangulation = std::function<std::vector<TriangulatedPoint>(
    const std::vector<RegisteredCamera>& cameras, const std::vector<Track>& tracks, const SfmKeypointMap& keypoints,
    const std::unordered_map<std::int32_t, CentralCameraCalibration>& calibration_by_image)>;

// Stateless; inputs are read only. Broken invariants of the inputs (unsorted variable ids, repeated or
// negative camera ids, non-finite poses, a camera without calibration owner, ...) raise RuntimeAssertError.
RigBundleAdjustmentResult runRigBundleAdjustment(const RigModel& rig_model,
                                                 const std::vector<RigCalibrationState>& rig_states,
                                                 const std::vector<RegisteredCamera>& cameras,
                                                 const std::vector<TriangulatedPoint>& points,
                                                 const std::vector<Track>& tracks, const SfmKeypointMap& keypoints,
                                                 const CameraInsertionCalibrationState& calibrations,
                                                 std::int32_t seed_image_a, std::int32_t seed_image_b,
                                                 const RigBundleAdjustmentConfig& config,
                                                 const RigBaRetriangulation& retriangulate);

// --- The pieces, for the engine's own diagnostics and for tests ------------------------------------------

// One control image per camera, in camera order: the owning group's size and group id, one keypoint slot
// per keypoint id up to the largest of the image (scale and response NaN where unknown).
std::vector<BaControlImage> buildRigBaControlImages(const std::vector<RegisteredCamera>& cameras,
                                                    const SfmKeypointMap& keypoints,
                                                    const CameraInsertionCalibrationState& calibrations);

// FNV-1a from the program's basis over the ids in ascending order, four bytes each, lowest first.
std::uint64_t controlSelectionTrackIdHash(const std::unordered_set<std::int32_t>& track_ids);

struct RigBaSolverCostVerdict {
  bool accepted = false;       // the solve may be used
  bool cost_increase = false;  // the cost after is above the cost before
  double cost_delta = 0.0;     // after - before
  double cost_ratio = 0.0;     // after / before; +infinity when before is exactly 0
  std::string code;            // "SOLVER_SOLUTION_UNUSABLE", "INVALID_COST", "COST_INCREASE_ACCEPTED_DIAGNOSTIC"
                               // or "FINITE_SOLVER_COST_ACCEPTED"
};

RigBaSolverCostVerdict evaluateRigSolverCost(bool solution_usable, double cost_before, double cost_after);

struct RigBaCalibrationIntegrityVerdict {
  bool accepted = false;                  // the candidate may be used
  bool range_warning = false;             // any of the five flags below
  bool focal_range_warning = false;       // f outside [0.5, 2] times f before
  bool principal_range_warning = false;   // |cx| above 3 widths or |cy| above 3 heights
  bool affinity_range_warning = false;    // |b1| or |b2| above 5
  bool radial_range_warning = false;      // |k1..k4| above 50
  bool tangential_range_warning = false;  // |p1..p4| above 10
  std::string code;  // "MODEL_OR_DIMENSIONS_CHANGED", "NONFINITE_CALIBRATION", "NONPOSITIVE_FOCAL",
                     // "CALIBRATION_RANGE_WARNING_ACCEPTED_DIAGNOSTIC" or "CALIBRATION_INTEGRITY_ACCEPTED"
};

RigBaCalibrationIntegrityVerdict evaluateRigCalibrationIntegrity(const CentralCameraCalibration& before,
                                                                 const CentralCameraCalibration& candidate);

// Evaluates every reprojection factor (kinds 0, 4, 5) at the solved values and fills the report's final
// valid and invalid counts and the median and 95th-percentile pixel error of the valid ones.
void evaluateSolvedRigReprojectionFactors(const ba::BaProblem& problem, const ba::BaSolveResult& solved,
                                          RigBundleAdjustmentReport* report);

// Moves cameras and points rigidly so that the first camera with the seed image id has the identity pose
// (exactly [1, 0, 0, 0, 0, 0, 0]); false, changing nothing, without such a camera.
bool canonicalizeSeedGauge(std::vector<RegisteredCamera>* cameras, std::vector<TriangulatedPoint>* points,
                           std::int32_t seed_image);

namespace rig_ba_detail {

// The solve step, replaceable by tests.
using RigBaSolver = std::function<ba::BaSolveResult(const ba::BaProblem&, const ba::BaSolveOptions&)>;

RigBundleAdjustmentResult runRigBundleAdjustmentWithSolver(
    const RigModel& rig_model, const std::vector<RigCalibrationState>& rig_states,
    const std::vector<RegisteredCamera>& cameras, const std::vector<TriangulatedPoint>& points,
    const std::vector<Track>& tracks, const SfmKeypointMap& keypoints,
    const CameraInsertionCalibrationState& calibrations, std::int32_t seed_image_a, std::int32_t seed_image_b,
    const RigBundleAdjustmentConfig& config, const RigBaRetriangulation& retriangulate, const RigBaSolver& solve);

}  // namespace rig_ba_detail

}  // namespace halvestra::algorithms::sfm
