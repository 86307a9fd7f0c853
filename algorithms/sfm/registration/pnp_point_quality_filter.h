#pragma once

// The PnP point-quality filter: before a PnP registration the engine keeps only the "good" points,
// those whose track is measured in at least two registered cameras in which the point reprojects, on
// average, within 3 pixels. The filter reads only; the result is the TrackPoint list registration takes,
// in input order, the same for every worker count.
//
//   std::int32_t workers = 0;
//   const std::vector<TrackPoint> good = buildGoodTrackPointsForIncrementalPnp(
//       points, cameras, tracks, keypoints, pinhole_by_image, frame_calibrations, 8, &workers);

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "algorithms/sfm/core/camera_model.h"
#include "algorithms/sfm/dataset/sfm_engine_records.h"
#include "algorithms/sfm/dataset/sfm_keypoint_map.h"
#include "algorithms/sfm/geometry/opencv_adapter/opencv_geometry_adapter.h"
#include "algorithms/sfm/registration/incremental_camera_registration.h"
#include "algorithms/sfm/tracks/feature_track_lookup.h"
#include "algorithms/sfm/tracks/track_builder.h"

namespace halvestra::algorithms::sfm {

// The fixed gates of the filter.
inline constexpr std::int32_t kPnpPointMinimumMeasuredObservations = 2;
inline constexpr double kPnpPointMeanErrorGatePx = 3.0;
inline constexpr double kPnpPointMinimumPinholeDepth = 1e-12;
inline constexpr std::size_t kPnpPointParallelMinimumPoints = 10000;

// Filters points (track id and position are read) against the registered cameras. A camera's image is
// read through its frame calibration (principal point as an offset from the image centre) when it has
// one, else through its pinhole intrinsics; a registered image with neither rejects every point it
// observes, as does a failed projection or a pinhole depth at or below 1e-12. Fewer than 10000 points
// run on one worker, else on up to maximum_workers (>= 1, RuntimeAssertError otherwise); the workers that
// ran go to workers_used when given. lookup is the caller's track lookup over tracks; null builds one
// (tracks then need strictly increasing ids). Writes one "[pnp-point-quality]" line.
std::vector<TrackPoint> buildGoodTrackPointsForIncrementalPnpImpl(
    const std::vector<TriangulatedPoint>& points, const std::vector<RegisteredCamera>& registered_cameras,
    const std::vector<Track>& tracks, const SfmKeypointMap& keypoints,
    const std::unordered_map<std::int32_t, geometry::PinholeIntrinsics>& pinhole_by_image,
    const std::unordered_map<std::int32_t, CentralCameraCalibration>& frame_calibrations,
    std::int32_t maximum_workers, std::int32_t* workers_used, const FeatureTrackLookup* lookup);

// The same with a lookup built for the call.
std::vector<TrackPoint> buildGoodTrackPointsForIncrementalPnp(
    const std::vector<TriangulatedPoint>& points, const std::vector<RegisteredCamera>& registered_cameras,
    const std::vector<Track>& tracks, const SfmKeypointMap& keypoints,
    const std::unordered_map<std::int32_t, geometry::PinholeIntrinsics>& pinhole_by_image,
    const std::unordered_map<std::int32_t, CentralCameraCalibration>& frame_calibrations,
    std::int32_t maximum_workers, std::int32_t* workers_used = nullptr);

}  // namespace halvestra::algorithms::sfm
