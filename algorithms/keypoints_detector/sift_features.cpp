#include "algorithms/keypoints_detector/sift_features.h"

#include <algorithm>
#include <cmath>

#include "base/core/rassert.h"

namespace halvestra::algorithms {

std::int64_t effectiveKeypointLimit(const SiftKeypointsDetectorConfig& config, std::uint64_t width,
                                    std::uint64_t height) {
  RASSERT(config.max_keypoints > 0 && config.keypoints_per_megapixel > 0 && width > 0U && height > 0U,
          0x0e9b27c4d1f5a863ULL, "max_keypoints", config.max_keypoints, "keypoints_per_megapixel",
          config.keypoints_per_megapixel, "width", width, "height", height);
  const double density = static_cast<double>(width) * static_cast<double>(height) / 1000000.0 *
                         static_cast<double>(config.keypoints_per_megapixel);
  return std::min<std::int64_t>(config.max_keypoints, std::llround(density));
}

}  // namespace halvestra::algorithms
