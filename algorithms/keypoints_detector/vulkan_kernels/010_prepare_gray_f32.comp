#version 450
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_shader_8bit_storage : require
#extension GL_EXT_shader_explicit_arithmetic_types_int8 : require

// SIFT 010: the 8-bit gray tile as floats on the 0 to 255 scale (no scaling).

layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

#include "base/gpu/libgpu/vulkan/kernels/kernel_common.glsl"

layout(set = 0, binding = 0) readonly buffer Pixels { uint8_t values[]; } pixels;
layout(set = 0, binding = 1) writeonly buffer Gray { float values[]; } gray;

layout(push_constant) uniform Parameters {
  uint width;
  uint height;
  uint source_pitch_bytes;
  uint pixel_count;
  HALVESTRA_DISPATCH_BASE
} parameters;

void main() {
  const uint index = workSize2DTo1D(halvestraGlobalInvocationID());
  if (index >= parameters.pixel_count) {
    return;
  }
  const uint x = index % parameters.width;
  const uint y = index / parameters.width;
  gray.values[index] = float(uint(pixels.values[y * parameters.source_pitch_bytes + x]));
}
