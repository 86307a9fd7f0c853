#include "base/gpu/guided_window.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace halvestra::base::gpu {

bool guidedRadiusAdmits(float radius) { return !std::isnan(radius) && radius > 0.0F; }

bool guidedBoxReachable(const float* box, float x, float y, float radius_squared) {
  const float dx = std::max(std::max(box[0] - x, 0.0F), x - box[1]);
  const float dy = std::max(std::max(box[2] - y, 0.0F), y - box[3]);
  const float d2 = dx * dx + dy * dy;
  return std::isnan(d2) || d2 <= radius_squared;
}

bool guidedAngleWithin(float keypoint_orientation, float predicted_orientation, float max_angle_degrees) {
  float delta = keypoint_orientation - predicted_orientation;
  if (delta <= -180.0F) {
    delta += 360.0F;
    if (delta <= -180.0F) {
      delta += 360.0F;
    }
  }
  if (delta > 180.0F) {
    delta -= 360.0F;
    if (delta > 180.0F) {
      delta -= 360.0F;
    }
  }
  if (delta <= -180.0F || delta > 180.0F) {
    return false;
  }
  return std::fabs(delta) <= max_angle_degrees;
}

bool guidedKeypointAdmitted(const CudaGuidedHammingPrediction& prediction, const CudaKeypoint& keypoint,
                            float max_angle_degrees) {
  if (!guidedRadiusAdmits(prediction.radius)) {
    return false;
  }
  const float radius_squared = prediction.radius * prediction.radius;
  const float dx = keypoint.x - prediction.x;
  const float dy = keypoint.y - prediction.y;
  const float d2 = dx * dx + dy * dy;
  if (std::isnan(d2) || d2 > radius_squared) {
    return false;
  }
  if (keypoint.scale < prediction.min_scale || keypoint.scale > prediction.max_scale) {
    return false;
  }
  return guidedAngleWithin(keypoint.orientation, prediction.orientation, max_angle_degrees);
}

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
