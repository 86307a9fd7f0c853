#include "algorithms/sfm/held_out_validator.h"

#include <algorithm>
#include <unordered_map>

#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {

TrackTriangulationResult retriangulateTracksFrame(
    const std::vector<RegisteredCamera>& cameras, const std::vector<Track>& tracks, const SfmKeypointMap& keypoints,
    const std::unordered_map<std::int32_t, CentralCameraCalibration>& frame_calibrations_by_image,
    const TrackTriangulationConfig& config) {
  // The camera model takes the principal point as an offset from the image centre.
  std::unordered_map<std::int32_t, CentralCameraCalibration> centred;
  centred.reserve(frame_calibrations_by_image.size());
  for (const auto& [image_id, calibration] : frame_calibrations_by_image) {
    CentralCameraCalibration copy = calibration;
    copy.cx = calibration.cx - 0.5 * static_cast<double>(calibration.width);
    copy.cy = calibration.cy - 0.5 * static_cast<double>(calibration.height);
    const auto inserted = centred.emplace(image_id, copy);
    RASSERT(inserted.second, 0x3f8c1d7e52a09b64ULL, image_id);
  }
  const std::unordered_set<std::int32_t> no_existing_points;
  return triangulateNewTracksWithKeypointsMetashape(cameras, tracks, no_existing_points, keypoints, centred, config,
                                                    nullptr);
}

PassiveRetriangulationMerge mergeRetriangulatedPassivePointsRetainingRejected(
    std::vector<TriangulatedPoint>* points, const std::unordered_set<std::int32_t>& passive_track_ids,
    const TrackTriangulationResult& retriangulation) {
  RASSERT(points != nullptr, 0x9b2e04c7d1f5a386ULL);
  std::unordered_map<std::int32_t, TriangulatedPoint*> candidate_by_track;
  candidate_by_track.reserve(points->size());
  for (TriangulatedPoint& point : *points) {
    const auto inserted = candidate_by_track.emplace(point.track_id, &point);
    RASSERT(inserted.second, 0x61d7a3f0c8e25b94ULL, point.track_id);
  }
  PassiveRetriangulationMerge merge;
  std::unordered_set<std::int32_t> replaced;
  replaced.reserve(retriangulation.points.size());
  for (const TriangulatedPoint& point : retriangulation.points) {
    RASSERT(passive_track_ids.count(point.track_id) == 1U, 0xc4a9e1d6b7203f58ULL, point.track_id);
    const auto unique_replacement = replaced.insert(point.track_id);
    RASSERT(unique_replacement.second, 0x0e5b8c3a7f9d1264ULL, point.track_id);
    const auto candidate = candidate_by_track.find(point.track_id);
    RASSERT(candidate != candidate_by_track.end(), 0x7ad2f6091e4c3b85ULL, point.track_id);
    candidate->second->x = point.x;
    candidate->second->y = point.y;
    candidate->second->z = point.z;
  }
  for (const std::int32_t track_id : passive_track_ids) {
    RASSERT(candidate_by_track.count(track_id) == 1U, 0x25f9b0e4d8a6c173ULL, track_id);
    if (replaced.count(track_id) == 1U) {
      merge.replaced_track_ids.push_back(track_id);
    } else {
      merge.retained_track_ids.push_back(track_id);
    }
  }
  std::sort(merge.replaced_track_ids.begin(), merge.replaced_track_ids.end());
  std::sort(merge.retained_track_ids.begin(), merge.retained_track_ids.end());
  merge.replaced_points = merge.replaced_track_ids.size();
  merge.retained_points = passive_track_ids.size() - merge.replaced_points;
  return merge;
}

TrackTriangulationConfig strictFrameRetriangulationConfig() {
  TrackTriangulationConfig config;
  config.minimum_angle_deg = 2.0;
  config.max_reprojection_error_px = 8.0;
  config.require_positive_depth = true;
  config.reject_conflicted_tracks = true;
  config.locate_first_camera_by_image = true;
  config.minimum_registered_observations = 2;
  config.maximum_workers = 1;
  config.validation = TrackTriangulationValidation::observing_track_strict;
  return config;
}

RigBaRetriangulation frameRetriangulationForRigBa() {
  return [](const std::vector<RegisteredCamera>& cameras, const std::vector<Track>& tracks,
            const SfmKeypointMap& keypoints,
            const std::unordered_map<std::int32_t, CentralCameraCalibration>& calibration_by_image) {
    return retriangulateTracksFrame(cameras, tracks, keypoints, calibration_by_image, strictFrameRetriangulationConfig())
        .points;
  };
}

}  // namespace halvestra::algorithms::sfm
