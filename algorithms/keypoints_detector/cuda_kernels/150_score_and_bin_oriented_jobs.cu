// 150: one job per keypoint and orientation slot, with its spatial bin and 64-bit sort key.

#include "algorithms/keypoints_detector/cuda_kernels/cuda_kernel_support.cuh"
#include "algorithms/keypoints_detector/cuda_sift_launchers.h"
#include "algorithms/keypoints_detector/kernels/sift_descriptor_bodies.h"

namespace halvestra::algorithms::keypoints_detector::cuda_sift {

namespace {

__global__ void score_and_bin_oriented_jobs_kernel(const float* __restrict__ keypoints,
                                                   const std::uint32_t* __restrict__ orient_counts,
                                                   const float* __restrict__ orient_values, float* __restrict__ job_x,
                                                   float* __restrict__ job_y, float* __restrict__ job_sigma,
                                                   float* __restrict__ job_angle, float* __restrict__ job_response,
                                                   std::uint32_t* __restrict__ job_bins,
                                                   std::uint64_t* __restrict__ job_sort_keys, int count, int width,
                                                   int height) {
  forEachGridElement(4 * static_cast<std::int64_t>(count), [&](std::int64_t slot) {
    kernels::scoreOrientedJobSlot(keypoints, orient_counts, orient_values, slot, width, height, job_x, job_y,
                                  job_sigma, job_angle, job_response, job_bins, job_sort_keys);
  });
}

}  // namespace

void launchScoreAndBinOrientedJobs(const float* keypoints, const std::uint32_t* orient_counts,
                                   const float* orient_values, float* job_x, float* job_y, float* job_sigma,
                                   float* job_angle, float* job_response, std::uint32_t* job_bins,
                                   std::uint64_t* job_sort_keys, int count, int width, int height) {
  launchWithShape(jobShape(count), score_and_bin_oriented_jobs_kernel, keypoints, orient_counts, orient_values, job_x,
                  job_y, job_sigma, job_angle, job_response, job_bins, job_sort_keys, count, width, height);
}

}  // namespace halvestra::algorithms::keypoints_detector::cuda_sift
