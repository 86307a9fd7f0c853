#pragma once

// Held-out validation: does a proposed state (cameras and calibrations after a bundle adjustment)
// generalise to tracks that the adjustment never saw? A seeded share of the tracks is set aside before
// the adjustment (the observation partition); afterwards the held-out tracks are triangulated with the
// state before (baseline) and after (candidate) and every held-out observation is reprojected in both.
// The candidate passes when it keeps enough valid tracks and observations, adds no more cheirality or
// numerical failures than allowed, and lowers the median and the 95th percentile of the errors of the
// observations valid in both states.
//
//   const BaObservationPartition partition = buildBaObservationPartition(tracks, 2391, 8);
//   ... adjust on partition.training_track_ids only ...
//   const HeldOutProposalEvaluation verdict = evaluateHeldOutProposalFrameByGroup(
//       before, after, tracks, keypoints, partition, before_calibrations, after_calibrations, group_by_image,
//       triangulation, HeldOutAcceptanceThresholds{});
//   if (!verdict.accepted) { roll back with verdict.reason; }
//
// Beside it, frame retriangulation and the passive point merge that the engine's loop, the complete and
// final bundle adjustment, the final tie-point filter and the rig bundle adjustment share.
//
//   const TrackTriangulationResult fresh =
//       retriangulateTracksFrame(cameras, passive_tracks, keypoints, calibration_by_image, config);
//   const PassiveRetriangulationMerge merge =
//       mergeRetriangulatedPassivePointsRetainingRejected(&points, passive_ids, fresh);
//
// retriangulateTracksFrame triangulates the given tracks from scratch (none of them counts as having a
// point) against the registered cameras; the calibrations hold their principal point in pixels from the
// image's top-left corner. The merge writes the new positions of the passive tracks into a point list
// and leaves every passive point whose retriangulation was rejected where it was.

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "algorithms/sfm/core/camera_model.h"
#include "algorithms/sfm/dataset/sfm_engine_records.h"
#include "algorithms/sfm/dataset/sfm_keypoint_map.h"
#include "algorithms/sfm/registration/incremental_triangulation_growth.h"
#include "algorithms/sfm/rig/rig_bundle_adjustment.h"
#include "algorithms/sfm/tracks/track_builder.h"

