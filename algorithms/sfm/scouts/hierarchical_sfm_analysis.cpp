#include "algorithms/sfm/scouts/hierarchical_sfm_analysis.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <unordered_set>

#include "algorithms/sfm/core/camera_model.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {

namespace {

std::uint64_t signExtendedWord(std::int32_t value) {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
}

}  // namespace

void hashValue(std::uint64_t* hash, std::uint64_t value) {
  RASSERT(hash != nullptr, 0x3b8e52d1a7c0f946ULL);
  *hash = (*hash ^ value) * base::kFnv1aPrime;
}

void hashDouble(std::uint64_t* hash, double value) {
  RASSERT(std::isfinite(value), 0x9d05c7e2b14a3f68ULL, value);
  hashValue(hash, std::bit_cast<std::uint64_t>(value));
}

std::uint64_t hashCameras(const std::vector<RegisteredCamera>& cameras) {
  std::uint64_t hash = base::kFnv1aBasis;
  std::unordered_set<std::int32_t> seen(cameras.size());
  for (const RegisteredCamera& camera : cameras) {
    RASSERT(camera.image_id >= 0, 0x61f4a08c3e9d27b5ULL, camera.image_id);
    const auto inserted = seen.insert(camera.image_id);
    RASSERT(inserted.second, 0xc27e9b3504df18a6ULL, camera.image_id);
    hashValue(&hash, signExtendedWord(camera.image_id));
    for (const double value : camera.pose) {
      hashDouble(&hash, value);
    }
  }
  return hash;
}

std::uint64_t hashPoints(const std::vector<TriangulatedPoint>& points) {
  std::uint64_t hash = base::kFnv1aBasis;
  std::unordered_set<std::int32_t> seen(points.size());
  for (const TriangulatedPoint& point : points) {
    RASSERT(point.track_id >= 0, 0x4a9d1e67f20bc853ULL, point.track_id);
    const auto inserted = seen.insert(point.track_id);
    RASSERT(inserted.second, 0xe8032c5fb971a64dULL, point.track_id);
    hashValue(&hash, signExtendedWord(point.track_id));
    hashDouble(&hash, point.x);
    hashDouble(&hash, point.y);
    hashDouble(&hash, point.z);
  }
  return hash;
}

std::uint64_t hashCalibrations(const std::vector<CameraInsertionCalibrationGroup>& groups) {
  std::uint64_t hash = base::kFnv1aBasis;
  std::unordered_set<std::int32_t> seen(groups.size());
  for (const CameraInsertionCalibrationGroup& group : groups) {
    RASSERT(group.group_id >= 0, 0x17b6f3d9a0e45c82ULL, group.group_id);
    const auto inserted = seen.insert(group.group_id);
    RASSERT(inserted.second, 0xa5c4e0871b3fd926ULL, group.group_id);
    RASSERT(group.calibration.width > 0 && group.calibration.height > 0, 0x70d29a4ce61b8f35ULL, group.group_id,
            group.calibration.width, group.calibration.height);
    hashValue(&hash, signExtendedWord(group.group_id));
    hashValue(&hash, signExtendedWord(group.calibration.width));
    hashValue(&hash, signExtendedWord(group.calibration.height));
    for (const double value : makeFrameCalibrationParameters(group.calibration)) {
      hashDouble(&hash, value);
    }
    for (const bool free : group.free_mask) {
      hashValue(&hash, free ? 1U : 0U);
    }
  }
  return hash;
}

HierarchicalAnalysisCheckpoint buildHierarchicalAnalysisCheckpoint(
    std::int32_t stage_label, std::int32_t scope_label, std::vector<std::int32_t> lineage_group_ids,
    const CheckpointLabels& labels, const std::vector<RegisteredCamera>& cameras,
    const std::vector<TriangulatedPoint>& points, const CameraInsertionCalibrationState& calibration_state) {
  std::sort(lineage_group_ids.begin(), lineage_group_ids.end());
  RASSERT(std::adjacent_find(lineage_group_ids.begin(), lineage_group_ids.end()) == lineage_group_ids.end(),
          0xd4816fb2c93e07a5ULL, lineage_group_ids.size());

  HierarchicalAnalysisCheckpoint checkpoint;
  checkpoint.stage_label = stage_label;
  checkpoint.scope_label = scope_label;
  checkpoint.lineage_group_ids = std::move(lineage_group_ids);
  checkpoint.labels = labels;
  checkpoint.cameras = cameras.size();
  checkpoint.points = points.size();
  checkpoint.camera_ordered_hash = hashCameras(cameras);
  checkpoint.point_ordered_hash = hashPoints(points);

  std::vector<CameraInsertionCalibrationGroup> groups = calibration_state.groups;
  std::sort(groups.begin(), groups.end(),
            [](const CameraInsertionCalibrationGroup& a, const CameraInsertionCalibrationGroup& b) {
              return a.group_id < b.group_id;
            });
  checkpoint.calibration_canonical_hash = hashCalibrations(groups);

  std::vector<RegisteredCamera> sorted_cameras = cameras;
  std::sort(sorted_cameras.begin(), sorted_cameras.end(),
            [](const RegisteredCamera& a, const RegisteredCamera& b) { return a.image_id < b.image_id; });
  checkpoint.camera_canonical_hash = hashCameras(sorted_cameras);
  std::vector<TriangulatedPoint> sorted_points = points;
  std::sort(sorted_points.begin(), sorted_points.end(),
            [](const TriangulatedPoint& a, const TriangulatedPoint& b) { return a.track_id < b.track_id; });
  checkpoint.point_canonical_hash = hashPoints(sorted_points);
  return checkpoint;
}

}  // namespace halvestra::algorithms::sfm
