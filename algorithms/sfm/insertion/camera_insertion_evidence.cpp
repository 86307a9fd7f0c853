#include "algorithms/sfm/insertion/camera_insertion_evidence.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <unordered_set>
#include <utility>

#include "algorithms/sfm/geometry/camera_insertion_geometry.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {
namespace {

constexpr int kEvidenceGridSize = 6;

bool usableCalibration(const CentralCameraCalibration& calibration) {
  return calibration.width >= 1 && calibration.height >= 1 && std::isfinite(calibration.f) && calibration.f > 0.0;
}

int gridIndex(double coordinate, std::int32_t extent) {
  const double scaled = static_cast<double>(kEvidenceGridSize) * coordinate / static_cast<double>(extent);
  if (!(scaled > 0.0)) {  // negative or NaN
    return 0;
  }
  if (scaled >= static_cast<double>(kEvidenceGridSize - 1)) {
    return kEvidenceGridSize - 1;
  }
  return static_cast<int>(scaled);
}

}  // namespace

const char* cameraInsertionInitializerKindName(std::int32_t kind) {
  switch (kind) {
    case 0:
      return "metric_pnp";
    case 1:
      return "multi_edge_bearing";
    case 2:
      return "anchor_retriangulated_pnp";
    default:
      return "unknown";
  }
}

const char* cameraInsertionPoseModeName(std::int32_t mode) {
  switch (mode) {
    case 0:
      return "legacy_pnp";
    case 1:
      return "unified_bundle";
    default:
      return "unknown";
  }
}

PointIndex buildPointIndex(const std::vector<TriangulatedPoint>& points) {
  PointIndex index;
  index.reserve(points.size());
  for (const TriangulatedPoint& point : points) {
    const bool inserted = index.emplace(point.track_id, std::array<double, 3>{point.x, point.y, point.z}).second;
    RASSERT(inserted, 0x0f6a2c95e7d3b418ULL, point.track_id);
  }
  return index;
}

void addCheapEvidenceCount(std::int32_t& destination, std::uint64_t source) {
  RASSERT(destination >= 0 &&
              source <= static_cast<std::size_t>(std::numeric_limits<int>::max() - destination),
          0x5e93b1c07a24d6f8ULL, destination, source);
  destination += static_cast<std::int32_t>(source);
}

