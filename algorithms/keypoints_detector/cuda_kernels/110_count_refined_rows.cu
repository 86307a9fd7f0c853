// 110: accepted refined records per input-image row and in total, by atomic additions.

#include "algorithms/keypoints_detector/cuda_kernels/cuda_kernel_support.cuh"
#include "algorithms/keypoints_detector/cuda_sift_launchers.h"
#include "algorithms/keypoints_detector/kernels/sift_extrema_bodies.h"

namespace halvestra::algorithms::keypoints_detector::cuda_sift {

namespace {

__global__ void count_refined_rows_kernel(const RefinedRecord* __restrict__ refined, int* row_counts, int* total,
                                          int count, int height) {
  forEachGridElement(count, [&](std::int64_t i) {
    const RefinedRecord record = refined[i];
    if (kernels::refinedRecordKept(record, height)) {
      atomicAdd(row_counts + kernels::refinedRecordRow(record), 1);
      atomicAdd(total, 1);
    }
  });
}

}  // namespace

void launchCountRefinedRows(const RefinedRecord* refined, int* row_counts, int* total, int count, int height) {
  launchWithShape(refinedRowsShape(count), count_refined_rows_kernel, refined, row_counts, total, count, height);
}

}  // namespace halvestra::algorithms::keypoints_detector::cuda_sift
