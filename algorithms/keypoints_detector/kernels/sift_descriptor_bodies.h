#pragma once

// Per-element bodies of the gradient, orientation, job-scoring, descriptor and half-precision packing
// kernels. The two back ends differ in a few float expressions (window radius, Gaussian weight,
// smoothing factor, peak offset and normalisation); a flavor argument picks the back end's form.
//
// Histograms are accumulated in one of two ways, the per-sample contribution being the same:
//   sequential:   one lane adds every sample's contribution in sample order (the Vulkan orientation,
//                 and the order a single-thread block of the legacy kernels uses);
//   lane-private: lane t of kHistogramLanes takes samples t, t + 32, ... into its own column, then
//                 every bin sums its columns in lane order 0 .. 31 starting from 0 (repeatable).
// orientationContribution and descriptorContributions give one sample's terms; the kernels and the
// CPU reference do the adding.

#include <math.h>

#include <cstdint>
#if !defined(__CUDA_ARCH__)
#include <bit>
#endif

#include "base/gpu/libgpu/cuda/host_device.h"

namespace halvestra::algorithms::keypoints_detector::kernels {

// Which back end's float expressions a body follows where the two differ.
enum class SiftKernelFlavor : std::int32_t {
  Cuda = 0,
  Vulkan = 1,
};

inline constexpr float kTwoPi = 6.2831855F;
inline constexpr int kOrientationBins = 36;
inline constexpr int kMaximumOrientations = 4;
inline constexpr int kDescriptorBins = 128;
inline constexpr int kHistogramLanes = 32;
// Window radii are capped here, far beyond any real keypoint, to keep window arithmetic in int range;
// a window that large already covers every plane a kernel may address.
inline constexpr int kMaximumWindowRadius = 16383;

// 130: gradient magnitude and angle (radians in [0, 2 pi), from +x toward +y) at (x, y); central
// differences inside, one-sided ones on the first and last column or row, 0 across a plane 1 wide.
HALVESTRA_HOST_DEVICE inline void gradientAt(const float* image, int x, int y, int width, int height,
                                             float* magnitude, float* angle) {
  const float* row = image + y * width;
  float dx = 0.0F;
  if (width > 1) {
    if (x == 0) {
      dx = row[1] - row[0];
    } else if (x == width - 1) {
      dx = row[x] - row[x - 1];
    } else {
      dx = 0.5F * (row[x + 1] - row[x - 1]);
    }
  }
  float dy = 0.0F;
  if (height > 1) {
    if (y == 0) {
      dy = image[width + x] - image[x];
    } else if (y == height - 1) {
      dy = row[x] - image[(y - 1) * width + x];
    } else {
      dy = 0.5F * (image[(y + 1) * width + x] - image[(y - 1) * width + x]);
    }
  }
  *magnitude = sqrtf(dx * dx + dy * dy);
  float a = atan2f(dy, dx);
  if (a < 0.0F) {
    a += kTwoPi;
  }
  *angle = a;
}

// The sample window of one keypoint's orientation histogram.
struct OrientationWindow {
  // Keypoint position and scale in gradient-plane pixels.
  float kx;
  float ky;
  float ks;
  // Rounded centre pixel.
  int kxi;
  int kyi;
  // Radius of the circular window in pixels.
  int radius;
  // Offsets of the window's first sample from the centre.
  int x_min;
  int y_min;
  // Columns of the clipped window and number of samples (0 when the centre is outside the plane).
  int sample_width;
  int sample_count;
};

// 140, set-up: keypoint row (x, y, sigma, response) divided by coordinate_scale; centre (x + 0.5,
// y + 0.5) truncated; radius max(floor(4.5 sigma), 1); the window clipped to the plane.
HALVESTRA_HOST_DEVICE inline OrientationWindow orientationWindow(const float* keypoint_row, float coordinate_scale,
                                                                 int width, int height, SiftKernelFlavor flavor) {
  OrientationWindow w{};
  w.kx = keypoint_row[0] / coordinate_scale;
  w.ky = keypoint_row[1] / coordinate_scale;
  w.ks = keypoint_row[2] / coordinate_scale;
  const float radius = flavor == SiftKernelFlavor::Cuda ? floorf(3.0F * (1.5F * w.ks)) : floorf(4.5F * w.ks);
  w.radius = radius >= static_cast<float>(kMaximumWindowRadius) ? kMaximumWindowRadius
                                                                  : (radius >= 1.0F ? static_cast<int>(radius) : 1);
  const float cx = truncf(w.kx + 0.5F);
  const float cy = truncf(w.ky + 0.5F);
  if (!(cx >= 0.0F && cx < static_cast<float>(width) && cy >= 0.0F && cy < static_cast<float>(height))) {
    w.sample_count = 0;
    return w;
  }
  w.kxi = static_cast<int>(cx);
  w.kyi = static_cast<int>(cy);
  w.x_min = -w.radius > -w.kxi ? -w.radius : -w.kxi;
  w.y_min = -w.radius > -w.kyi ? -w.radius : -w.kyi;
  const int x_max = w.radius < width - 1 - w.kxi ? w.radius : width - 1 - w.kxi;
  const int y_max = w.radius < height - 1 - w.kyi ? w.radius : height - 1 - w.kyi;
  w.sample_width = x_max - w.x_min + 1;
  const int rows = y_max - w.y_min + 1;
  w.sample_count = (w.sample_width > 0 && rows > 0) ? w.sample_width * rows : 0;
  return w;
}

// One sample's two histogram terms: weighted_magnitude * (1 - t) to bin0, weighted_magnitude * t to bin1.
struct OrientationContribution {
  bool used;
  int bin0;
  int bin1;
  float weighted_magnitude;
  float t;
};

// 140, sample n of the window (row by row): skipped outside the circle r^2 < radius^2 + 0.6; weight
// exp(-r^2 / (2 (1.5 sigma)^2)) times the magnitude, split linearly between the two nearest bins.
HALVESTRA_HOST_DEVICE inline OrientationContribution orientationContribution(const OrientationWindow& w,
                                                                             const float* grad_mag,
                                                                             const float* grad_angle, int width,
                                                                             int n, SiftKernelFlavor flavor) {
  OrientationContribution c{false, 0, 0, 0.0F, 0.0F};
  const int px = w.kxi + w.x_min + n % w.sample_width;
  const int py = w.kyi + w.y_min + n / w.sample_width;
  const float fx = static_cast<float>(px) - w.kx;
  const float fy = static_cast<float>(py) - w.ky;
  const float r2 = fx * fx + fy * fy;
  const float radius = static_cast<float>(w.radius);
  if (r2 >= radius * radius + 0.6F) {
    return c;
  }
  float weight = 0.0F;
  if (flavor == SiftKernelFlavor::Cuda) {
    const float sigmaw = 1.5F * w.ks;
    weight = expf(-r2 / (2.0F * (sigmaw * sigmaw)));
  } else {
    weight = expf(-r2 / ((3.0F * w.ks) * (1.5F * w.ks)));
  }
  const int index = py * width + px;
  const float f = grad_angle[index] * 36.0F / kTwoPi;
  const float b0 = floorf(f - 0.5F);
  const int bin = static_cast<int>(b0);
  c.used = true;
  c.t = f - b0 - 0.5F;
  c.weighted_magnitude = weight * grad_mag[index];
  c.bin0 = ((bin % kOrientationBins) + kOrientationBins) % kOrientationBins;
  c.bin1 = (((bin + 1) % kOrientationBins) + kOrientationBins) % kOrientationBins;
  return c;
}

// The two terms of one orientation contribution, handed to add(bin, value); the shared-atomic kernel
// adds them with atomics.
template <class Add>
HALVESTRA_HOST_DEVICE inline void forEachOrientationTerm(const OrientationContribution& c, Add add) {
  add(c.bin0, c.weighted_magnitude * (1.0F - c.t));
  add(c.bin1, c.weighted_magnitude * c.t);
}

// Sequential accumulation of one orientation contribution.
HALVESTRA_HOST_DEVICE inline void addOrientationContribution(const OrientationContribution& c, float* histogram) {
  forEachOrientationTerm(c, [histogram](int bin, float value) { histogram[bin] += value; });
}

// Lane-private accumulation into a lane's column (bins * kHistogramLanes floats, bin-major).
HALVESTRA_HOST_DEVICE inline void addOrientationContributionToLane(const OrientationContribution& c,
                                                                   float* columns, int lane) {
  float& low = columns[c.bin0 * kHistogramLanes + lane];
  low = fmaf(c.weighted_magnitude, 1.0F - c.t, low);
  float& high = columns[c.bin1 * kHistogramLanes + lane];
  high = fmaf(c.weighted_magnitude, c.t, high);
}

// The lane reduction of bin `bin`: its columns summed in lane order, starting from 0.
HALVESTRA_HOST_DEVICE inline float reduceLaneColumns(const float* columns, int bin) {
  float sum = 0.0F;
  for (int lane = 0; lane < kHistogramLanes; ++lane) {
    sum += columns[bin * kHistogramLanes + lane];
  }
  return sum;
}

// 140, single-lane tail: six passes of a circular three-tap box filter (bin 35 of each pass takes bin 0
// already smoothed in that pass), then the first four peaks in bin order above 0.8 of the maximum,
// each refined by a parabola. Writes the orientations (radians) to orientations[0 .. count - 1],
// zeros to the other slots, and returns the count.
HALVESTRA_HOST_DEVICE inline int orientationPeaks(float* histogram, float* orientations, SiftKernelFlavor flavor) {
  for (int pass = 0; pass < 6; ++pass) {
    float prev = histogram[kOrientationBins - 1];
    for (int i = 0; i < kOrientationBins - 1; ++i) {
      const float old = histogram[i];
      const float sum = prev + old + histogram[i + 1];
      histogram[i] = flavor == SiftKernelFlavor::Cuda ? sum / 3.0F : sum * 0.33333334F;
      prev = old;
    }
    const float sum = prev + histogram[kOrientationBins - 1] + histogram[0];
    histogram[kOrientationBins - 1] = flavor == SiftKernelFlavor::Cuda ? sum / 3.0F : sum * 0.33333334F;
  }
  float largest = 0.0F;
  for (int i = 0; i < kOrientationBins; ++i) {
    largest = histogram[i] > largest ? histogram[i] : largest;
  }
  const float threshold = 0.8F * largest;
  int count = 0;
  for (int i = 0; i < kOrientationBins && count < kMaximumOrientations; ++i) {
    const float left = histogram[(i + kOrientationBins - 1) % kOrientationBins];
    const float right = histogram[(i + 1) % kOrientationBins];
    const float h = histogram[i];
    if (!(h > threshold && h > left && h > right)) {
      continue;
    }
    float offset = 0.0F;
    if (flavor == SiftKernelFlavor::Cuda) {
      const float den = left - 2.0F * h + right;
      offset = fabsf(den) < 1e-6F ? 0.0F : 0.5F * (left - right) / den;
    } else {
      const float den = right + left - 2.0F * h;
      offset = fabsf(den) < 1e-6F ? 0.0F : -0.5F * (right - left) / den;
    }
    orientations[count] = (static_cast<float>(i) + offset + 0.5F) * kTwoPi / 36.0F;
    ++count;
  }
  for (int slot = count; slot < kMaximumOrientations; ++slot) {
    orientations[slot] = 0.0F;
  }
  return count;
}

// 150: one oriented job (keypoint k, orientation slot o) with its spatial bin on an 8 x 8 grid over the
// plane and its 64-bit sort key (bin, larger sigma first, stronger response first, x, y).
struct OrientedJob {
  float x;
  float y;
  float sigma;
  float angle;
  float response;
  std::uint32_t bin;
  std::uint64_t sort_key;
};

// Truncation of value clamped to [0, high]; NaN gives 0.
HALVESTRA_HOST_DEVICE inline std::uint32_t clampedTruncation(float value, float high) {
  if (!(value > 0.0F)) {
    return 0U;
  }
  return static_cast<std::uint32_t>(value < high ? value : high);
}

HALVESTRA_HOST_DEVICE inline OrientedJob scoreOrientedJob(const float* keypoint_row, float angle, int width,
                                                          int height) {
  OrientedJob job{};
  job.x = keypoint_row[0];
  job.y = keypoint_row[1];
  job.sigma = keypoint_row[2];
  job.response = keypoint_row[3];
  job.angle = angle;
  const std::uint32_t bx = clampedTruncation(job.x * 8.0F / static_cast<float>(width), 7.0F);
  const std::uint32_t by = clampedTruncation(job.y * 8.0F / static_cast<float>(height), 7.0F);
  job.bin = by * 8U + bx;
  const float scale_score = 255.0F - fminf(job.sigma * 32.0F, 255.0F);
  const float response_score = 255.0F - fminf(fabsf(job.response) * 1000.0F, 255.0F);
  const std::uint64_t scale_key = clampedTruncation(scale_score, 255.0F);
  const std::uint64_t response_key = clampedTruncation(response_score, 255.0F);
  const std::uint64_t x_key = clampedTruncation(job.x, 65535.0F);
  const std::uint64_t y_key = clampedTruncation(job.y, 65535.0F);
  job.sort_key = (static_cast<std::uint64_t>(job.bin) << 48) | (scale_key << 40) | (response_key << 32) |
                 (x_key << 16) | y_key;
  return job;
}

// 150, job slot `slot` = 4k + o: when o is below keypoint k's orientation count, its job goes to entry
// `slot` of the job arrays; an empty slot is not written.
HALVESTRA_HOST_DEVICE inline void scoreOrientedJobSlot(const float* keypoints, const std::uint32_t* orient_counts,
                                                       const float* orient_values, std::int64_t slot, int width,
                                                       int height, float* job_x, float* job_y, float* job_sigma,
                                                       float* job_angle, float* job_response, std::uint32_t* job_bins,
                                                       std::uint64_t* job_sort_keys) {
  const std::int64_t k = slot / 4;
  if (static_cast<std::uint32_t>(slot % 4) >= orient_counts[k]) {
    return;
  }
  const OrientedJob job = scoreOrientedJob(keypoints + 4 * k, orient_values[slot], width, height);
  job_x[slot] = job.x;
  job_y[slot] = job.y;
  job_sigma[slot] = job.sigma;
  job_angle[slot] = job.angle;
  job_response[slot] = job.response;
  job_bins[slot] = job.bin;
  job_sort_keys[slot] = job.sort_key;
}

// The square window of one descriptor job.
struct DescriptorWindow {
  // False when the rounded centre lies outside the plane (the descriptor is all zeros).
  bool inside;
  float x;
  float y;
  float angle;
  float sin_angle;
  float cos_angle;
  // Width of one spatial bin: 3 sigma.
  float bin_width;
  int xi;
  int yi;
  int radius;
  // 2 * radius + 1, and its square.
  int side;
  int sample_count;
};

// 180, set-up: rounded centre, rotation, bin width 3 sigma and radius floor(bin width * 5 / sqrt 2 + 0.5).
HALVESTRA_HOST_DEVICE inline DescriptorWindow descriptorWindow(float x, float y, float sigma, float angle,
                                                               int width, int height, SiftKernelFlavor flavor) {
  DescriptorWindow w{};
  const float cx = truncf(x + 0.5F);
  const float cy = truncf(y + 0.5F);
  w.inside = cx >= 0.0F && cx < static_cast<float>(width) && cy >= 0.0F && cy < static_cast<float>(height);
  if (!w.inside) {
    return w;
  }
  w.x = x;
  w.y = y;
  w.angle = angle;
  w.xi = static_cast<int>(cx);
  w.yi = static_cast<int>(cy);
  w.sin_angle = sinf(angle);
  w.cos_angle = cosf(angle);
  w.bin_width = 3.0F * sigma + 1e-12F;
  const float radius = flavor == SiftKernelFlavor::Cuda
                           ? floorf(w.bin_width * 1.41421354F * 5.0F * 0.5F + 0.5F)
                           : floorf(w.bin_width * 3.5355339F + 0.5F);
  w.radius = radius >= static_cast<float>(kMaximumWindowRadius) ? kMaximumWindowRadius
                                                                  : (radius > 0.0F ? static_cast<int>(radius) : 0);
  w.side = 2 * w.radius + 1;
  w.sample_count = w.side * w.side;
  return w;
}

// Up to eight terms of one descriptor sample: histogram index and value.
struct DescriptorContribution {
  int count;
  int index[8];
  float value[8];
};

// 180, sample n of the window (row by row): skipped on the one-pixel border and at zero magnitude;
// otherwise the magnitude times exp(-(xr^2 + yr^2) / 8) is split trilinearly over the 4 x 4 spatial
// cells (row along the rotated y axis) and 8 orientation bins; terms outside the cells or with a
// factor <= 0 are dropped.
HALVESTRA_HOST_DEVICE inline DescriptorContribution descriptorContributions(const DescriptorWindow& w,
                                                                            const float* grad_mag,
                                                                            const float* grad_angle, int width,
                                                                            int height, int n) {
  DescriptorContribution out{};
  out.count = 0;
  const int px = w.xi - w.radius + n % w.side;
  const int py = w.yi - w.radius + n / w.side;
  if (px < 1 || px >= width - 1 || py < 1 || py >= height - 1) {
    return out;
  }
  const int index = py * width + px;
  const float m = grad_mag[index];
  if (m <= 0.0F) {
    return out;
  }
  float theta = grad_angle[index] - w.angle;
  if (theta < 0.0F) {
    theta += kTwoPi;
  }
  if (theta >= kTwoPi) {
    theta -= kTwoPi;
  }
  const float dx = static_cast<float>(px) - w.x;
  const float dy = static_cast<float>(py) - w.y;
  const float xr = (w.cos_angle * dx + w.sin_angle * dy) / w.bin_width;
  const float yr = (w.cos_angle * dy - w.sin_angle * dx) / w.bin_width;
  const float ob = theta * 8.0F / kTwoPi;
  const float weight = expf(-(xr * xr + yr * yr) / 8.0F);
  const float x0 = floorf(xr - 0.5F);
  const float y0 = floorf(yr - 0.5F);
  const float o0 = floorf(ob);
  const float ux = xr - (x0 + 0.5F);
  const float uy = yr - (y0 + 0.5F);
  const float uo = ob - o0;
  const float value = m * weight;
  const int column0 = static_cast<int>(x0) + 2;
  const int row0 = static_cast<int>(y0) + 2;
  const int orientation0 = static_cast<int>(o0);
  for (int iy = 0; iy < 2; ++iy) {
    const int row = row0 + iy;
    const float fy = iy == 0 ? 1.0F - uy : uy;
    if (row < 0 || row > 3 || !(fy > 0.0F)) {
      continue;
    }
    for (int ix = 0; ix < 2; ++ix) {
      const int column = column0 + ix;
      const float fx = ix == 0 ? 1.0F - ux : ux;
      if (column < 0 || column > 3 || !(fx > 0.0F)) {
        continue;
      }
      for (int io = 0; io < 2; ++io) {
        const float fo = io == 0 ? 1.0F - uo : uo;
        if (!(fo > 0.0F)) {
          continue;
        }
        const int bin = (((orientation0 + io) % 8) + 8) % 8;
        out.index[out.count] = row * 32 + column * 8 + bin;
        out.value[out.count] = value * fx * fy * fo;
        ++out.count;
      }
    }
  }
  return out;
}

// Sequential accumulation of one descriptor sample.
HALVESTRA_HOST_DEVICE inline void addDescriptorContribution(const DescriptorContribution& c, float* histogram) {
  for (int k = 0; k < c.count; ++k) {
    histogram[c.index[k]] += c.value[k];
  }
}

// Lane-private accumulation into a lane's column (128 * kHistogramLanes floats, bin-major).
HALVESTRA_HOST_DEVICE inline void addDescriptorContributionToLane(const DescriptorContribution& c, float* columns,
                                                                  int lane) {
  for (int k = 0; k < c.count; ++k) {
    columns[c.index[k] * kHistogramLanes + lane] += c.value[k];
  }
}

// 180, single-lane tail: L2 normalisation, clipping at 0.2, L2 normalisation again, and with root_sift
// L1 normalisation followed by the square root. Sums run in index order; the 1e-12 terms keep an
// all-zero histogram all zeros.
HALVESTRA_HOST_DEVICE inline void normalizeDescriptor(float* h, bool root_sift, SiftKernelFlavor flavor) {
  const auto scale_by_norm = [&](float norm) {
    if (flavor == SiftKernelFlavor::Cuda) {
      const float inverse = 1.0F / norm;
      for (int i = 0; i < kDescriptorBins; ++i) {
        h[i] *= inverse;
      }
    } else {
      for (int i = 0; i < kDescriptorBins; ++i) {
        h[i] /= norm;
      }
    }
  };
  float squares = 0.0F;
  for (int i = 0; i < kDescriptorBins; ++i) {
    squares += h[i] * h[i];
  }
  scale_by_norm(sqrtf(squares) + 1e-12F);
  squares = 0.0F;
  for (int i = 0; i < kDescriptorBins; ++i) {
    h[i] = h[i] > 0.2F ? 0.2F : h[i];
    squares += h[i] * h[i];
  }
  scale_by_norm(sqrtf(squares) + 1e-12F);
  if (!root_sift) {
    return;
  }
  float l1 = 0.0F;
  for (int i = 0; i < kDescriptorBins; ++i) {
    l1 += h[i];
  }
  l1 += 1e-12F;
  for (int i = 0; i < kDescriptorBins; ++i) {
    h[i] = sqrtf(h[i] / l1);
  }
}

HALVESTRA_HOST_DEVICE inline std::uint32_t floatBits(float value) {
#if defined(__CUDA_ARCH__)
  return __float_as_uint(value);
#else
  return std::bit_cast<std::uint32_t>(value);
#endif
}

// 190: IEEE 754 half precision, nearest with ties to even (subnormals kept, overflow to infinity);
// NaN becomes 0 and an infinity the largest finite half of its sign.
HALVESTRA_HOST_DEVICE inline std::uint16_t packHalfNearestEven(float value) {
  if (value != value) {
    return 0U;
  }
  const std::uint32_t bits = floatBits(value);
  const std::uint16_t sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000U);
  const std::uint32_t magnitude = bits & 0x7FFFFFFFU;
  if (magnitude == 0x7F800000U) {
    return static_cast<std::uint16_t>(sign | 0x7BFFU);
  }
  if (magnitude >= 0x477FF000U) {
    // At or above 65520 the nearest half is beyond 65504: infinity.
    return static_cast<std::uint16_t>(sign | 0x7C00U);
  }
  if (magnitude >= 0x38800000U) {
    // Normal half: rebias the exponent, round the 13 dropped mantissa bits to nearest even.
    const std::uint32_t rebased = magnitude - 0x38000000U;
    const std::uint32_t lsb = (rebased >> 13) & 1U;
    return static_cast<std::uint16_t>(sign | ((rebased + 0x0FFFU + lsb) >> 13));
  }
  if (magnitude < 0x33000000U) {
    // Below half of the smallest subnormal (2^-25): rounds to zero (2^-25 itself is a tie to even 0).
    return sign;
  }
  // Subnormal half: shift the full mantissa (with its hidden bit) into place and round to nearest even.
  const std::uint32_t exponent = magnitude >> 23;
  const std::uint32_t mantissa = (magnitude & 0x007FFFFFU) | 0x00800000U;
  const std::uint32_t shift = 126U - exponent;
  const std::uint32_t half_mantissa = mantissa >> shift;
  const std::uint32_t remainder = mantissa & ((1U << shift) - 1U);
  const std::uint32_t halfway = 1U << (shift - 1U);
  const std::uint32_t round_up = (remainder > halfway || (remainder == halfway && (half_mantissa & 1U) != 0U)) ? 1U : 0U;
  return static_cast<std::uint16_t>(sign | (half_mantissa + round_up));
}

