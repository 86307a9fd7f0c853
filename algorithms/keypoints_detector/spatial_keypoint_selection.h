#pragma once

// Spatially balanced keypoint selection: when an image has more keypoints than its budget, the budget
// is dealt out over a grid of about 512 cells shaped after the image, one keypoint per non-empty cell
// per round, so the survivors spread over the whole image. Inside a cell larger scale wins, then larger
// |response|, then the smaller index. Priority keypoints (membership 1) are balanced and chosen first.

#include <cstdint>
#include <span>
#include <vector>

#include "algorithms/keypoints_detector/sift_features.h"

namespace halvestra::algorithms {

// Indices of the kept keypoints in selection order. With 0 < limit < keypoints.size() the priority
// keypoints are selected first (membership empty, or one byte 0/1 per keypoint), then the others with
// what is left of the limit; otherwise every index in increasing order. The image size is that of the
// keypoints' coordinates.
std::vector<std::uint64_t> selectSpatiallyBalancedKeypointIndices(std::span<const SiftKeypoint> keypoints,
                                                                  std::int32_t image_width,
                                                                  std::int32_t image_height, std::int32_t limit,
                                                                  std::span<const std::uint8_t> membership);

// keep of the candidate rows by the grid scheme, emitted in a serpentine walk over the grid (even grid
// rows left to right, odd ones right to left); all rows unchanged when there are at most keep.
std::vector<std::uint64_t> selectSpatialRows(std::span<const SiftKeypoint> keypoints, std::int32_t image_width,
                                             std::int32_t image_height, std::span<const std::uint64_t> rows,
                                             std::uint64_t keep);

// The back ends' budget cut over one image's keypoints: the priority keypoints (membership 1) first,
// then the others, each group cut by the spatial bin plan of 512 cells over width x height with every
// keypoint taken as octave 0 (support 6 * scale). Returns min(budget, keypoints.size()) indices in
// selection order.
std::vector<std::uint64_t> selectKeypointsByBinPlan(std::span<const SiftKeypoint> keypoints, std::int32_t width,
                                                    std::int32_t height, std::uint64_t budget,
                                                    std::span<const std::uint8_t> membership);

}  // namespace halvestra::algorithms
