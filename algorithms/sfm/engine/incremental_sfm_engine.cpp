#include "algorithms/sfm/engine/incremental_sfm_engine.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace halvestra::algorithms::sfm {
namespace {

template <class Group>
std::vector<std::int32_t> sortedGroupIds(const std::vector<Group>& groups) {
  std::vector<std::int32_t> ids;
  ids.reserve(groups.size());
  for (const Group& group : groups) {
    ids.push_back(group.group_id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

bool finite(double value) { return std::isfinite(value); }

}  // namespace

bool isStructurallyValidBaCandidate(const CameraInsertionCalibrationState& input_calibrations,
                                    const std::vector<RegisteredCamera>& input_cameras,
                                    const std::vector<TriangulatedPoint>& input_points,
                                    const ba::StagedBaResult& candidate) {
  const std::vector<std::int32_t> input_group_ids = sortedGroupIds(input_calibrations.groups);
  const std::vector<std::int32_t> candidate_group_ids = sortedGroupIds(candidate.optimized_frame_calibration_groups);
  if (!candidate.success) {
    return false;
  }
  if (!std::equal(candidate.optimized_cameras.begin(), candidate.optimized_cameras.end(), input_cameras.begin(),
                  input_cameras.end(),
                  [](const RegisteredCamera& a, const RegisteredCamera& b) { return a.image_id == b.image_id; })) {
    return false;
  }
  if (!std::equal(candidate.optimized_points.begin(), candidate.optimized_points.end(), input_points.begin(),
                  input_points.end(),
                  [](const TriangulatedPoint& a, const TriangulatedPoint& b) { return a.track_id == b.track_id; })) {
    return false;
  }
  if (input_group_ids != candidate_group_ids) {
    return false;
  }
  const bool cameras_finite = std::all_of(
      candidate.optimized_cameras.begin(), candidate.optimized_cameras.end(),
      [](const RegisteredCamera& camera) { return std::all_of(camera.pose.begin(), camera.pose.end(), finite); });
  const bool points_finite =
      std::all_of(candidate.optimized_points.begin(), candidate.optimized_points.end(),
                  [](const TriangulatedPoint& point) { return finite(point.x) && finite(point.y) && finite(point.z); });
  const bool groups_valid = std::all_of(
      candidate.optimized_frame_calibration_groups.begin(), candidate.optimized_frame_calibration_groups.end(),
      [](const ba::FrameCalibrationGroup& group) {
        const FrameCalibrationParameters values = makeFrameCalibrationParameters(group.calibration);
        return group.calibration.width >= 1 && group.calibration.height >= 1 &&
               std::all_of(values.begin(), values.end(), finite);
      });
  return cameras_finite && points_finite && groups_valid;
}

}  // namespace halvestra::algorithms::sfm
