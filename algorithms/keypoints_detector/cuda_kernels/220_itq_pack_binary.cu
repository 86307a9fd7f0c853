// 220: one thread per code row keeps the sign of every rotated value as one bit.

#include "algorithms/keypoints_detector/itq_encoding_launchers.h"
#include "algorithms/keypoints_detector/kernels/itq_encoding_bodies.h"

namespace halvestra::algorithms::itq_encoding {

namespace {

__global__ void itq_pack_binary_kernel(const float* __restrict__ rotated, std::uint8_t* __restrict__ packed,
                                       std::int32_t rows, std::int32_t bits) {
  const std::int64_t r = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (r < rows) {
    itqPackBinaryRow(rotated, packed, r, bits);
  }
}

}  // namespace

void launchItqPackBinary(const float* rotated, std::uint8_t* packed, std::int32_t rows, std::int32_t bits) {
  if (rows < 1 || bits < 1) {
    return;
  }
  const auto blocks = static_cast<unsigned>(itqPackBinaryBlocks(rows, bits));
  itq_pack_binary_kernel<<<blocks, kItqEncodingBlock>>>(rotated, packed, rows, bits);
}

}  // namespace halvestra::algorithms::itq_encoding
