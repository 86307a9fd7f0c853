#version 450
#extension GL_GOOGLE_include_directive : require

// SIFT 110: per-row (rows of the input image) and total counts of the accepted refined records: valid
// >= 0.5 and y truncated toward zero inside [0, height). Grid-stride over the records.

layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

#include "base/gpu/libgpu/vulkan/kernels/kernel_common.glsl"

layout(set = 0, binding = 0) readonly buffer Refined { float values[]; } refined;
layout(set = 0, binding = 1) buffer RowCounts { int values[]; } row_counts;
layout(set = 0, binding = 2) buffer Total { int values[]; } total;

layout(push_constant) uniform Parameters {
  int count;
  int height;
  int unused0;
  int unused1;
  HALVESTRA_DISPATCH_BASE
} parameters;

void main() {
  const uint stride = parameters.halvestra_dispatch_base.w * gl_WorkGroupSize.x * gl_NumWorkGroups.y;
  for (uint i = workSize2DTo1D(halvestraGlobalInvocationID()); i < uint(parameters.count); i += stride) {
    if (!(refined.values[6u * i + 5u] >= 0.5)) {
      continue;
    }
    const float row = trunc(refined.values[6u * i + 1u]);
    if (row >= 0.0 && row < float(parameters.height)) {
      atomicAdd(row_counts.values[int(row)], 1);
      atomicAdd(total.values[0], 1);
    }
  }
}
