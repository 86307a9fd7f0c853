#pragma once

// Per-element bodies and launch geometry of the detector-side ITQ encoding kernels (units 200, 210 and
// 220), shared with the emulated device of the tests. They encode the CUDA SIFT pipeline's float
// descriptors on the device: centre and project onto the PCA components (stored untransposed,
// component c in row c), rotate each block of bd projected columns with its block's rotation (stored
// per output column: rotation[col * bd + j] is element (j, col mod bd) of block col / bd), and keep
// the sign of every rotated value as one bit (bit b is bit b mod 8 of byte b / 8; 1 for >= 0, NaN 0).

#include <math.h>

#include <cstdint>

#include "base/gpu/libgpu/cuda/host_device.h"

namespace halvestra::algorithms::itq_encoding {

// Threads per block of the three kernels.
inline constexpr std::int32_t kItqEncodingBlock = 256;

// 200, output i < rows * k: r = i / k, c = i % k; s = fma(descriptors[r * d + j] - mean[j],
// components[c * d + j], s) for j ascending.
HALVESTRA_HOST_DEVICE inline float itqCenterProjectAt(const float* descriptors, const float* mean,
                                                      const float* components, std::int64_t i, std::int32_t d,
                                                      std::int32_t k) {
  const std::int64_t r = i / k;
  const std::int64_t c = i % k;
  float s = 0.0F;
  for (std::int32_t j = 0; j < d; ++j) {
    s = fmaf(descriptors[r * d + j] - mean[j], components[c * d + j], s);
  }
  return s;
}

// 210, output i < rows * k: col = i % k, c = col % bd, base = i - c (the first projected column of the
// block in row r); s = fma(projected[base + j], rotation[col * bd + j], s) for j < bd ascending.
HALVESTRA_HOST_DEVICE inline float itqRotateAt(const float* projected, const float* rotation, std::int64_t i,
                                               std::int32_t k, std::int32_t bd) {
  const std::int64_t col = i % k;
  const std::int64_t c = col % bd;
  const std::int64_t base = i - c;
  float s = 0.0F;
  for (std::int32_t j = 0; j < bd; ++j) {
    s = fmaf(projected[base + j], rotation[col * bd + j], s);
  }
  return s;
}

// 220, row r: clears the row's ceil(bits / 8) bytes, then sets bit b when rotated[r * bits + b] >= 0.
HALVESTRA_HOST_DEVICE inline void itqPackBinaryRow(const float* rotated, std::uint8_t* packed, std::int64_t r,
                                                   std::int32_t bits) {
  const std::int32_t bytes = (bits + 7) / 8;
  std::uint8_t* row = packed + r * bytes;
  for (std::int32_t byte = 0; byte < bytes; ++byte) {
    row[byte] = 0U;
  }
  for (std::int32_t b = 0; b < bits; ++b) {
    if (rotated[r * bits + b] >= 0.0F) {
      row[b / 8] = static_cast<std::uint8_t>(row[b / 8] | (1U << (b % 8)));
    }
  }
}

// Blocks of a launch (0 for no launch): ceil(rows * k / 256) for 200 (none when rows <= 0 or d <= 0)
// and 210 (none when rows <= 0 or k <= 0); ceil(rows / 256) for 220 (none when rows < 1 or bits < 1).
HALVESTRA_HOST_DEVICE inline std::int64_t itqCenterProjectBlocks(std::int32_t rows, std::int32_t d, std::int32_t k) {
  return rows <= 0 || d <= 0 ? 0 : (static_cast<std::int64_t>(rows) * k + kItqEncodingBlock - 1) / kItqEncodingBlock;
}
HALVESTRA_HOST_DEVICE inline std::int64_t itqRotateBlocks(std::int32_t rows, std::int32_t k) {
  return rows <= 0 || k <= 0 ? 0 : (static_cast<std::int64_t>(rows) * k + kItqEncodingBlock - 1) / kItqEncodingBlock;
}
HALVESTRA_HOST_DEVICE inline std::int64_t itqPackBinaryBlocks(std::int32_t rows, std::int32_t bits) {
  return rows < 1 || bits < 1 ? 0 : (static_cast<std::int64_t>(rows) + kItqEncodingBlock - 1) / kItqEncodingBlock;
}

}  // namespace halvestra::algorithms::itq_encoding
