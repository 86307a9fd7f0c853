#pragma once

// The calibration scouts: small trial reconstructions per calibration group that choose a group's focal
// length before the full reconstruction runs. Only calibrations ever leave a scout; the trial cameras
// and points are discarded.
//
// Pieces, bottom up:
// - the scout records (one hypothesis, its report, the scout result and the state of one trial);
// - pure selections over the covisibility report: the dense shadow domain, evenly spread probe images,
//   the strongest third images of a seed pair, the exhaustive best k-subset of an owner's images;
// - measures of a trial: the reprojection quality of its cameras and points, bearing support of a pair,
//   rig relative-pose dispersion and rotation cycle closure;
// - the fixed-focal shadow trial (the owner group's f and b1 scaled by 1.1^exponent, a forced or free
//   seed on the domain, a small engine run without final bundle adjustment) and its rank key;
// - the owner focal sweep over a grid of exponents (frame policy: focal-only transfer of an interior
//   winner that beats the baseline; fisheye policy: a core-8 refinement of the winner);
// - the frame focal three-domain consensus: one frame sweep on each of three split-stable domains, and a
//   scale accepted only when two domains agree on its exponent;
// - the equidistant scout of one fisheye group: a (focal scale, k1..k4) grid with a seed and a micro
//   shadow per hypothesis, dense shadows of a few finalists, and the dense leader refined (f, k1 free)
//   and transferred only through its gates (applyCalibrationGroupScoutRefinement writes it back);
// - the fast two-role fisheye rig bootstrap: one trial reconstruction from fixed role hypotheses whose
//   refined calibrations move to both role groups together or not at all.
//
//   CalibrationOwnerFocalSweepResult result;
//   runFrameThreeDomainFocalConsensus(result, ids, tracks, covisibility, pairs, keypoints, sizes, state,
//                                     group_id, threads);
//   if (result.accepted) { state = result.calibration_state; }   // otherwise the caller's state stays
//
// Every trial works on its own copies and writes only its own slot, so the outcome does not depend on
// the thread budget.

#include <array>
#include <atomic>
#include <compare>
#include <cstdint>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "algorithms/keypoints_matching/matching_types.h"
#include "algorithms/sfm/core/rig_model.h"
#include "algorithms/sfm/dataset/sfm_dataset.h"
#include "algorithms/sfm/dataset/sfm_engine_records.h"
#include "algorithms/sfm/dataset/sfm_keypoint_map.h"
#include "algorithms/sfm/engine/incremental_sfm.h"
#include "algorithms/sfm/geometry/pairwise_relative_pose_estimation.h"
#include "algorithms/sfm/seed/standalone_quality_seed.h"
#include "algorithms/sfm/tracks/covisibility_report.h"
#include "base/parallel/exception_dispatcher.h"

namespace halvestra::algorithms::sfm {

// --- Shadow quality and the small shared measures --------------------------------------------------------

// The reprojection quality of a trial reconstruction.
struct ShadowQuality {
  std::int32_t reliable_points_20px = 0;  // points with >= 2 measured observations, all within 20 px
  std::int32_t observations = 0;          // measured residuals
  double median_px = -1.0;                // lower nearest-rank median residual; -1 when none
  double p95_px = -1.0;                   // lower nearest-rank 95th percentile; -1 when none

