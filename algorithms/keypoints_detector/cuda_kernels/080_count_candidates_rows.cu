// 080: flagged pixels per row and in total, by atomic additions into arrays the host cleared.

#include "algorithms/keypoints_detector/cuda_kernels/cuda_kernel_support.cuh"
#include "algorithms/keypoints_detector/cuda_sift_launchers.h"

namespace halvestra::algorithms::keypoints_detector::cuda_sift {

namespace {

__global__ void count_candidates_rows_kernel(const std::uint8_t* __restrict__ flags, int* row_counts, int* total,
                                             int width, int height) {
  forEachGridElement(static_cast<std::int64_t>(width) * height, [&](std::int64_t i) {
    if (flags[i] != 0U) {
      atomicAdd(row_counts + i / width, 1);
      atomicAdd(total, 1);
    }
  });
}

}  // namespace

void launchCountCandidatesRows(const std::uint8_t* flags, int* row_counts, int* total, int width, int height) {
  launchWithShape(planeShape(width, height), count_candidates_rows_kernel, flags, row_counts, total, width, height);
}

}  // namespace halvestra::algorithms::keypoints_detector::cuda_sift
