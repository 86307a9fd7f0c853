#pragma once

// The complete and final bundle adjustment of the incremental SfM engine: every registered camera,
// every triangulated point and every calibration group refined at once, as one transaction. The
// refined state replaces cameras, points and calibrations only when every gate passes; otherwise the
// inputs stay exactly as they were and the report says "ROLLED_BACK" with its reason.
//
//   IncrementalFinalBaReport report;
//   runIncrementalFinalBa(report, &cameras, &points, &calibrations, tracks, keypoints, seed_a, seed_b,
//                         engine_config.final_ba, stale_ids, false, IncrementalBaTrigger::Final, additions,
//                         interval);
//   if (report.applied) { ... }
//
// Beside it: the report and its one-line rendering "[incremental-final-ba] RESULT", the name table of
// the triggers, and the small algorithms around the stage (movement, cost comparison, dense Schur for
// small problems, the lifecycle merge of retriangulated points and a few id-list helpers).

#include <cstdint>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "algorithms/sfm/ba/ba_backend.h"
#include "algorithms/sfm/ba/staged_ba_records.h"
#include "algorithms/sfm/calibration/camera_insertion_calibration.h"
#include "algorithms/sfm/dataset/sfm_engine_records.h"
#include "algorithms/sfm/dataset/sfm_keypoint_map.h"
#include "algorithms/sfm/engine/held_out_validator.h"
#include "algorithms/sfm/engine/incremental_sfm.h"
#include "algorithms/sfm/tracks/bounded_track_lifecycle.h"
#include "algorithms/sfm/tracks/track_builder.h"

