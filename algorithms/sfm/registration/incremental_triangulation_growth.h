#pragma once

// Triangulation growth: tracks that have no 3D point yet become points, seen only from cameras that are
// already registered. Every track is judged alone and ends with exactly one status; accepted points and
// per-status counts are gathered in track order, so the result does not depend on the worker count.
//
//   TrackTriangulationConfig config;
//   config.maximum_workers = 8;
//   const TrackTriangulationResult grown = triangulateNewTracksWithKeypointsMetashape(
//       cameras, tracks, existing_ids, keypoints, frame_calibrations, config, &new_track_indices);
//   points = mergeRetriangulatedTrackIndexSubset(tracks, points, new_track_indices, grown.points);
//
// Two variants: the camera-model one (any lens of the program's camera model, one job per track on the
// bounded OpenMP job runner) and the pinhole one (f, cx, cy, k1, k2 per image, on the calling thread).
// Beside them the track observation index (which tracks see an image) and the merges that fold the
// points of re-triangulated tracks back into a point list.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "algorithms/sfm/core/camera_model.h"
#include "algorithms/sfm/dataset/sfm_engine_records.h"
#include "algorithms/sfm/dataset/sfm_keypoint_map.h"
#include "algorithms/sfm/geometry/opencv_adapter/opencv_geometry_adapter.h"
#include "algorithms/sfm/tracks/track_builder.h"

