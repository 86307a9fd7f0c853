#version 450
#extension GL_GOOGLE_include_directive : require

// SIFT 120 (row-atomic emission): each accepted refined record claims the next slot of its row, whose
// cursor starts at the row's exclusive prefix, and is copied there. Grid-stride over the records.

layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

#include "base/gpu/libgpu/vulkan/kernels/kernel_common.glsl"

layout(set = 0, binding = 0) readonly buffer Refined { float values[]; } refined;
layout(set = 0, binding = 1) buffer RowCursors { int values[]; } row_cursors;
layout(set = 0, binding = 2) writeonly buffer Compact { float values[]; } compact;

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
      const int slot = atomicAdd(row_cursors.values[int(row)], 1);
      for (int word = 0; word < 6; ++word) {
        compact.values[6 * slot + word] = refined.values[6u * i + uint(word)];
      }
    }
  }
}
