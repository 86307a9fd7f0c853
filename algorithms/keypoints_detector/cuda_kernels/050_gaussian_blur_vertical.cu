// 050: the vertical pass of the separable Gaussian blur, edge samples repeated.

#include "algorithms/keypoints_detector/cuda_kernels/cuda_kernel_support.cuh"
#include "algorithms/keypoints_detector/cuda_sift_launchers.h"
#include "algorithms/keypoints_detector/kernels/sift_scale_space_bodies.h"

namespace halvestra::algorithms::keypoints_detector::cuda_sift {

namespace {

__global__ void gaussian_blur_vertical_kernel(const float* __restrict__ src, float* __restrict__ dst,
                                              const float* __restrict__ weights, int radius, int width, int height,
                                              int pitch_bytes) {
  const int pitch = pitch_bytes / 4;
  forEachGridElement(static_cast<std::int64_t>(width) * height, [&](std::int64_t i) {
    const int x = static_cast<int>(i % width);
    const int y = static_cast<int>(i / width);
    dst[static_cast<std::int64_t>(y) * pitch + x] =
        kernels::gaussianBlurVerticalAt(src, weights, radius, x, y, height, pitch_bytes);
  });
}

}  // namespace

void launchGaussianBlurVertical(const float* src, float* dst, const float* weights, int radius, int width,
                                  int height, int pitch_bytes) {
  launchWithShape(blurShape(radius, width, height), gaussian_blur_vertical_kernel, src, dst, weights, radius, width,
                  height, pitch_bytes);
}

}  // namespace halvestra::algorithms::keypoints_detector::cuda_sift
