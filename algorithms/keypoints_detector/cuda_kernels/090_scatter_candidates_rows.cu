// 090: the row-atomic candidate scatter; each flagged pixel claims a slot of its row with an atomic
// increment of the row's cursor, so the order inside a row follows the claims.

#include "algorithms/keypoints_detector/cuda_kernels/cuda_kernel_support.cuh"
#include "algorithms/keypoints_detector/cuda_sift_launchers.h"
#include "algorithms/keypoints_detector/kernels/sift_extrema_bodies.h"

namespace halvestra::algorithms::keypoints_detector::cuda_sift {

namespace {

__global__ void scatter_candidates_rows_kernel(const std::uint8_t* __restrict__ flags, int* row_cursor,
                                               Candidate* __restrict__ candidates, int width, int height) {
  forEachGridElement(static_cast<std::int64_t>(width) * height, [&](std::int64_t i) {
    if (flags[i] != 0U) {
      const int slot = atomicAdd(row_cursor + i / width, 1);
      candidates[slot] = kernels::candidateOfSlot(flags, static_cast<int>(i), width);
    }
  });
}

}  // namespace

void launchScatterCandidatesRows(const std::uint8_t* flags, int* row_cursor, Candidate* candidates, int width,
                                 int height) {
  launchWithShape(planeShape(width, height), scatter_candidates_rows_kernel, flags, row_cursor, candidates, width,
                  height);
}

}  // namespace halvestra::algorithms::keypoints_detector::cuda_sift
