#pragma once

// The robust colour of a keypoint: the weighted mean RGB of 49 samples on a disc around it whose radius
// grows with the keypoint's scale (3 sigma, at least 1 pixel), each sample weighted 1 - its distance in
// radii. Samples beyond the raster repeat the border pixel.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "algorithms/keypoints_detector/sift_features.h"
#include "base/image/image.h"

namespace halvestra::algorithms {

// Samples of the colour disc.
inline constexpr std::size_t kRobustKeypointColorSampleCount = 49;

struct RobustColorSample {
  // Column offset in units of the sampling radius.
  double dx = 0.0;
  // Row offset in units of the sampling radius.
  double dy = 0.0;
  // 1 - distance, or 0 at distance 1.
  double weight = 0.0;
};

// The fixed table: the 9 x 9 grid of offsets -1, -0.75, ..., 1 kept within distance 1, rows by dy then
// columns by dx, built once per process.
const std::vector<RobustColorSample>& robustKeypointColorSamples();

using RgbView = base::image::ConstImageView<std::uint8_t, 3>;

// Red, green and blue in [0, 1]. The keypoint must lie inside the raster with finite coordinates and a
// positive finite scale.
std::array<float, 3> robustKeypointColor(const RgbView& rgb, const SiftKeypoint& keypoint);

// One colour per keypoint, in keypoint order, computed in parallel; the first failure is rethrown after
// the loop and no colours are returned then.
std::vector<std::array<float, 3>> computeRobustKeypointColors(const RgbView& rgb,
                                                              std::span<const SiftKeypoint> keypoints);

}  // namespace halvestra::algorithms
