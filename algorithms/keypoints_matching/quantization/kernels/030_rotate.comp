#version 450
#extension GL_GOOGLE_include_directive : require

// Rotate one block: rotated[r * k + c] = sum over j ascending of projected[r * k + j] * rotation[j * k + c],
// one invocation per output of the rows * k range folded into two axes; no contractions (precise).

layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

#include "base/gpu/libgpu/vulkan/kernels/kernel_common.glsl"

layout(set = 0, binding = 0) readonly buffer Projected { float values[]; } projected;
layout(set = 0, binding = 1) readonly buffer Rotation { float values[]; } rotation;
layout(set = 0, binding = 2) writeonly buffer Rotated { float values[]; } rotated;

layout(push_constant) uniform Parameters {
  uint rows;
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
  for (uint j = 0; j < parameters.k; ++j) {
    s += projected.values[r * parameters.k + j] * rotation.values[j * parameters.k + c];
  }
  rotated.values[index] = s;
}
