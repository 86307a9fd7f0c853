#pragma once

// One camera-insertion pass narrows its candidate images in stages: a cheap score from track counts ranks
// every candidate; the best get full evidence; those with valid evidence are screened for initializers;
// a shortlist of them gets bundle proposals; one is selected. This header holds the records that carry a
// candidate through the stages, the orderings that rank candidates, the shortlist picks, the thread
// budgets of the candidate phases, the cheap-evidence stage (per-worker counting over contiguous track
// ranges, a checked merge and an optional serial shadow that proves the merge) and the evidence,
// initializer and bundle job bodies.
//
//   CheapEvidenceStageResult cheap = runCheapEvidenceStage(candidate_ids, registered, points, tracks,
//                                                          exclusion, stage_config);
//   std::vector<std::size_t> order(candidates.size());
//   std::iota(order.begin(), order.end(), 0);
//   std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
//     return cheapEvidenceOrder(a, b, candidates, cheap.merged.scores);
//   });
//
// Broken invariants raise RuntimeAssertError with the condition text; expected outcomes are data.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "algorithms/sfm/dataset/sfm_engine_records.h"
#include "algorithms/sfm/dataset/sfm_keypoint_map.h"
#include "algorithms/sfm/insertion/camera_insertion_evidence.h"
#include "algorithms/sfm/insertion/camera_insertion_initializers.h"
#include "algorithms/sfm/insertion/camera_insertion_track_exclusion.h"
#include "algorithms/sfm/insertion/cheap_evidence_storage.h"
#include "algorithms/sfm/registration/incremental_triangulation_growth.h"
#include "algorithms/sfm/tracks/track_builder.h"

namespace halvestra::algorithms::sfm {

// --- Records -------------------------------------------------------------------------------------------

// The bundle proposal of one available initializer: one common bundle adjustment started from its pose.
struct CameraInsertionBundleProposal {
  std::int32_t initializer = 0;   // kind of the initializer it started from
  bool success = false;           // the solve produced a usable result
  std::string reason;             // failure code or the solver's message
  InsertionPose initial_pose{1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};    // the hypothesis
  InsertionPose optimized_pose{1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};  // after a usable solve
  std::vector<TriangulatedPoint> optimized_points;    // one per evidence track, evidence order
  std::vector<TriangulatedPoint> committable_points;  // tracks all of whose observations project validly

  std::int32_t factor_observations = 0;          // sum over evidence tracks of anchors + 1
  std::int32_t solver_factor_observations = 0;   // reprojection factors added
  std::int32_t solver_tracks = 0;                // tracks optimized
  std::int32_t full_evidence_tracks = 0;         // evidence tracks
  std::int32_t valid = 0;                        // observations that project validly after the bundle
  std::int32_t behind = 0;                       // behind the camera
  std::int32_t numerical = 0;                    // numerical failures
  std::int32_t points_at_infinity = 0;           // homogeneous weight at most 1e-12
  std::int32_t post_solve_retriangulation_failures = 0;
  bool existing_points_frozen = false;
  std::int32_t fixed_existing_cameras = 0;       // active images - 1
  std::int32_t fixed_calibration_groups = 0;     // fixed groups
  std::int32_t fixed_existing_points = 0;        // frozen point blocks
  std::int32_t variable_new_points = 0;          // free point blocks
  double existing_point_max_movement = -1.0;     // 0 with frozen existing points after a usable solve

  double solver_initial_cost = -1.0;
  double solver_final_cost = -1.0;
  std::int32_t solver_iterations = 0;
  std::int32_t solver_threads_requested = -1;
  std::int32_t solver_threads_used = -1;
  std::string linear_solver_requested;
  std::string linear_solver_used;
  std::vector<std::int32_t> ordering_used;
  std::string schur_structure;
  double terminal_gradient_inf = -1.0;
  double terminal_step_norm = -1.0;

  double graph_build_seconds = 0.0;
  double solver_wall_seconds = 0.0;
  double post_solve_seconds = 0.0;
  double ba_diagnostics_seconds = 0.0;
  double point_unpack_seconds = 0.0;
  double accepted_network_evaluation_seconds = 0.0;
  double full_evidence_evaluation_seconds = 0.0;
  double pose_information_seconds = 0.0;
  double solver_total_seconds = -1.0;
  double solver_linear_seconds = -1.0;
  double solver_residual_seconds = -1.0;
  double solver_jacobian_seconds = -1.0;
  double solver_pre_seconds = -1.0;
  double solver_post_seconds = -1.0;

