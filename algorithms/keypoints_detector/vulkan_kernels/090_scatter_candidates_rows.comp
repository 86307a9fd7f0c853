#version 450
#extension GL_GOOGLE_include_directive : require

// SIFT 090 (row-atomic emission): each flagged pixel claims the next slot of its row, whose cursor
// starts at the row's exclusive prefix; the order inside a row is the order of the atomics.

layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

#include "base/gpu/libgpu/vulkan/kernels/kernel_common.glsl"

layout(set = 0, binding = 0) readonly buffer Flags { uint values[]; } flags;
layout(set = 0, binding = 1) buffer RowCursors { int values[]; } row_cursors;
layout(set = 0, binding = 2) writeonly buffer Candidates { int values[]; } candidates;

layout(push_constant) uniform Parameters {
  int width;
  int height;
  int pixel_count;
  HALVESTRA_DISPATCH_BASE
} parameters;

void main() {
  const uint index = workSize2DTo1D(halvestraGlobalInvocationID());
  if (index >= uint(parameters.pixel_count)) {
    return;
  }
  const uint flag = flags.values[index];
  if (flag == 0u) {
    return;
  }
  const int y = int(index / uint(parameters.width));
  const int x = int(index % uint(parameters.width));
  const int slot = atomicAdd(row_cursors.values[y], 1);
  candidates.values[3 * slot + 0] = x;
  candidates.values[3 * slot + 1] = y;
  candidates.values[3 * slot + 2] = int(flag);
}
