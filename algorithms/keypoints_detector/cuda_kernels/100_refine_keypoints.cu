// 100: sub-pixel and sub-scale refinement of one candidate per thread, with the contrast and edge tests.

#include "algorithms/keypoints_detector/cuda_kernels/cuda_kernel_support.cuh"
#include "algorithms/keypoints_detector/cuda_sift_launchers.h"
#include "algorithms/keypoints_detector/kernels/sift_extrema_bodies.h"

namespace halvestra::algorithms::keypoints_detector::cuda_sift {

namespace {

__global__ void refine_keypoints_kernel(GaussianOctaveLevels levels, const Candidate* __restrict__ candidates,
                                        RefinedRecord* __restrict__ refined, int width, int height, int count,
                                        int flag_level, float octave_scale, float sigma_base, float edge_ratio,
                                        float contrast_threshold) {
  const std::int64_t j = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (j < count) {
    refined[j] = kernels::refineCandidate(levels, candidates[j], width, height, flag_level, octave_scale, sigma_base,
                                          edge_ratio, contrast_threshold);
  }
}

}  // namespace

void launchRefineKeypoints(const GaussianOctaveLevels& levels, const Candidate* candidates, RefinedRecord* refined,
                           int width, int height, int count, int flag_level, float octave_scale, float sigma_base,
                           float edge_ratio, float contrast_threshold) {
  launchWithShape(refineShape(count), refine_keypoints_kernel, levels, candidates, refined, width, height, count,
                  flag_level, octave_scale, sigma_base, edge_ratio, contrast_threshold);
}

}  // namespace halvestra::algorithms::keypoints_detector::cuda_sift
