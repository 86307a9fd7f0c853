#version 450
#extension GL_GOOGLE_include_directive : require

// SIFT 070: 1 where the centre DoG layer is an extremum of its 26 neighbours in the three layers
// (non-strict, so plateaus qualify) beyond 0.8 times the threshold in magnitude; 0 on the outermost
// rows and columns.

layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

#include "base/gpu/libgpu/vulkan/kernels/kernel_common.glsl"

layout(set = 0, binding = 0) readonly buffer Previous { float values[]; } previous;
layout(set = 0, binding = 1) readonly buffer Current { float values[]; } current;
layout(set = 0, binding = 2) readonly buffer Next { float values[]; } next;
layout(set = 0, binding = 3) writeonly buffer Flags { uint values[]; } flags;

layout(push_constant) uniform Parameters {
  float threshold;
  int width;
  int height;
  int pitch_bytes;
  int pixel_count;
  HALVESTRA_DISPATCH_BASE
} parameters;

void main() {
  const uint index = workSize2DTo1D(halvestraGlobalInvocationID());
  if (index >= uint(parameters.pixel_count)) {
    return;
  }
  const int width = parameters.width;
  const int height = parameters.height;
  const int x = int(index % uint(width));
  const int y = int(index / uint(width));
  if (x < 1 || x >= width - 1 || y < 1 || y >= height - 1) {
    flags.values[index] = 0u;
    return;
  }
  const int pitch = parameters.pitch_bytes / 4;
  const float v = current.values[y * pitch + x];
  precise const float bound = 0.8 * parameters.threshold;
  bool is_max = v >= bound;
  bool is_min = v <= -bound;
  for (int dy = -1; dy <= 1; ++dy) {
    for (int dx = -1; dx <= 1; ++dx) {
      const int neighbour = (y + dy) * pitch + (x + dx);
      const float below = previous.values[neighbour];
      const float above = next.values[neighbour];
      is_max = is_max && v >= below && v >= above;
      is_min = is_min && v <= below && v <= above;
      if (dx != 0 || dy != 0) {
        const float beside = current.values[neighbour];
        is_max = is_max && v >= beside;
        is_min = is_min && v <= beside;
      }
    }
  }
  flags.values[index] = (is_max || is_min) ? 1u : 0u;
}
