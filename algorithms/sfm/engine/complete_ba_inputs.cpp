#include "algorithms/sfm/engine/complete_ba_inputs.h"

#include <cmath>
#include <iostream>
#include <limits>

#include "algorithms/sfm/core/sfm_log_line.h"
#include "algorithms/sfm/rig/rig_bundle_adjustment.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {

namespace {

std::unordered_map<std::int32_t, const CameraInsertionCalibrationGroup*> indexGroups(
    const std::vector<CameraInsertionCalibrationGroup>& groups) {
  std::unordered_map<std::int32_t, const CameraInsertionCalibrationGroup*> group_by_id;
  group_by_id.reserve(groups.size());
  for (const CameraInsertionCalibrationGroup& group : groups) {
    const auto inserted = group_by_id.emplace(group.group_id, &group);
    RASSERT(inserted.second, 0x5a17c0e3b9d2f846ULL, group.group_id);
  }
  return group_by_id;
}

std::optional<double> keypointAttribute(const SfmPerKeypointMap<double>& attributes, std::uint64_t image_id,
                                        std::uint64_t keypoint_id) {
  const auto image = attributes.find(image_id);
  if (image == attributes.end()) {
    return std::nullopt;
  }
  const auto keypoint = image->second.find(keypoint_id);
  if (keypoint == image->second.end()) {
    return std::nullopt;
  }
  return keypoint->second;
}

}  // namespace

FinalTiePointFilterConfig stableConsensusFilterConfig() {
  FinalTiePointFilterConfig config;
  config.minimum_observing_angle_degrees = 2.0;
  config.maximum_reprojection_error_pixels = 8.0;
  config.maximum_support_refinement_iterations = 8;
  config.maximum_pair_seed_count = 10;
  config.seed = 2391;
  config.maximum_workers = 1;
  return config;
}

FinalTiePointFilterReport applyIntermediateStableConsensus(std::string_view trigger,
                                                           const std::vector<RegisteredCamera>& cameras,
                                                           std::vector<TriangulatedPoint>* points,
                                                           const std::vector<Track>& tracks,
                                                           const SfmKeypointMap& keypoints,
                                                           const CameraInsertionCalibrationState& calibrations,
                                                           std::unordered_set<std::int32_t>* stale_track_ids) {
  RASSERT(points != nullptr, 0x2c9e7f40a1d3b685ULL);
  RASSERT(stale_track_ids != nullptr, 0xe04b6d91c7a2f358ULL);
  const std::vector<Track> view = finalFilterTrackView(cameras, *points, tracks);
  const auto frame_calibrations = frameCalibrationsByImage(cameras, calibrations.group_by_image, calibrations.groups);
  FinalTiePointFilterReport filtered =
      filterFinalTiePoints(cameras, *points, view, keypoints, frame_calibrations, stableConsensusFilterConfig());

  std::unordered_map<std::int32_t, const TriangulatedPoint*> filtered_by_track;
  filtered_by_track.reserve(filtered.points.size());
  for (const TriangulatedPoint& point : filtered.points) {
    const auto inserted = filtered_by_track.emplace(point.track_id, &point);
    RASSERT(inserted.second, 0x96f1a2d3e8c4b075ULL, point.track_id);
  }
  std::size_t replaced_points = 0;
  for (TriangulatedPoint& point : *points) {
    const auto found = filtered_by_track.find(point.track_id);
    if (found == filtered_by_track.end()) {
      continue;
    }
    point.x = found->second->x;
    point.y = found->second->y;
    point.z = found->second->z;
    stale_track_ids->erase(point.track_id);
    ++replaced_points;
  }
  // Dormant points stay in the list; as stale points they no longer count as insertion evidence.
  for (const std::int32_t track_id : filtered.removed_track_ids) {
    stale_track_ids->insert(track_id);
  }
  RASSERT(replaced_points == filtered.points.size(), 0x3b8d05f6e2a1c947ULL, replaced_points, filtered.points.size());
  sfmLogLine(std::cout) << "[stable-observation-consensus] intermediate_apply" << " trigger=" << trigger
                        << " cameras=" << cameras.size() << " points=" << points->size()
                        << " retained=" << filtered.retained_track_ids.size()
                        << " dormant=" << filtered.removed_track_ids.size() << " xyz_replaced=" << replaced_points
                        << " stale_total=" << stale_track_ids->size() << " policy=accepted_complete_state_only"
                        << " subsequent_stale_information=disabled" << '\n';
  return filtered;
}

