#pragma once

// The reactivation of deferred tracks by the incremental SfM engine. validateDeferredTracks takes tracks
// the engine set aside and brings back those the registered cameras now explain: each is triangulated
// from all but one of its registered observations (a fixed, seeded choice) and accepted only when the
// point is finite, its rays are wide enough and every reprojection error, the withheld observation's
// included, is small. Accepted tracks get fresh consecutive ids and a point; rejections are counted by
// reason.
//
//   DeferredTrackValidationResult result;
//   validateDeferredTracks(result, deferred, cameras, keypoints, calibrations,
//                          static_cast<std::int32_t>(active_tracks.size()), DeferredTrackValidationConfig{});

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algorithms/sfm/calibration/camera_insertion_calibration.h"
#include "algorithms/sfm/dataset/sfm_dataset.h"
#include "algorithms/sfm/dataset/sfm_engine_records.h"
#include "algorithms/sfm/dataset/sfm_keypoint_map.h"

namespace halvestra::algorithms::sfm {

// The options of the validation; the defaults are the engine's (it takes minimum_registered_observations
// from its configuration).
struct DeferredTrackValidationConfig {
  std::int32_t minimum_registered_observations = 3;  // >= 3
  double minimum_triangulation_angle_deg = 2.0;      // > 0
  double maximum_mean_reprojection_px = 3.0;         // > 0
  double maximum_reprojection_px = 8.0;              // >= maximum_mean_reprojection_px
  double maximum_held_out_reprojection_px = 4.0;     // > 0
  std::uint32_t deterministic_seed = 2391;           // must be 2391
};

struct DeferredTrackValidationResult {
  std::vector<FeatureTrack> accepted_tracks;       // copies with new ids next_track_id, next_track_id + 1, ...
  std::vector<TriangulatedPoint> accepted_points;  // one per accepted track, same ids and order
  std::vector<std::uint64_t> source_track_ids;     // the deferred ids of the accepted tracks
  std::uint64_t input_pending = 0;                 // deferred tracks given
  std::uint64_t eligible = 0;                      // tracks with enough registered observations
  std::map<std::string, std::uint64_t> rejection_counts;  // reason -> count (per camera or per track)
  double elapsed_ms = 0.0;                         // wall time of the call
};

// Fills result from scratch and returns it. A bad configuration, a negative next_track_id or two cameras
// with the same image id raise RuntimeAssertError. Reasons: "missing_calibration_owner",
// "missing_calibration_group" (per camera), "duplicate_image", "insufficient_registered_observations",
// "triangulation_failed", "nonfinite_point", "low_angle", "invalid_projection", "nonpositive_depth",
// "nonfinite_reprojection", "held_out_error", "mean_error", "max_error" (per track).
DeferredTrackValidationResult& validateDeferredTracks(DeferredTrackValidationResult& result,
                                                      const std::vector<FeatureTrack>& deferred_tracks,
                                                      const std::vector<RegisteredCamera>& cameras,
                                                      const SfmKeypointMap& keypoints,
                                                      const CameraInsertionCalibrationState& calibrations,
                                                      std::int32_t next_track_id,
                                                      const DeferredTrackValidationConfig& config);

}  // namespace halvestra::algorithms::sfm
