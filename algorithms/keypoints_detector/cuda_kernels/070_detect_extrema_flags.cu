// 070: extremum flags of the centre DoG layer against its 26 neighbours.

#include "algorithms/keypoints_detector/cuda_kernels/cuda_kernel_support.cuh"
#include "algorithms/keypoints_detector/cuda_sift_launchers.h"
#include "algorithms/keypoints_detector/kernels/sift_extrema_bodies.h"

namespace halvestra::algorithms::keypoints_detector::cuda_sift {

namespace {

__global__ void detect_extrema_flags_kernel(const float* __restrict__ prev, const float* __restrict__ cur,
                                            const float* __restrict__ next, std::uint8_t* __restrict__ flags,
                                            float threshold, int width, int height, int pitch_bytes) {
  forEachGridElement(static_cast<std::int64_t>(width) * height, [&](std::int64_t i) {
    flags[i] = kernels::extremumFlagAt(prev, cur, next, threshold, static_cast<int>(i % width),
                                       static_cast<int>(i / width), width, height, pitch_bytes);
  });
}

}  // namespace

void launchDetectExtremaFlags(const float* prev, const float* cur, const float* next, std::uint8_t* flags,
                              float threshold, int width, int height, int pitch_bytes) {
  launchWithShape(planeShape(width, height), detect_extrema_flags_kernel, prev, cur, next, flags, threshold, width,
                  height, pitch_bytes);
}

}  // namespace halvestra::algorithms::keypoints_detector::cuda_sift
