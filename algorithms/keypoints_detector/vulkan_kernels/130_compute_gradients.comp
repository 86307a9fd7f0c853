#version 450
#extension GL_GOOGLE_include_directive : require

// SIFT 130: gradient magnitude and angle (radians in [0, 2 pi), from +x toward +y) of one Gaussian
// level; central differences inside, one-sided ones on the first and last column or row. A zero
// gradient has angle 0. Grid-stride over the pixels.

layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

#include "base/gpu/libgpu/vulkan/kernels/kernel_common.glsl"

layout(set = 0, binding = 0) readonly buffer Level { float values[]; } level;
layout(set = 0, binding = 1) writeonly buffer Magnitude { float values[]; } magnitude;
layout(set = 0, binding = 2) writeonly buffer Angle { float values[]; } angle;

layout(push_constant) uniform Parameters {
  int width;
  int height;
  int unused0;
  int unused1;
  HALVESTRA_DISPATCH_BASE
} parameters;

const float kTwoPi = 6.2831855;

void main() {
  const int width = parameters.width;
  const int height = parameters.height;
  const uint count = uint(width) * uint(height);
  const uint stride = parameters.halvestra_dispatch_base.w * gl_WorkGroupSize.x * gl_NumWorkGroups.y;
  for (uint i = workSize2DTo1D(halvestraGlobalInvocationID()); i < count; i += stride) {
    const int x = int(i % uint(width));
    const int y = int(i / uint(width));
    const int row = y * width;
    precise float dx = 0.0;
    if (width > 1) {
      if (x == 0) {
        dx = level.values[row + 1] - level.values[row];
      } else if (x == width - 1) {
        dx = level.values[row + x] - level.values[row + x - 1];
      } else {
        dx = 0.5 * (level.values[row + x + 1] - level.values[row + x - 1]);
      }
    }
    precise float dy = 0.0;
    if (height > 1) {
      if (y == 0) {
        dy = level.values[width + x] - level.values[x];
      } else if (y == height - 1) {
        dy = level.values[row + x] - level.values[row - width + x];
      } else {
        dy = 0.5 * (level.values[row + width + x] - level.values[row - width + x]);
      }
    }
    precise float m = sqrt(dx * dx + dy * dy);
    float a = 0.0;
    if (dx != 0.0 || dy != 0.0) {
      a = atan(dy, dx);
      if (a < 0.0) {
        a += kTwoPi;
      }
    }
    magnitude.values[i] = m;
    angle.values[i] = a;
  }
}