  friend bool operator==(const ShadowQuality&, const ShadowQuality&) = default;
};

// How consistently the two roles of a two-camera rig are related over its captures.
struct RigRelativePoseDispersion {
  std::uint64_t pose_count = 0;                          // captures with a relative pose
  double median_rotation_difference_deg = -1.0;          // upper median over pose pairs; -1 with < 2 poses
  double median_translation_direction_difference_deg = -1.0;  // sign-free; -1 with < 2 poses
};

// Rotation closure of the triangles (seed pair, third image).
struct RotationCycleClosure {
  std::int32_t cycle_count = 0;       // closed triangles
  double median_closure_deg = -1.0;   // upper median closure angle; -1 when none
};

// Reprojects every triangulated point into the registered cameras that observe its track, through the
// per-image calibrations (centred principal point). Missing calibrations, keypoints or pixels of an
// observation in a registered image raise RuntimeAssertError.
ShadowQuality evaluateShadowQuality(const std::vector<RegisteredCamera>& cameras,
                                    const std::vector<TriangulatedPoint>& points, const std::vector<FeatureTrack>& tracks,
                                    const SfmKeypointMap& keypoints, const SfmFrameCalibrationByImage& calibrations);

// Unit-bearing correspondences of the tracks that see both images (the last observation of an image
// counts), in track order, at most 4000; failed bearing conversions are skipped.
std::vector<BearingCorrespondence> pairBearingSupport(std::int32_t image_a, std::int32_t image_b,
                                                      const std::vector<FeatureTrack>& tracks,
                                                      const SfmKeypointMap& keypoints,
                                                      const SfmFrameCalibrationByImage& calibrations);

// The relative-pose options of every scout pose estimate.
RelativePoseConfig scoutRelativePoseConfig();

// Defaults unless rig_model has a first rig with exactly two roles.
RigRelativePoseDispersion rigRelativePoseDispersion(const RigModel* rig_model, const std::vector<FeatureTrack>& tracks,
                                                    const SfmKeypointMap& keypoints,
                                                    const SfmFrameCalibrationByImage& calibrations);

RotationCycleClosure measureRotationCycleClosure(std::int32_t image_a, std::int32_t image_b,
                                                 const std::vector<std::int32_t>& third_image_ids,
                                                 const std::vector<FeatureTrack>& tracks,
                                                 const SfmKeypointMap& keypoints,
                                                 const SfmFrameCalibrationByImage& calibrations);

// min(total_thread_budget, 16); a budget below 1 raises.
std::int32_t productionCalibrationScoutCore8SolverThreads(std::int32_t total_thread_budget);

// The standalone-quality profile for the budget with the tracks keeping their original ids (trials run
// on sub-domains of the full dataset).
IncrementalSfmConfig makeCalibrationScoutTrialSfmConfig(std::int32_t total_thread_budget);

// FNV-1a over the ids in order, one step per id (the id as an unsigned 32-bit value).
std::uint64_t hashImageIdSequence(const std::vector<std::int32_t>& image_ids);

// "1,5,9"; empty for an empty list.
std::string joinImageIds(const std::vector<std::int32_t>& image_ids);

// --- Shadow image selection ---------------------------------------------------------------------------

// The shared-track count of (first, second); an id outside the report raises.
std::uint64_t covisibilityCount(const CovisibilityReport& covisibility, std::int32_t first, std::int32_t second);

// The dense shadow domain: the largest covisibility-connected component of the eligible candidates that
// holds every required id (ties: larger weight, then the smaller id list), grown greedily from the
// required ids (or the strongest pair) to at most maximum_cameras ids when it is larger. Ascending.
std::vector<std::int32_t> denseConnectedShadowImagesImpl(const std::vector<std::int32_t>& candidate_image_ids,
                                                         const std::set<std::int32_t>& eligible_image_ids,
                                                         const CovisibilityReport& covisibility,
                                                         std::size_t maximum_cameras,
                                                         const std::vector<std::int32_t>& required_image_ids);

// Up to maximum_count ids of image_ids other than the seed pair, evenly spread, first and last included.
std::vector<std::int32_t> boundedIndependentProbeImages(const std::vector<std::int32_t>& image_ids,
                                                        std::int32_t seed_image_a, std::int32_t seed_image_b,
                                                        std::size_t maximum_count);

// Up to three candidates closing the strongest covisibility triangles with the seed pair.
std::vector<std::int32_t> strongestCycleThirdImages(std::int32_t seed_image_a, std::int32_t seed_image_b,
                                                    const std::vector<std::int32_t>& candidate_image_ids,
                                                    const CovisibilityReport& covisibility);

// The cameras registered exactly the given images (no repeats on either side).
bool registeredCameraIdsMatch(const std::vector<RegisteredCamera>& cameras, const std::vector<std::int32_t>& image_ids);

// --- Covisibility subset search -------------------------------------------------------------------------

// The best subset found so far by the exhaustive search (owned and updated by the caller).
struct CovisibilitySubsetBest {
  std::vector<std::int32_t> best_subset;  // empty until a subset qualified
  std::uint64_t best_pair_sum = 0;        // sum of the pairwise counts of the best subset
  std::uint64_t best_minimum_total = 0;   // the smallest per-member total of the best subset
};

// Scores one subset and keeps it when it beats the best: a greater pair sum, then a greater minimum
// total, then a lexicographically greater id list. A subset with a member seeing none of the others is
// rejected.
void scoreCovisibilitySubset(const std::vector<std::int32_t>& subset, const CovisibilityReport& covisibility,
                             CovisibilitySubsetBest& best);

// Scores every k-element subset of the candidates in lexicographic order of their positions.
void selectBestCovisibilitySubset(const std::vector<std::int32_t>& candidates, std::size_t k,
                                  const CovisibilityReport& covisibility, CovisibilitySubsetBest& best);

// --- Scout records --------------------------------------------------------------------------------------

// One calibration hypothesis of the equidistant scout.
struct CalibrationGroupScoutTrial {
  double scale = 1.0;  // multiplies f and b1 (1.1^exponent)
  double k1 = 0.0;     // radial terms that replace the group's
  double k2 = 0.0;
  double k3 = 0.0;
  double k4 = 0.0;
  bool baseline = false;  // the untouched initial calibration (scale 1, zero k, nothing applied)
};

// The report of one hypothesis; its index in the result's list is candidate_id.
struct CalibrationGroupScoutCandidate {
  std::int32_t candidate_id = -1;            // index of the hypothesis
  double scale = 1.0;                        // hypothesis scale
  std::int32_t exponent = 0;                 // round(ln(scale) / ln(1.1)); 0 for the baseline
  double k1 = 0.0;                           // hypothesis radial terms
  double k2 = 0.0;
  double k3 = 0.0;
  double k4 = 0.0;
  bool baseline = false;                     // copy of the trial's flag
  bool seed_success = false;                 // the trial's seed succeeded
  std::int32_t seed_a = -1;                  // the trial seed's pair
  std::int32_t seed_b = -1;
  std::int32_t seed_validated_points = 0;    // the seed's calibration-validated points
  std::int32_t seed_essential_inliers = 0;   // the seed's essential-matrix inliers
  RotationCycleClosure rotation_cycle_closure;             // of the seed pair with the third images
  RigRelativePoseDispersion rig_relative_pose_dispersion;  // under the trial calibration
  std::int32_t third_image = -1;             // the seed's third view
  std::int32_t third_correspondences = 0;    // of the chosen third-view candidate
  std::int32_t third_inliers = 0;
  double third_inlier_ratio = 0.0;
  std::int32_t independent_camera_attempts = 0;  // probe images tried
  std::int32_t independent_cameras = 0;          // probe images registered
  std::int32_t independent_total_inliers = 0;    // their inliers
  bool shadow_evaluated = false;             // a shadow reconstruction ran
  bool selection_eligible = false;           // set by the scout's ranking
  bool coarse_winner = false;
  bool selected = false;
  bool focal_boundary = false;
  std::int32_t selection_rank = -1;
  std::int32_t shadow_cameras = 0;           // cameras of the latest shadow
  std::int32_t shadow_points = 0;            // points of the latest shadow
  std::int32_t shadow_reliable_points_20px = 0;
  std::int32_t shadow_rounds = 0;            // max(shadow_cameras - 2, 0)
  bool unified_micro_attempted = false;      // any shadow ran (micro or dense)
  std::int32_t unified_micro_cameras = 0;    // cameras of the micro shadow
  bool unified_dense_shortlisted = false;    // ran as a dense finalist
  std::int32_t unified_dense_rank = -1;      // position in the finalist list
  std::int32_t shadow_observations = 0;
  double shadow_median_px = -1.0;
  double shadow_p95_px = -1.0;
  ShadowQuality quality_before;              // the "before" values of the refinement
  bool shortlisted = false;                  // refinement shortlist
  std::int32_t shortlist_rank = -1;
  bool attempted = false;                    // refinement stage
  bool applied = false;
  bool transfer_authorized = false;
  std::string transfer_reason;
  std::string reason;
  std::string clean_full_owner_replay_reason;
  bool clean_full_owner_replay_enabled = false;
  std::int32_t stages = 0;
  double cost_before = -1.0;
  double cost_after = -1.0;
  ShadowQuality quality_after;               // the "after" values of the refinement
  std::int32_t clean_full_owner_replay_cameras = 0;
  std::int32_t clean_full_owner_replay_domain_cameras = 0;
  double clean_full_owner_replay_p95_px = -1.0;
  std::int32_t near_null_dimensions = 0;
  double max_abs_correlation = 0.0;
  double max_condition_proxy = 1.0;
  SfmCalibrationState refined_calibration_state;  // the whole state after the refinement
  std::string failure_reason;                // the seed's failure reason
  bool production_replay_seed_success = false;    // production replay: its seed succeeded
  std::string production_replay_seed_message;     // and the seed's failure reason
  std::int32_t production_replay_cameras = 0;     // cameras and points of the replay run
  std::int32_t production_replay_points = 0;
  double production_replay_p95_px = -1.0;         // the run's final p95 residual
  std::string production_replay_reason;           // COMPLETE_/PARTIAL_PRODUCTION_ENGINE_REPLAY or the run's reason
  std::int32_t continuation_cameras = 0;          // the run after the refinement
  std::int32_t continuation_points = 0;
  double continuation_p95_px = -1.0;
  std::string continuation_reason;                // COMPLETE_/PARTIAL_PRODUCTION_ENGINE_CONTINUATION or the run's reason
  bool refinement_override_applied = false;       // a diagnostic override replaced refined f and k1
  double override_f_before = -1.0;                // of the scouted group
  double override_f_after = -1.0;
  double override_k1_before = 0.0;
  double override_k1_after = 0.0;
  bool clean_replay_seed_success = false;         // the clean replay's seed succeeded
  std::int32_t clean_replay_seed_a = -1;          // its seed pair
  std::int32_t clean_replay_seed_b = -1;
  std::int32_t clean_full_owner_replay_points = 0;  // points of the clean replay
};

// The baseline always; any other candidate needs a successful seed, a shadow, a finite non-negative
// shadow p95 and at least floor(0.8 x the baseline's seed_validated_points) validated seed points.
bool isSelectionEligible(const CalibrationGroupScoutCandidate& candidate,
                         const CalibrationGroupScoutCandidate& baseline_candidate);

// The result of the equidistant scout.
struct CalibrationGroupScoutResult {
  bool accepted = false;
  std::string reason;
  std::int32_t selected_candidate_id = -1;
  double selected_scale = 1.0;
  double selected_k1 = 0.0;
  double selected_k2 = 0.0;
  double selected_k3 = 0.0;
  double selected_k4 = 0.0;
  std::int32_t selected_seed_image_a = -1;
  std::int32_t selected_seed_image_b = -1;
  std::int32_t selected_shadow_cameras = 0;
  std::int32_t selected_shadow_reliable_points_20px = 0;
  double selected_shadow_p95_px = -1.0;
  SfmCalibrationState selected_calibration_state;
  std::vector<std::int32_t> shadow_domain_image_ids;  // the dense shadow domain, ascending
  std::uint64_t shadow_domain_ordered_hash = 0;       // its hashImageIdSequence
  std::int32_t shadow_camera_cap = 20;                // cap of the dense shadow domain
  std::int32_t coarse_candidate_workers = 1;          // threads the coarse run really used
  std::int32_t coarse_inner_threads = 1;              // always 1
  std::int32_t dense_workers = 1;                     // dense finalist threads
  std::int32_t dense_threads_per_finalist = 1;        // solver threads of each dense shadow
  std::int32_t core8_solver_threads = 1;
  std::int32_t clean_replay_thread_budget = 0;
  std::vector<CalibrationGroupScoutCandidate> candidates;  // one per trial
  double elapsed_seconds = 0.0;
};

// One trial reconstruction: its cameras, points and the calibration state it ran with; the fixed-focal
// trials also keep their seed.
struct ScoutTrialState {
  std::vector<RegisteredCamera> cameras;               // registered by the trial
  std::vector<TriangulatedPoint> points;               // triangulated by the trial
  SfmCalibrationState calibration_state;               // the trial's calibration state
  std::optional<StandaloneQualitySeedResult> seed;     // fixed-focal trials: the trial seed
};

// The equidistant scout's options (defaults of a fresh record; the scout's driver overrides some).
struct CalibrationGroupScoutConfig {
  std::size_t maximum_shadow_cameras = 20;            // camera cap of the dense shadow domain; >= 3
  bool refine_dense_leader = true;                    // refine the dense leader (f and k1) and gate its transfer
  bool production_engine_replay = false;              // replay the leader through the full engine
  bool enable_clean_transfer_replay = false;          // gate the transfer on a clean replay
  std::size_t maximum_dense_unified_candidates = 3;   // finalists of the dense stage; 1 .. 256
  std::size_t maximum_micro_probe_cameras = 2;        // probe images added to the seed pair in the micro stage
  bool independent_pnp_probe_diagnostics = false;     // coarse trials also register probe images by PnP
  std::int32_t coarse_candidate_workers = 1;          // most workers of the coarse and micro stages; >= 1
  std::int32_t dense_total_thread_budget = 1;         // threads shared by the dense finalists; >= 1
  std::int32_t clean_replay_total_thread_budget = 1;  // threads of the clean replay
  std::int32_t diagnostic_forced_dense_candidate_id = -1;  // >= 0: finalists are the baseline and this one
  const RigModel* rig_model = nullptr;                // handed to every reconstruction input (not owned)
  const std::unordered_map<std::int32_t, std::pair<double, double>>* diagnostic_refinement_overrides =
      nullptr;                                        // group id -> (f, k1) after an applied refinement
  bool coupled_all_owners = false;                    // the overrides apply to every group of the map
  std::int32_t diagnostic_clean_replay_seed_image_a = -1;  // clean replay seed pair (both -1 or both set)
  std::int32_t diagnostic_clean_replay_seed_image_b = -1;
  bool diagnostic_clean_replay_full_scene = false;    // the clean replay runs on every image
  std::int32_t diagnostic_clean_replay_target_projections_per_camera = -1;  // < 0 means 4000
  std::int32_t diagnostic_clean_replay_total_thread_budget = 0;  // clean replay threads when > 0
  bool pair_geometry_diagnostics = false;             // strongest-cycle third images and pair geometry
  std::int32_t core8_geometry_iterations = 30;        // geometry iterations of the refinement; >= 0
  std::int32_t core8_intrinsics_iterations = 30;      // intrinsics iterations of the refinement; >= 0
  std::int32_t core8_solver_threads = 1;              // solver threads of the refinement; >= 1
  double core8_initial_reprojection_gate_px = 100.0;  // initial reprojection gate of the refinement
  double core8_transfer_maximum_complete_p95_px = 20.0;  // largest accepted p95 of a transfer
};

// What the coarse, micro and dense trials of the equidistant scout read (shared, read only while the
// trials run) and the pre-sized slots they write (entry i by trial i only).
struct CalibrationGroupScoutTrialContext {
  const std::vector<CalibrationGroupScoutTrial>* trials = nullptr;         // the hypotheses
  CalibrationGroupScoutResult* result = nullptr;                           // its candidates are written
  std::vector<StandaloneQualitySeedResult>* trial_seeds = nullptr;         // one per trial (out)
  std::vector<std::optional<ScoutTrialState>>* candidate_states = nullptr;  // one per trial (out)
  const CalibrationGroupScoutConfig* config = nullptr;
  const std::vector<std::int32_t>* sorted_image_ids = nullptr;             // 0 .. n - 1
  const std::vector<FeatureTrack>* tracks = nullptr;
  const CovisibilityReport* covisibility = nullptr;
  const std::vector<PairwiseMatches>* pair_support = nullptr;              // the verified pairs
  const std::vector<PairwiseMatches>* baseline_pair_support = nullptr;     // of the baseline seed; null: pair_support
  const SfmKeypointMap* keypoints = nullptr;
  const std::vector<std::pair<std::uint64_t, std::uint64_t>>* image_sizes = nullptr;  // (width, height)
  const SfmCalibrationState* calibration_state = nullptr;                  // the scout's state
  const PinholeCompatibilityByImage* pinhole_by_image = nullptr;           // the scout's pinhole map
  const SfmFrameCalibrationByImage* frame_calibrations = nullptr;          // the scout's frame map (centred)
  const std::vector<std::int32_t>* geometry_image_ids = nullptr;           // the scaled group's images, ascending
  const std::set<std::int32_t>* scalable_group_ids = nullptr;              // exactly the scouted group
  const StandaloneQualitySeedResult* baseline_seed = nullptr;              // the seed of the baseline trial
  const std::vector<std::int32_t>* third_images = nullptr;                 // strongest-cycle third images
  bool fisheye_group = false;                                              // equidistant or equisolid group
  std::size_t maximum_independent_probe_cameras = 4;                       // probes of the PnP diagnostics
  std::optional<CameraInsertionMode> camera_insertion_mode;                // none: the trial profile's mode
};

// The input of one scout reconstruction: the context's dataset under the given calibration state and its
// adapters, with the seed pair, cameras and points.
IncrementalSfmInput makeScoutRunInput(const CalibrationGroupScoutTrialContext& context,
                                      const SfmCalibrationState& calibration_state,
                                      const SfmProjectionAdapters& adapters, const PinholeCompatibility& compatibility,
                                      std::int32_t seed_image_a, std::int32_t seed_image_b,
                                      const std::vector<RegisteredCamera>& seed_cameras,
                                      const std::vector<TriangulatedPoint>& seed_points);

// Coarse trial i: the hypothesis applied to copies of the calibration maps, its seed on the shadow
// domain (forced to the baseline pair; the baseline reuses the baseline seed), the report's seed figures
// and, when switched on, the pair-geometry and PnP-probe diagnostics.
void runCalibrationGroupScoutCoarseTrial(const CalibrationGroupScoutTrialContext& context, std::uint64_t index);

// One shadow reconstruction of candidate report_index on image_ids (micro: the seed pair and a few
// probes on one thread; dense: the whole shadow domain), stored in the report and the candidate state.
// A seed without exactly two cameras leaves everything untouched.
void runCalibrationGroupScoutShadowTrial(const CalibrationGroupScoutTrialContext& context, std::uint64_t report_index,
                                         const std::vector<std::int32_t>& image_ids, bool dense,
                                         std::int32_t dense_rank, std::int32_t inner_thread_budget);

// Job i of the micro stage: the micro shadow of candidate i.
void runCalibrationGroupScoutMicroShadowJobs(const CalibrationGroupScoutTrialContext& context, std::uint64_t index);

// The body of one dense finalist thread: claims finalist positions from next until they run out or the
// dispatcher recorded a failure, runs each finalist's dense shadow and hands any exception to the
// dispatcher (and ends).
void runCalibrationGroupScoutDenseShadowWorker(const CalibrationGroupScoutTrialContext& context,
                                               const std::vector<std::int32_t>& finalists,
                                               std::atomic<std::size_t>& next,
                                               base::parallel::ExceptionDispatcher& dispatcher);

// --- Refinement of the dense leader and its transfer gates ------------------------------------------------

// Frees f and k1 of the scouted group in one complete bundle adjustment over candidate shortlisted_id's
// dense shadow and decides whether the refined calibration may be transferred (transfer_authorized and
// transfer_reason of the candidate; with the optional production replay, continuation, overrides and the
// clean replay that replaces the refined dense gate). Expected outcomes are reasons in the candidate;
// broken invariants raise RuntimeAssertError and exceptions of the runs propagate.
void refineCalibrationScoutCandidate(const CalibrationGroupScoutTrialContext& context, std::int32_t shortlisted_id,
                                     std::int32_t shortlist_rank);

// --- The equidistant calibration scout -----------------------------------------------------------------------

// (workers, threads per finalist) = (min(budget, count), max(1, budget / count)); (0, 0) when either is
// below 1.
std::pair<std::int32_t, std::int32_t> planDenseFinalistThreads(std::int32_t thread_budget,
                                                               std::int32_t finalist_count);

// a grows better than b: (shadow_cameras, shadow_reliable_points_20px, -shadow_p95_px, shadow_points,
// independent_total_inliers, seed_validated_points, -candidate_id) of a is lexicographically greater.
// Unordered p95 values (NaN) make neither precede the other.
bool candidateGrowthPrecedes(const CalibrationGroupScoutCandidate& a, const CalibrationGroupScoutCandidate& b);

// The hypothesis grid: the baseline first, then every positive finite scale (ascending, distinct) x k1 x k2
// x k3 x k4 in list order, leaving out non-finite k values and the baseline's own combination.
std::vector<CalibrationGroupScoutTrial> buildCalibrationScoutTrials(const std::vector<double>& sorted_scales,
                                                                    const std::vector<double>& k1_values,
                                                                    const std::vector<double>& k2_values,
                                                                    const std::vector<double>& k3_values,
                                                                    const std::vector<double>& k4_values);

// The dense finalists: the baseline, then one shortlisted candidate per new focal scale, then the rest of
// the shortlist, up to maximum_dense_unified_candidates; with a forced candidate, the baseline and it.
std::vector<std::int32_t> selectDenseFinalists(const CalibrationGroupScoutResult& result,
                                               const std::vector<std::int32_t>& shortlist, std::int32_t baseline_id,
                                               const CalibrationGroupScoutConfig& config);

// The calibration scout of one fisheye group (geometry_image_ids, all owned by that group): a grid of
// (focal scale, k1 .. k4) hypotheses, a seed and a micro shadow per hypothesis, dense shadows of a few
// finalists, the refinement of the dense leader and its transfer gates. The result carries a reason code
// and the calibration state to use (the caller's unless a refined candidate was authorized); the
// caller's data is never changed. camera_insertion_mode replaces the trial profile's insertion mode
// when given.
CalibrationGroupScoutResult estimateEquidistantCalibrationFromSeedAndThirdView(
    const std::vector<std::int32_t>& sorted_image_ids, const std::vector<FeatureTrack>& tracks,
    const CovisibilityReport& covisibility, const std::vector<PairwiseMatches>& pair_support,
    const SfmKeypointMap& keypoints, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& image_sizes,
    const SfmProjectionAdapters& adapters, const SfmFrameCalibrationByImage& frame_calibrations,
    const SfmCalibrationState& calibration_state, const std::vector<std::int32_t>& geometry_image_ids,
    const std::vector<double>& focal_scales, const std::vector<double>& k1_values,
    const std::vector<double>& k2_values, const std::vector<double>& k3_values, const std::vector<double>& k4_values,
    std::int32_t seed_image_a, std::int32_t seed_image_b, std::size_t maximum_independent_probe_cameras,
    const CalibrationGroupScoutConfig& config, std::optional<CameraInsertionMode> camera_insertion_mode = std::nullopt);

// Writes an accepted refined calibration (projection, size and 13 intrinsics) over group group_id of the
// state; the group must exist with the same projection and size. Nothing else changes.
void applyCalibrationGroupScoutRefinement(SfmCalibrationState* calibration_state, std::int32_t group_id,
                                          const SfmFrameCalibration& refined_calibration);

// --- Fixed-focal shadow trial -----------------------------------------------------------------------------

// The report of one rung of the owner focal sweep.
struct FixedFocalShadowCandidate {
  std::int32_t candidate_id = -1;         // index of the rung
  std::int32_t exponent = 0;              // focal exponent of the rung
  double scale = 1.0;                     // 1.1^exponent
  double fixed_f = -1.0;                  // the owner's focal length after scaling
  bool seed_success = false;              // the trial seed succeeded
  std::int32_t seed_image_a = -1;         // the trial seed's pair
  std::int32_t seed_image_b = -1;
  std::int32_t cameras = 0;               // cameras registered by the shadow
  std::int32_t domain_images = 0;         // domain images given to the trial
  std::int32_t points = 0;                // points of the shadow
  std::int32_t reliable_points_20px = 0;  // from ShadowQuality
  std::int32_t observations = 0;          // from ShadowQuality
  double median_px = -1.0;                // from ShadowQuality
  double p95_px = -1.0;                   // from ShadowQuality
  double elapsed_seconds = 0.0;           // wall time of the trial
  std::string reason;                     // "FIXED_FOCAL_SHADOW_ATTEMPTED", "COMPLETE_...", "PARTIAL_..." or the seed's
};

// (cameras, reliable points, -p95 (minus infinity when p95 is negative or NaN), points, -|exponent|,
// -candidate_id); the greater key ranks higher and no two rungs tie.
struct FixedFocalShadowRankKey {
  std::int32_t cameras = 0;
  std::int32_t reliable_points_20px = 0;
  double negated_p95_px = 0.0;
  std::int32_t points = 0;
  std::int32_t negated_absolute_exponent = 0;
  std::int32_t negated_candidate_id = 0;

