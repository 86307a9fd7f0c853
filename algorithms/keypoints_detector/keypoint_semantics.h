#pragma once

// Semantic flags of detected keypoints (base/image/keypoint_semantic_flags.h): classification of
// keypoint centres against a people mask, and the checks of flag lists that consumers require.

#include <cstdint>
#include <span>
#include <vector>

#include "algorithms/keypoints_detector/sift_features.h"
#include "base/image/keypoint_semantic_flags.h"
#include "base/image/image.h"

namespace halvestra::algorithms {

// One flag word per keypoint: 3 (classified, person) where the Gray8 membership mask holds 255 at the
// keypoint's centre (x, y truncated), 1 where it holds 0. Keypoints outside the mask and other mask
// values fail.
std::vector<std::uint32_t> classifyPersonKeypointCenters(std::span<const SiftKeypoint> keypoints,
                                                         const base::image::Image& membership);

// Nothing when required_flags is 0; otherwise one valid word per row and no unknown required bit.
void validateKeypointPriorityFlags(std::span<const std::uint32_t> flags, std::size_t row_count,
                                   std::uint32_t required_flags);

// The word carries kKeypointPersonClassified.
void validateClassifiedKeypointFlags(std::uint32_t value);

}  // namespace halvestra::algorithms
