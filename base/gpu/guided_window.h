#pragma once

// The search window of guided matching on the CPU: the same single-precision tests, in the same order,
// as the Vulkan guided kernel (vulkan_kernels/guided_window.glsl), and the block boxes with which the
// kernel culls train keypoints 16 at a time.
//
// A train keypoint is a candidate of a query row when it lies within the prediction's radius of the
// predicted position (inclusive), its scale lies in [min_scale, max_scale] and its orientation differs
// from the predicted one, wrapped into (-180, 180], by at most max_angle_degrees. A radius that is not
// greater than 0 (or NaN) admits nothing; so do a NaN position and an orientation difference of more
// than 540 degrees (or NaN).

#include <cstdint>
#include <vector>

#include "base/gpu/hamming_matcher_types.h"

namespace halvestra::base::gpu {

// Train keypoints per block box.
inline constexpr std::uint32_t kGuidedBlockSize = 16;

bool guidedRadiusAdmits(float radius);

// Whether a box (smallest x, largest x, smallest y, largest y) may hold a keypoint within the radius of
// (x, y); NaN distances keep the box.
bool guidedBoxReachable(const float* box, float x, float y, float radius_squared);

bool guidedAngleWithin(float keypoint_orientation, float predicted_orientation, float max_angle_degrees);

// The whole window test of one keypoint against one prediction.
bool guidedKeypointAdmitted(const CudaGuidedHammingPrediction& prediction, const CudaKeypoint& keypoint,
                            float max_angle_degrees);

// Four floats per block of kGuidedBlockSize consecutive keypoints (the last block may be shorter):
// smallest x, largest x, smallest y, largest y, starting from 3.4028235e38 and -3.4028235e38; NaN
// coordinates are left out.
std::vector<float> buildGuidedTileBounds(const CudaKeypoint* keypoints, std::uint64_t count);

}  // namespace halvestra::base::gpu
