#version 450
#extension GL_KHR_shader_subgroup_basic : require
#extension GL_KHR_shader_subgroup_quad : require
#extension GL_KHR_shader_subgroup_shuffle : require
#extension GL_EXT_control_flow_attributes : require

// ITQ rotate and sign of one segment of V (rows x 128, columns past the block dimension zero) with R
// (128 x 128, zero-padded alike): sign bit c of row r is set when s = sum over j ascending of
// V[r][j] * R[j][c] is >= 0 (NaN leaves it clear), every product and sum rounded on its own (precise).
// The bits are packed 32 columns to a word: word r * 4 + c / 32, bit c % 32.
//
// A work group of 32 invocations takes 256 consecutive rows, one row after the other. Invocation q
// owns columns 4q .. 4q + 3 and keeps their 128 x 4 block of R in registers for all its rows. The
// invocations of a subgroup share the row: each quad loads it once (lane l of a quad holds columns
// 16 b + 4 l .. 16 b + 4 l + 3 of block b) and quad broadcasts hand every V[r][j] to all lanes, so a
// V value is read once per quad instead of once per column. Three xor shuffles join the 4-bit results
// of 8 lanes into a word, which needs subgroups of 8 invocations or more.

layout(local_size_x = 32, local_size_y = 1, local_size_z = 1) in;

layout(set = 0, binding = 0) readonly buffer Projected { vec4 values[]; } projected;
layout(set = 0, binding = 1) readonly buffer Rotation { vec4 values[]; } rotation;
layout(set = 0, binding = 2) writeonly buffer Signs { uint words[]; } signs;

layout(push_constant) uniform Parameters {
  uint rows;
  uint first_chunk;
  uint partial_chunks;
} parameters;

const uint kRowsPerGroup = 256u;

void main() {
  const uint q = gl_SubgroupID * gl_SubgroupSize + gl_SubgroupInvocationID;
  const uint lane = gl_SubgroupInvocationID;
  vec4 rotation_columns[128];
  [[unroll]] for (uint j = 0u; j < 128u; ++j) {
    rotation_columns[j] = rotation.values[j * 32u + q];
  }
  const uint first = gl_WorkGroupID.x * kRowsPerGroup;
  const uint end = min(first + kRowsPerGroup, parameters.rows);
  for (uint r = first; r < end; ++r) {
    vec4 quarters[8];
    [[unroll]] for (uint b = 0u; b < 8u; ++b) {
      quarters[b] = projected.values[r * 32u + b * 4u + lane % 4u];
    }
    precise vec4 s = vec4(0.0);
    [[unroll]] for (uint j = 0u; j < 128u; ++j) {
      s += subgroupQuadBroadcast(quarters[j / 16u][j % 4u], (j % 16u) / 4u) * rotation_columns[j];
    }
    uint word = 0u;
    [[unroll]] for (uint c = 0u; c < 4u; ++c) {
      word |= s[c] >= 0.0 ? 1u << (4u * (lane % 8u) + c) : 0u;
    }
    word |= subgroupShuffleXor(word, 1u);
    word |= subgroupShuffleXor(word, 2u);
    word |= subgroupShuffleXor(word, 4u);
    if (lane % 8u == 0u) {
      signs.words[r * 4u + q / 8u] = word;
    }
  }
}
