#version 450

// ITQ correlation: C[i] = sum over chunks z ascending of partials[z * d^2 + i], from 0, for i < d^2
// along x. No contractions (precise).

layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

layout(set = 0, binding = 0) readonly buffer Partials { float values[]; } partials;
layout(set = 0, binding = 1) writeonly buffer Correlation { float values[]; } correlation;

layout(push_constant) uniform Parameters {
  uint rows;
  uint dimension;
  uint partial_chunks;
} parameters;

void main() {
  const uint i = gl_GlobalInvocationID.x;
  const uint size = parameters.dimension * parameters.dimension;
  if (i >= size) {
    return;
  }
  precise float s = 0.0;
  for (uint z = 0; z < parameters.partial_chunks; ++z) {
    s += partials.values[z * size + i];
  }
  correlation.values[i] = s;
}