// The Vulkan pipeline's host packing: NaN becomes 0, values beyond +-65504 saturate, exponents below
// the normal range give a signed zero, and the mantissa is (m + 0x0FFF) >> 13, so ties round toward
// zero and there are no subnormals.
HALVESTRA_HOST_DEVICE inline std::uint16_t packHalfTowardZeroTies(float value) {
  if (value != value) {
    return 0U;
  }
  if (value > 65504.0F) {
    value = 65504.0F;
  } else if (value < -65504.0F) {
    value = -65504.0F;
  }
  const std::uint32_t bits = floatBits(value);
  const std::uint32_t sign = (bits >> 31) & 1U;
  const std::uint32_t exponent = (bits >> 23) & 0xFFU;
  const std::uint32_t mantissa = bits & 0x007FFFFFU;
  if (exponent <= 112U) {
    return static_cast<std::uint16_t>(sign << 15);
  }
  if (exponent >= 143U) {
    return static_cast<std::uint16_t>((sign << 15) | (31U << 10));
  }
  std::uint32_t half_exponent = exponent - 112U;
  std::uint32_t half_mantissa = (mantissa + 0x0FFFU) >> 13;
  if (half_mantissa >= 1024U) {
    half_mantissa = 0U;
    half_exponent = half_exponent + 1U > 31U ? 31U : half_exponent + 1U;
  }
  return static_cast<std::uint16_t>((sign << 15) | (half_exponent << 10) | half_mantissa);
}

// The float value of an IEEE 754 half (exact; subnormals, infinities and NaN included).
HALVESTRA_HOST_DEVICE inline float unpackHalf(std::uint16_t half) {
  const std::uint32_t sign = static_cast<std::uint32_t>(half & 0x8000U) << 16;
  const std::uint32_t exponent = (half >> 10) & 0x1FU;
  const std::uint32_t mantissa = half & 0x03FFU;
  float magnitude = 0.0F;
  if (exponent == 0U) {
    magnitude = static_cast<float>(mantissa) * 5.9604645e-8F;  // 2^-24
  } else if (exponent == 31U) {
    magnitude = mantissa == 0U ? __builtin_inff() : __builtin_nanf("");
  } else {
    magnitude = ldexpf(static_cast<float>(mantissa | 0x0400U), static_cast<int>(exponent) - 25);
  }
  return sign != 0U ? -magnitude : magnitude;
}

}  // namespace halvestra::algorithms::keypoints_detector::kernels
