#version 450
#extension GL_GOOGLE_include_directive : require

// SIFT 100: sub-pixel and sub-scale refinement of one candidate of flag level j (centre DoG layer
// j + 1). DoG layer L is read as G(L + 1) - G(L) from the six Gaussian levels of the octave, so every
// flag level finds its true lower (j) and upper (j + 2) neighbours. Up to five one-pixel moves toward
// the interpolated extremum; after the fifth move the offsets from before it stay in use. Accepted
// records are in input-image pixels; every rejection writes {0, 0, -1, 0, 0, 0}. The arithmetic is
// kept free of contraction so that it follows the host's evaluation.

layout(local_size_x = 128, local_size_y = 1, local_size_z = 1) in;

#include "base/gpu/libgpu/vulkan/kernels/kernel_common.glsl"

layout(set = 0, binding = 0) readonly buffer Gaussian0 { float values[]; } g0;
layout(set = 0, binding = 1) readonly buffer Gaussian1 { float values[]; } g1;
layout(set = 0, binding = 2) readonly buffer Gaussian2 { float values[]; } g2;
layout(set = 0, binding = 3) readonly buffer Gaussian3 { float values[]; } g3;
layout(set = 0, binding = 4) readonly buffer Gaussian4 { float values[]; } g4;
layout(set = 0, binding = 5) readonly buffer Gaussian5 { float values[]; } g5;
layout(set = 0, binding = 6) readonly buffer Candidates { int values[]; } candidates;
layout(set = 0, binding = 7) writeonly buffer Refined { float values[]; } refined;

layout(push_constant) uniform Parameters {
  int width;
  int height;
  int candidate_count;
  int flag_level;
  float octave_scale;
  float sigma_base;
  float edge_ratio;
  float contrast_threshold;
  HALVESTRA_DISPATCH_BASE
} parameters;

float gaussianAt(int level, int index) {
  if (level == 0) return g0.values[index];
  if (level == 1) return g1.values[index];
  if (level == 2) return g2.values[index];
  if (level == 3) return g3.values[index];
  if (level == 4) return g4.values[index];
  return g5.values[index];
}

float dogAt(int layer, int index) {
  return gaussianAt(layer + 1, index) - gaussianAt(layer, index);
}

struct Derivatives {
  float v;
  float gx;
  float gy;
  float gs;
  float dxx;
  float dyy;
  float dss;
  float dxy;
  float dxs;
  float dys;
};

Derivatives derivativesAt(int x, int y) {
  const int width = parameters.width;
  const int lo = parameters.flag_level;
  const int c = lo + 1;
  const int up = lo + 2;
  const int i = y * width + x;
  Derivatives r;
  r.v = dogAt(c, i);
  const float right = dogAt(c, i + 1);
  const float left = dogAt(c, i - 1);
  const float down = dogAt(c, i + width);
  const float top = dogAt(c, i - width);
  const float upper = dogAt(up, i);
  const float lower = dogAt(lo, i);
  precise float gx = 0.5 * (right - left);
  precise float gy = 0.5 * (down - top);
  precise float gs = 0.5 * (upper - lower);
  precise float dxx = right + left - 2.0 * r.v;
  precise float dyy = down + top - 2.0 * r.v;
  precise float dss = upper + lower - 2.0 * r.v;
  precise float dxy = 0.25 * (dogAt(c, i + width + 1) - dogAt(c, i + width - 1) - dogAt(c, i + 1 - width) +
                              dogAt(c, i - width - 1));
  precise float dxs = 0.25 * (dogAt(up, i + 1) - dogAt(up, i - 1) - dogAt(lo, i + 1) + dogAt(lo, i - 1));
  precise float dys = 0.25 * (dogAt(up, i + width) - dogAt(up, i - width) - dogAt(lo, i + width) +
                              dogAt(lo, i - width));
  r.gx = gx;
  r.gy = gy;
  r.gs = gs;
  r.dxx = dxx;
  r.dyy = dyy;
  r.dss = dss;
  r.dxy = dxy;
  r.dxs = dxs;
  r.dys = dys;
  return r;
}