namespace halvestra::algorithms::sfm {

// How a track's candidate points are checked.
enum class TrackTriangulationValidation : std::int32_t {
  adjacent_pair_angle = 0,     // each observation with its next two; the widest angle wins, then one check
  observing_track_strict = 1,  // every pair, each candidate reprojected into every observing image
};

struct TrackTriangulationConfig {
  double minimum_angle_deg = 2.0;              // smallest accepted triangulation angle, degrees
  double max_reprojection_error_px = 8.0;      // largest accepted reprojection error (strict mode only)
  bool require_positive_depth = true;          // points must lie in front of the cameras
  bool reject_conflicted_tracks = true;        // a track seen twice in one registered image is rejected
  bool locate_first_camera_by_image = false;   // pinhole variant: first camera of a pair by its image
  std::size_t minimum_registered_observations = 2;  // fewest usable observations to triangulate
  std::int32_t maximum_workers = 1;            // upper bound of parallel jobs, >= 1
  TrackTriangulationValidation validation = TrackTriangulationValidation::adjacent_pair_angle;  // mode
};

// The single outcome of one track.
enum class TrackTriangulationStatus : std::int32_t {
  already = 0,        // the track already has a point
  insufficient = 1,   // fewer usable observations than required
  conflicted = 2,     // seen twice in one registered image
  low_angle = 3,      // no candidate reached the minimum angle
  behind = 4,         // the depth rule rejected the point
  numerical = 5,      // no usable candidate, or an observing image without calibration
  reprojection = 6,   // every angle-passing candidate exceeded the reprojection bound
  accepted = 7,       // a point was produced
};

// The result slot of one job, written only by that job.
struct TrackTriangulationSlot {
  std::int32_t track_id = -1;                                     // the track's id
  bool attempted = false;                                         // not an `already` track
  TrackTriangulationStatus status = TrackTriangulationStatus::numerical;  // the outcome
  std::optional<TriangulatedPoint> point;                         // set when accepted
};

struct TrackTriangulationResult {
  std::int32_t attempted = 0;                       // jobs run (already ones included)
  std::int32_t accepted = 0;                        // points produced
  std::vector<std::int32_t> attempted_track_ids;    // ids of the tracks that were not `already`, job order
  std::vector<TriangulatedPoint> points;            // accepted points, job order
  std::int32_t already = 0;                         // tracks per status
  std::int32_t insufficient = 0;
  std::int32_t conflicted = 0;
  std::int32_t low_angle = 0;
  std::int32_t behind = 0;
  std::int32_t invalid = 0;                         // never counted here, stays 0
  std::int32_t numerical = 0;
  std::int32_t reprojection = 0;
  double minimum_angle_deg = 2.0;                   // the configuration's angle
  double elapsed = 0.0;                             // seconds of the call
};

// Triangulates the tracks without a point (track_indices: job i works on track track_indices[i]; null:
// every track). cameras are the registered cameras (unique image ids); frame_calibrations holds the
// camera-model calibration of each image with its principal point as an offset from the image centre.
// Keypoint positions come from the keypoint table (dense or sparse). Writes one "[triangulation_metashape]"
// line when at least two cameras are registered. A repeated camera id, maximum_workers < 1, a track index
// out of range, a bad strict-mode reprojection bound raise RuntimeAssertError; an exception of a job is
// rethrown after all jobs ran (the lowest job index wins).
TrackTriangulationResult triangulateNewTracksWithKeypointsMetashape(
    const std::vector<RegisteredCamera>& cameras, const std::vector<Track>& all_tracks,
    const std::unordered_set<std::int32_t>& existing_track_ids, const SfmKeypointMap& keypoints,
    const std::unordered_map<std::int32_t, CentralCameraCalibration>& frame_calibrations,
    const TrackTriangulationConfig& config, const std::vector<std::size_t>* track_indices = nullptr);

// The same for cameras with pinhole intrinsics only, on the calling thread, always with the adjacent-pair
// validation. When any intrinsics record has a distortion term (|k1| or |k2| above 1e-15) every
// observation is undistorted to normalized coordinates and the projection matrices drop K. Registered
// cameras without intrinsics are reported ("[triangulation] missing pinhole intrinsics ...") and left
// out. Writes one "[triangulation]" summary line when at least two cameras remain.
TrackTriangulationResult triangulateNewTracksWithKeypointsPerImage(
    const std::vector<RegisteredCamera>& cameras, const std::vector<Track>& all_tracks,
    const std::unordered_set<std::int32_t>& existing_track_ids,
    const std::unordered_map<std::int32_t, geometry::PinholeIntrinsics>& pinhole_by_image,
    const SfmKeypointMap& keypoints, const TrackTriangulationConfig& config,
    const std::vector<std::size_t>* track_indices = nullptr);

// --- Track observation index and merges --------------------------------------------------------------

// Per image id, the indices of the tracks that observe it: strictly ascending, each track once.
struct TrackObservationIndex {
  std::vector<std::vector<std::size_t>> track_indices_by_image;  // image_count entries
};

// Raises RuntimeAssertError for an observation whose image index is not below image_count.
TrackObservationIndex buildTrackObservationIndex(const std::vector<Track>& tracks, std::size_t image_count);

// The ascending track indices observed in any of the images (in any order, repeats allowed). An image id
// outside the index or a listed track index not below track_count raises RuntimeAssertError.
std::vector<std::size_t> selectTrackIndicesObservedInImages(std::size_t track_count, const TrackObservationIndex& index,
                                                            const std::vector<std::int32_t>& image_ids);

// The point list in track order where the tracks at track_indices (the affected ones) carry their new
// point, or none, and every other track keeps its existing point. Points of ids without a track drop out.
// A repeated index, an index out of range, an id above the int32 range, repeated existing or new ids and
// a new point outside the affected set raise RuntimeAssertError.
std::vector<TriangulatedPoint> mergeRetriangulatedTrackIndexSubset(const std::vector<Track>& all_tracks,
                                                                   const std::vector<TriangulatedPoint>& existing_points,
                                                                   const std::vector<std::size_t>& track_indices,
                                                                   const std::vector<TriangulatedPoint>& new_points);

// The same with the affected tracks given by id.
std::vector<TriangulatedPoint> mergeRetriangulatedTrackIdSubset(const std::vector<Track>& all_tracks,
                                                                const std::vector<TriangulatedPoint>& existing_points,
                                                                const std::unordered_set<std::int32_t>& affected_ids,
                                                                const std::vector<TriangulatedPoint>& new_points);

}  // namespace halvestra::algorithms::sfm
