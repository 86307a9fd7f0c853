#pragma once

// Per-element bodies of the CUDA apply kernels (pca_itq_apply_kernels.cu), shared with the emulated
// device of the tests. Each step is one fused multiply-add; the Vulkan kernels state a multiply and an
// add instead, so the two back ends may differ in the last bit of a projected or rotated value.

#include <math.h>

#include <cstdint>

#include "base/gpu/libgpu/cuda/host_device.h"

namespace halvestra::algorithms::quantization_kernels {

// Centre and project, output i < rows * k: r = i / k, c = i % k;
// s = fma(descriptors[r * d + j] - mean[j], components_t[j * k + c], s) for j ascending.
HALVESTRA_HOST_DEVICE inline float centerProjectValue(const float* descriptors, const float* mean,
                                                      const float* components_t, std::int64_t i, std::int32_t d,
                                                      std::int32_t k) {
  const std::int64_t r = i / k;
  const std::int64_t c = i % k;
  float s = 0.0F;
  for (std::int32_t j = 0; j < d; ++j) {
    s = fmaf(descriptors[r * d + j] - mean[j], components_t[static_cast<std::int64_t>(j) * k + c], s);
  }
  return s;
}

// Rotate, output i < rows * k: s = fma(projected[r * k + j], rotation[j * k + c], s) for j ascending.
HALVESTRA_HOST_DEVICE inline float rotateValue(const float* projected, const float* rotation, std::int64_t i,
                                               std::int32_t k) {
  const std::int64_t r = i / k;
  const std::int64_t c = i % k;
  float s = 0.0F;
  for (std::int32_t j = 0; j < k; ++j) {
    s = fmaf(projected[r * k + j], rotation[static_cast<std::int64_t>(j) * k + c], s);
  }
  return s;
}

// Pack row r: for j < count, when rotated[r * in_stride + j] >= 0 set bit b = bit_offset + j of the
// row's code, packed[r * out_stride + b / 8] |= 1 << (b % 8). Bits are only ever set.
HALVESTRA_HOST_DEVICE inline void packBinaryRow(const float* rotated, std::int64_t r, std::int32_t in_stride,
                                                std::int32_t bit_offset, std::int32_t count, std::int32_t out_stride,
                                                std::uint8_t* packed) {
  for (std::int32_t j = 0; j < count; ++j) {
    if (rotated[r * in_stride + j] >= 0.0F) {
      const std::int32_t b = bit_offset + j;
      std::uint8_t& byte = packed[r * out_stride + b / 8];
      byte = static_cast<std::uint8_t>(byte | (1U << (b % 8)));
    }
  }
}

}  // namespace halvestra::algorithms::quantization_kernels
