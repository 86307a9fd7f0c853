// 010: 8-bit gray to float on the 0 to 255 scale, into a dense plane.

#include "algorithms/keypoints_detector/cuda_kernels/cuda_kernel_support.cuh"
#include "algorithms/keypoints_detector/cuda_sift_launchers.h"
#include "algorithms/keypoints_detector/kernels/sift_scale_space_bodies.h"

namespace halvestra::algorithms::keypoints_detector::cuda_sift {

namespace {

__global__ void gray_u8_to_f32_kernel(const std::uint8_t* __restrict__ src, float* __restrict__ dst, int width,
                                      int height, int src_pitch_bytes) {
  forEachGridElement(static_cast<std::int64_t>(width) * height, [&](std::int64_t i) {
    dst[i] = kernels::grayU8ToF32At(src, static_cast<int>(i % width), static_cast<int>(i / width), src_pitch_bytes);
  });
}

}  // namespace

void launchGrayU8ToF32(const std::uint8_t* src, float* dst, int width, int height, int src_pitch_bytes) {
  launchWithShape(planeShape(width, height), gray_u8_to_f32_kernel, src, dst, width, height, src_pitch_bytes);
}

}  // namespace halvestra::algorithms::keypoints_detector::cuda_sift
