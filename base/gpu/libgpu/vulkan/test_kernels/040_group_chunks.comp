#version 450
#extension GL_GOOGLE_include_directive : require

// Test kernel: each work group stores how many work groups its dispatch command has on x, at its
// index in the whole grid (its index in the command plus the command's dispatch base).

layout(local_size_x = 1, local_size_y = 1, local_size_z = 1) in;

#include "base/gpu/libgpu/vulkan/kernels/kernel_common.glsl"

layout(set = 0, binding = 0) writeonly buffer Seen { uint values[]; } seen;

layout(push_constant) uniform Parameters {
  uint group_count;
  HALVESTRA_DISPATCH_BASE
} parameters;

void main() {
  const uint group = halvestraWorkGroupID().x;
  if (group < parameters.group_count) {
    seen.values[group] = gl_NumWorkGroups.x;
  }
}
