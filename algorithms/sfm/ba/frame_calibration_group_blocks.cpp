#include "algorithms/sfm/ba/frame_calibration_group_blocks.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <unordered_set>
#include <utility>

#include "algorithms/sfm/ba/manifold.h"

namespace halvestra::algorithms::sfm {

std::optional<ba::ParameterBlockId> FrameCalibrationGroupBlocks::blockForImage(std::int32_t image_id) const {
  const auto group = group_by_image.find(image_id);
  if (group == group_by_image.end()) {
    return std::nullopt;
  }
  const auto block = block_by_group.find(group->second);
  if (block == block_by_group.end()) {
    return std::nullopt;
  }
  return block->second;
}

const CameraInsertionCalibrationGroup* FrameCalibrationGroupBlocks::groupForImage(std::int32_t image_id) const {
  const auto group = group_by_image.find(image_id);
  if (group == group_by_image.end()) {
    return nullptr;
  }
  const auto found = std::lower_bound(
      groups.begin(), groups.end(), group->second,
      [](const CameraInsertionCalibrationGroup& entry, std::int32_t id) { return entry.group_id < id; });
  return found != groups.end() && found->group_id == group->second ? &*found : nullptr;
}

bool isValidFrameCalibration(const CentralCameraCalibration& calibration) {
  if (calibration.width <= 0 || calibration.height <= 0 || !(calibration.f > 0.0)) {
    return false;
  }
  for (const double value : makeFrameCalibrationParameters(calibration)) {
    if (!std::isfinite(value)) {
      return false;
    }
  }
  return true;
}

std::string addFrameCalibrationGroupBlocks(ba::BaProblem& problem,
                                           const std::vector<CameraInsertionCalibrationGroup>& groups,
                                           const std::vector<std::int32_t>& active_image_ids,
                                           const std::unordered_map<std::int32_t, std::int32_t>& group_by_image,
                                           FrameCalibrationGroupBlocks& blocks) {
  blocks = FrameCalibrationGroupBlocks{};
  if (groups.empty()) {
    return "NO_FRAME_CALIBRATION_GROUPS";
  }
  if (active_image_ids.empty()) {
    return "NO_ACTIVE_CALIBRATION_CAMERAS";
  }
  std::map<std::int32_t, const CameraInsertionCalibrationGroup*> by_id;
  for (const CameraInsertionCalibrationGroup& group : groups) {
    const std::string id = std::to_string(group.group_id);
    if (group.group_id < 0) {
      return "INVALID_FRAME_CALIBRATION_GROUP_ID";
    }
    if (!isValidFrameCalibration(group.calibration)) {
      return "INVALID_FRAME_CALIBRATION_GROUP: group " + id;
    }
    if (!by_id.emplace(group.group_id, &group).second) {
      return "DUPLICATE_FRAME_CALIBRATION_GROUP: group " + id;
    }
  }
  FrameCalibrationGroupBlocks filled;
  std::unordered_map<std::int32_t, std::int32_t> active_per_group;
  std::unordered_set<std::int32_t> seen_images;
  for (const std::int32_t image : active_image_ids) {
    const std::string image_text = std::to_string(image);
    if (image < 0) {
      return "INVALID_ACTIVE_CALIBRATION_CAMERA_ID";
    }
    if (!seen_images.insert(image).second) {
      return "DUPLICATE_ACTIVE_CALIBRATION_CAMERA: image " + image_text;
    }
    const auto mapping = group_by_image.find(image);
    if (mapping == group_by_image.end()) {
      return "MISSING_FRAME_CALIBRATION_GROUP_MAPPING: image " + image_text;
    }
    if (!by_id.contains(mapping->second)) {
      return "UNKNOWN_FRAME_CALIBRATION_GROUP: image " + image_text + " group " + std::to_string(mapping->second);
    }
    filled.group_by_image.emplace(image, mapping->second);
    ++active_per_group[mapping->second];
  }
  if (group_by_image.size() > seen_images.size()) {
    return "EXTRA_FRAME_CALIBRATION_GROUP_MAPPING";
  }
  for (const auto& [id, group] : by_id) {
    if (!active_per_group.contains(id)) {
      return "EMPTY_ACTIVE_FRAME_CALIBRATION_GROUP: group " + std::to_string(id);
    }
  }

  for (const auto& [id, group] : by_id) {
    const std::vector<std::int32_t> selected = selectedIntrinsicsIndices(group->free_mask);
    std::unique_ptr<ba::Manifold> manifold = std::make_unique<ba::EuclideanManifold>(kFrameIntrinsicCount);
    if (!selected.empty()) {
      manifold = std::make_unique<ba::FreezeSubsetManifold>(std::move(manifold),
                                                            std::vector<int>(selected.begin(), selected.end()));
    }
    const std::string id_text = std::to_string(id);
    const ba::ManifoldId manifold_id =
        problem.registerManifold(std::move(manifold), "canonical_frame_calibration_group_" + id_text);
    const FrameCalibrationParameters values = makeFrameCalibrationParameters(group->calibration);
    const ba::ParameterBlockId block =
        problem.addParameterBlock(ba::BaParameterBlockType::IntrinsicsMetashapeFrame, manifold_id, values.data(),
                                  values.size(), selected.empty(), "frame_calibration_group_" + id_text);
    filled.groups.push_back(*group);
    filled.block_by_group.emplace(id, block);
  }
  blocks = std::move(filled);
  return {};
}

std::string addFixedFrameCalibrationGroupBlocks(ba::BaProblem& problem,
                                                const std::vector<CameraInsertionCalibrationGroup>& groups,
                                                const std::vector<std::int32_t>& active_image_ids,
                                                const std::unordered_map<std::int32_t, std::int32_t>& group_by_image,
                                                FrameCalibrationGroupBlocks& blocks) {
  std::vector<CameraInsertionCalibrationGroup> fixed = groups;
  for (CameraInsertionCalibrationGroup& group : fixed) {
    group.free_mask = emptyIntrinsicsMask();
  }
  return addFrameCalibrationGroupBlocks(problem, fixed, active_image_ids, group_by_image, blocks);
}

}  // namespace halvestra::algorithms::sfm
