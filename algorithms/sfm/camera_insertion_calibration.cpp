#include "algorithms/sfm/camera_insertion_calibration.h"

namespace halvestra::algorithms::sfm {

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
