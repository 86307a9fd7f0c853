#include "base/gpu/guided_window.h"

#include <algorithm>
#include <limits>

namespace halvestra::base::gpu {

std::vector<float> buildGuidedTileBounds(const CudaKeypoint* keypoints, std::uint64_t count) {
  const std::uint64_t blocks = (count + kGuidedBlockSize - 1) / kGuidedBlockSize;
  std::vector<float> bounds;
  bounds.reserve(4 * blocks);
  for (std::uint64_t block = 0; block < blocks; ++block) {
    float min_x = std::numeric_limits<float>::max();
    float max_x = -std::numeric_limits<float>::max();
    float min_y = std::numeric_limits<float>::max();
    float max_y = -std::numeric_limits<float>::max();
    const std::uint64_t end = std::min(count, (block + 1) * kGuidedBlockSize);
    for (std::uint64_t t = block * kGuidedBlockSize; t < end; ++t) {
      const CudaKeypoint& k = keypoints[t];
      if (k.x < min_x) {
        min_x = k.x;
      }
      if (k.x > max_x) {
        max_x = k.x;
      }
      if (k.y < min_y) {
        min_y = k.y;
      }
      if (k.y > max_y) {
        max_y = k.y;
      }
    }
    bounds.insert(bounds.end(), {min_x, max_x, min_y, max_y});
  }
  return bounds;
}

}  // namespace halvestra::base::gpu
