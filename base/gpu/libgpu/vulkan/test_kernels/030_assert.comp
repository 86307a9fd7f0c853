#version 450
#extension GL_GOOGLE_include_directive : require

// Test kernel with a GPU-side check: every value in [0, count) must differ from `forbidden`; the
// check fails with code 7. Before the check each invocation spins `iterations` times (at most
// 60000), so that tests can keep launches in flight.

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

#define HALVESTRA_GPU_ASSERTIONS
#include "base/gpu/libgpu/vulkan/kernels/kernel_common.glsl"

layout(set = 0, binding = 0) readonly buffer Values { uint values[]; } values;
layout(set = 0, binding = 1) writeonly buffer Spun { uint values[]; } spun;

layout(push_constant) uniform Parameters {
  uint count;
  uint forbidden;
  uint iterations;
  HALVESTRA_DISPATCH_BASE
} parameters;

void main() {
  const uint index = workSize2DTo1D(halvestraGlobalInvocationID());
  if (index >= parameters.count) {
    return;
  }
  uint state = index;
  for (uint step = 0u; step < parameters.iterations; ++step) {
    state = state * 1664525u + 1013904223u;
  }
  spun.values[index] = state;
  // The host tests expect the check below to report line 42.
#line 42
  GPU_RASSERT(values.values[index] != parameters.forbidden, 7)
}
