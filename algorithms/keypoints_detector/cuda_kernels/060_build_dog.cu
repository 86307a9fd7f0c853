// 060: difference of two Gaussian levels, upper (more blurred) minus lower.

#include "algorithms/keypoints_detector/cuda_kernels/cuda_kernel_support.cuh"
#include "algorithms/keypoints_detector/cuda_sift_launchers.h"
#include "algorithms/keypoints_detector/kernels/sift_scale_space_bodies.h"

namespace halvestra::algorithms::keypoints_detector::cuda_sift {

namespace {

__global__ void build_dog_kernel(const float* __restrict__ lower, const float* __restrict__ upper,
                                 float* __restrict__ dog, int width, int height, int pitch_bytes) {
  const int pitch = pitch_bytes / 4;
  forEachGridElement(static_cast<std::int64_t>(width) * height, [&](std::int64_t i) {
    const int x = static_cast<int>(i % width);
    const int y = static_cast<int>(i / width);
    dog[static_cast<std::int64_t>(y) * pitch + x] = kernels::dogAt(lower, upper, x, y, pitch_bytes);
  });
}

}  // namespace

void launchBuildDog(const float* lower, const float* upper, float* dog, int width, int height, int pitch_bytes) {
  launchWithShape(planeShape(width, height), build_dog_kernel, lower, upper, dog, width, height, pitch_bytes);
}

}  // namespace halvestra::algorithms::keypoints_detector::cuda_sift
