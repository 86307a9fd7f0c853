// 120: the row-atomic scatter of the accepted refined records.

#include "algorithms/keypoints_detector/cuda_kernels/cuda_kernel_support.cuh"
#include "algorithms/keypoints_detector/cuda_sift_launchers.h"
#include "algorithms/keypoints_detector/kernels/sift_extrema_bodies.h"

namespace halvestra::algorithms::keypoints_detector::cuda_sift {

namespace {

__global__ void scatter_refined_keypoints_kernel(const RefinedRecord* __restrict__ refined, int* row_cursor,
                                                 RefinedRecord* __restrict__ out, int count, int height) {
  forEachGridElement(count, [&](std::int64_t i) {
    const RefinedRecord record = refined[i];
    if (kernels::refinedRecordKept(record, height)) {
      out[atomicAdd(row_cursor + kernels::refinedRecordRow(record), 1)] = record;
    }
  });
}

}  // namespace

void launchScatterRefinedKeypoints(const RefinedRecord* refined, int* row_cursor, RefinedRecord* out, int count,
                                   int height) {
  launchWithShape(refinedRowsShape(count), scatter_refined_keypoints_kernel, refined, row_cursor, out, count, height);
}

}  // namespace halvestra::algorithms::keypoints_detector::cuda_sift
