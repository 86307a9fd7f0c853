#version 450
#extension GL_GOOGLE_include_directive : require

// Pack one block's signs: for row r and j < count, code bit b = offset + j is set when
// rotated[r * in_stride + j] >= 0 (-0.0 sets it, NaN does not); bits are only ever set. A row's code
// of code_bytes bytes is code_bytes / 4 words (code_bytes is a multiple of 4, so no word is shared by
// two rows); byte b / 8 of the row is byte (b / 8) % 4 of word (b / 8) / 4, little-endian. One
// invocation per row of the rows range folded into two axes.

layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

#include "base/gpu/libgpu/vulkan/kernels/kernel_common.glsl"

layout(set = 0, binding = 0) readonly buffer Rotated { float values[]; } rotated;
layout(set = 0, binding = 1) buffer Packed { uint words[]; } packed;

layout(push_constant) uniform Parameters {
  uint rows;
  uint in_stride;
  uint offset;
  uint count;
  uint code_bytes;
  HALVESTRA_DISPATCH_BASE
} parameters;

void main() {
  const uint r = workSize2DTo1D(halvestraGlobalInvocationID());
  if (r >= parameters.rows) {
    return;
  }
  const uint row_words = parameters.code_bytes / 4u;
  for (uint j = 0; j < parameters.count; ++j) {
    if (rotated.values[r * parameters.in_stride + j] >= 0.0) {
      const uint b = parameters.offset + j;
      const uint byte_index = b / 8u;
      const uint word = r * row_words + byte_index / 4u;
      packed.words[word] |= 1u << ((byte_index % 4u) * 8u + b % 8u);
    }
  }
}
