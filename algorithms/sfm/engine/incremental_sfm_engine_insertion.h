#pragma once

// The engine's side of camera insertion: which tracks must not feed insertion evidence in a round, and
// the insertion focal policy that picks the candidates a selection runs on and, for a candidate whose
// calibration group has no established focal yet, sweeps a ladder of trial focals and keeps the best
// trial. Neither changes engine state: the main loop applies what they return.
//
//   const InsertionTrackExclusion excluded = collectInsertionExcludedTrackIds(
//       points, pnp_good_points, stale_ids, lookup, /*exclude_pnp_rejected=*/true, /*exclude_dormant_stale=*/false);
//   const CameraInsertionTrackExclusion view = sortedOriginalIds(excluded.excluded_track_ids, extent);
//   const CameraInsertionPolicyResult policy = runCameraInsertionFocalPolicy(context, selection_config);
//
// Broken contracts raise RuntimeAssertError with the condition text.

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include "algorithms/sfm/calibration/camera_insertion_calibration.h"
#include "algorithms/sfm/dataset/sfm_engine_records.h"
#include "algorithms/sfm/insertion/camera_insertion_evidence.h"
#include "algorithms/sfm/insertion/camera_insertion_initializers.h"
#include "algorithms/sfm/insertion/camera_insertion_selection.h"
#include "algorithms/sfm/insertion/camera_insertion_track_exclusion.h"
#include "algorithms/sfm/registration/incremental_triangulation_growth.h"
#include "algorithms/sfm/tracks/feature_track_lookup.h"

namespace halvestra::algorithms::sfm {

// The tracks left out of insertion evidence in one round.
struct InsertionTrackExclusion {
  std::vector<std::int32_t> excluded_track_ids;           // ascending, no duplicates
  std::uint64_t pnp_rejected_existing_tracks = 0;         // ids the PnP rule contributed
  std::uint64_t dormant_stale_tracks = 0;                 // ids the stale rule added beyond those
  std::uint64_t quality_id_scratch_capacity_bytes = 0;    // bytes of the sorted good-id scratch (0: rule off)
};

// With exclude_pnp_rejected: every track of current_points whose id is not among pnp_good_points; with
// exclude_dormant_stale: every stale track id. Every id looked at must be non-negative and known to
// source_tracks (RuntimeAssertError otherwise), also ids that end up not excluded. With both rules off
// nothing is looked at and the record is empty.
InsertionTrackExclusion collectInsertionExcludedTrackIds(std::span<const TriangulatedPoint> current_points,
                                                         std::span<const TriangulatedPoint> pnp_good_points,
                                                         const std::unordered_set<std::int32_t>& stale_track_ids,
                                                         const FeatureTrackLookup& source_tracks,
                                                         bool exclude_pnp_rejected, bool exclude_dormant_stale);

// What the main loop hands the insertion focal policy for one round; everything is read only. The
// pointers must be set (RuntimeAssertError otherwise) except track_observation_index.
struct CameraInsertionPolicyContext {
  std::uint64_t total_thread_budget = 1;            // the engine's thread budget
  std::uint64_t ba_total_thread_budget = 1;         // the engine's bundle-adjustment thread budget
  bool first_owner_insertion_focal = false;         // the policy switch: off runs one ordinary selection
  bool initial_state_declared_established = false;  // the initial focal counts as established
  bool first_complete_focal_stage = false;          // an accepted complete BA establishes the focal
  std::vector<std::int32_t> scout_or_locked_manual_group_ids;  // ascending groups with a trusted focal
  bool accepted_complete_ba = false;                // a complete bundle adjustment has been accepted
  std::int32_t round = 0;                           // current registration round
  std::vector<std::int32_t> candidate_image_ids;    // the round's candidates
  const std::vector<RegisteredCamera>* registered_cameras = nullptr;
  const std::vector<TriangulatedPoint>* existing_points = nullptr;
  const std::vector<Track>* tracks = nullptr;
  const SfmKeypointMap* keypoint_store = nullptr;
  const CameraInsertionCalibrationState* calibration_state = nullptr;
  const TrackObservationIndex* track_observation_index = nullptr;  // optional
  CameraInsertionTrackExclusion track_exclusion_mask;  // passed to every selection
};

struct CameraInsertionPolicyResult {
  CameraInsertionSelectionResult selection;  // the selection the main loop applies
  std::optional<CameraInsertionCalibrationGroup> focal_trial_group;  // the winning trial's group, after a sweep
  bool focal_sweep_used = false;            // a focal sweep ran in this step
  std::int32_t focal_sweep_jobs = 0;        // trials run in this step
  std::int32_t focal_sweep_workers = 0;     // threads the last sweep used
};

// Shortlist size of the policy.
inline constexpr std::int32_t kInsertionFocalPolicyShortlist = 2;

// The insertion step of the unified-bundle mode. With the policy off, or before an established focal
// reference exists, one ordinary selection over all candidates. Otherwise it shortlists the two
// candidates with the most established point support; candidates whose group has a trusted focal (scout,
// locked manual, or a registered camera of the group) are selected alone first; uncertain candidates get
// a focal sweep of trial insertions (one per ladder exponent, run in parallel) and the best trial wins.
// Failed subsets leave a local candidate list and the ranking restarts; engine state is never changed.
// Log lines "[camera-insertion-focal-policy]" and "[camera-insertion-focal-sweep]".
CameraInsertionPolicyResult runCameraInsertionFocalPolicy(const CameraInsertionPolicyContext& context,
                                                          const CameraInsertionSelectionConfig& config);

// --- Shadow evaluation -------------------------------------------------------------------------------------

// What the shadow evaluation of one registered image saw.
struct CameraInsertionShadowEvaluation {
  CameraInsertionEvidence evidence;                     // the image's evidence over the information points
  std::vector<CameraInsertionInitializer> initializers;  // its initializers, default configuration
};

// What the shadow evaluation reads; everything read only.
struct CameraInsertionShadowInputs {
  std::int32_t image_id = -1;                                    // the image the attempt registered
  const std::vector<RegisteredCamera>* registered_cameras = nullptr;  // the cameras before the attempt
  const std::vector<TriangulatedPoint>* information_points = nullptr;  // the points PnP may use
  const std::vector<Track>* tracks = nullptr;                    // the active tracks
  const SfmKeypointMap* keypoint_store = nullptr;                // the dataset keypoints
  const CameraInsertionCalibrationState* calibration_state = nullptr;  // the insertion calibrations
  bool bundle = false;                                           // also refine bundle proposals
  std::int32_t solver_num_threads = 1;                           // threads of each proposal bundle, >= 1
};

// Re-runs the evidence and the initializers (default initializer configuration, not the engine's
// insertion settings) and, with bundle, the bundle proposals of the registered image, and writes the
// "[camera-insertion-shadow]" lines (standard error). Changes nothing; unset pointers, a negative image
// or fewer than one thread raise RuntimeAssertError.
CameraInsertionShadowEvaluation runCameraInsertionShadowEvaluation(const CameraInsertionShadowInputs& inputs);

}  // namespace halvestra::algorithms::sfm
