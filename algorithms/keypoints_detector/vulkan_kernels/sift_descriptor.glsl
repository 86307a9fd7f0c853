// The per-sample part of the SIFT descriptor kernels (180), shared by the atomic and the repeatable
// module. One work group of 128 invocations per job (x, y, sigma, angle in degrees, response; octave
// pixels). The window is square with radius floor(3 sigma * 5 / sqrt 2 + 0.5) around the rounded
// centre; samples on the one-pixel border or with zero magnitude are skipped; each sample's
// magnitude times exp(-(xr^2 + yr^2) / 8) is spread trilinearly over 4 x 4 cells and 8 orientation
// bins (histogram index row * 32 + column * 8 + bin). The arithmetic is kept free of contraction.
//
// The including kernel declares bindings 0 (magnitude), 1 (angle), 2 (jobs, seven floats each) and
// 3 (descriptors, 128 floats per job), and the push-constant block `parameters`.

#ifndef HALVESTRA_SIFT_DESCRIPTOR_GLSL
#define HALVESTRA_SIFT_DESCRIPTOR_GLSL

const float kTwoPi = 6.2831855;
const int kDescriptorBins = 128;
const int kMaximumWindowRadius = 16383;

struct DescriptorWindow {
  bool inside;
  float x;
  float y;
  float angle;
  float sin_angle;
  float cos_angle;
  float bin_width;
  int xi;
  int yi;
  int radius;
  int side;
  int sample_count;
};

// The job this work group describes: its flattened work-group number.
uint descriptorJobIndex() {
  const uvec3 group = halvestraWorkGroupID();
  return group.y * parameters.halvestra_dispatch_base.w + group.x;
}

DescriptorWindow descriptorWindow(uint job) {
  DescriptorWindow w;
  const float x = jobs.values[7u * job + 0u];
  const float y = jobs.values[7u * job + 1u];
  const float sigma = jobs.values[7u * job + 2u];
  const float degrees = jobs.values[7u * job + 3u];
  const float cx = trunc(x + 0.5);
  const float cy = trunc(y + 0.5);
  w.inside = cx >= 0.0 && cx < float(parameters.width) && cy >= 0.0 && cy < float(parameters.height);
  w.x = x;
  w.y = y;
  precise float angle = degrees * 3.1415927 / 180.0;
  w.angle = angle;
  w.xi = int(cx);
  w.yi = int(cy);
  w.sin_angle = sin(angle);
  w.cos_angle = cos(angle);
  precise float bin_width = 3.0 * sigma + 1e-12;
  w.bin_width = bin_width;
  precise float radius = floor(bin_width * 3.5355339 + 0.5);
  w.radius = radius >= float(kMaximumWindowRadius) ? kMaximumWindowRadius : (radius > 0.0 ? int(radius) : 0);
  w.side = 2 * w.radius + 1;
  w.sample_count = w.inside ? w.side * w.side : 0;
  return w;
}

// Sample n of the window: up to eight (index, value) terms; returns their count.
int descriptorContributions(DescriptorWindow w, int n, out int indices[8], out float values[8]) {
  const int width = parameters.width;
  const int height = parameters.height;
  const int px = w.xi - w.radius + n % w.side;
  const int py = w.yi - w.radius + n / w.side;
  int count = 0;
  for (int k = 0; k < 8; ++k) {
    indices[k] = 0;
    values[k] = 0.0;
  }
  if (px < 1 || px >= width - 1 || py < 1 || py >= height - 1) {
    return 0;
  }
  const int index = py * width + px;
  const float m = magnitude.values[index];
  if (m <= 0.0) {
    return 0;
  }
  precise float theta = angle.values[index] - w.angle;
  if (theta < 0.0) {
    theta += kTwoPi;
  }
  if (theta >= kTwoPi) {
    theta -= kTwoPi;
  }
  precise float dx = float(px) - w.x;
  precise float dy = float(py) - w.y;
  precise float xr = (w.cos_angle * dx + w.sin_angle * dy) / w.bin_width;
  precise float yr = (w.cos_angle * dy - w.sin_angle * dx) / w.bin_width;
  precise float ob = theta * 8.0 / kTwoPi;
  precise float weight = exp(-(xr * xr + yr * yr) / 8.0);
  precise float x0 = floor(xr - 0.5);
  precise float y0 = floor(yr - 0.5);
  const float o0 = floor(ob);
  precise float ux = xr - (x0 + 0.5);
  precise float uy = yr - (y0 + 0.5);
  precise float uo = ob - o0;
  precise float value = m * weight;
  const int column0 = int(x0) + 2;
  const int row0 = int(y0) + 2;
  const int orientation0 = int(o0);
  for (int iy = 0; iy < 2; ++iy) {
    const int row = row0 + iy;
    precise float fy = iy == 0 ? 1.0 - uy : uy;
    if (row < 0 || row > 3 || !(fy > 0.0)) {
      continue;
    }
    for (int ix = 0; ix < 2; ++ix) {
      const int column = column0 + ix;
      precise float fx = ix == 0 ? 1.0 - ux : ux;
      if (column < 0 || column > 3 || !(fx > 0.0)) {
        continue;
      }
      for (int io = 0; io < 2; ++io) {
        precise float fo = io == 0 ? 1.0 - uo : uo;
        if (!(fo > 0.0)) {
          continue;
        }
        const int bin = (((orientation0 + io) % 8) + 8) % 8;
        precise float term = value * fx * fy * fo;
        indices[count] = row * 32 + column * 8 + bin;
        values[count] = term;
        ++count;
      }
    }
  }
  return count;
}

// Normalisation of a finished histogram in place (one invocation): L2, clip at 0.2, L2 again, and
// with root_sift L1 followed by square roots. Sums run in index order.
#define HALVESTRA_NORMALIZE_DESCRIPTOR(HIST, ROOT_SIFT)        \
  {                                                            \
    precise float squares = 0.0;                               \
    for (int i = 0; i < kDescriptorBins; ++i) {                \
      squares += HIST(i) * HIST(i);                            \
    }                                                          \
    precise float norm = sqrt(squares) + 1e-12;                \
    for (int i = 0; i < kDescriptorBins; ++i) {                \
      HIST(i) = HIST(i) / norm;                                \
    }                                                          \
    squares = 0.0;                                             \
    for (int i = 0; i < kDescriptorBins; ++i) {                \
      HIST(i) = HIST(i) > 0.2 ? 0.2 : HIST(i);                 \
      squares += HIST(i) * HIST(i);                            \
    }                                                          \
    norm = sqrt(squares) + 1e-12;                              \
    for (int i = 0; i < kDescriptorBins; ++i) {                \
      HIST(i) = HIST(i) / norm;                                \
    }                                                          \
    if (ROOT_SIFT) {                                           \
      precise float l1 = 0.0;                                  \
      for (int i = 0; i < kDescriptorBins; ++i) {              \
        l1 += HIST(i);                                         \
      }                                                        \
      l1 += 1e-12;                                             \
      for (int i = 0; i < kDescriptorBins; ++i) {              \
        HIST(i) = sqrt(HIST(i) / l1);                          \
      }                                                        \
    }                                                          \
  }

#endif  // HALVESTRA_SIFT_DESCRIPTOR_GLSL
