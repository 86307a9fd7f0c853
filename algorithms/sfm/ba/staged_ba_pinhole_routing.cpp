#include "algorithms/sfm/ba/staged_ba_pinhole_routing.h"

#include <map>

#include "algorithms/sfm/dataset/sfm_dataset.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm::ba {

std::string normalizePinholeGroupRouting(const StagedBaInput& input, PinholeGroupRouting& routing) {
  routing = PinholeGroupRouting{};
  if (input.calibration_groups.empty()) {
    routing.groups.push_back(PinholeCalibrationGroup{0, input.initial_intrinsics, input.initial_intrinsics});
    for (const RegisteredCamera& camera : input.cameras) {
      routing.group_by_image[camera.image_id] = 0;
    }
    return {};
  }
  std::map<std::int32_t, const PinholeCalibrationGroup*> ordered;
  for (const PinholeCalibrationGroup& group : input.calibration_groups) {
    RASSERT(group.group_id >= 0, 0x71e04b5a9c3d28f2ULL, group.group_id);
    const auto inserted = ordered.emplace(group.group_id, &group);
    RASSERT(inserted.second, 0x38f6a2d10b9e57c4ULL, group.group_id);
  }
  for (const auto& [id, group] : ordered) {
    if (!isValidPinholeCompatibility(group->bootstrap_intrinsics)) {
      return "INVALID_BOOTSTRAP_PINHOLE_CALIBRATION_GROUP: group " + std::to_string(id);
    }
    if (!isValidPinholeCompatibility(group->current_intrinsics)) {
      return "INVALID_CURRENT_PINHOLE_CALIBRATION_GROUP: group " + std::to_string(id);
    }
    routing.groups.push_back(*group);
  }
  std::map<std::int32_t, std::int32_t> cameras_per_group;
  for (const RegisteredCamera& camera : input.cameras) {
    const auto mapping = input.calibration_group_by_image.find(camera.image_id);
    if (mapping == input.calibration_group_by_image.end()) {
      return "MISSING_CALIBRATION_GROUP_MAPPING: image " + std::to_string(camera.image_id);
    }
    if (!ordered.contains(mapping->second)) {
      return "UNKNOWN_CALIBRATION_GROUP: image " + std::to_string(camera.image_id) + " group " +
             std::to_string(mapping->second);
    }
    routing.group_by_image[camera.image_id] = mapping->second;
    ++cameras_per_group[mapping->second];
  }
  if (input.calibration_group_by_image.size() != routing.group_by_image.size()) {
    return "EXTRA_CALIBRATION_GROUP_MAPPING: mapped " + std::to_string(input.calibration_group_by_image.size()) +
           " cameras " + std::to_string(input.cameras.size());
  }
  for (const PinholeCalibrationGroup& group : routing.groups) {
    if (!cameras_per_group.contains(group.group_id)) {
      return "EMPTY_CALIBRATION_GROUP: group " + std::to_string(group.group_id);
    }
  }
  return {};
}

}  // namespace halvestra::algorithms::sfm::ba
