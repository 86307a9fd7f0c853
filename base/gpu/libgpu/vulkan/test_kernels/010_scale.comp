#version 450
#extension GL_GOOGLE_include_directive : require

// Test kernel: destination[i] = source[i] * factor over a linear range folded into two axes.

layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

#include "base/gpu/libgpu/vulkan/kernels/kernel_common.glsl"

layout(set = 0, binding = 0) readonly buffer Source { float values[]; } source;
layout(set = 0, binding = 1) writeonly buffer Destination { float values[]; } destination;

layout(push_constant) uniform Parameters {
  uint count;
  float factor;
  HALVESTRA_DISPATCH_BASE
} parameters;

void main() {
  const uint index = workSize2DTo1D(halvestraGlobalInvocationID());
  if (index >= parameters.count) {
    return;
  }
  destination.values[index] = source.values[index] * parameters.factor;
}
