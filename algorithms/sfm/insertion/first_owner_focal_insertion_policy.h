#pragma once

// Building blocks of the focal policy for a camera that would be the first registered image of its
// calibration group, whose focal length nothing established pins yet: the ranking of candidates by the
// triangulated points they already see, the ladder of focal scales (1.1^exponent) a trial insertion sweeps
// per projection, the trial record with its ranking ("accepted_network_lexicographic") and the accessor of
// the proposal a selection chose.
//
//   for (const std::int32_t exponent : focalSweepExponentsForProjection(group.calibration.projection)) {
//     jobs.push_back(trialAt(exponent));
//   }
//   std::sort(jobs.begin(), jobs.end(), focalSweepJobPrecedes);
//
// Broken preconditions raise RuntimeAssertError.

#include <cstdint>
#include <span>
#include <vector>

#include "algorithms/sfm/calibration/camera_insertion_calibration.h"
#include "algorithms/sfm/dataset/sfm_engine_records.h"
#include "algorithms/sfm/insertion/camera_insertion.h"
#include "algorithms/sfm/registration/incremental_triangulation_growth.h"
#include "algorithms/sfm/tracks/track_builder.h"

namespace halvestra::algorithms::sfm {

struct CameraCandidateSupport {
  std::int32_t image_id = -1;                 // the candidate image
  std::int32_t established_point_support = 0;  // tracks with a point that the image observes
};

// One trial insertion of one candidate at one focal scale.
struct FirstOwnerFocalSweepJob {
  std::int32_t image_id = -1;       // the candidate
  std::int32_t group_id = -1;       // its calibration group
  std::int32_t exponent = 0;        // scale = 1.1^exponent
  double scale = 1.0;               // focal scale of the trial
  CameraInsertionCalibrationState calibration_state;  // only the trial group's focal terms scaled
  CameraInsertionSelectionResult result;              // the trial's selection
};

// The candidates by established point support, most first, ties by smaller image id; the first
// maximum_candidates (>= 1) of them, candidates without support included. With the observation index only
// the image's listed tracks are counted; without it every track observing the image counts once.
std::vector<CameraCandidateSupport> rankCameraCandidatesByEstablishedPointSupport(
    const std::vector<std::int32_t>& candidate_image_ids, const std::vector<TriangulatedPoint>& existing_points,
    const std::vector<Track>& tracks, const TrackObservationIndex* track_observation_index,
    std::int32_t maximum_candidates);

// Frame: -8 .. 4 (13 exponents); equidistant and equisolid: -5 .. 4 (10). Another projection raises
// RuntimeAssertError.
std::span<const std::int32_t> focalSweepExponentsForProjection(CentralCameraProjection projection);

// The proposal the selection chose: none without success, without a candidate of the selected image or
// without a selected proposal of that candidate.
const CameraInsertionBundleProposal* selectedInsertionProposal(const CameraInsertionSelectionResult& result);

// a before b ("accepted_network_lexicographic"): a trial with a chosen proposal first; then more
// accepted-network inliers, a higher inlier ratio (non-finite lowest), and the lower (truncated cost, median,
// p95, robust cost per valid) with non-finite or negative entries highest; then smaller |exponent|, smaller
// image id, smaller exponent.
bool focalSweepJobPrecedes(const FirstOwnerFocalSweepJob& a, const FirstOwnerFocalSweepJob& b);

}  // namespace halvestra::algorithms::sfm