  explicit FixedFocalShadowRankKey(const FixedFocalShadowCandidate& candidate);
  std::partial_ordering operator<=>(const FixedFocalShadowRankKey& other) const;
  bool operator==(const FixedFocalShadowRankKey& other) const = default;
};

// What the rungs of one sweep share (read only) and the slots each rung writes.
struct FixedFocalShadowTrialContext {
  const std::vector<std::int32_t>* exponents = nullptr;               // one per rung
  const SfmCalibrationState* candidate_state = nullptr;               // the initial calibration state
  std::int32_t owner_group_id = -1;                                   // the scaled group
  const std::vector<std::int32_t>* sorted_image_ids = nullptr;        // 0 .. n - 1
  const std::vector<std::int32_t>* domain_image_ids = nullptr;        // the trial images, ascending
  const std::vector<FeatureTrack>* tracks = nullptr;
  const CovisibilityReport* covisibility = nullptr;
  const std::vector<PairwiseMatches>* correspondence_evidence = nullptr;  // the verified pairs
  const SfmKeypointMap* keypoints = nullptr;
  const std::vector<std::pair<std::uint64_t, std::uint64_t>>* image_sizes = nullptr;  // (width, height)
  std::int32_t forced_seed_image_a = -1;                              // -1 / -1: free seed
  std::int32_t forced_seed_image_b = -1;
  std::optional<CameraInsertionMode> camera_insertion_mode;           // none: the trial profile's mode
  std::vector<FixedFocalShadowCandidate>* candidates = nullptr;       // rung reports (out)
  std::vector<std::optional<ScoutTrialState>>* candidate_states = nullptr;  // rung states (out)
  std::vector<std::exception_ptr>* failures = nullptr;                // rung exceptions (out)
};

// Runs rung index: scales the owner's f and b1, seeds on the domain, grows a shadow without final bundle
// adjustment and scores it. Any exception is stored in the rung's failure slot, not thrown.
void runFixedFocalShadowTrial(const FixedFocalShadowTrialContext& context, std::uint64_t index);

// --- Owner focal sweep --------------------------------------------------------------------------------------

// The largest shadow domain of a sweep (explicit or selected).
inline constexpr std::size_t kFastRigCalibrationBootstrapCameras = 8;

// The focal exponent grids of the two policies.
std::vector<std::int32_t> ownerFocalSweepExponents(bool frame_policy);

struct CalibrationOwnerFocalSweepResult {
  bool attempted = false;                       // the projection is eligible
  bool accepted = false;                        // calibration_state carries a new owner calibration
  std::string reason;                           // reason code
  std::int32_t group_id = -1;                   // the owner group
  std::vector<std::int32_t> domain_image_ids;   // the shadow domain
  std::uint64_t domain_hash = 0;                // its hashImageIdSequence
  std::vector<FixedFocalShadowCandidate> candidates;  // one per grid point, grid order
  std::int32_t selected_candidate_id = -1;      // the winner
  double selected_scale = 1.0;
  std::int32_t cameras = 0;                     // quality reported for the outcome
  std::int32_t reliable_points_20px = 0;
  double median_px = -1.0;
  double p95_px = -1.0;
  double elapsed_seconds = 0.0;                 // wall time of the sweep
  SfmCalibrationState calibration_state;        // the initial state; on acceptance the owner is replaced
};

// The owner's shadow domain: the dense connected selection, or for 9 .. 16 owner images (with a cap of
// 8) the best subset of the exhaustive covisibility search. Returns the ids and their ordered hash.
std::pair<std::vector<std::int32_t>, std::uint64_t> selectOwnerShadowDomain(
    const std::vector<std::int32_t>& sorted_image_ids, const CovisibilityReport& covisibility,
    const std::vector<std::int32_t>& owner_image_ids, std::size_t maximum_cameras);

// One sweep. camera_insertion_mode replaces the trial profile's insertion mode when given (tests pin the
// engine's legacy PnP insertion with it); empty keeps the profile's unified insertion.
CalibrationOwnerFocalSweepResult& runCalibrationOwnerFocalSweepThenCore8Impl(
    CalibrationOwnerFocalSweepResult& result, const std::vector<std::int32_t>& sorted_image_ids,
    const std::vector<FeatureTrack>& tracks, const CovisibilityReport& covisibility,
    const std::vector<PairwiseMatches>& correspondence_evidence, const SfmKeypointMap& keypoints,
    const std::vector<std::pair<std::uint64_t, std::uint64_t>>& image_sizes,
    const SfmCalibrationState& initial_calibration_state, std::int32_t group_id, std::int32_t total_thread_budget,
    bool frame_policy, const std::vector<std::int32_t>& explicit_domain_image_ids, std::int32_t forced_seed_image_a,
    std::int32_t forced_seed_image_b, std::optional<CameraInsertionMode> camera_insertion_mode = std::nullopt);

// The same with a free seed.
CalibrationOwnerFocalSweepResult& runCalibrationOwnerFocalSweepThenCore8(
    CalibrationOwnerFocalSweepResult& result, const std::vector<std::int32_t>& sorted_image_ids,
    const std::vector<FeatureTrack>& tracks, const CovisibilityReport& covisibility,
    const std::vector<PairwiseMatches>& correspondence_evidence, const SfmKeypointMap& keypoints,
    const std::vector<std::pair<std::uint64_t, std::uint64_t>>& image_sizes,
    const SfmCalibrationState& initial_calibration_state, std::int32_t group_id, std::int32_t total_thread_budget,
    bool frame_policy, const std::vector<std::int32_t>& explicit_domain_image_ids,
    std::optional<CameraInsertionMode> camera_insertion_mode = std::nullopt);

// --- Fast two-role equidistant rig bootstrap -----------------------------------------------------------------

// The starting hypotheses of the two roles (role 0: the smaller role id).
inline constexpr double kFastRigRole0FocalScale = 0.9090909090909091;  // 1 / 1.1, no radial terms
inline constexpr double kFastRigRole1FocalScale = 0.8264462809917354;  // 1 / 1.21
inline constexpr double kFastRigRole1K1 = 0.03;

struct FastRigBootstrapResult {
  bool attempted = false;                 // the call started
  bool accepted = false;                  // calibration_state carries the refined calibrations of both groups
  std::string reason;                     // reason code
  SfmCalibrationState calibration_state;  // refined (accepted), else the initial state or the hypotheses
  std::int32_t seed_image_a = -1;         // the seed pair
  std::int32_t seed_image_b = -1;
  std::int32_t cameras = 0;               // registered cameras of the reconstruction
  std::int32_t domain_cameras = 0;        // size of the domain
  double median_px = -1.0;                // the reconstruction's final residuals
  double p95_px = -1.0;
  double elapsed_seconds = 0.0;
};

// The groups of role 0 and role 1 of the model's single two-role rig, when every image of a role lies in
// one group, both groups are among candidate_group_ids, differ, are equidistant and have the same size.
std::optional<std::pair<std::int32_t, std::int32_t>> selectFastRigBootstrapRoleGroups(
    const RigModel& rig_model, const SfmCalibrationState& calibration_state,
    const std::vector<std::int32_t>& candidate_group_ids);

// The dense connected selection of at most maximum_cameras rig images and its hashImageIdSequence.
std::pair<std::vector<std::int32_t>, std::uint64_t> selectRigShadowDomain(
    const std::vector<std::int32_t>& sorted_image_ids, const CovisibilityReport& covisibility,
    const std::vector<std::int32_t>& rig_image_ids, std::size_t maximum_cameras);

// The bootstrap's domain (ascending): every rig image when there are at most 20, else the dense selection
// of at most 8; when it lacks a seed image, the seed pair grown by covisibility sums with the selection
// to at most min(rig images, 8) (ties: the smaller id; no growth without shared tracks).
std::vector<std::int32_t> fastRigBootstrapDomain(const std::vector<std::int32_t>& sorted_image_ids,
                                                 const CovisibilityReport& covisibility,
                                                 const std::vector<std::int32_t>& rig_image_ids, std::int32_t seed_a,
                                                 std::int32_t seed_b);

// One trial reconstruction of the rig's images from the role hypotheses, with core-8 refinement; on a
// complete, clean run both role groups take their refined calibrations together. camera_insertion_mode
// replaces the trial profile's insertion mode when given.
FastRigBootstrapResult& runFastTwoRoleEquidistantRigCalibrationBootstrap(
    FastRigBootstrapResult& result, const std::vector<std::int32_t>& sorted_image_ids,
    const std::vector<FeatureTrack>& tracks, const CovisibilityReport& covisibility,
    const std::vector<PairwiseMatches>& correspondence_evidence, const SfmKeypointMap& keypoints,
    const std::vector<std::pair<std::uint64_t, std::uint64_t>>& image_sizes,
    const SfmCalibrationState& initial_calibration_state, const RigModel& rig_model,
    const std::array<std::int32_t, 2>& calibration_group_ids_by_role, std::int32_t total_thread_budget,
    std::int32_t forced_image_a, std::int32_t forced_image_b,
    std::optional<CameraInsertionMode> camera_insertion_mode = std::nullopt);

// --- Frame focal three-domain consensus ---------------------------------------------------------------------

struct FrameFocalSweepConsensus {
  bool accepted = false;
  std::string reason;
  std::uint64_t domain_count = 0;      // domain results given
  std::uint64_t eligible_domains = 0;  // complete winners with finite statistics
  std::int32_t exponent_span = -1;     // largest minus smallest eligible exponent
  std::uint64_t representative = 0;    // the domain result that carries the verdict
  std::int32_t selected_exponent = 0;
  double selected_scale = 1.0;
  bool selected_boundary = false;      // the exponent is an end of the frame grid
};

// The voting rule over one or three domain sweeps.
FrameFocalSweepConsensus selectFrameFocalSweepConsensus(const std::vector<CalibrationOwnerFocalSweepResult>& domain_results);

// Three split-stable domains of the frame group, one frame sweep each, and the vote. The caller applies
// result.calibration_state only when result.accepted is set.
CalibrationOwnerFocalSweepResult& runFrameThreeDomainFocalConsensus(
    CalibrationOwnerFocalSweepResult& result, const std::vector<std::int32_t>& sorted_image_ids,
    const std::vector<FeatureTrack>& tracks, const CovisibilityReport& covisibility,
    const std::vector<PairwiseMatches>& correspondence_evidence, const SfmKeypointMap& keypoints,
    const std::vector<std::pair<std::uint64_t, std::uint64_t>>& image_sizes,
    const SfmCalibrationState& initial_calibration_state, std::int32_t group_id, std::int32_t total_thread_budget,
    std::optional<CameraInsertionMode> camera_insertion_mode = std::nullopt);

}  // namespace halvestra::algorithms::sfm
