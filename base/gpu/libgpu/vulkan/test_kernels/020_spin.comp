#version 450
#extension GL_GOOGLE_include_directive : require

// Test kernel that keeps the device busy: each invocation of a linear range steps a linear
// congruential generator `iterations` times (at most 60000) from seed + its index and stores the
// result. Tests make a launch longer with more work groups.

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

#include "base/gpu/libgpu/vulkan/kernels/kernel_common.glsl"

layout(set = 0, binding = 0) writeonly buffer Results { uint values[]; } results;

layout(push_constant) uniform Parameters {
  uint iterations;
  uint seed;
  HALVESTRA_DISPATCH_BASE
} parameters;

void main() {
  const uint index = workSize2DTo1D(halvestraGlobalInvocationID());
  uint state = parameters.seed + index;
  for (uint step = 0u; step < parameters.iterations; ++step) {
    state = state * 1664525u + 1013904223u;
  }
  results.values[index] = state;
}
