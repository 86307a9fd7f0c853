// 130: gradient magnitude and angle planes of one Gaussian level.

#include "algorithms/keypoints_detector/cuda_kernels/cuda_kernel_support.cuh"
#include "algorithms/keypoints_detector/cuda_sift_launchers.h"
#include "algorithms/keypoints_detector/kernels/sift_descriptor_bodies.h"

namespace halvestra::algorithms::keypoints_detector::cuda_sift {

namespace {

__global__ void compute_gradients_kernel(const float* __restrict__ image, float* __restrict__ grad_mag,
                                         float* __restrict__ grad_angle, int width, int height) {
  forEachGridElement(static_cast<std::int64_t>(width) * height, [&](std::int64_t i) {
    kernels::gradientAt(image, static_cast<int>(i % width), static_cast<int>(i / width), width, height, grad_mag + i,
                        grad_angle + i);
  });
}

}  // namespace

void launchComputeGradients(const float* image, float* grad_mag, float* grad_angle, int width, int height) {
  launchWithShape(planeShape(width, height), compute_gradients_kernel, image, grad_mag, grad_angle, width, height);
}

}  // namespace halvestra::algorithms::keypoints_detector::cuda_sift
