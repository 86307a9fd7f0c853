// 140: one block per keypoint builds its 36-bin orientation histogram and keeps up to four peaks. The
// shared-atomic variant lets every thread add samples with atomics; the lane-private one gives lanes
// 0 .. 31 columns of their own and sums them per bin in lane order.

#include "algorithms/keypoints_detector/cuda_kernels/cuda_kernel_support.cuh"
#include "algorithms/keypoints_detector/cuda_sift_launchers.h"
#include "algorithms/keypoints_detector/kernels/sift_descriptor_bodies.h"

namespace halvestra::algorithms::keypoints_detector::cuda_sift {

namespace {

using kernels::kHistogramLanes;
using kernels::kOrientationBins;

template <bool kLanePrivate>
__global__ void assign_orientations_kernel(const float* __restrict__ keypoints, const float* __restrict__ grad_mag,
                                           const float* __restrict__ grad_angle,
                                           std::uint32_t* __restrict__ orient_counts,
                                           float* __restrict__ orient_values, int width, int height, int count,
                                           float coordinate_scale) {
  extern __shared__ float shared_hist[];
  __shared__ float reduced[kOrientationBins];
  __shared__ kernels::OrientationWindow window;
  const int k = static_cast<int>(blockIdx.x);
  if (k >= count) {
    return;
  }
  const int t = static_cast<int>(threadIdx.x);
  const int entries = kLanePrivate ? kOrientationBins * kHistogramLanes : kOrientationBins;
  for (int i = t; i < entries; i += static_cast<int>(blockDim.x)) {
    shared_hist[i] = 0.0F;
  }
  if (t == 0) {
    window = kernels::orientationWindow(keypoints + 4 * static_cast<std::int64_t>(k), coordinate_scale, width, height,
                                        kernels::SiftKernelFlavor::Cuda);
  }
  __syncthreads();
  if (kLanePrivate) {
    if (t < kHistogramLanes) {
      for (int n = t; n < window.sample_count; n += kHistogramLanes) {
        const kernels::OrientationContribution c = kernels::orientationContribution(
            window, grad_mag, grad_angle, width, n, kernels::SiftKernelFlavor::Cuda);
        if (c.used) {
          kernels::addOrientationContributionToLane(c, shared_hist, t);
        }
      }
    }
    __syncthreads();
    if (t < kOrientationBins) {
      reduced[t] = kernels::reduceLaneColumns(shared_hist, t);
    }
  } else {
    for (int n = t; n < window.sample_count; n += static_cast<int>(blockDim.x)) {
      const kernels::OrientationContribution c =
          kernels::orientationContribution(window, grad_mag, grad_angle, width, n, kernels::SiftKernelFlavor::Cuda);
      if (c.used) {
        kernels::forEachOrientationTerm(c, [](int bin, float value) { atomicAdd(shared_hist + bin, value); });
      }
    }
    __syncthreads();
    if (t < kOrientationBins) {
      reduced[t] = shared_hist[t];
    }
  }
  __syncthreads();
  if (t == 0) {
    orient_counts[k] = static_cast<std::uint32_t>(kernels::orientationPeaks(
        reduced, orient_values + 4 * static_cast<std::int64_t>(k), kernels::SiftKernelFlavor::Cuda));
  }
}

}  // namespace

void launchAssignOrientations(const float* keypoints, const float* grad_mag, const float* grad_angle,
                              std::uint32_t* orient_counts, float* orient_values, int width, int height, int count,
                              float coordinate_scale, SiftHistogramSchedule schedule) {
  const LaunchShape shape = orientationShape(count, schedule);
  if (schedule == SiftHistogramSchedule::Repeatable) {
    launchWithShape(shape, assign_orientations_kernel<true>, keypoints, grad_mag, grad_angle, orient_counts,
                    orient_values, width, height, count, coordinate_scale);
  } else {
    launchWithShape(shape, assign_orientations_kernel<false>, keypoints, grad_mag, grad_angle, orient_counts,
                    orient_values, width, height, count, coordinate_scale);
  }
}

}  // namespace halvestra::algorithms::keypoints_detector::cuda_sift
