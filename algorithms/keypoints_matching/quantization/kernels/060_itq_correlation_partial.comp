#version 450
#extension GL_EXT_control_flow_attributes : require

// ITQ partial correlation of the 512-row chunks of one segment: for chunk z of the segment,
// partials[first_chunk + z][a][b] = sum over r ascending in [512 z, min(512 (z + 1), rows)) of
// B[r][a] * V[r][b], from 0, each sum rounded on its own (precise). B[r][a] is +1 when sign bit a of
// row r is set, else -1, so every product is V[r][b] exactly, with its sign bit flipped for -1.
// Without atomics every value is repeatable.
//
// A work group of 32 invocations takes one chunk (y) and 32 values of a (x): invocation q owns
// columns b = 4q .. 4q + 3 for those 32 a, 128 sums, and walks the chunk's rows four at a time.

layout(local_size_x = 32, local_size_y = 1, local_size_z = 1) in;

layout(set = 0, binding = 0) readonly buffer Signs { uint words[]; } signs;
layout(set = 0, binding = 1) readonly buffer Projected { uvec4 values[]; } projected;
layout(set = 0, binding = 2) writeonly buffer Partials { vec4 values[]; } partials;

layout(push_constant) uniform Parameters {
  uint rows;
  uint first_chunk;
  uint partial_chunks;
} parameters;

const uint kChunkRows = 512u;

// V's quad with its sign bits flipped where bit k of the inverted sign word is set.
vec4 signedQuad(uvec4 quad, uint inverted_word, uint k) {
  return uintBitsToFloat(quad ^ uvec4((inverted_word << (31u - k)) & 0x80000000u));
}

void main() {
  const uint q = gl_LocalInvocationID.x;
  const uint word = gl_WorkGroupID.x;
  const uint z = gl_WorkGroupID.y;
  const uint first = kChunkRows * z;
  const uint end = min(first + kChunkRows, parameters.rows);
  precise vec4 sums[32];
  [[unroll]] for (uint k = 0u; k < 32u; ++k) {
    sums[k] = vec4(0.0);
  }
  uint r = first;
  for (; r + 4u <= end; r += 4u) {
    uvec4 quads[4];
    uint inverted[4];
    [[unroll]] for (uint u = 0u; u < 4u; ++u) {
      quads[u] = projected.values[(r + u) * 32u + q];
      inverted[u] = ~signs.words[(r + u) * 4u + word];
    }
    [[unroll]] for (uint k = 0u; k < 32u; ++k) {
      precise vec4 s = sums[k];
      [[unroll]] for (uint u = 0u; u < 4u; ++u) {
        s += signedQuad(quads[u], inverted[u], k);
      }
      sums[k] = s;
    }
  }
  for (; r < end; ++r) {
    const uvec4 quad = projected.values[r * 32u + q];
    const uint inverted = ~signs.words[r * 4u + word];
    [[unroll]] for (uint k = 0u; k < 32u; ++k) {
      sums[k] += signedQuad(quad, inverted, k);
    }
  }
  const uint chunk = parameters.first_chunk + z;
  [[unroll]] for (uint k = 0u; k < 32u; ++k) {
    partials.values[(chunk * 128u + word * 32u + k) * 32u + q] = sums[k];
  }
}