// The solution o of H o = -g by Cramer's rule; false when |det H| < 1e-10.
bool solveOffset(Derivatives d, out vec3 offset) {
  const float a = d.dxx;
  const float b = d.dxy;
  const float c = d.dxs;
  const float e = d.dyy;
  const float f = d.dys;
  const float h = d.dss;
  precise float minor_eh = e * h - f * f;
  precise float minor_bh = b * h - f * c;
  precise float minor_bf = b * f - e * c;
  precise float det = a * minor_eh - b * minor_bh + c * minor_bf;
  offset = vec3(0.0);
  if (!(abs(det) >= 1e-10)) {
    return false;
  }
  const float r0 = -d.gx;
  const float r1 = -d.gy;
  const float r2 = -d.gs;
  precise float ox = (r0 * minor_eh - b * (r1 * h - f * r2) + c * (r1 * f - e * r2)) / det;
  precise float oy = (a * (r1 * h - f * r2) - r0 * minor_bh + c * (b * r2 - r1 * c)) / det;
  precise float os = (a * (e * r2 - r1 * f) - b * (b * r2 - r1 * c) + r0 * minor_bf) / det;
  offset = vec3(ox, oy, os);
  return true;
}

void writeRecord(uint index, float x, float y, float sigma, float level, float response, float valid) {
  refined.values[6u * index + 0u] = x;
  refined.values[6u * index + 1u] = y;
  refined.values[6u * index + 2u] = sigma;
  refined.values[6u * index + 3u] = level;
  refined.values[6u * index + 4u] = response;
  refined.values[6u * index + 5u] = valid;
}

void main() {
  const uint index = workSize2DTo1D(halvestraGlobalInvocationID());
  if (index >= uint(parameters.candidate_count)) {
    return;
  }
  const int width = parameters.width;
  const int height = parameters.height;
  int x = candidates.values[3u * index + 0u];
  int y = candidates.values[3u * index + 1u];
  if (x < 1 || y < 1 || x + 1 >= width || y + 1 >= height) {
    writeRecord(index, 0.0, 0.0, -1.0, 0.0, 0.0, 0.0);
    return;
  }
  Derivatives d;
  vec3 offset = vec3(0.0);
  int moves = 0;
  while (true) {
    if (x < 1 || x > width - 2 || y < 1 || y > height - 2) {
      writeRecord(index, 0.0, 0.0, -1.0, 0.0, 0.0, 0.0);
      return;
    }
    d = derivativesAt(x, y);
    if (!solveOffset(d, offset)) {
      writeRecord(index, 0.0, 0.0, -1.0, 0.0, 0.0, 0.0);
      return;
    }
    const int mx = (offset.x > 0.6 && x < width - 2) ? 1 : ((offset.x < -0.6 && x > 1) ? -1 : 0);
    const int my = (offset.y > 0.6 && y < height - 2) ? 1 : ((offset.y < -0.6 && y > 1) ? -1 : 0);
    if (mx == 0 && my == 0) {
      break;
    }
    x += mx;
    y += my;
    ++moves;
    if (moves >= 5) {
      break;
    }
  }
  const float centre = dogAt(parameters.flag_level + 1, y * width + x);
  precise float response = centre + 0.5 * (d.gx * offset.x + d.gy * offset.y + d.gs * offset.z);
  precise float det2 = d.dxx * d.dyy - d.dxy * d.dxy;
  precise float trace = d.dxx + d.dyy;
  precise float ratio = det2 == 0.0 ? -1.0 : (trace * trace) / det2;
  precise float ratio_limit = (parameters.edge_ratio + 1.0) * (parameters.edge_ratio + 1.0) / parameters.edge_ratio;
  precise float refined_x = float(x) + offset.x;
  precise float refined_y = float(y) + offset.y;
  precise float refined_level = float(parameters.flag_level) + offset.z;
  const bool accepted = abs(response) > parameters.contrast_threshold && ratio >= 0.0 && ratio < ratio_limit &&
                        abs(offset.x) < 1.5 && abs(offset.y) < 1.5 && abs(offset.z) < 1.5 && refined_x >= 0.0 &&
                        refined_x <= float(width - 1) && refined_y >= 0.0 && refined_y <= float(height - 1) &&
                        refined_level >= -1.0 && refined_level <= 4.0;
  if (!accepted) {
    writeRecord(index, 0.0, 0.0, -1.0, 0.0, 0.0, 0.0);
    return;
  }
  precise float out_x = refined_x * parameters.octave_scale;
  precise float out_y = refined_y * parameters.octave_scale;
  precise float out_sigma = parameters.sigma_base * pow(2.0, refined_level / 3.0) * parameters.octave_scale;
  writeRecord(index, out_x, out_y, out_sigma, float(parameters.flag_level), response, 1.0);
}
