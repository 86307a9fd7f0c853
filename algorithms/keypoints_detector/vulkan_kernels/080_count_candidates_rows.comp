#version 450
#extension GL_GOOGLE_include_directive : require

// SIFT 080: per-row and total counts of the flagged pixels.

layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

#include "base/gpu/libgpu/vulkan/kernels/kernel_common.glsl"

layout(set = 0, binding = 0) readonly buffer Flags { uint values[]; } flags;
layout(set = 0, binding = 1) buffer RowCounts { int values[]; } row_counts;
layout(set = 0, binding = 2) buffer Total { int values[]; } total;

layout(push_constant) uniform Parameters {
  int width;
  int height;
  int pixel_count;
  HALVESTRA_DISPATCH_BASE
} parameters;

void main() {
  const uint index = workSize2DTo1D(halvestraGlobalInvocationID());
  if (index >= uint(parameters.pixel_count) || flags.values[index] == 0u) {
    return;
  }
  atomicAdd(row_counts.values[index / uint(parameters.width)], 1);
  atomicAdd(total.values[0], 1);
}
