#version 450

// Test kernel built once per combination of its two switches: stores TEST_FIRST * 2 + TEST_SECOND.

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

layout(set = 0, binding = 0) writeonly buffer Output { uint values[]; } result;

layout(push_constant) uniform Parameters {
  uint count;
} parameters;

void main() {
  if (gl_GlobalInvocationID.x < parameters.count) {
    result.values[gl_GlobalInvocationID.x] = uint(TEST_FIRST * 2 + TEST_SECOND);
  }
}
