#include "algorithms/keypoints_matching/matching/matching.h"

#include "algorithms/keypoints_detector/keypoint_semantics.h"
#include "algorithms/keypoints_detector/spatial_keypoint_selection.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms {

std::vector<std::size_t> selectMatchingStageKeypointIndices(std::span<const SiftKeypoint> keypoints,
                                                            std::int32_t image_width, std::int32_t image_height,
                                                            std::int32_t maximum_keypoints,
                                                            std::span<const std::uint32_t> semantic_flags,
                                                            std::uint32_t priority_required_flags) {
  RASSERT(image_width > 0 && image_height > 0, 0x3a7d0f95e2c6b184ULL, image_width, image_height);
  validateKeypointPriorityFlags(semantic_flags, keypoints.size(), priority_required_flags);
  std::vector<std::uint8_t> priority;
  if (priority_required_flags != 0U) {
    priority.reserve(keypoints.size());
    for (const std::uint32_t flags : semantic_flags) {
      priority.push_back((flags & priority_required_flags) == priority_required_flags ? 1U : 0U);
    }
  }
  const std::vector<std::uint64_t> selected =
      selectSpatiallyBalancedKeypointIndices(keypoints, image_width, image_height, maximum_keypoints, priority);
  return std::vector<std::size_t>(selected.begin(), selected.end());
}

}  // namespace halvestra::algorithms
