#version 450
#extension GL_GOOGLE_include_directive : require

// SIFT 140: the dominant orientations of one keypoint (octave pixels), one invocation per keypoint in
// a work group of its own. A 36-bin histogram over the circular window of radius max(1, floor(4.5
// sigma)), rows then columns in ascending order, Gaussian weight exp(-r^2 / (3 sigma * 1.5 sigma))
// times the gradient magnitude, split linearly between the two nearest bins; six passes of a circular
// three-tap box filter; up to four peaks above 0.8 of the maximum, in bin order, each refined by a
// parabola. Writes the peak count and four angle slots (unused ones 0).

layout(local_size_x = 1, local_size_y = 1, local_size_z = 1) in;

#include "base/gpu/libgpu/vulkan/kernels/kernel_common.glsl"

layout(set = 0, binding = 0) readonly buffer Keypoints { float values[]; } keypoints;
layout(set = 0, binding = 1) readonly buffer Magnitude { float values[]; } magnitude;
layout(set = 0, binding = 2) readonly buffer Angle { float values[]; } angle;
layout(set = 0, binding = 3) writeonly buffer Counts { uint values[]; } counts;
layout(set = 0, binding = 4) writeonly buffer Orientations { float values[]; } orientations;

layout(push_constant) uniform Parameters {
  int width;
  int height;
  int keypoint_count;
  int unused0;
  HALVESTRA_DISPATCH_BASE
} parameters;

const float kTwoPi = 6.2831855;
const int kBins = 36;
const int kMaximumWindowRadius = 16383;

void main() {
  const uvec3 group = halvestraWorkGroupID();
  const uint k = group.y * parameters.halvestra_dispatch_base.w + group.x;
  if (k >= uint(parameters.keypoint_count)) {
    return;
  }
  const int width = parameters.width;
  const int height = parameters.height;
  const float kx = keypoints.values[4u * k + 0u];
  const float ky = keypoints.values[4u * k + 1u];
  const float ks = keypoints.values[4u * k + 2u];
  precise float radius_value = floor(4.5 * ks);
  const int radius = radius_value >= float(kMaximumWindowRadius) ? kMaximumWindowRadius
                                                                  : (radius_value >= 1.0 ? int(radius_value) : 1);
  const float cx = trunc(kx + 0.5);
  const float cy = trunc(ky + 0.5);
  for (int slot = 0; slot < 4; ++slot) {
    orientations.values[4u * k + uint(slot)] = 0.0;
  }
  if (!(cx >= 0.0 && cx < float(width) && cy >= 0.0 && cy < float(height))) {
    counts.values[k] = 0u;
    return;
  }
  const int kxi = int(cx);
  const int kyi = int(cy);
  const int x_min = max(-radius, -kxi);
  const int y_min = max(-radius, -kyi);
  const int x_max = min(radius, width - 1 - kxi);
  const int y_max = min(radius, height - 1 - kyi);

  float histogram[kBins];
  for (int bin = 0; bin < kBins; ++bin) {
    histogram[bin] = 0.0;
  }
  const float radius_float = float(radius);
  precise float circle = radius_float * radius_float + 0.6;
  precise float weight_denominator = (3.0 * ks) * (1.5 * ks);
  for (int py = kyi + y_min; py <= kyi + y_max; ++py) {
    for (int px = kxi + x_min; px <= kxi + x_max; ++px) {
      precise float fx = float(px) - kx;
      precise float fy = float(py) - ky;
      precise float r2 = fx * fx + fy * fy;
      if (r2 >= circle) {
        continue;
      }
      precise float weight = exp(-r2 / weight_denominator);
      const int index = py * width + px;
      precise float f = angle.values[index] * 36.0 / kTwoPi;
      precise float b0 = floor(f - 0.5);
      const int bin = int(b0);
      precise float t = f - b0 - 0.5;
      precise float weighted = weight * magnitude.values[index];
      const int low = ((bin % kBins) + kBins) % kBins;
      const int high = (((bin + 1) % kBins) + kBins) % kBins;
      precise float low_term = weighted * (1.0 - t);
      precise float high_term = weighted * t;
      histogram[low] = histogram[low] + low_term;
      histogram[high] = histogram[high] + high_term;
    }
  }

  // Each pass reads the previous pass's bins; the last bin already sees the smoothed first one.
  for (int pass = 0; pass < 6; ++pass) {
    float smoothed[kBins];
    for (int i = 0; i < kBins - 1; ++i) {
      const float before = i == 0 ? histogram[kBins - 1] : histogram[i - 1];
      precise float sum = before + histogram[i] + histogram[i + 1];
      smoothed[i] = sum * 0.33333334;
    }
    precise float tail = histogram[kBins - 2] + histogram[kBins - 1] + smoothed[0];
    smoothed[kBins - 1] = tail * 0.33333334;
    for (int i = 0; i < kBins; ++i) {
      histogram[i] = smoothed[i];
    }
  }
  float largest = 0.0;
  for (int i = 0; i < kBins; ++i) {
    largest = histogram[i] > largest ? histogram[i] : largest;
  }
  precise float threshold = 0.8 * largest;
  uint count = 0u;
  for (int i = 0; i < kBins && count < 4u; ++i) {
    const float left = histogram[(i + kBins - 1) % kBins];
    const float right = histogram[(i + 1) % kBins];
    const float h = histogram[i];
    if (!(h > threshold && h > left && h > right)) {
      continue;
    }
    precise float denominator = right + left - 2.0 * h;
    precise float offset = abs(denominator) < 1e-6 ? 0.0 : -0.5 * (right - left) / denominator;
    precise float value = (float(i) + offset + 0.5) * kTwoPi / 36.0;
    orientations.values[4u * k + count] = value;
    ++count;
  }
  counts.values[k] = count;
}
