#include "algorithms/sfm/ba/calibration_proposal_state.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "algorithms/sfm/ba/fixed_text.h"
#include "algorithms/sfm/ba/frame_calibration_group_blocks.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {

std::string validateCalibrationProposalState(const CalibrationProposalState& state,
                                             const std::vector<std::int32_t>& active_image_ids) {
  if (state.groups.empty()) {
    return "NO_CALIBRATION_PROPOSAL_GROUPS";
  }
  if (state.cameras.empty()) {
    return "NO_CALIBRATION_PROPOSAL_CAMERAS";
  }
  std::unordered_map<std::int32_t, std::int32_t> cameras_per_group;
  for (const CalibrationProposalGroup& group : state.groups) {
    if (group.group_id < 0) {
      return "INVALID_CALIBRATION_PROPOSAL_GROUP_ID";
    }
    if (!cameras_per_group.emplace(group.group_id, 0).second) {
      return "DUPLICATE_CALIBRATION_PROPOSAL_GROUP";
    }
    if (!isValidFrameCalibration(group.before) || !isValidFrameCalibration(group.candidate)) {
      return "INVALID_CALIBRATION_PROPOSAL_FRAME";
    }
    if (group.candidate.width != group.before.width || group.candidate.height != group.before.height) {
      return "CALIBRATION_PROPOSAL_DIMENSION_CHANGE";
    }
    if (group.decision.empty()) {
      return "EMPTY_CALIBRATION_PROPOSAL_DECISION";
    }
    const FrameCalibrationParameters before = makeFrameCalibrationParameters(group.before);
    const FrameCalibrationParameters candidate = makeFrameCalibrationParameters(group.candidate);
    for (std::size_t i = 0; i < before.size(); ++i) {
      if (!group.free_mask[i] && candidate[i] != before[i]) {
        return "FIXED_CALIBRATION_PROPOSAL_DIMENSION_CHANGED:group=" + std::to_string(group.group_id) +
               ":index=" + std::to_string(i) + ":before=" + ba::fixedSixDecimals(before[i]) +
               ":candidate=" + ba::fixedSixDecimals(candidate[i]);
      }
    }
  }
  std::unordered_set<std::int32_t> camera_images;
  for (const auto& [image, group] : state.cameras) {
    if (image < 0 || !camera_images.insert(image).second) {
      return "INVALID_OR_DUPLICATE_CALIBRATION_PROPOSAL_CAMERA";
    }
    const auto found = cameras_per_group.find(group);
    if (found == cameras_per_group.end()) {
      return "UNKNOWN_CALIBRATION_PROPOSAL_GROUP";
    }
    ++found->second;
  }
  for (const CalibrationProposalGroup& group : state.groups) {
    if (cameras_per_group.at(group.group_id) == 0) {
      return "EMPTY_ACTIVE_CALIBRATION_PROPOSAL_GROUP";
    }
  }
  if (!active_image_ids.empty()) {
    std::unordered_set<std::int32_t> active;
    for (const std::int32_t image : active_image_ids) {
      if (!active.insert(image).second) {
        return "CALIBRATION_PROPOSAL_CAMERA_SET_MISMATCH";
      }
    }
    if (active != camera_images) {
      return "CALIBRATION_PROPOSAL_CAMERA_SET_MISMATCH";
    }
  }
  return {};
}

CalibrationProposalState canonicalizeCalibrationProposalState(CalibrationProposalState state,
                                                              const std::vector<std::int32_t>& active_image_ids) {
  const std::string error = validateCalibrationProposalState(state, active_image_ids);
  RASSERT(error.empty(), 0x3c0f8a6d52e1b947ULL, error);
  std::sort(state.groups.begin(), state.groups.end(),
            [](const CalibrationProposalGroup& a, const CalibrationProposalGroup& b) { return a.group_id < b.group_id; });
  std::sort(state.cameras.begin(), state.cameras.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return state;
}

}  // namespace halvestra::algorithms::sfm