namespace halvestra::algorithms::sfm {

// --- Held-out validation ----------------------------------------------------------------------------

// The split of a track set into training and held-out tracks. Disjoint; together they hold every input
// track once. A track's side depends only on seed, stride, its id and its evidence source.
struct BaObservationPartition {
  std::unordered_set<std::int32_t> training_track_ids;  // tracks that take part in the adjustment
  std::unordered_set<std::int32_t> held_out_track_ids;  // tracks set aside to test it
  std::uint64_t seed = 0;                               // seed of the per-track hash
  std::int32_t stride = 2;                              // about one natural track in `stride` is held out
  std::uint64_t ordered_hash = 0;                       // FNV-1a of (id, held out) in input order
  std::uint64_t canonical_hash = 0;                     // the same in ascending id order
};

// When a candidate beats its baseline on the held-out tracks. Every ratio must be finite; the first
// two lie in [0, 1], the next two are at least 0, the last two above 0.
struct HeldOutAcceptanceThresholds {
  double minimum_valid_tracks_ratio = 0.8;         // candidate valid tracks >= baseline x this
  double minimum_valid_observations_ratio = 0.8;   // candidate valid observations >= baseline x this
  double maximum_behind_observations_ratio = 1.2;  // candidate behind <= baseline x this
  double maximum_numerical_failures_ratio = 1.2;   // candidate numerical failures <= baseline x this
  double maximum_median_reprojection_ratio = 0.9;  // candidate median < baseline x this (strict)
  double maximum_p95_reprojection_ratio = 1.1;     // candidate p95 < baseline x this (strict)
};

// The input of the acceptance rule.
struct HeldOutComparison {
  std::int32_t common_valid_observations = 0;  // observations valid in both states
  std::int32_t baseline_valid_tracks = 0;      // held-out tracks each state triangulated
  std::int32_t candidate_valid_tracks = 0;
  std::int32_t baseline_valid_observations = 0;  // observations that projected in each state
  std::int32_t candidate_valid_observations = 0;
  std::int32_t baseline_behind_observations = 0;  // observations behind each state's camera
  std::int32_t candidate_behind_observations = 0;
  std::int32_t baseline_numerical_failures = 0;  // untriangulated or failed projections
  std::int32_t candidate_numerical_failures = 0;
  double baseline_median = -1.0;  // pixels, over the common valid observations
  double candidate_median = -1.0;
  double baseline_p95 = -1.0;
  double candidate_p95 = -1.0;
};

struct HeldOutAcceptance {
  bool accepted = false;  // every test passed
  std::string reason;     // the first failed test's code; empty when accepted
};

// One held-out track judged in both states.
struct HeldOutTrackEvaluation {
  std::int32_t track_id = 0;                         // the track
  bool baseline_triangulated = false;                // the baseline state triangulated it
  bool candidate_triangulated = false;               // the candidate state triangulated it
  std::vector<double> baseline_errors;               // pixel errors of the observations valid in both, in order
  std::vector<double> candidate_errors;              // same length
  std::vector<std::int32_t> common_valid_image_ids;  // the images of those observations
  std::int32_t common_valid_observations = 0;
  std::int32_t baseline_behind_observations = 0;
  std::int32_t candidate_behind_observations = 0;
  std::int32_t baseline_numerical_failures = 0;
  std::int32_t candidate_numerical_failures = 0;
  std::array<double, 3> baseline_position{0.0, 0.0, 0.0};   // zero when not triangulated
  std::array<double, 3> candidate_position{0.0, 0.0, 0.0};  // zero when not triangulated
};

// The held-out evidence of one calibration group (by-group evaluation only).
struct HeldOutGroupEvaluation {
  std::int32_t group_id = 0;               // the group
  std::int32_t camera_count = 0;           // distinct baseline or candidate images of the group
  std::int32_t training_tracks = 0;        // training tracks with an observation in the group
  std::int32_t held_out_tracks = 0;        // held-out tracks with an observation in the group
  std::int32_t training_observations = 0;  // training observations in the group
  std::int32_t held_out_observations = 0;  // held-out observations in the group
  std::int32_t baseline_valid_tracks = 0;  // held-out tracks evaluated in the group, triangulated per state
  std::int32_t candidate_valid_tracks = 0;
  std::int32_t common_valid_tracks = 0;
  std::int32_t baseline_valid_observations = 0;
  std::int32_t candidate_valid_observations = 0;
  std::int32_t common_valid_observations = 0;
  std::int32_t baseline_behind_observations = 0;
  std::int32_t candidate_behind_observations = 0;
  std::int32_t baseline_numerical_failures = 0;
  std::int32_t candidate_numerical_failures = 0;
  double baseline_median = -1.0;  // statistics of the group's common valid errors; -1 without any
  double baseline_p95 = -1.0;
  double baseline_max = -1.0;
  double candidate_median = -1.0;
  double candidate_p95 = -1.0;
  double candidate_max = -1.0;
  double median_ratio = -1.0;  // candidate / baseline when the baseline is positive
  double p95_ratio = -1.0;
  bool accepted = false;  // the acceptance rule on the group's own evidence
  std::string reason;     // its code; empty when accepted
};

// The verdict on one proposal.
struct HeldOutProposalEvaluation {
  HeldOutAcceptanceThresholds thresholds;  // the thresholds used
  std::uint32_t training_tracks = 0;       // partition sizes
  std::uint32_t held_out_tracks = 0;
  std::uint32_t training_observations = 0;  // observations of all input tracks of each side
  std::uint32_t held_out_observations = 0;
  std::vector<HeldOutTrackEvaluation> tracks;  // held-out tracks, ascending id
  std::vector<HeldOutGroupEvaluation> groups;  // ascending group id (by-group evaluation only)
  bool ownership_valid = true;                 // every evaluated camera belongs to a known group
  std::string ownership_reason;                // detail of the last ownership failure
  double baseline_median = -1.0;               // statistics of the common valid errors, pixels
  double baseline_p95 = -1.0;
  double baseline_max = -1.0;
  double candidate_median = -1.0;
  double candidate_p95 = -1.0;
  double candidate_max = -1.0;
  std::int32_t baseline_valid_tracks = 0;
  std::int32_t candidate_valid_tracks = 0;
  std::int32_t common_valid_tracks = 0;
  std::int32_t baseline_valid_observations = 0;
  std::int32_t candidate_valid_observations = 0;
  std::int32_t common_valid_observations = 0;
  std::int32_t baseline_behind_observations = 0;
  std::int32_t candidate_behind_observations = 0;
  std::int32_t baseline_numerical_failures = 0;
  std::int32_t candidate_numerical_failures = 0;
  std::uint64_t seed = 0;  // copied from the partition
  std::int32_t stride = 0;
  std::uint64_t ordered_hash = 0;
  std::uint64_t canonical_hash = 0;
  double median_ratio = -1.0;  // candidate / baseline when the baseline is positive
  double p95_ratio = -1.0;
  bool accepted = false;         // the verdict
  std::string reason;            // its code; empty when accepted
  double elapsed_seconds = 0.0;  // wall time of the evaluation
};

// Splits `tracks` (ids at most 2^31 - 1, unique): a track is held out when the seeded hash of its id
// modulo `stride` is stride - 1, fiducial-geometry tracks never. RuntimeAssertError for stride < 2, an id
// out of range or repeated, or (with require_held_out) an empty held-out set although at least
// 2 x stride natural tracks came. Callers that test the held-out count themselves (the bundle-adjustment
// stages, which reject too few held-out tracks) pass require_held_out false: an unlucky small track set
// must not end the run.
BaObservationPartition buildBaObservationPartition(const std::vector<Track>& tracks, std::uint64_t seed,
                                                   std::int32_t stride, bool require_held_out = true);

// The first failing test's code ("NO_COMMON_VALID_HELD_OUT_OBSERVATIONS", "FEWER_HELD_OUT_VALID_TRACKS",
// "FEWER_HELD_OUT_VALID_OBSERVATIONS", "MORE_HELD_OUT_BEHIND_OBSERVATIONS",
// "MORE_HELD_OUT_NUMERICAL_FAILURES", "HELD_OUT_MEDIAN_NOT_IMPROVED", "HELD_OUT_P95_NOT_IMPROVED"), or
// accepted. Invalid thresholds raise RuntimeAssertError.
HeldOutAcceptance evaluateHeldOutAcceptance(const HeldOutComparison& comparison,
                                            const HeldOutAcceptanceThresholds& thresholds);

// Triangulates the partition's held-out tracks with the baseline and with the candidate state (the
// calibrations hold their principal point from the image's top-left corner) and judges the candidate.
// An observation without both cameras, both calibrations or its keypoint is skipped.
HeldOutProposalEvaluation evaluateHeldOutProposalFrame(
    const std::vector<RegisteredCamera>& baseline_cameras, const std::vector<RegisteredCamera>& candidate_cameras,
    const std::vector<Track>& tracks, const SfmKeypointMap& keypoints, const BaObservationPartition& partition,
    const std::unordered_map<std::int32_t, CentralCameraCalibration>& baseline_calibrations,
    const std::unordered_map<std::int32_t, CentralCameraCalibration>& candidate_calibrations,
    const TrackTriangulationConfig& triangulation, const HeldOutAcceptanceThresholds& thresholds);

// The same with one row per calibration group; a camera or an evaluated observation whose image has no
// known group turns the verdict into "INVALID_CALIBRATION_GROUP_OWNERSHIP".
HeldOutProposalEvaluation evaluateHeldOutProposalFrameByGroup(
    const std::vector<RegisteredCamera>& baseline_cameras, const std::vector<RegisteredCamera>& candidate_cameras,
    const std::vector<Track>& tracks, const SfmKeypointMap& keypoints, const BaObservationPartition& partition,
    const std::unordered_map<std::int32_t, CentralCameraCalibration>& baseline_calibrations,
    const std::unordered_map<std::int32_t, CentralCameraCalibration>& candidate_calibrations,
    const std::unordered_map<std::int32_t, std::int32_t>& group_by_image, const TrackTriangulationConfig& triangulation,
    const HeldOutAcceptanceThresholds& thresholds);

// Which side of an observation the evaluator reached: 0 projected (u, v set), 1 behind the frame
// camera, 2 numerical failure. The calibration's principal point is the centre offset.
std::int32_t evaluateHeldOutObservation(const RegisteredCamera& camera, const CentralCameraCalibration& centred,
                                        const std::array<double, 3>& point, double* u, double* v);

// --- Frame retriangulation and the passive merge ------------------------------------------------------

// What the passive merge did. replaced_points + retained_points is the number of passive ids, and the
// two id lists partition them.
struct PassiveRetriangulationMerge {
  std::uint64_t replaced_points = 0;             // passive tracks whose point received a new position
  std::uint64_t retained_points = 0;             // passive tracks whose point kept its position
  std::vector<std::int32_t> replaced_track_ids;  // ascending
  std::vector<std::int32_t> retained_track_ids;  // ascending
};

// Triangulates `tracks` against `cameras` with the camera-model triangulation (which decides, by
// `config`, what it accepts). A repeated image id in the calibrations cannot happen in a map; the
// re-centred copy asserts it all the same.
TrackTriangulationResult retriangulateTracksFrame(
    const std::vector<RegisteredCamera>& cameras, const std::vector<Track>& tracks, const SfmKeypointMap& keypoints,
    const std::unordered_map<std::int32_t, CentralCameraCalibration>& frame_calibrations_by_image,
    const TrackTriangulationConfig& config);

// Overwrites x, y, z of the points of the retriangulated passive tracks (every other field stays).
// RuntimeAssertError when `points` is null, an input track id repeats, a retriangulated track is not
// passive or repeats or has no point, or a passive track has no point (the list may then hold the
// positions replaced so far).
PassiveRetriangulationMerge mergeRetriangulatedPassivePointsRetainingRejected(
    std::vector<TriangulatedPoint>* points, const std::unordered_set<std::int32_t>& passive_track_ids,
    const TrackTriangulationResult& retriangulation);

// The strict retriangulation settings of the rig bundle adjustment, the passive tracks of the complete
// bundle adjustment and the final tie-point filter: minimum angle 2 degrees, 8 pixels, positive depth,
// conflicted tracks rejected, first camera by image, two observations, one worker, the strict
// observing-track validation (callers change the worker count, the filter also the two limits).
TrackTriangulationConfig strictFrameRetriangulationConfig();

// retriangulateTracksFrame with strictFrameRetriangulationConfig, in the form the rig bundle adjustment
// takes.
RigBaRetriangulation frameRetriangulationForRigBa();

}  // namespace halvestra::algorithms::sfm
