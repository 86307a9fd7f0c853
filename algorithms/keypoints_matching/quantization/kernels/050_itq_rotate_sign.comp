#version 450

// ITQ rotate and sign: B[r][c] = +1.0 when s = sum over j ascending of V[r][j] * R[j][c] is >= 0, else
// -1.0 (NaN included). x indexes columns c < dimension, y rows r < rows. The group walks j in tiles of
// 16: it loads V[r][t + local x] and R[t + local y][c] (0 past the matrices), synchronises, adds its 16
// products in ascending j, synchronises again. No contractions (precise).

layout(local_size_x = 16, local_size_y = 16, local_size_z = 1) in;

layout(set = 0, binding = 0) readonly buffer Projected { float values[]; } projected;
layout(set = 0, binding = 1) readonly buffer Rotation { float values[]; } rotation;
layout(set = 0, binding = 2) writeonly buffer Signs { float values[]; } signs;

layout(push_constant) uniform Parameters {
  uint rows;
  uint dimension;
  uint partial_chunks;
} parameters;

shared float tile_projected[16][16];
shared float tile_rotation[16][16];

void main() {
  const uint c = gl_GlobalInvocationID.x;
  const uint r = gl_GlobalInvocationID.y;
  const uint lx = gl_LocalInvocationID.x;
  const uint ly = gl_LocalInvocationID.y;
  const uint d = parameters.dimension;
  precise float s = 0.0;
  for (uint t = 0; t < d; t += 16u) {
    tile_projected[ly][lx] = (r < parameters.rows && t + lx < d) ? projected.values[r * d + t + lx] : 0.0;
    tile_rotation[ly][lx] = (t + ly < d && c < d) ? rotation.values[(t + ly) * d + c] : 0.0;
    barrier();
    for (uint j = 0; j < 16u; ++j) {
      s += tile_projected[ly][j] * tile_rotation[j][lx];
    }
    barrier();
  }
  if (r < parameters.rows && c < d) {
    signs.values[r * d + c] = s >= 0.0 ? 1.0 : -1.0;
  }
}