namespace halvestra::algorithms::sfm {

// Why a complete bundle adjustment ran.
enum class IncrementalBaTrigger : std::int32_t {
  CalibrationScout = 0,  // "calibration_scout"
  Periodic = 1,          // "periodic"
  StallRecovery = 2,     // "stall_recovery"
  Final = 3,             // "final"
};
using CompleteBaTrigger = IncrementalBaTrigger;

// The names above; "unknown" for any other value.
const char* completeBaTriggerName(IncrementalBaTrigger trigger);

// One complete bundle adjustment. Doubles that were not measured stay -1.
struct IncrementalFinalBaReport {
  IncrementalBaTrigger trigger = IncrementalBaTrigger::Final;  // why the stage ran
  std::int32_t accepted_camera_additions = 0;    // camera additions the engine accepted so far
  std::int32_t configured_camera_interval = 0;   // the engine's periodic interval, for the log
  std::string state;                             // "APPLIED", "ROLLED_BACK" or "SKIPPED_DISABLED"
  bool enabled = true;                           // the configuration enabled the stage
  bool attempted = false;                        // the stage got past its configuration checks
  bool solver_success = false;                   // the full staged solve succeeded
  bool intrinsics_stage_attempted = false;       // a stage with index above 0 ran
  bool intrinsics_stage_applied = false;         // such a stage was usable and not rejected
  bool applied = false;                          // the refined state was written back
  bool rolled_back = false;                      // the transaction was rolled back
  bool joint_rig_transaction = false;            // the joint rig path filled the report
  std::string reason;                            // reason code
  std::int32_t cameras = 0;                      // input cameras
  std::int32_t points = 0;                       // input points
  std::int32_t tracks = 0;                       // BA tracks (at least two observations)
  std::int64_t observations = 0;                 // observations gathered for the tracks
  std::int32_t calibration_groups = 0;           // groups that own a registered camera
  std::int32_t target_projections_per_camera = 4000;  // control-track target
  BoundedTrackLifecycle bounded_track_lifecycle = BoundedTrackLifecycle::ReconcileEveryCompleteBa;  // lifecycle
  bool control_selection_enabled = true;         // target_projections_per_camera > 0
  bool control_selection_applied = false;        // the selection kept fewer tracks than it was given
  std::uint64_t control_selection_camera_order_hash = 0;  // from the selection
  std::int32_t control_selection_tracks_before = 0;       // tracks before and after selection
  std::int32_t control_selection_tracks_after = 0;
  std::int64_t control_selection_projections_before = 0;  // projections before and after selection
  std::int64_t control_selection_projections_after = 0;
  std::int32_t control_selection_over_budget_cameras = 0;  // from the selection
  std::int32_t control_selection_over_budget_cells = 0;    // from the selection
  std::vector<std::int32_t> control_selection_selected_track_ids;  // ascending; bounding lifecycles only
  std::int32_t passive_retriangulation_tracks = 0;          // passive tracks offered to retriangulation
  std::int32_t passive_retriangulation_replaced_points = 0;  // passive points that got a new position
  std::int32_t passive_retriangulation_retained_points = 0;  // passive points that kept theirs
  std::vector<std::int32_t> passive_retriangulation_replaced_track_ids;  // ascending; leave the stale set
  std::vector<std::int32_t> passive_retriangulation_retained_track_ids;  // ascending; join the stale set
  std::vector<std::int32_t> direct_ba_variable_points;  // ascending ids of tracks active in a usable stage
  std::vector<std::int32_t> final_ba_verified_points;   // ascending ids the applied state vouches for
  std::string requested_policy;                  // FinalBaIntrinsicsPolicy name
  std::string requested_free_dimensions;         // required-intrinsics text; "none" unless core8
  ba::BaLinearSolverKind requested_linear_solver = ba::BaLinearSolverKind::SparseSchur;  // as configured
  ba::BaLinearSolverKind effective_linear_solver = ba::BaLinearSolverKind::SparseSchur;  // as run
  std::int32_t dense_schur_maximum_independent_cameras = 0;  // copied from the configuration
  bool bounded_dense_schur_selected = false;     // the small-problem dense Schur rule fired
  std::int32_t stages = 0;                       // stage reports of the full solve
  double cost_before = -1.0;                     // first stage's initial cost
  double cost_after = -1.0;                      // last non-rejected finite final cost
  double seed_baseline_before = -1.0;            // distance of the two seed cameras' centres
  double seed_baseline_after = -1.0;
  double camera_center_p95_movement = -1.0;      // movement of the refinement
  double camera_rotation_p95_movement_deg = -1.0;
  double point_p95_movement = -1.0;
  double final_median_reprojection_px = -1.0;    // last usable, non-rejected stage
  double final_p95_reprojection_px = -1.0;
  std::int64_t final_active_observations = 0;
  std::int32_t initial_gate_rejected_observations = 0;
  bool post_ba_three_sigma_refit_enabled = false;    // three-sigma refit of the full solve
  bool post_ba_three_sigma_refit_attempted = false;
  bool post_ba_three_sigma_refit_success = false;
  bool post_ba_three_sigma_refit_selected = false;
  std::int32_t post_ba_three_sigma_removed_observations = 0;
  std::string post_ba_three_sigma_reason;
  std::int64_t calibration_near_null_dimensions = 0;  // conditioning of the last usable stage
  double calibration_max_abs_correlation = 0.0;
  double calibration_max_condition_proxy = 1.0;
  bool held_out_enabled = false;                 // held-out validation
  bool held_out_attempted = false;
  bool held_out_accepted = false;
  std::string held_out_reason;
  std::uint64_t held_out_seed = 0;
  std::int32_t held_out_stride = 0;
  std::uint64_t held_out_ordered_hash = 0;
  std::uint64_t held_out_canonical_hash = 0;
  std::int32_t training_tracks = 0;
  std::int32_t held_out_tracks = 0;
  std::int32_t training_observations = 0;
  std::int32_t held_out_observations = 0;
  std::int32_t held_out_valid_tracks_baseline = 0;
  std::int32_t held_out_valid_tracks_candidate = 0;
  std::int32_t held_out_common_valid_observations = 0;
  std::int32_t held_out_behind_baseline = 0;
  std::int32_t held_out_behind_candidate = 0;
  std::int32_t held_out_numerical_baseline = 0;
  std::int32_t held_out_numerical_candidate = 0;
  double held_out_median_px_baseline = -1.0;
  double held_out_median_px_candidate = -1.0;
  double held_out_p95_px_baseline = -1.0;
  double held_out_p95_px_candidate = -1.0;
  bool held_out_full_refit_applied = false;
  std::uint64_t held_out_retriangulated_points = 0;
  std::uint64_t held_out_retained_before_points = 0;
  double elapsed_ms = 0.0;                       // wall time of the stage
};
using CompleteBaReport = IncrementalFinalBaReport;

// Writes the "[incremental-final-ba] RESULT" line of a report (standard output, no seed suffix).
void logIncrementalFinalBaResult(const IncrementalFinalBaReport& report);

// Runs the stage. cameras, points and calibration_state must not be null (RuntimeAssertError) and are
// replaced together only when the stage is APPLIED. Returns a copy of the filled report.
IncrementalFinalBaReport runIncrementalFinalBa(IncrementalFinalBaReport& report, std::vector<RegisteredCamera>* cameras,
                                               std::vector<TriangulatedPoint>* points,
                                               CameraInsertionCalibrationState* calibration_state,
                                               const std::vector<Track>& tracks, const SfmKeypointMap& keypoints,
                                               std::int32_t seed_image_a, std::int32_t seed_image_b,
                                               const IncrementalFinalBaConfig& config,
                                               const std::unordered_set<std::int32_t>& stale_retained_track_ids,
                                               bool use_retained_points_after_failed_retriangulation,
                                               IncrementalBaTrigger trigger, std::int32_t accepted_camera_additions,
                                               std::int32_t configured_camera_interval);

// The calibration scouts' entry: runIncrementalFinalBa with every argument passed through.
IncrementalFinalBaReport runIncrementalFinalBaForScout(
    IncrementalFinalBaReport& report, std::vector<RegisteredCamera>* cameras, std::vector<TriangulatedPoint>* points,
    CameraInsertionCalibrationState* calibration_state, const std::vector<Track>& tracks,
    const SfmKeypointMap& keypoints, std::int32_t seed_image_a, std::int32_t seed_image_b,
    const IncrementalFinalBaConfig& config, const std::unordered_set<std::int32_t>& stale_retained_track_ids,
    bool use_retained_points_after_failed_retriangulation, IncrementalBaTrigger trigger,
    std::int32_t accepted_camera_additions, std::int32_t configured_camera_interval);

// --- Gates ---------------------------------------------------------------------------------------------

// The gates of a refined state. The cost comparison across stages is diagnostic only and not among them;
// a stage whose own cost rose is, so such a state is rolled back.
struct FinalBaGates {
  bool proposal_success = false;                // the staged solve succeeded
  bool camera_ids_preserved = false;            // same image ids as the input
  bool point_ids_preserved = false;             // same track ids as the input
  bool calibration_group_ids_preserved = false;  // same group ids as the visited groups
  bool finite_state = false;                    // cameras, points and group calibrations finite
  bool finite_nonnegative_cost = false;         // both costs finite and not negative
  bool stage_local_nonincreasing_cost = false;  // see stageLocalCostNotIncreased
  bool baseline_preserved = false;              // the seed baseline kept (relative 1e-6)
  bool fixed_calibration_preserved = false;     // fixed policy: every intrinsic bit-identical
  bool active_factor_graph = false;             // no points, or active observations after the solve
};

// "" when every gate holds; else "NO_ACTIVE_FACTORS", "SOLVER_FAILED:" + the solve's message,
// "CAMERA_IDS_CHANGED", "POINT_IDS_CHANGED", "CALIBRATION_GROUP_IDS_CHANGED", "NONFINITE_STATE",
// "INVALID_COST", "STAGE_COST_INCREASED", "GAUGE_BASELINE_CHANGED" or "FIXED_CALIBRATION_CHANGED", the
// first failing one in this order.
std::string finalBaRollbackReason(const FinalBaGates& gates, const std::string& solver_message);

// At least one stage is usable and not rejected, and every such stage has finite costs with its final
// cost at most its initial cost + max(|initial|, 1) * 1e-9.
bool stageLocalCostNotIncreased(const std::vector<ba::StagedBaStageResult>& stages);

// --- Held-out gates and selectors ---------------------------------------------------------------------

// The configuration's six held-out ratios as acceptance thresholds.
HeldOutAcceptanceThresholds finalBaHeldOutThresholds(const IncrementalFinalBaConfig& config);

// The strong-p95 Pareto rule for an evaluation that was not accepted: only the median test failed, both
// baseline statistics are positive, the candidate median stays below baseline x
// held_out_strong_p95_max_median_ratio and its p95 below baseline x held_out_strong_p95_ratio (strict).
bool heldOutStrongP95ParetoPass(const HeldOutProposalEvaluation& evaluation, const IncrementalFinalBaConfig& config);

// The decision of one held-out comparison of the shadow gate or a selector.
struct HeldOutSelectorVerdict {
  bool selected = false;         // shadow gate: the proposal passes; selectors: the candidate wins
  bool ordinary = false;         // the ordinary acceptance (the refit selector also needs a meaningful gain)
  bool meaningful_gain = false;  // refit selector: median or p95 ratio at most 0.98
  bool pareto = false;           // the strong-p95 Pareto rule passed instead
  std::string reason;            // the report's held_out_reason
};

// Shadow gate: "ALL_HELD_OUT_GATES_PASSED", "STRONG_P95_PARETO_PASS" or the evaluation's reason.
HeldOutSelectorVerdict heldOutShadowVerdict(const HeldOutProposalEvaluation& evaluation,
                                            const IncrementalFinalBaConfig& config);
// Refit selector (baseline one-pass, candidate three-sigma refit): "THREE_SIGMA_REFIT_SELECTED",
// "THREE_SIGMA_REFIT_SELECTED_STRONG_P95_PARETO" or "ONE_PASS_BASELINE_SELECTED:" + the evaluation's
// reason, or + "INSUFFICIENT_HELD_OUT_GAIN" when it accepted without a meaningful gain.
HeldOutSelectorVerdict refitSelectorVerdict(const HeldOutProposalEvaluation& evaluation,
                                            const IncrementalFinalBaConfig& config);
// Core8 selector (baseline fixed, candidate core8): "CORE8_SELECTED_OVER_FIXED",
// "CORE8_SELECTED_OVER_FIXED_STRONG_P95_PARETO" or "FIXED_SELECTED_OVER_CORE8:" + the evaluation's reason.
HeldOutSelectorVerdict core8SelectorVerdict(const HeldOutProposalEvaluation& evaluation,
                                            const IncrementalFinalBaConfig& config);

// The triangulation of the held-out tracks: the defaults with the first camera located by image.
TrackTriangulationConfig heldOutTriangulationConfig();

// --- Movement, costs and the lifecycle merge ---------------------------------------------------------

// 0 for an empty list; else the element at floor((n - 1) * clamp(p, 0, 1)) of the ascending values (a
// NaN fraction raises RuntimeAssertError).
double deterministicPercentile(std::vector<double> values, double p);

// Fills the report's three p95 movements (centre, rotation in degrees, point) from the cameras matched
// by image id and the points matched by track id (the first point of a track wins); 0 without pairs.
void measureFinalBaMovement(const std::vector<RegisteredCamera>& cameras_before,
                            const std::vector<TriangulatedPoint>& points_before,
                            const std::vector<RegisteredCamera>& cameras_after,
                            const std::vector<TriangulatedPoint>& points_after, IncrementalFinalBaReport* report);

// Both finite and final <= initial + max(|initial|, 1) * 1e-9.
bool costNotIncreased(double initial, double final_cost);

struct DenseSchurSelection {
  ba::BaLinearSolverKind effective = ba::BaLinearSolverKind::SparseSchur;  // the solver to run
  bool bounded_dense_schur_selected = false;  // the small-problem rule replaced sparse by dense Schur
};

// The linear solver a back end runs for a request. The native back end eliminates the points itself
// and refuses every other kind, so it always runs sparse_schur; Ceres runs the request.
ba::BaLinearSolverKind backendLinearSolver(ba::BaBackendKind backend, ba::BaLinearSolverKind requested);

// Dense Schur for a Ceres sparse Schur request with a positive bound that the camera count does not
// exceed; otherwise backendLinearSolver of the request.
DenseSchurSelection denseSchurSelection(ba::BaBackendKind backend, ba::BaLinearSolverKind requested,
                                        std::int32_t cameras, std::int32_t dense_schur_maximum_independent_cameras);

// Previous points with accepted points replacing theirs (and leaving the stale set), attempted tracks
// without an accepted point kept but made stale, new accepted points appended; sorted by track id. A
// null stale set or a repeated accepted track id raises RuntimeAssertError.
std::vector<TriangulatedPoint> mergeRetriangulationLifecycle(const std::vector<TriangulatedPoint>& previous,
                                                             const std::vector<TriangulatedPoint>& accepted,
                                                             const std::vector<std::int32_t>& attempted_track_ids,
                                                             std::unordered_set<std::int32_t>* stale_track_ids);

// Keeps the ids that are in `keep`, ascending, without repeats (null ids: RuntimeAssertError).
void retainCanonicalTrackIds(std::vector<std::int32_t>* track_ids, const std::unordered_set<std::int32_t>& keep);

std::vector<std::int32_t> sortedIdsOfSet(const std::unordered_set<std::int32_t>& ids);
std::vector<std::int32_t> registeredImageIds(const std::vector<RegisteredCamera>& cameras);

// Distance between the centres of the last camera of seed a and the last of seed b; -1 when either is
// missing.
double seedCameraBaseline(const std::vector<RegisteredCamera>& cameras, std::int32_t seed_image_a,
                          std::int32_t seed_image_b);

}  // namespace halvestra::algorithms::sfm
