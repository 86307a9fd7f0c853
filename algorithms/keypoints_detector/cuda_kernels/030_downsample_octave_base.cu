// 030: every second sample of every second row, the base of the next octave.

#include "algorithms/keypoints_detector/cuda_kernels/cuda_kernel_support.cuh"
#include "algorithms/keypoints_detector/cuda_sift_launchers.h"
#include "algorithms/keypoints_detector/kernels/sift_scale_space_bodies.h"

namespace halvestra::algorithms::keypoints_detector::cuda_sift {

namespace {

__global__ void downsample_octave_base_kernel(const float* __restrict__ src, float* __restrict__ dst, int src_width,
                                              int src_height, int src_pitch_bytes) {
  const int width = src_width / 2;
  forEachGridElement(static_cast<std::int64_t>(width) * (src_height / 2), [&](std::int64_t i) {
    dst[i] = kernels::downsampleOctaveBaseAt(src, static_cast<int>(i % width), static_cast<int>(i / width),
                                             src_pitch_bytes);
  });
}

}  // namespace

void launchDownsampleOctaveBase(const float* src, float* dst, int src_width, int src_height, int src_pitch_bytes) {
  launchWithShape(downsampleShape(src_width, src_height), downsample_octave_base_kernel, src, dst, src_width,
                  src_height, src_pitch_bytes);
}

}  // namespace halvestra::algorithms::keypoints_detector::cuda_sift
