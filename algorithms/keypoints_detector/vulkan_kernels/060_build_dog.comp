#version 450
#extension GL_GOOGLE_include_directive : require

// SIFT 060: one difference-of-Gaussians level, the more blurred level minus the less blurred one.

layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

#include "base/gpu/libgpu/vulkan/kernels/kernel_common.glsl"

layout(set = 0, binding = 0) readonly buffer Lower { float values[]; } lower;
layout(set = 0, binding = 1) readonly buffer Upper { float values[]; } upper;
layout(set = 0, binding = 2) writeonly buffer Dog { float values[]; } dog;

layout(push_constant) uniform Parameters {
  uint pixel_count;
  HALVESTRA_DISPATCH_BASE
} parameters;

void main() {
  const uint index = workSize2DTo1D(halvestraGlobalInvocationID());
  if (index >= parameters.pixel_count) {
    return;
  }
  dog.values[index] = upper.values[index] - lower.values[index];
}
