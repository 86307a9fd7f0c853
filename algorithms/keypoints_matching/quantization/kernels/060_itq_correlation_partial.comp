#version 450

// ITQ partial correlation of one 512-row chunk: partials[(z * d + a) * d + b] = sum over r ascending in
// [512 z, min(512 (z + 1), rows)) of B[r][a] * V[r][b]. x indexes b, y indexes a, z the chunk. The
// group walks the chunk's rows in tiles of 16 (0 past its last row); no contractions (precise), no
// atomics, so every value is repeatable.

layout(local_size_x = 16, local_size_y = 16, local_size_z = 1) in;

layout(set = 0, binding = 0) readonly buffer Signs { float values[]; } signs;
layout(set = 0, binding = 1) readonly buffer Projected { float values[]; } projected;
layout(set = 0, binding = 2) writeonly buffer Partials { float values[]; } partials;

layout(push_constant) uniform Parameters {
  uint rows;
  uint dimension;
  uint partial_chunks;
} parameters;

shared float tile_signs[16][16];
shared float tile_projected[16][16];

void main() {
  const uint b = gl_GlobalInvocationID.x;
  const uint a = gl_GlobalInvocationID.y;
  const uint z = gl_GlobalInvocationID.z;
  const uint lx = gl_LocalInvocationID.x;
  const uint ly = gl_LocalInvocationID.y;
  const uint a0 = gl_WorkGroupID.y * 16u;
  const uint b0 = gl_WorkGroupID.x * 16u;
  const uint d = parameters.dimension;
  const uint first = 512u * z;
  const uint end = min(first + 512u, parameters.rows);
  precise float s = 0.0;
  for (uint base = first; base < end; base += 16u) {
    const uint row = base + ly;
    tile_signs[ly][lx] = (row < end && a0 + lx < d) ? signs.values[row * d + a0 + lx] : 0.0;
    tile_projected[ly][lx] = (row < end && b0 + lx < d) ? projected.values[row * d + b0 + lx] : 0.0;
    barrier();
    for (uint j = 0; j < 16u; ++j) {
      s += tile_signs[j][ly] * tile_projected[j][lx];
    }
    barrier();
  }
  if (a < d && b < d && z < parameters.partial_chunks) {
    partials.values[(z * d + a) * d + b] = s;
  }
}
