#version 450

// Test kernel: each work group stores how many work groups its dispatch command has on x, at its own
// group index, which includes the command's base.

layout(local_size_x = 1, local_size_y = 1, local_size_z = 1) in;

layout(set = 0, binding = 0) writeonly buffer Seen { uint values[]; } seen;

layout(push_constant) uniform Parameters {
  uint group_count;
} parameters;

void main() {
  if (gl_WorkGroupID.x < parameters.group_count) {
    seen.values[gl_WorkGroupID.x] = gl_NumWorkGroups.x;
  }
}
