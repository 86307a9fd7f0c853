#pragma once

// The choice of the next camera in the unified-bundle insertion: a funnel over the candidate images.
// Every candidate gets a cheap score over all tracks; the best 2 x maximum_initializer_candidates get
// full evidence; the best maximum_initializer_candidates with valid evidence get initializers; a
// diversity shortlist (best bearing initializer, best metric PnP, then evidence order) gets bundle
// proposals, optionally cut to its primary on large well-supported graphs; and the earliest shortlisted
// candidate whose refined cost is confirmed acceptable wins.
//
//   CameraInsertionSelectionConfig config;
//   config.total_thread_budget = 8;
//   const CameraInsertionSelectionResult selection = selectAndRefineCameraInsertion(
//       candidates, registered, points, tracks, keypoints, calibrations, config, &observation_index, exclusion);
//   if (selection.success) { insert(selection.image_id, selection.pose, selection.points); }
//
// The result does not depend on the thread budgets. Broken contracts (a bad configuration, several cheap
// workers without bitsets) raise RuntimeAssertError; no admissible camera is an ordinary outcome.

#include <cstdint>
#include <vector>

#include "algorithms/sfm/insertion/camera_insertion.h"
#include "algorithms/sfm/insertion/camera_insertion_refinement.h"

namespace halvestra::algorithms::sfm {

struct CameraInsertionSelectionConfig {
  bool dense_cheap_evidence_image_lookup = false;         // dense image slot table for cheap evidence
  bool verify_dense_cheap_evidence_image_lookup = false;  // check every dense lookup; needs the table
  bool bitset_cheap_evidence_connectivity = false;        // request bitset connectivity sets
  bool verify_bitset_cheap_evidence_connectivity = false;  // hash reference beside the bits and serial shadow
  std::uint64_t cheap_evidence_workers = 1;               // requested cheap-evidence workers
  std::uint64_t total_thread_budget = 1;                  // threads of the whole selection
  std::uint64_t ba_total_thread_budget = 1;               // threads of bundle solving
  std::int32_t maximum_ba_solver_threads = 1;             // solver threads per bundle job at most
  std::int32_t maximum_initializer_candidates = 4;        // initializer screen; full evidence takes twice as many
  std::int32_t maximum_shortlisted_candidates = 3;        // bundle shortlist
  CameraInsertionAdaptiveBundle adaptive_bundle;          // cut the shortlist to its primary on large graphs
  CameraInsertionInitializerConfig initializer;           // initializer settings (worker caps clamped per job)
  CameraInsertionRefineConfig bundle;                     // bundle settings (thread fields set per job)
  std::int32_t primary_initializer_candidate_count = 2;   // screen ranks that may supply the primary
  double maximum_shortlisted_candidate_cost_ratio = 1.5;  // cost tolerance of the final choice
  double minimum_primary_baseline_expansion_ratio = 1.4;  // baseline ratio that overrules the tolerance
  CameraInsertionTemporalEvidence temporal_evidence;      // moments of a time series (none by default)
};

// 2 x huber_delta_px x maximum_residual_median_px of the bundle settings: above it a refined cost counts
// as gross when the candidate lacks network support.
double terminalGrossCostLimit(const CameraInsertionSelectionConfig& config);

// The final choice over the candidates that have a selected bundle proposal: marks gross unsupported
// ones, then returns the index of the eligible candidate earliest in the bundle shortlist (ties: valid
// observations, lower cost, stronger pose information, smaller image id), or -1.
std::int64_t chooseConfirmedInsertionCandidate(std::vector<CameraInsertionCandidate>& candidates,
                                               const CameraInsertionSelectionConfig& config);

// The whole funnel; see the file comment. candidate_image_ids may be in any order and repeat.
// track_observation_index (may be null) restricts each candidate's full evidence to its own tracks.
CameraInsertionSelectionResult selectAndRefineCameraInsertion(
    const std::vector<std::int32_t>& candidate_image_ids, const std::vector<RegisteredCamera>& registered_cameras,
    const std::vector<TriangulatedPoint>& existing_points, const std::vector<Track>& tracks,
    const SfmKeypointMap& keypoint_store, const CameraInsertionCalibrationState& calibration_state,
    const CameraInsertionSelectionConfig& config, const TrackObservationIndex* track_observation_index,
    CameraInsertionTrackExclusion track_exclusion_mask);

}  // namespace halvestra::algorithms::sfm
