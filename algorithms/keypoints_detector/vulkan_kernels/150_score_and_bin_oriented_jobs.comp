#version 450
#extension GL_GOOGLE_include_directive : require

// SIFT 150: slot 4k + m holds the job of orientation m of keypoint k: position, sigma, angle and
// response, its cell of an 8 x 8 grid over the plane, and its sort key (cell, larger sigma first,
// stronger response first, x, y) in two 32-bit halves. Slots past the keypoint's orientation count
// write nothing (the host zero-fills them). Grid-stride over the slots.

layout(local_size_x = 128, local_size_y = 1, local_size_z = 1) in;

#include "base/gpu/libgpu/vulkan/kernels/kernel_common.glsl"

layout(set = 0, binding = 0) readonly buffer Keypoints { float values[]; } keypoints;
layout(set = 0, binding = 1) readonly buffer Counts { uint values[]; } counts;
layout(set = 0, binding = 2) readonly buffer Orientations { float values[]; } orientations;
layout(set = 0, binding = 3) writeonly buffer JobX { float values[]; } job_x;
layout(set = 0, binding = 4) writeonly buffer JobY { float values[]; } job_y;
layout(set = 0, binding = 5) writeonly buffer JobSigma { float values[]; } job_sigma;
layout(set = 0, binding = 6) writeonly buffer JobAngle { float values[]; } job_angle;
layout(set = 0, binding = 7) writeonly buffer JobResponse { float values[]; } job_response;
layout(set = 0, binding = 8) writeonly buffer JobBin { uint values[]; } job_bin;
layout(set = 0, binding = 9) writeonly buffer KeyHigh { uint values[]; } key_high;
layout(set = 0, binding = 10) writeonly buffer KeyLow { uint values[]; } key_low;

layout(push_constant) uniform Parameters {
  int keypoint_count;
  int width;
  int height;
  int unused0;
  HALVESTRA_DISPATCH_BASE
} parameters;

// Truncation of value clamped to [0, high]; NaN gives 0.
uint clampedTruncation(float value, float high) {
  if (!(value > 0.0)) {
    return 0u;
  }
  return uint(value < high ? value : high);
}

void main() {
  const uint slots = 4u * uint(parameters.keypoint_count);
  const uint stride = parameters.halvestra_dispatch_base.w * gl_WorkGroupSize.x * gl_NumWorkGroups.y;
  for (uint q = workSize2DTo1D(halvestraGlobalInvocationID()); q < slots; q += stride) {
    const uint k = q / 4u;
    const uint m = q % 4u;
    if (m >= counts.values[k]) {
      continue;
    }
    const float x = keypoints.values[4u * k + 0u];
    const float y = keypoints.values[4u * k + 1u];
    const float sigma = keypoints.values[4u * k + 2u];
    const float response = keypoints.values[4u * k + 3u];
    precise float column_position = x * 8.0 / float(parameters.width);
    precise float row_position = y * 8.0 / float(parameters.height);
    const uint bx = clampedTruncation(column_position, 7.0);
    const uint by = clampedTruncation(row_position, 7.0);
    const uint bin = by * 8u + bx;
    precise float scale_score = 255.0 - min(sigma * 32.0, 255.0);
    precise float response_score = 255.0 - min(abs(response) * 1000.0, 255.0);
    job_x.values[q] = x;
    job_y.values[q] = y;
    job_sigma.values[q] = sigma;
    job_angle.values[q] = orientations.values[q];
    job_response.values[q] = response;
    job_bin.values[q] = bin;
    key_high.values[q] = (bin << 16) | (clampedTruncation(scale_score, 255.0) << 8) |
                         clampedTruncation(response_score, 255.0);
    key_low.values[q] = (clampedTruncation(x, 65535.0) << 16) | clampedTruncation(y, 65535.0);
  }
}
