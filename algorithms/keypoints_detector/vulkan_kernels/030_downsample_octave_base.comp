#version 450
#extension GL_GOOGLE_include_directive : require

// SIFT 030: the next octave's base, every second sample of every second row of G3 (no filtering).

layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

#include "base/gpu/libgpu/vulkan/kernels/kernel_common.glsl"

layout(set = 0, binding = 0) readonly buffer Source { float values[]; } source;
layout(set = 0, binding = 1) writeonly buffer Destination { float values[]; } destination;

layout(push_constant) uniform Parameters {
  uint source_width;
  uint source_height;
  uint source_pitch_bytes;
  uint output_count;
  HALVESTRA_DISPATCH_BASE
} parameters;

void main() {
  const uint index = workSize2DTo1D(halvestraGlobalInvocationID());
  if (index >= parameters.output_count) {
    return;
  }
  const uint output_width = parameters.source_width / 2u;
  const uint x = index % output_width;
  const uint y = index / output_width;
  destination.values[index] = source.values[(2u * y) * (parameters.source_pitch_bytes / 4u) + 2u * x];
}
