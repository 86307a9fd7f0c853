#pragma once

// Per-element bodies of the scale-space kernels: 8-bit to float, the two passes of the separable
// Gaussian blur, the octave decimation and the difference of Gaussians. Each returns the value of one
// output element; the CUDA kernels run them in grid-stride loops and the CPU reference in plain loops.
// Planes are row-major floats addressed with a row pitch in bytes (float index y * (pitch / 4) + x).

#include <math.h>

#include <cstdint>

#include "base/gpu/libgpu/cuda/host_device.h"

namespace halvestra::algorithms::keypoints_detector::kernels {

HALVESTRA_HOST_DEVICE inline int clampIndex(int value, int last) {
  return value < 0 ? 0 : (value > last ? last : value);
}

// 010: the gray byte at (x, y) on the 0 to 255 scale.
HALVESTRA_HOST_DEVICE inline float grayU8ToF32At(const std::uint8_t* src, int x, int y, int src_pitch_bytes) {
  return static_cast<float>(src[y * src_pitch_bytes + x]);
}

// 040: sum over k = -radius .. radius of weights[k + radius] * src(clamp(x + k), y), accumulated with
// fused multiply-adds in ascending k; columns outside the plane repeat the edge sample.
HALVESTRA_HOST_DEVICE inline float gaussianBlurHorizontalAt(const float* src, const float* weights, int radius,
                                                            int x, int y, int width, int pitch_bytes) {
  const float* row = src + y * (pitch_bytes / 4);
  float sum = 0.0F;
  for (int k = -radius; k <= radius; ++k) {
    sum = fmaf(weights[k + radius], row[clampIndex(x + k, width - 1)], sum);
  }
  return sum;
}

// 050: the same along the column, rows clamped to 0 .. height - 1.
HALVESTRA_HOST_DEVICE inline float gaussianBlurVerticalAt(const float* src, const float* weights, int radius,
                                                          int x, int y, int height, int pitch_bytes) {
  const int pitch = pitch_bytes / 4;
  float sum = 0.0F;
  for (int k = -radius; k <= radius; ++k) {
    sum = fmaf(weights[k + radius], src[clampIndex(y + k, height - 1) * pitch + x], sum);
  }
  return sum;
}

// 030: output (x, y) of the half-size plane is source (2x, 2y); no filtering.
HALVESTRA_HOST_DEVICE inline float downsampleOctaveBaseAt(const float* src, int x, int y, int src_pitch_bytes) {
  return src[(2 * y) * (src_pitch_bytes / 4) + 2 * x];
}

// 060: upper (the more blurred level) minus lower at (x, y).
HALVESTRA_HOST_DEVICE inline float dogAt(const float* lower, const float* upper, int x, int y, int pitch_bytes) {
  const int index = y * (pitch_bytes / 4) + x;
  return upper[index] - lower[index];
}

}  // namespace halvestra::algorithms::keypoints_detector::kernels
