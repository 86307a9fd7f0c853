#pragma once

// Which keypoint rows of one image a matching stage keeps: a spatially balanced subset up to a budget,
// keypoints that carry the required semantic flags first.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "algorithms/keypoints_detector/sift_features.h"

namespace halvestra::algorithms {

// The kept keypoint indices. With required flags the flags must be valid, one per keypoint; a keypoint
// is a priority keypoint when all required bits are set. With 0 < maximum_keypoints < keypoint count
// the spatially balanced subset of that size (priority keypoints first), otherwise every index in order.
std::vector<std::size_t> selectMatchingStageKeypointIndices(std::span<const SiftKeypoint> keypoints,
                                                            std::int32_t image_width, std::int32_t image_height,
                                                            std::int32_t maximum_keypoints,
                                                            std::span<const std::uint32_t> semantic_flags,
                                                            std::uint32_t priority_required_flags);

}  // namespace halvestra::algorithms
