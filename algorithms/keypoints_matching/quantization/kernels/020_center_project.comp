#version 450
#extension GL_GOOGLE_include_directive : require

// Centre and project: projected[r * k + c] = sum over j ascending of
// (descriptors[r * d + j] - mean[j]) * components_t[j * k + c], one invocation per output of the
// rows * k range folded into two axes. Each product and sum is rounded on its own (precise), so the
// values do not depend on the device compiler's contractions.

layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

#include "base/gpu/libgpu/vulkan/kernels/kernel_common.glsl"

layout(set = 0, binding = 0) readonly buffer Descriptors { float values[]; } descriptors;
layout(set = 0, binding = 1) readonly buffer Mean { float values[]; } mean;
layout(set = 0, binding = 2) readonly buffer ComponentsT { float values[]; } components_t;
layout(set = 0, binding = 3) writeonly buffer Projected { float values[]; } projected;

layout(push_constant) uniform Parameters {
  uint rows;
  uint d;
  uint k;
  HALVESTRA_DISPATCH_BASE
} parameters;

void main() {
  const uint index = workSize2DTo1D(halvestraGlobalInvocationID());
  if (index >= parameters.rows * parameters.k) {
    return;
  }
  const uint r = index / parameters.k;
  const uint c = index % parameters.k;
  precise float s = 0.0;
  for (uint j = 0; j < parameters.d; ++j) {
    s += (descriptors.values[r * parameters.d + j] - mean.values[j]) * components_t.values[j * parameters.k + c];
  }
  projected.values[index] = s;
}