  double robust_cost_per_valid = -1.0;           // full-evidence weighted Huber cost per valid observation
  double median_px = -1.0;
  double p95_px = -1.0;
  std::int32_t accepted_network_tracks = 0;
  std::int32_t accepted_network_valid = 0;
  std::int32_t accepted_network_inliers = 0;
  std::int32_t accepted_network_behind = 0;
  std::int32_t accepted_network_numerical = 0;
  double accepted_network_inlier_ratio = -1.0;
  double accepted_network_truncated_cost = -1.0;
  double accepted_network_median_px = -1.0;
  double accepted_network_p95_px = -1.0;
  double candidate_baseline_median = -1.0;
  std::array<double, 6> information_eigenvalues{};  // candidate pose information, ascending
  double weakest_information = 0.0;                 // the smallest of them
  std::int32_t rank = 0;                            // rank of the candidate pose information
  double information_condition = -1.0;
  std::int32_t information_tracks = 0;
  double elapsed_seconds = 0.0;
};

// The bundle proposals of one candidate and the shadow choice among them.
struct CameraInsertionRefinement {
  std::vector<CameraInsertionBundleProposal> proposals;   // one per available initializer, in order
  std::int32_t bundle_selected = -1;                      // index into proposals
  std::int32_t bundle_proposal_jobs = 0;                  // available initializers
  std::int32_t bundle_proposal_workers = 1;               // workers used
  double bundle_proposal_cumulative_seconds = 0.0;
  double bundle_proposal_wall_seconds = 0.0;
  double refined_hypothesis_rotation_difference_deg = -1.0;
  double refined_hypothesis_center_scene_ratio = -1.0;
  std::string bundle_reason;
};

// One candidate image of a pass.
struct CameraInsertionCandidate {
  std::int32_t image_id = -1;             // the candidate image
  std::int32_t evidence_moment_id = -1;   // time series: the moment whose evidence stands for it
  CameraInsertionEvidence evidence;       // full evidence (invalid until built)
  std::vector<CameraInsertionInitializer> initializers;  // one per kind, in kind order
  CameraInsertionRefinement bundle;       // bundle proposals and their outcome
  std::int32_t future_cameras = 0;        // size of its connected candidate set
  std::int32_t future_tracks = 0;         // cheap future_tracks
  std::int32_t future_observations = 0;   // cheap future_observations
  std::int32_t initializer_screen_rank = -1;  // position in the initializer screen
  std::int32_t bundle_shortlist_rank = -1;    // position in the bundle shortlist
  bool gross_unsupported_rejected = false;    // removed from the final choice
  bool initializer_screened = false;          // received initializers
  bool bundle_shortlisted = false;            // received bundle proposals
};

// The result of one pass.
struct CameraInsertionSelectionResult {
  bool success = false;                   // a camera was selected
  std::int32_t image_id = -1;             // the selected image
  InsertionPose pose{1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};  // its refined pose
  std::vector<TriangulatedPoint> points;  // points committable with it
  std::vector<CameraInsertionCandidate> candidates;  // one per distinct candidate, ascending image id
  std::int32_t evidence_screened_candidates = 0;
  std::int32_t valid_evidence_candidates = 0;
  std::int32_t initializer_candidates = 0;
  std::int32_t bundle_candidates = 0;
  std::int32_t candidates_before_adaptive = 0;
  CameraInsertionAdaptiveBundle adaptive_bundle;     // copy of the settings
  bool adaptive_applied = false;
  std::uint64_t adaptive_primary_factor_observations = 0;
  std::int32_t primary_existing_points = 0;
  std::uint64_t total_thread_budget = 1;
  std::uint64_t ba_total_thread_budget = 1;
  std::int32_t maximum_ba_solver_threads = 1;
  std::uint64_t evidence_workers = 1;
  std::uint64_t initializer_workers = 1;
  std::uint64_t bundle_worker_count = 1;
  std::int32_t bundle_solver_threads_per_job = 1;
  std::uint64_t cheap_image_lookup_slots = 0;
  bool bitset_connectivity = false;
  std::uint64_t cheap_evidence_workers = 1;
  double cheap_min_worker_seconds = 0.0;
  double cheap_max_worker_seconds = 0.0;
  double evidence_seconds = 0.0;
  double evidence_index_seconds = 0.0;
  double evidence_cheap_score_seconds = 0.0;
  double evidence_full_build_seconds = 0.0;
  double initializer_seconds = 0.0;
  double bundle_seconds = 0.0;
  std::string reason;  // "NON_DOMINATED_DIVERSITY_RANK_WITH_CONFIRMED_COST_OVERRIDE" or
                       // "NO_ADMISSIBLE_SHORTLISTED_CAMERA_INSERTION"
};

// Other names of the same records.
using CameraInsertionSelection = CameraInsertionSelectionResult;
using CameraInsertionBundle = CameraInsertionRefinement;
using CameraInsertionProposal = CameraInsertionBundleProposal;

// --- Orderings and the shortlist ------------------------------------------------------------------------

// Candidate indices a before b: larger existing_points, then tracks, then registered_observations, then
// smaller image id. The future counters take no part.
bool cheapEvidenceOrder(std::size_t a, std::size_t b, const std::vector<CameraInsertionCandidate>& candidates,
                        const std::vector<CheapEvidenceScore>& scores);

// Candidate indices a before b: valid evidence first, then larger existing_points, more tracks, more
// grid_cells, more anchor_images, then smaller image id.
bool evidenceOrder(std::size_t a, std::size_t b, const std::vector<CameraInsertionCandidate>& candidates);

// Bearing ranking over the candidates' first multi_edge_bearing initializers (both must exist): the larger
// share rotation_cluster / anchors (cross-multiplied in 64 bits), the larger cluster, the larger support,
// the smaller line_p95 (not finite counts as +infinity), then evidenceOrder.
bool bearingCandidateOrder(std::size_t a, std::size_t b, const std::vector<CameraInsertionCandidate>& candidates);

// Metric PnP ranking over the first metric_pnp initializers (both must exist): larger support, larger
// input_tracks, then evidenceOrder.
bool metricPnpCandidateOrder(std::size_t a, std::size_t b, const std::vector<CameraInsertionCandidate>& candidates);

// The limits the shortlist picks read.
struct CameraInsertionShortlistLimits {
  std::int32_t maximum_initializer_candidates = 4;       // size of the initializer screen
  std::int32_t maximum_shortlisted_candidates = 3;       // size of the bundle shortlist
  std::int32_t primary_initializer_candidate_count = 2;  // screen ranks that may supply the bearing pick
};

// Appends the best screened candidate whose screen rank is below min(maximum_initializer_candidates,
// primary_initializer_candidate_count) and whose first bearing initializer is available with anchors > 0
// (bearingCandidateOrder), when the shortlist is not full and such a candidate is not yet listed.
void pickBestBearingCandidate(std::vector<std::size_t>& shortlist, const CameraInsertionShortlistLimits& limits,
                              const std::vector<CameraInsertionCandidate>& candidates);

// Appends the best screened candidate with an available first metric_pnp initializer
// (metricPnpCandidateOrder), of any screen rank, when the shortlist is not full.
void pickBestMetricPnpCandidate(std::vector<std::size_t>& shortlist, const CameraInsertionShortlistLimits& limits,
                                const std::vector<CameraInsertionCandidate>& candidates);

// Fills the shortlist in evidence order with screened candidates that have any available initializer.
void fillShortlistInEvidenceOrder(std::vector<std::size_t>& shortlist, const CameraInsertionShortlistLimits& limits,
                                  const std::vector<CameraInsertionCandidate>& candidates);

// Image a before b: larger count, then smaller image id. Every id must be in the map (std::out_of_range).
bool anchorCameraOrder(std::int32_t a, std::int32_t b, const std::unordered_map<std::int32_t, std::int64_t>& counts);

// --- Thread budgets of the candidate phases --------------------------------------------------------------

// Cheap workers: min(requested, total budget, max(1, tracks)), or 1 without candidates.
std::uint64_t cheapEvidenceWorkerCount(std::uint64_t requested, std::uint64_t total_thread_budget,
                                       std::uint64_t track_count, std::uint64_t candidate_count);

// The initializer phase: min(jobs, T) workers; each job's share s = max(1, T / workers) caps its metric PnP
// workers (min(s, configured)) and its bearing edge workers (min(max(1, maximum_bearing_anchors), s)).
struct InitializerPhaseBudget {
  std::uint64_t workers = 0;                      // initializer jobs at once
  std::int32_t maximum_metric_pnp_workers = 1;    // per job
  std::int32_t maximum_bearing_edge_workers = 1;  // per job
};
InitializerPhaseBudget initializerPhaseBudget(std::uint64_t jobs, std::uint64_t total_thread_budget,
                                              const CameraInsertionInitializerConfig& config);

// The bundle phase: workers = min(jobs, T, B) (>= 1 required) and solver threads per job =
// min(maximum_ba_solver_threads, max(1, min(T, B) / workers)) (>= 1 required). jobs must be positive.
struct BundlePhaseBudget {
  std::uint64_t workers = 1;               // bundle jobs at once
  std::int32_t solver_threads_per_job = 1;  // solver threads inside each
};
BundlePhaseBudget bundlePhaseBudget(std::uint64_t jobs, std::uint64_t total_thread_budget,
                                    std::uint64_t ba_total_thread_budget, std::int32_t maximum_ba_solver_threads);

// Proposal workers of one bundle job: with A = workers x solver threads (1 <= A <= T and A <= B
// required), max(1, min(initializer_count, max(1, min(T, B) / A))).
std::int32_t bundleJobProposalWorkers(const BundlePhaseBudget& budget, std::uint64_t total_thread_budget,
                                      std::uint64_t ba_total_thread_budget, std::size_t initializer_count);

// --- Cheap evidence -------------------------------------------------------------------------------------

// The moments of a time series' tracks as the insertion stages read them (the engine wraps its
// track-moment directory in it). Temporal candidates are on when moment_count > 0.
struct InsertionTrackMoments {
  std::int32_t moment_count = 0;                                // moments of the series
  std::uint64_t original_id_extent = 0;                         // track ids below it have an answer
  std::function<std::int32_t(std::uint64_t)> moment_for_track;  // track id -> moment
};

// The read-only inputs every cheap worker shares.
struct CheapEvidenceInputs {
  const std::vector<Track>* tracks = nullptr;           // the dataset tracks
  CameraInsertionTrackExclusion exclusion;              // tracks left out
  std::vector<CheapEvidenceImageSlot> image_slots;      // dense table by image id (may be empty)
  std::unordered_set<std::int32_t> registered_image_ids;  // fallback lookup
  std::unordered_map<std::int32_t, std::int64_t> candidate_by_image;  // image id -> candidate index
  std::vector<std::int32_t> candidate_image_ids;        // image id of every candidate index
  std::unordered_set<std::int32_t> existing_point_track_ids;  // tracks that have a point
  bool verify_dense_lookup = false;                     // check every dense lookup against the hashes
  const InsertionTrackMoments* moments = nullptr;       // time series: count into the moment rows
};

// Counts one track into the workspace (see CheapEvidenceScore); a track without a registered observation
// changes nothing. For a time series the track counts into the rows of its moment only (its id must be
// below the moments' extent and its moment within the count).
void accumulateCheapTrackEvidence(const Track& track, const CheapEvidenceInputs& inputs,
                                  CheapEvidenceWorkspace& workspace);

// The job of cheap worker w of workspaces.size(): its contiguous track range (base = n / k, the first
// n mod k workers one more), excluded tracks skipped. Stores and returns the worker's wall seconds.
double accumulateCheapEvidenceRange(const CheapEvidenceInputs& inputs, std::uint64_t worker,
                                    std::vector<CheapEvidenceWorkspace>& workspaces);

// The cheap-stage switches of a selection.
struct CheapEvidenceStageConfig {
  bool dense_image_lookup = false;          // build the dense image table
  bool verify_dense_image_lookup = false;   // check it against the hashes; requires the table
  bool bitset_connectivity = false;         // request bitset connectivity sets
  bool verify_bitset_connectivity = false;  // hash reference beside the bits, and the serial shadow
  std::uint64_t cheap_evidence_workers = 1;  // requested workers, >= 1
  std::uint64_t total_thread_budget = 1;    // thread budget, >= 1
  const InsertionTrackMoments* moments = nullptr;  // time series (null or no moments: none)
};

struct CheapEvidenceStageResult {
  CheapEvidenceWorkspace merged;            // the workspaces folded in worker order
  std::uint64_t workers = 1;                // effective workers
  bool bitset_connectivity = false;         // bitsets were used
  bool serial_shadow = false;               // the serial shadow ran and agreed
  std::uint64_t image_lookup_slots = 0;     // dense table slots
  double min_worker_seconds = 0.0;          // shortest worker time
  double max_worker_seconds = 0.0;          // longest worker time
  std::vector<std::int32_t> evidence_moment_ids;  // per candidate: its best moment, -1 without a time series
};

// Cheap scores and connectivity of the candidates (ascending distinct image ids), with its log lines
// ("[cheap-evidence-image-index]", "[cheap-evidence-connectivity]", "[cheap-evidence-serial-shadow]",
// "[cheap-evidence-workers]") on standard error. Several workers need bitsets; a shadow that disagrees
// with the merge raises RuntimeAssertError. For a time series (at least two moments) the merged score and
// set of every candidate are those of its best moment: the largest (existing_points, tracks,
// registered_observations), the earliest on ties.
CheapEvidenceStageResult runCheapEvidenceStage(const std::vector<std::int32_t>& candidate_image_ids,
                                               const std::vector<RegisteredCamera>& registered,
                                               const std::vector<TriangulatedPoint>& existing_points,
                                               const std::vector<Track>& tracks,
                                               const CameraInsertionTrackExclusion& exclusion,
                                               const CheapEvidenceStageConfig& config);

// --- Candidate jobs --------------------------------------------------------------------------------------

// The shared inputs of the evidence jobs.
struct CameraInsertionEvidenceJobInputs {
  const std::vector<RegisteredCamera>* registered = nullptr;
  const std::vector<TriangulatedPoint>* existing_points = nullptr;
  const std::vector<Track>* tracks = nullptr;
  const SfmKeypointMap* keypoints = nullptr;
  const CameraInsertionCalibrationState* calibrations = nullptr;
  const TrackObservationIndex* track_observation_index = nullptr;  // null: every track is looked at
  const PointIndex* point_index = nullptr;                         // null: built from existing_points
  CameraInsertionTrackExclusion exclusion;
  const InsertionTrackMoments* moments = nullptr;  // time series: only the tracks of the evidence moment
};

// Builds the evidence of candidates[evidence_jobs[job]], over the candidate's tracks of the observation
// index when there is one; for a time series only over the tracks of its evidence_moment_id.
void runEvidenceJob(std::uint64_t job, const std::vector<std::size_t>& evidence_jobs,
                    const CameraInsertionEvidenceJobInputs& inputs, std::vector<CameraInsertionCandidate>& candidates);

// Replaces the initializers of candidates[initializer_jobs[job]] by generateCameraInsertionInitializers.
void runInitializerJob(std::uint64_t job, const std::vector<std::size_t>& initializer_jobs,
                       const std::vector<RegisteredCamera>& registered,
                       const CameraInsertionCalibrationState& calibrations,
                       const CameraInsertionInitializerConfig& config,
                       std::vector<CameraInsertionCandidate>& candidates);

// The bundle refinement a bundle job runs for one candidate (its evidence and initializers) with the
// solver threads and the proposal workers the job grants it.
using CameraInsertionRefineCall = std::function<CameraInsertionRefinement(
    const CameraInsertionEvidence&, const std::vector<CameraInsertionInitializer>&, std::int32_t solver_threads,
    std::int32_t proposal_workers)>;

// Replaces the bundle of candidates[bundle_order[job]] by refine's result, called with the budget's solver
// threads per job and bundleJobProposalWorkers for the candidate's initializers. The budget must keep
// workers x solver threads within both thread budgets (RuntimeAssertError before refine is called).
void runBundleJob(std::uint64_t job, const std::vector<std::size_t>& bundle_order, const BundlePhaseBudget& budget,
                  std::uint64_t total_thread_budget, std::uint64_t ba_total_thread_budget,
                  const CameraInsertionRefineCall& refine, std::vector<CameraInsertionCandidate>& candidates);

}  // namespace halvestra::algorithms::sfm
