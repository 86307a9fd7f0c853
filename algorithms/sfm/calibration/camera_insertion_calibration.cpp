#include "algorithms/sfm/calibration/camera_insertion_calibration.h"

namespace halvestra::algorithms::sfm {

CameraInsertionCalibrationState makeCameraInsertionCalibrationState(const SfmCalibrationState& source,
                                                                    const IntrinsicsMask& mask) {
  CameraInsertionCalibrationState state;
  state.group_by_image = source.group_by_image;
  state.groups.reserve(source.groups.size());
  for (const SfmCalibrationGroup& group : source.groups) {
    state.groups.push_back(CameraInsertionCalibrationGroup{group.group_id, group.calibration, mask});
  }
  return state;
}

SfmCalibrationState calibrationSetFromCameraInsertionState(const CameraInsertionCalibrationState& state) {
  SfmCalibrationState result;
  result.group_by_image = state.group_by_image;
  result.groups.reserve(state.groups.size());
  std::unordered_map<std::int32_t, SfmImageExtent> extent_by_group;
  for (const CameraInsertionCalibrationGroup& group : state.groups) {
    result.groups.push_back(SfmCalibrationGroup{group.group_id, group.calibration});
    extent_by_group.emplace(group.group_id, SfmImageExtent{group.calibration.width, group.calibration.height});
  }
  for (const auto& [image, group_id] : state.group_by_image) {
    const auto extent = extent_by_group.find(group_id);
    if (extent != extent_by_group.end()) {
      result.image_extent_by_image[image] = extent->second;
    }
  }
  return result;
}

const CameraInsertionCalibrationGroup* groupById(const CameraInsertionCalibrationState& state, std::int32_t group_id) {
  for (const CameraInsertionCalibrationGroup& group : state.groups) {
    if (group.group_id == group_id) {
      return &group;
    }
  }
  return nullptr;
}

const CameraInsertionCalibrationGroup* groupForImage(const CameraInsertionCalibrationState& state,
                                                     std::int32_t image_id) {
  const auto found = state.group_by_image.find(image_id);
  return found == state.group_by_image.end() ? nullptr : groupById(state, found->second);
}

}  // namespace halvestra::algorithms::sfm
