#pragma once

// The search window of guided matching: the same single-precision tests, in the same order, as the
// Vulkan guided kernel (algorithms/keypoints_matching/matching/vulkan_kernels/guided_window.glsl); the
// CUDA guided kernels and the CPU references call these functions themselves. Also the block boxes with
// which the kernels cull train keypoints 16 at a time.
//
// A train keypoint is a candidate of a query row when it lies within the prediction's radius of the
// predicted position (inclusive), its scale lies in [min_scale, max_scale] and its orientation differs
// from the predicted one, wrapped into (-180, 180], by at most max_angle_degrees. A radius that is not
// greater than 0 (or NaN) admits nothing; so do a NaN position and an orientation difference of more
// than 540 degrees (or NaN).

#include <math.h>

#include <cstdint>
#include <vector>

#include "base/gpu/hamming_matcher_types.h"
#include "base/gpu/libgpu/cuda/host_device.h"

namespace halvestra::base::gpu {

// Train keypoints per block box.
inline constexpr std::uint32_t kGuidedBlockSize = 16;

HALVESTRA_HOST_DEVICE inline bool guidedRadiusAdmits(float radius) { return !isnan(radius) && radius > 0.0F; }

// The larger of two values as std::max has it: b when a < b, else a (so a NaN in a stays).
HALVESTRA_HOST_DEVICE inline float guidedLarger(float a, float b) { return a < b ? b : a; }

// Whether a box (smallest x, largest x, smallest y, largest y) may hold a keypoint within the radius of
// (x, y); NaN distances keep the box.
HALVESTRA_HOST_DEVICE inline bool guidedBoxReachable(const float* box, float x, float y, float radius_squared) {
  const float dx = guidedLarger(guidedLarger(box[0] - x, 0.0F), x - box[1]);
  const float dy = guidedLarger(guidedLarger(box[2] - y, 0.0F), y - box[3]);
  const float d2 = dx * dx + dy * dy;
  return isnan(d2) || d2 <= radius_squared;
}

// The orientation difference wrapped into (-180, 180] by at most two turns each way; a difference that
// is still outside (more than 540 degrees, infinite or NaN) never passes, so no loop depends on the
// values.
HALVESTRA_HOST_DEVICE inline bool guidedAngleWithin(float keypoint_orientation, float predicted_orientation,
                                                    float max_angle_degrees) {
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
  return fabsf(delta) <= max_angle_degrees;
}

// Whether a keypoint lies within the radius of (x, y), inclusive; NaN distances do not.
HALVESTRA_HOST_DEVICE inline bool guidedWithinRadius(float keypoint_x, float keypoint_y, float x, float y,
                                                     float radius_squared) {
  const float dx = keypoint_x - x;
  const float dy = keypoint_y - y;
  const float d2 = dx * dx + dy * dy;
  return !isnan(d2) && d2 <= radius_squared;
}

// The whole window test of one keypoint against one prediction.
HALVESTRA_HOST_DEVICE inline bool guidedKeypointAdmitted(const CudaGuidedHammingPrediction& prediction,
                                                         const CudaKeypoint& keypoint, float max_angle_degrees) {
  if (!guidedRadiusAdmits(prediction.radius)) {
    return false;
  }
  if (!guidedWithinRadius(keypoint.x, keypoint.y, prediction.x, prediction.y, prediction.radius * prediction.radius)) {
    return false;
  }
  if (keypoint.scale < prediction.min_scale || keypoint.scale > prediction.max_scale) {
    return false;
  }
  return guidedAngleWithin(keypoint.orientation, prediction.orientation, max_angle_degrees);
}

// Four floats per block of kGuidedBlockSize consecutive keypoints (the last block may be shorter):
// smallest x, largest x, smallest y, largest y, starting from 3.4028235e38 and -3.4028235e38; NaN
// coordinates are left out.
std::vector<float> buildGuidedTileBounds(const CudaKeypoint* keypoints, std::uint64_t count);

}  // namespace halvestra::base::gpu
