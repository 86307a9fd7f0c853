#pragma once

// Per-element bodies of the extremum, compaction and refinement kernels, and the per-lane phases of
// the stable tile scan. Planes are dense octave planes (sample (x, y) at y * width + x) unless a pitch
// is given.
//
// The stable tile kernels run one block of kStableTileLanes lanes per tile of slots:
//   count:   scan[t] = stableSlotKept(t); barrier;
//            for d = 1, 2, ..., 128: v = stableScanPartner(scan, t, d); barrier; scan[t] += v; barrier;
//            lane 0 writes scan[255] as the tile's count.
//   scatter: the same scan, then stableScatterSlot for every kept slot.

#include <math.h>

#include <cstdint>

#include "algorithms/keypoints_detector/sift_kernel_contract.h"
#include "base/gpu/libgpu/cuda/host_device.h"

namespace halvestra::algorithms::keypoints_detector::kernels {

using kernel_contract::GaussianOctaveLevels;
using kernel_contract::Input;
using kernel_contract::PackedCandidate;
using kernel_contract::RefinedKeypointRecord;
using kernel_contract::StableCompactParameters;

// Lanes of one stable compaction block, one per slot of its tile.
inline constexpr int kStableTileLanes = 256;

// 070: 1 when (x, y) of the centre layer is an extremum of its 26 neighbours in prev, cur and next
// (non-strict, so plateaus qualify) beyond 0.8 * threshold in magnitude; 0 on the outermost rows and
// columns and for NaN.
HALVESTRA_HOST_DEVICE inline std::uint8_t extremumFlagAt(const float* prev, const float* cur, const float* next,
                                                         float threshold, int x, int y, int width, int height,
                                                         int pitch_bytes) {
  if (x < 1 || x >= width - 1 || y < 1 || y >= height - 1) {
    return 0;
  }
  const int pitch = pitch_bytes / 4;
  const float v = cur[y * width + x];
  const float bound = 0.8F * threshold;
  bool is_max = v >= bound;
  bool is_min = v <= -bound;
  for (int dy = -1; dy <= 1; ++dy) {
    for (int dx = -1; dx <= 1; ++dx) {
      const int index = (y + dy) * pitch + (x + dx);
      const float below = prev[index];
      const float above = next[index];
      is_max = is_max && v >= below && v >= above;
      is_min = is_min && v <= below && v <= above;
      if (dx != 0 || dy != 0) {
        const float beside = cur[index];
        is_max = is_max && v >= beside;
        is_min = is_min && v <= beside;
      }
    }
  }
  return (is_max || is_min) ? 1 : 0;
}

// The candidate record of flag slot `slot` of a plane `width` wide.
template <class Flag>
HALVESTRA_HOST_DEVICE inline PackedCandidate candidateOfSlot(const Flag* flags, int slot, int width) {
  return PackedCandidate{slot % width, slot / width, static_cast<std::uint32_t>(flags[slot])};
}

// Whether a refined record takes part in the refined compaction: valid >= 0.5 (NaN is not) and its
// row, y truncated toward zero, inside [0, height).
HALVESTRA_HOST_DEVICE inline bool refinedRecordKept(const RefinedKeypointRecord& record, int height) {
  if (!(record.valid >= 0.5F)) {
    return false;
  }
  const float row = truncf(record.y);
  return row >= 0.0F && row < static_cast<float>(height);
}

// The row of a kept refined record.
HALVESTRA_HOST_DEVICE inline int refinedRecordRow(const RefinedKeypointRecord& record) {
  return static_cast<int>(truncf(record.y));
}

// 085 and 095, first phase: 1 when input slot `slot` is kept.
template <class Flag>
HALVESTRA_HOST_DEVICE inline std::uint32_t stableSlotKept(const Flag* flags, const RefinedKeypointRecord* records,
                                                          const StableCompactParameters& params, int slot) {
  if (slot >= params.count) {
    return 0U;
  }
  if (params.input == Input::Flags) {
    return flags[slot] != 0 ? 1U : 0U;
  }
  return refinedRecordKept(records[slot], params.height) ? 1U : 0U;
}

// One Hillis-Steele step, read phase: the value lane `lane` adds after the barrier.
HALVESTRA_HOST_DEVICE inline std::uint32_t stableScanPartner(const std::uint32_t* scan, int lane, int distance) {
  return lane >= distance ? scan[lane - distance] : 0U;
}

// 095, last phase: writes kept slot `slot` (inclusive scan value `inclusive` in its tile) to
// tile_offset + inclusive - 1 of the candidate or record output.
template <class Flag>
HALVESTRA_HOST_DEVICE inline void stableScatterSlot(const Flag* flags, const RefinedKeypointRecord* records,
                                                    const StableCompactParameters& params, int slot,
                                                    std::int32_t tile_offset, std::uint32_t inclusive,
                                                    PackedCandidate* candidates_out,
                                                    RefinedKeypointRecord* records_out) {
  const std::int32_t position = tile_offset + static_cast<std::int32_t>(inclusive) - 1;
  if (params.input == Input::Flags) {
    candidates_out[position] = candidateOfSlot(flags, slot, params.width);
  } else {
    records_out[position] = records[slot];
  }
}

// DoG layer `layer` (0 .. 4) at dense index `index`: Gaussian level layer + 1 minus level layer.
HALVESTRA_HOST_DEVICE inline float dogLayerAt(const GaussianOctaveLevels& levels, int layer, int index) {
  return levels.level[layer + 1][index] - levels.level[layer][index];
}

// First and second derivatives of the DoG at (x, y) of the centre layer flag_level + 1, against its
// true lower (flag_level) and upper (flag_level + 2) neighbours.
struct RefinementDerivatives {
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

HALVESTRA_HOST_DEVICE inline RefinementDerivatives refinementDerivativesAt(const GaussianOctaveLevels& levels,
                                                                           int flag_level, int x, int y,
                                                                           int width) {
  const int lo = flag_level;
  const int c = flag_level + 1;
  const int up = flag_level + 2;
  const int i = y * width + x;
  const auto d = [&](int layer, int offset) { return dogLayerAt(levels, layer, i + offset); };
  RefinementDerivatives r;
  r.v = d(c, 0);
  const float right = d(c, 1);
  const float left = d(c, -1);
  const float down = d(c, width);
  const float top = d(c, -width);
  const float upper = d(up, 0);
  const float lower = d(lo, 0);
  r.gx = 0.5F * (right - left);
  r.gy = 0.5F * (down - top);
  r.gs = 0.5F * (upper - lower);
  r.dxx = right + left - 2.0F * r.v;
  r.dyy = down + top - 2.0F * r.v;
  r.dss = upper + lower - 2.0F * r.v;
  r.dxy = 0.25F * (d(c, width + 1) - d(c, width - 1) - d(c, 1 - width) + d(c, -width - 1));
  r.dxs = 0.25F * (d(up, 1) - d(up, -1) - d(lo, 1) + d(lo, -1));
  r.dys = 0.25F * (d(up, width) - d(up, -width) - d(lo, width) + d(lo, -width));
  return r;
}

// The solution o of H o = -g by Cramer's rule; false when |det H| < 1e-10.
HALVESTRA_HOST_DEVICE inline bool solveRefinementOffset(const RefinementDerivatives& d, float* ox, float* oy,
                                                        float* os) {
  const float a = d.dxx;
  const float b = d.dxy;
  const float c = d.dxs;
  const float e = d.dyy;
  const float f = d.dys;
  const float h = d.dss;
  const float minor_eh = e * h - f * f;
  const float minor_bh = b * h - f * c;
  const float minor_bf = b * f - e * c;
  const float det = a * minor_eh - b * minor_bh + c * minor_bf;
  if (!(fabsf(det) >= 1e-10F)) {
    return false;
  }
  const float r0 = -d.gx;
  const float r1 = -d.gy;
  const float r2 = -d.gs;
  *ox = (r0 * minor_eh - b * (r1 * h - f * r2) + c * (r1 * f - e * r2)) / det;
  *oy = (a * (r1 * h - f * r2) - r0 * minor_bh + c * (b * r2 - r1 * c)) / det;
  *os = (a * (e * r2 - r1 * f) - b * (b * r2 - r1 * c) + r0 * minor_bf) / det;
  return true;
}

// 100: refines candidate (x, y) of flag level flag_level (centre DoG layer flag_level + 1) to sub-pixel
// position and scale. Up to five one-pixel moves toward the interpolated extremum; after the fifth move
// the offsets from before it stay in use at the moved position. Accepted records are in input-image
// pixels (octave pixels times octave_scale); every rejection gives kRejectedRefinedRecord.
HALVESTRA_HOST_DEVICE inline RefinedKeypointRecord refineCandidate(const GaussianOctaveLevels& levels,
                                                                   PackedCandidate candidate, int width,
                                                                   int height, int flag_level,
                                                                   float octave_scale, float sigma_base,
                                                                   float edge_ratio, float contrast_threshold) {
  const RefinedKeypointRecord rejected = kernel_contract::kRejectedRefinedRecord;
  int x = candidate.x;
  int y = candidate.y;
  if (x < 1 || y < 1 || x + 1 >= width || y + 1 >= height) {
    return rejected;
  }
  RefinementDerivatives d{};
  float ox = 0.0F;
  float oy = 0.0F;
  float os = 0.0F;
  int moves = 0;
  while (true) {
    if (x < 1 || x > width - 2 || y < 1 || y > height - 2) {
      return rejected;
    }
    d = refinementDerivativesAt(levels, flag_level, x, y, width);
    if (!solveRefinementOffset(d, &ox, &oy, &os)) {
      return rejected;
    }
    const int mx = (ox > 0.6F && x < width - 2) ? 1 : ((ox < -0.6F && x > 1) ? -1 : 0);
    const int my = (oy > 0.6F && y < height - 2) ? 1 : ((oy < -0.6F && y > 1) ? -1 : 0);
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
  const float centre = dogLayerAt(levels, flag_level + 1, y * width + x);
  const float response = centre + 0.5F * (d.gx * ox + d.gy * oy + d.gs * os);
  const float det2 = d.dxx * d.dyy - d.dxy * d.dxy;
  const float trace = d.dxx + d.dyy;
  const float ratio = det2 == 0.0F ? -1.0F : (trace * trace) / det2;
  const float ratio_limit = (edge_ratio + 1.0F) * (edge_ratio + 1.0F) / edge_ratio;
  const float refined_x = static_cast<float>(x) + ox;
  const float refined_y = static_cast<float>(y) + oy;
  const float refined_level = static_cast<float>(flag_level) + os;
  const bool accepted = fabsf(response) > contrast_threshold && ratio >= 0.0F && ratio < ratio_limit &&
                        fabsf(ox) < 1.5F && fabsf(oy) < 1.5F && fabsf(os) < 1.5F && refined_x >= 0.0F &&
                        refined_x <= static_cast<float>(width - 1) && refined_y >= 0.0F &&
                        refined_y <= static_cast<float>(height - 1) && refined_level >= -1.0F &&
                        refined_level <= 4.0F;
  if (!accepted) {
    return rejected;
  }
  return RefinedKeypointRecord{refined_x * octave_scale, refined_y * octave_scale,
                               sigma_base * powf(2.0F, refined_level / 3.0F) * octave_scale,
                               static_cast<float>(flag_level), response, 1.0F};
}

}  // namespace halvestra::algorithms::keypoints_detector::kernels