std::vector<Track> finalFilterTrackView(const std::vector<RegisteredCamera>& cameras,
                                        const std::vector<TriangulatedPoint>& points,
                                        const std::vector<Track>& tracks) {
  std::unordered_set<std::uint64_t> camera_ids;
  camera_ids.reserve(cameras.size());
  for (const RegisteredCamera& camera : cameras) {
    const auto inserted = camera_ids.insert(static_cast<std::uint64_t>(camera.image_id));
    RASSERT(inserted.second, 0x7e2a9c14d0b6f583ULL, camera.image_id);
  }
  std::unordered_set<std::int32_t> point_track_ids;
  point_track_ids.reserve(points.size());
  for (const TriangulatedPoint& point : points) {
    const auto inserted = point_track_ids.insert(point.track_id);
    RASSERT(inserted.second, 0xc15f8e3a7d2940b6ULL, point.track_id);
  }
  std::vector<Track> result;
  result.reserve(points.size());
  for (const Track& track : tracks) {
    RASSERT(track.track_id <= static_cast<std::size_t>(std::numeric_limits<int>::max()), 0x48d0b7e2f19a6c35ULL,
            track.track_id);
    if (point_track_ids.count(static_cast<std::int32_t>(track.track_id)) == 0U) {
      continue;
    }
    Track view = track;
    view.observations.clear();
    for (const Observation& observation : track.observations) {
      RASSERT(observation.image_index <= static_cast<std::size_t>(std::numeric_limits<int>::max()),
              0xa9c36e1f0d5b2487ULL, observation.image_index);
      if (camera_ids.count(observation.image_index) != 0U) {
        view.observations.push_back(observation);
      }
    }
    result.push_back(std::move(view));
  }
  RASSERT(result.size() == point_track_ids.size(), 0x1d7b4f92e6c0a538ULL, result.size(), point_track_ids.size());
  return result;
}

std::unordered_map<std::int32_t, CentralCameraCalibration> frameCalibrationsByImage(
    const std::vector<RegisteredCamera>& cameras, const std::unordered_map<std::int32_t, std::int32_t>& group_by_image,
    const std::vector<CameraInsertionCalibrationGroup>& groups) {
  const auto group_by_id = indexGroups(groups);
  std::unordered_map<std::int32_t, CentralCameraCalibration> result;
  result.reserve(cameras.size());
  for (const RegisteredCamera& camera : cameras) {
    const auto owner = group_by_image.find(camera.image_id);
    RASSERT(owner != group_by_image.end(), 0x6f0c2d8b93e1a574ULL, camera.image_id);
    const auto group = group_by_id.find(owner->second);
    RASSERT(group != group_by_id.end(), 0xb3e95a07c4d12f68ULL, camera.image_id, owner->second);
    const auto inserted = result.emplace(camera.image_id, group->second->calibration);
    RASSERT(inserted.second, 0x04a8f6d1e7b3c925ULL, camera.image_id);
  }
  return result;
}

std::unordered_map<std::int32_t, CentralCameraCalibration> buildCurrentMetashapeCalibrationMap(
    const CameraInsertionCalibrationState& state, const std::vector<RegisteredCamera>& cameras) {
  RASSERT(!state.groups.empty(), 0x8c61e4b0f27a3d95ULL);
  const auto group_by_id = indexGroups(state.groups);
  std::unordered_map<std::int32_t, CentralCameraCalibration> result;
  result.reserve(cameras.size());
  for (const RegisteredCamera& camera : cameras) {
    const auto owner = state.group_by_image.find(camera.image_id);
    RASSERT(owner != state.group_by_image.end(), 0xd2a7053f8e6b1c49ULL, camera.image_id);
    const auto group = group_by_id.find(owner->second);
    RASSERT(group != group_by_id.end(), 0x57e1c9a64b0d3f82ULL, camera.image_id, owner->second);
    if (result.count(camera.image_id) != 0U) {
      continue;
    }
    CentralCameraCalibration calibration = group->second->calibration;
    calibration.cx -= static_cast<double>(calibration.width) * 0.5;
    calibration.cy -= static_cast<double>(calibration.height) * 0.5;
    result.emplace(camera.image_id, calibration);
  }
  return result;
}

std::vector<BaControlImage> buildCompleteBaControlImages(const CameraInsertionCalibrationState& calibrations,
                                                         const SfmKeypointMap& keypoints,
                                                         const std::vector<RegisteredCamera>& cameras) {
  return buildRigBaControlImages(cameras, keypoints, calibrations);
}

bool allCameraPosesFinite(const std::vector<RegisteredCamera>& cameras) {
  return std::all_of(cameras.begin(), cameras.end(), [](const RegisteredCamera& camera) {
    return std::all_of(camera.pose.begin(), camera.pose.end(), [](double value) { return std::isfinite(value); });
  });
}

bool allPointsFinite(const std::vector<TriangulatedPoint>& points) {
  return std::all_of(points.begin(), points.end(), [](const TriangulatedPoint& point) {
    return std::isfinite(point.x) && std::isfinite(point.y) && std::isfinite(point.z);
  });
}

bool allCalibrationGroupsFinite(const std::vector<CameraInsertionCalibrationGroup>& groups) {
  return std::all_of(groups.begin(), groups.end(), [](const CameraInsertionCalibrationGroup& group) {
    const CentralCameraCalibration& c = group.calibration;
    const FrameCalibrationParameters values = makeFrameCalibrationParameters(c);
    return c.width >= 1 && c.height >= 1 &&
           std::all_of(values.begin(), values.end(), [](double value) { return std::isfinite(value); });
  });
}

std::optional<double> keypointScale(const SfmKeypointMap& keypoints, std::uint64_t image_id, std::uint64_t keypoint_id) {
  return keypointAttribute(keypoints.scales, image_id, keypoint_id);
}

std::optional<double> keypointResponse(const SfmKeypointMap& keypoints, std::uint64_t image_id,
                                       std::uint64_t keypoint_id) {
  return keypointAttribute(keypoints.responses, image_id, keypoint_id);
}

}  // namespace halvestra::algorithms::sfm
