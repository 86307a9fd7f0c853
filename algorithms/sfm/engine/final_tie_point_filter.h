#pragma once

// The final tie-point filter of the incremental SfM engine: for every sparse point it searches a stable
// observation consensus, a position reprojected within a pixel limit by observations in at least two
// images, seen under a sufficient angle, that reproduces its own support when triangulated again. Seeds
// are the current position and the triangulations of observation pairs, sampled deterministically
// without replacement when there are many. Points without a consensus are removed; kept points take the
// consensus position. The report also compares the verdicts with the whole-track policy (all
// observations agree, or the whole track retriangulates).
//
//   const FinalTiePointFilterReport report =
//       filterFinalTiePoints(cameras, points, tracks, keypoints, frameCalibrationsByImage(...), config);
//   points = report.points;
//
// The per-point work runs on up to maximum_workers threads; the report does not depend on their number.

#include <cstdint>
#include <random>
#include <unordered_map>
#include <vector>

#include "algorithms/sfm/core/camera_model.h"
#include "algorithms/sfm/dataset/sfm_engine_records.h"
#include "algorithms/sfm/dataset/sfm_keypoint_map.h"
#include "algorithms/sfm/tracks/track_builder.h"

namespace halvestra::algorithms::sfm {

// The options of the filter, whose defaults are the ones the engine runs it with (the engine passes
// its total thread budget as maximum_workers).
struct FinalTiePointFilterConfig {
  double minimum_observing_angle_degrees = 2.0;        // finite, > 0
  double maximum_reprojection_error_pixels = 8.0;      // finite, > 0
  std::int32_t maximum_support_refinement_iterations = 8;  // > 0
  std::int32_t maximum_pair_seed_count = 10;           // > 0
  std::uint32_t seed = 2391;                           // seed of the pair sampling
  std::int32_t maximum_workers = 1;                    // > 0
};

// What the filter decided; counters are sums over the points.
struct FinalTiePointFilterReport {
  std::vector<TriangulatedPoint> points;           // kept points at their consensus positions, input order
  std::uint64_t input_points = 0;
  std::uint64_t retained_points = 0;
  std::uint64_t removed_points = 0;
  std::uint64_t input_observations = 0;            // = retained_support + excluded + removed_point
  std::uint64_t retained_support_observations = 0;
  std::uint64_t excluded_observations = 0;         // observations of kept points outside their support
  std::uint64_t removed_point_observations = 0;
  std::uint64_t points_with_excluded_observations = 0;
  std::uint64_t candidate_seeds = 0;               // consensus candidates, the input positions included
  std::uint64_t eligible_pair_seeds = 0;           // observation pairs in different images
  std::uint64_t selected_pair_seeds = 0;           // pairs used after sampling
  std::uint64_t points_with_sampled_pair_seeds = 0;
  std::uint64_t stable_candidate_seeds = 0;        // candidates whose refinement converged
  std::uint64_t restored_points = 0;               // kept although the whole-track policy lost them
  std::uint64_t lost_vs_previous_policy_points = 0;  // kept by the whole-track policy, removed here
  std::uint64_t removed_no_stable_support_points = 0;
  std::uint64_t removed_low_angle_support_points = 0;
  std::vector<std::int32_t> retained_track_ids;    // ascending, unique
  std::vector<std::int32_t> removed_track_ids;     // ascending, unique
  std::vector<std::int32_t> restored_track_ids;    // ascending, unique
  std::vector<std::int32_t> consensus_track_ids;   // the same ids as retained_track_ids
};

// Broken preconditions (fewer than two cameras, bad options, a repeated camera or track, a non-finite
// pose, point or calibration, a point without its track or with fewer than two observations, a missing
// camera, calibration or keypoint) raise RuntimeAssertError; the exception of the lowest failing point
// wins. Calibrations hold the principal point in pixels from the top-left corner.
FinalTiePointFilterReport filterFinalTiePoints(
    const std::vector<RegisteredCamera>& cameras, const std::vector<TriangulatedPoint>& points,
    const std::vector<Track>& tracks, const SfmKeypointMap& keypoints,
    const std::unordered_map<std::int32_t, CentralCameraCalibration>& frame_calibrations_by_image,
    const FinalTiePointFilterConfig& config);

// The filter's sampler: a 32-bit Mersenne Twister seeded through the standard seed sequence with the
// two words (seed, track_id), and a uniform draw in [0, bound - 1] by rejection on floor(r / bound).
std::mt19937 finalTiePointPairSampler(std::uint32_t seed, std::int32_t track_id);
std::uint32_t drawBoundedUniform(std::mt19937& generator, std::uint32_t bound);

// Indices 0 .. count - 1 shuffled by the forward Fisher-Yates pass of the filter, the first `keep`.
std::vector<std::size_t> sampleWithoutReplacement(std::size_t count, std::size_t keep, std::mt19937& generator);

}  // namespace halvestra::algorithms::sfm