CameraInsertionEvidence buildCameraInsertionEvidenceWithPointIndex(
    std::int32_t candidate_image_id, const std::vector<RegisteredCamera>& registered,
    const std::vector<TriangulatedPoint>& existing_points, const std::vector<Track>& tracks,
    const SfmKeypointMap& keypoints, const CameraInsertionCalibrationState& calibrations,
    const std::vector<std::uint64_t>* track_indices, const PointIndex* point_index,
    const CameraInsertionTrackExclusion& exclusion) {
  CameraInsertionEvidence evidence;
  evidence.candidate_image_id = candidate_image_id;
  const CameraInsertionCalibrationGroup* candidate_group = groupForImage(calibrations, candidate_image_id);
  if (candidate_group == nullptr) {
    evidence.reason = "MISSING_CANDIDATE_CALIBRATION_OWNERSHIP";
    return evidence;
  }
  if (!usableCalibration(candidate_group->calibration)) {
    evidence.reason = "INVALID_CANDIDATE_CALIBRATION";
    return evidence;
  }
  std::unordered_map<std::int32_t, const CameraInsertionCalibrationGroup*> group_by_registered_image;
  group_by_registered_image.reserve(registered.size());
  for (const RegisteredCamera& camera : registered) {
    const auto [slot, inserted] = group_by_registered_image.emplace(camera.image_id, nullptr);
    RASSERT(inserted, 0x8b0f4e27c19d5a63ULL, camera.image_id);
    const CameraInsertionCalibrationGroup* group = groupForImage(calibrations, camera.image_id);
    if (group == nullptr) {
      evidence.reason = "MISSING_ANCHOR_CALIBRATION_OWNERSHIP";
      return evidence;
    }
    if (!usableCalibration(group->calibration)) {
      evidence.reason = "INVALID_ANCHOR_CALIBRATION";
      return evidence;
    }
    slot->second = group;
  }
  PointIndex built_index;
  if (point_index == nullptr) {
    built_index = buildPointIndex(existing_points);
    point_index = &built_index;
  }

  const std::size_t track_count = track_indices == nullptr ? tracks.size() : track_indices->size();
  std::set<std::int32_t> anchor_image_set;
  std::set<std::pair<int, int>> cell_set;
  for (std::size_t position = 0; position < track_count; ++position) {
    const std::uint64_t track_index = track_indices == nullptr ? position : (*track_indices)[position];
    RASSERT(track_index < tracks.size(), 0xe27d5a0c94b16f38ULL, track_index, tracks.size());
    const Track& track = tracks[static_cast<std::size_t>(track_index)];

    const Observation* candidate_observation = nullptr;
    std::size_t candidate_count = 0;
    for (const Observation& observation : track.observations) {
      if (candidate_image_id >= 0 && observation.image_index == static_cast<std::uint64_t>(candidate_image_id)) {
        candidate_observation = &observation;
        ++candidate_count;
      }
    }
    if (candidate_count != 1U) {
      continue;
    }
    const SfmKeypointCoordinate* candidate_pixel =
        findObservationKeypoint(keypoints, candidate_observation->image_index, candidate_observation->keypoint_index);
    if (candidate_pixel == nullptr) {
      continue;
    }
    RASSERT(track.track_id <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()),
            0x47c2e9a1f05b3d86ULL, track.track_id);
    CameraInsertionEvidenceTrack record;
    record.track_id = static_cast<std::int32_t>(track.track_id);
    record.evidence = track.evidence;
    record.keypoint_index = candidate_observation->keypoint_index;
    record.pixel = {candidate_pixel->first, candidate_pixel->second};
    if (!observationDirections(candidate_group->calibration, record.pixel, &record.normalized, &record.unit_bearing)) {
      continue;
    }
    if (const auto point = point_index->find(record.track_id); point != point_index->end()) {
      record.has_point = true;
      record.point = point->second;
    }
    bool repeated_anchor = false;
    std::unordered_set<std::int32_t> anchor_images_of_track;
    for (const Observation& observation : track.observations) {
      if (observation.image_index > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        continue;
      }
      const auto image_id = static_cast<std::int32_t>(observation.image_index);
      const auto group = group_by_registered_image.find(image_id);
      if (group == group_by_registered_image.end()) {
        continue;
      }
      if (!anchor_images_of_track.insert(image_id).second) {
        repeated_anchor = true;
        break;
      }
      RASSERT(group->second != nullptr, 0x1c6f83b2a5e09d47ULL, image_id);
      const SfmKeypointCoordinate* pixel =
          findObservationKeypoint(keypoints, observation.image_index, observation.keypoint_index);
      if (pixel == nullptr) {
        continue;
      }
      CameraInsertionAnchor anchor;
      anchor.image_id = image_id;
      anchor.keypoint_index = observation.keypoint_index;
      anchor.pixel = {pixel->first, pixel->second};
      if (!observationDirections(group->second->calibration, anchor.pixel, &anchor.normalized, &anchor.unit_bearing)) {
        continue;
      }
      record.anchors.push_back(anchor);
    }
    if (repeated_anchor || record.anchors.empty()) {
      continue;
    }
    std::sort(record.anchors.begin(), record.anchors.end(),
              [](const CameraInsertionAnchor& a, const CameraInsertionAnchor& b) { return a.image_id < b.image_id; });
    if (excludes(exclusion, track.track_id)) {
      ++evidence.admission_excluded_tracks;
      continue;
    }
    if (record.has_point) {
      ++evidence.existing_points;
    }
    for (const CameraInsertionAnchor& anchor : record.anchors) {
      anchor_image_set.insert(anchor.image_id);
    }
    cell_set.emplace(gridIndex(record.pixel[0], candidate_group->calibration.width),
                     gridIndex(record.pixel[1], candidate_group->calibration.height));
    evidence.tracks.push_back(std::move(record));
  }
  std::sort(evidence.tracks.begin(), evidence.tracks.end(),
            [](const CameraInsertionEvidenceTrack& a, const CameraInsertionEvidenceTrack& b) {
              return a.track_id < b.track_id;
            });
  evidence.anchor_images = static_cast<std::uint32_t>(anchor_image_set.size());
  evidence.grid_cells = static_cast<std::uint32_t>(cell_set.size());
  evidence.valid = !evidence.tracks.empty();
  if (!evidence.valid) {
    evidence.reason = "NO_CANONICAL_TRACK_EVIDENCE";
  }
  return evidence;
}

CameraInsertionEvidence buildCameraInsertionEvidence(std::int32_t candidate_image_id,
                                                     const std::vector<RegisteredCamera>& registered,
                                                     const std::vector<TriangulatedPoint>& existing_points,
                                                     const std::vector<Track>& tracks, const SfmKeypointMap& keypoints,
                                                     const CameraInsertionCalibrationState& calibrations,
                                                     const std::vector<std::uint64_t>* track_indices,
                                                     const CameraInsertionTrackExclusion& exclusion) {
  return buildCameraInsertionEvidenceWithPointIndex(candidate_image_id, registered, existing_points, tracks, keypoints,
                                                    calibrations, track_indices, nullptr, exclusion);
}

}  // namespace halvestra::algorithms::sfm
