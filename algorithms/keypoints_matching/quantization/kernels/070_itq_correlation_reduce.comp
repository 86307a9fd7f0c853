#version 450

// ITQ correlation: C[i] = sum over chunks z ascending of partials[z][i], from 0, for the 128 x 128
// values, four per invocation along x. No contractions (precise).

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

layout(set = 0, binding = 0) readonly buffer Partials { vec4 values[]; } partials;
layout(set = 0, binding = 1) writeonly buffer Correlation { vec4 values[]; } correlation;

layout(push_constant) uniform Parameters {
  uint rows;
  uint first_chunk;
  uint partial_chunks;
} parameters;

void main() {
  const uint i = gl_GlobalInvocationID.x;
  if (i >= 4096u) {
    return;
  }
  precise vec4 s = vec4(0.0);
  for (uint z = 0u; z < parameters.partial_chunks; ++z) {
    s += partials.values[z * 4096u + i];
  }
  correlation.values[i] = s;
}
