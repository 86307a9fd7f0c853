// 210: rotate each block of the projection with its ITQ rotation.

#include "algorithms/keypoints_detector/itq_encoding_launchers.h"
#include "algorithms/keypoints_detector/kernels/itq_encoding_bodies.h"

namespace halvestra::algorithms::itq_encoding {

namespace {

__global__ void itq_rotate_kernel(const float* __restrict__ projected, const float* __restrict__ rotation,
                                  float* __restrict__ rotated, std::int32_t rows, std::int32_t k, std::int32_t bd,
                                  std::int32_t /*blocks*/) {
  const std::int64_t i = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (i < static_cast<std::int64_t>(rows) * k) {
    rotated[i] = itqRotateAt(projected, rotation, i, k, bd);
  }
}

}  // namespace

void launchItqRotate(const float* projected, const float* rotation, float* rotated, std::int32_t rows, std::int32_t k,
                     std::int32_t bd, std::int32_t blocks) {
  if (rows <= 0 || k <= 0) {
    return;
  }
  const auto grid = static_cast<unsigned>(itqRotateBlocks(rows, k));
  itq_rotate_kernel<<<grid, kItqEncodingBlock>>>(projected, rotation, rotated, rows, k, bd, blocks);
}

}  // namespace halvestra::algorithms::itq_encoding
