#pragma once

// The descriptor kernel of both accumulation variants: one block per job. Thread 0 sets up the window;
// the threads add the window's samples into the histogram (shared atomics, or lane-private columns of
// lanes 0 .. 31 summed per bin in lane order); thread 0 normalises; the block writes the 128 values.

#include "algorithms/keypoints_detector/kernels/sift_descriptor_bodies.h"

namespace halvestra::algorithms::keypoints_detector::cuda_sift {

template <bool kLanePrivate>
__global__ void build_descriptors_rootsift_kernel(const float* __restrict__ job_x, const float* __restrict__ job_y,
                                                  const float* __restrict__ job_sigma,
                                                  const float* __restrict__ job_angle,
                                                  const float* __restrict__ grad_mag,
                                                  const float* __restrict__ grad_angle,
                                                  float* __restrict__ descriptors, int count, int width, int height,
                                                  bool root_sift) {
  using kernels::kDescriptorBins;
  using kernels::kHistogramLanes;
  constexpr int kColumns = kLanePrivate ? kDescriptorBins * kHistogramLanes : 1;
  __shared__ float s_hist[kDescriptorBins];
  __shared__ float columns[kColumns];
  __shared__ kernels::DescriptorWindow window;
  const int j = static_cast<int>(blockIdx.x);
  if (j >= count) {
    return;
  }
  const int t = static_cast<int>(threadIdx.x);
  for (int i = t; i < kDescriptorBins; i += static_cast<int>(blockDim.x)) {
    s_hist[i] = 0.0F;
  }
  if (kLanePrivate) {
    for (int i = t; i < kColumns; i += static_cast<int>(blockDim.x)) {
      columns[i] = 0.0F;
    }
  }
  if (t == 0) {
    window = kernels::descriptorWindow(job_x[j], job_y[j], job_sigma[j], job_angle[j], width, height,
                                       kernels::SiftKernelFlavor::Cuda);
  }
  __syncthreads();
  float* out = descriptors + static_cast<std::int64_t>(j) * kDescriptorBins;
  if (!window.inside) {
    for (int i = t; i < kDescriptorBins; i += static_cast<int>(blockDim.x)) {
      out[i] = 0.0F;
    }
    return;
  }
  if (kLanePrivate) {
    if (t < kHistogramLanes) {
      for (int n = t; n < window.sample_count; n += kHistogramLanes) {
        kernels::addDescriptorContributionToLane(
            kernels::descriptorContributions(window, grad_mag, grad_angle, width, height, n), columns, t);
      }
    }
    __syncthreads();
    for (int bin = t; bin < kDescriptorBins; bin += static_cast<int>(blockDim.x)) {
      s_hist[bin] = kernels::reduceLaneColumns(columns, bin);
    }
  } else {
    for (int n = t; n < window.sample_count; n += static_cast<int>(blockDim.x)) {
      const kernels::DescriptorContribution c =
          kernels::descriptorContributions(window, grad_mag, grad_angle, width, height, n);
      for (int term = 0; term < c.count; ++term) {
        atomicAdd(s_hist + c.index[term], c.value[term]);
      }
    }
  }
  __syncthreads();
  if (t == 0) {
    kernels::normalizeDescriptor(s_hist, root_sift, kernels::SiftKernelFlavor::Cuda);
  }
  __syncthreads();
  for (int i = t; i < kDescriptorBins; i += static_cast<int>(blockDim.x)) {
    out[i] = s_hist[i];
  }
}

}  // namespace halvestra::algorithms::keypoints_detector::cuda_sift
