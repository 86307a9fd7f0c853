#pragma once

// The full evidence of one camera-insertion candidate: its canonical tracks (observed exactly once in
// the candidate image, with a keypoint position and at least one observation in a registered image),
// each with the candidate observation and the anchor observations in registered images, unprojected
// through their calibration groups; plus four counters. Also the checked adder of the cheap-evidence
// counters, the names of the initializer kinds and insertion modes, and the two insertion settings that
// the engine configuration carries (the adaptive bundle and the moments of a time series).
//
//   const CameraInsertionEvidence evidence = buildCameraInsertionEvidence(
//       candidate, registered, points, tracks, keypoints, calibrations, nullptr, exclusion);
//   if (!evidence.valid) { log(evidence.reason); }

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "algorithms/sfm/calibration/camera_insertion_calibration.h"
#include "algorithms/sfm/dataset/sfm_engine_records.h"
#include "algorithms/sfm/dataset/sfm_keypoint_map.h"
#include "algorithms/sfm/insertion/camera_insertion_track_exclusion.h"
#include "algorithms/sfm/tracks/track_builder.h"
#include "algorithms/weighted_evidence.h"

namespace halvestra::algorithms::sfm {

enum class CameraInsertionInitializerKind : std::int32_t {
  MetricPnp = 0,
  MultiEdgeBearing = 1,
  AnchorRetriangulatedPnp = 2,
};

enum class CameraInsertionMode : std::int32_t {
  LegacyPnp = 0,
  UnifiedBundle = 1,
};

// "metric_pnp", "multi_edge_bearing", "anchor_retriangulated_pnp"; "unknown" for any other value.
const char* cameraInsertionInitializerKindName(std::int32_t kind);
// "legacy_pnp", "unified_bundle"; "unknown" for any other value.
const char* cameraInsertionPoseModeName(std::int32_t mode);

struct TrackMomentDirectory;  // the moment of every track of a time series

// The adaptive unified-bundle switch of camera insertion.
struct CameraInsertionAdaptiveBundle {
  bool enabled = false;                              // adapt the bundle to the graph size
  std::uint64_t minimum_factor_observations = 100000;  // factor observations that count as a large bundle
  std::int32_t minimum_existing_points = 1000;       // existing points that count as a large bundle
};

// The moments of a time series' tracks, shared (not copied) by every copy of a configuration.
struct CameraInsertionTemporalEvidence {
  std::shared_ptr<const TrackMomentDirectory> track_moments;  // null: no time series
  std::int32_t moment_count = 0;                              // moments of the series
};

// Existing points by track id.
using PointIndex = std::unordered_map<std::int32_t, std::array<double, 3>>;

// One observation of a canonical track in a registered image.
struct CameraInsertionAnchor {
  std::int32_t image_id = 0;                      // the registered image
  std::uint64_t keypoint_index = 0;               // its keypoint
  std::array<double, 2> pixel{0.0, 0.0};          // keypoint position, pixels
  std::array<double, 2> normalized{0.0, 0.0};     // through the anchor's calibration group
  std::array<double, 3> unit_bearing{0.0, 0.0, 1.0};

  friend bool operator==(const CameraInsertionAnchor&, const CameraInsertionAnchor&) = default;
};

struct CameraInsertionEvidenceTrack {
  std::int32_t track_id = -1;                     // the track
  CorrespondenceEvidence evidence;                // the track's evidence, copied
  std::uint64_t keypoint_index = 0;               // keypoint of the candidate observation
  std::array<double, 2> pixel{0.0, 0.0};          // its position, pixels
  std::array<double, 2> normalized{0.0, 0.0};     // through the candidate's calibration group
  std::array<double, 3> unit_bearing{0.0, 0.0, 1.0};
  bool has_point = false;                         // the track already has a point
  std::array<double, 3> point{0.0, 0.0, 0.0};     // that point
  std::vector<CameraInsertionAnchor> anchors;     // ascending image_id, at most one per image

  friend bool operator==(const CameraInsertionEvidenceTrack&, const CameraInsertionEvidenceTrack&) = default;
};

struct CameraInsertionEvidence {
  bool valid = false;                              // no reason and at least one track
  std::int32_t candidate_image_id = -1;            // the candidate image
  std::string reason;                              // empty, or the reason code
  std::vector<CameraInsertionEvidenceTrack> tracks;  // ascending track_id
  std::int32_t existing_points = 0;                // kept tracks that have a point
  std::int32_t admission_excluded_tracks = 0;      // canonical tracks the exclusion removed
  std::uint32_t anchor_images = 0;                 // distinct registered images among the anchors
  std::uint32_t grid_cells = 0;                    // occupied cells of a 6 x 6 grid over the candidate

  friend bool operator==(const CameraInsertionEvidence&, const CameraInsertionEvidence&) = default;
};

// The evidence of one candidate. track_indices (null: every track in list order) restricts the tracks
// looked at; point_index (null: built from existing_points) gives the existing points. Reasons, in the
// order checked: "MISSING_CANDIDATE_CALIBRATION_OWNERSHIP", "INVALID_CANDIDATE_CALIBRATION",
// "MISSING_ANCHOR_CALIBRATION_OWNERSHIP", "INVALID_ANCHOR_CALIBRATION", "NO_CANONICAL_TRACK_EVIDENCE".
// A repeated registered image, a repeated point track id, a track index out of range or a track id above
// the int32 range raise RuntimeAssertError. Reads its inputs only; safe to run for several candidates at
// once over shared inputs.
CameraInsertionEvidence buildCameraInsertionEvidenceWithPointIndex(
    std::int32_t candidate_image_id, const std::vector<RegisteredCamera>& registered,
    const std::vector<TriangulatedPoint>& existing_points, const std::vector<Track>& tracks,
    const SfmKeypointMap& keypoints, const CameraInsertionCalibrationState& calibrations,
    const std::vector<std::uint64_t>* track_indices, const PointIndex* point_index,
    const CameraInsertionTrackExclusion& exclusion);

// The same with the point index always built from existing_points.
CameraInsertionEvidence buildCameraInsertionEvidence(std::int32_t candidate_image_id,
                                                     const std::vector<RegisteredCamera>& registered,
                                                     const std::vector<TriangulatedPoint>& existing_points,
                                                     const std::vector<Track>& tracks, const SfmKeypointMap& keypoints,
                                                     const CameraInsertionCalibrationState& calibrations,
                                                     const std::vector<std::uint64_t>* track_indices,
                                                     const CameraInsertionTrackExclusion& exclusion);

// Track id -> point of a point list; a repeated track id raises RuntimeAssertError.
PointIndex buildPointIndex(const std::vector<TriangulatedPoint>& points);

// destination += source; a negative destination or a sum above the int32 range raises RuntimeAssertError.
void addCheapEvidenceCount(std::int32_t& destination, std::uint64_t source);

}  // namespace halvestra::algorithms::sfm
