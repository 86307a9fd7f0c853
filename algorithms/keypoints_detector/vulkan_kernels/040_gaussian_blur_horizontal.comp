#version 450
#extension GL_GOOGLE_include_directive : require

// SIFT 040: one pass of the separable Gaussian blur along the columns, the weighted sum accumulated
// from 0 with fused multiply-adds in ascending tap order, columns outside the plane repeating the edge.

layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

#include "base/gpu/libgpu/vulkan/kernels/kernel_common.glsl"

layout(set = 0, binding = 0) readonly buffer Source { float values[]; } source;
layout(set = 0, binding = 1) writeonly buffer Destination { float values[]; } destination;
layout(set = 0, binding = 2) readonly buffer Weights { float values[]; } weights;

layout(push_constant) uniform Parameters {
  int radius;
  int width;
  int height;
  int source_pitch_bytes;
  int destination_pitch_bytes;
  int pixel_count;
  HALVESTRA_DISPATCH_BASE
} parameters;

void main() {
  const uint index = workSize2DTo1D(halvestraGlobalInvocationID());
  if (index >= uint(parameters.pixel_count)) {
    return;
  }
  const int x = int(index % uint(parameters.width));
  const int y = int(index / uint(parameters.width));
  const int source_pitch = parameters.source_pitch_bytes / 4;
  precise float sum = 0.0;
  for (int t = -parameters.radius; t <= parameters.radius; ++t) {
    sum = fma(weights.values[t + parameters.radius], source.values[y * source_pitch + clamp(x + t, 0, parameters.width - 1)], sum);
  }
  destination.values[y * (parameters.destination_pitch_bytes / 4) + x] = sum;
}
