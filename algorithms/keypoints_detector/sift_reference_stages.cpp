#include "algorithms/keypoints_detector/sift_reference_stages.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>

#include "algorithms/keypoints_detector/kernels/sift_extrema_bodies.h"
#include "algorithms/keypoints_detector/kernels/sift_scale_space_bodies.h"
#include "algorithms/keypoints_detector/sift_stable_emission.h"
#include "base/core/rassert.h"
#include "base/parallel/parallel_for.h"

namespace halvestra::algorithms::sift_reference {

namespace kernels = keypoints_detector::kernels;
using keypoints_detector::kernel_contract::GaussianOctaveLevels;
using keypoints_detector::kernel_contract::Input;

namespace {

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define HALVESTRA_FMA_CLONES __attribute__((target_clones("fma", "default")))
#else
#define HALVESTRA_FMA_CLONES
#endif

// Indices of an element-wise loop handed to one thread at least.
constexpr std::size_t kElementGrain = 16384;

// Calls body(i) for i in [0, count) on several threads; grain is in indices.
template <class Body>
void forEachIndex(std::int64_t count, std::size_t grain, const Body& body) {
  base::parallel::parallelForChunks(static_cast<std::size_t>(count), grain, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      body(static_cast<std::int64_t>(i));
    }
  });
}

// Calls body(y) for every row of a plane `width` wide, rows split over threads.
template <class Body>
void forEachRow(std::int32_t height, std::int32_t width, const Body& body) {
  forEachIndex(height, std::max<std::size_t>(1U, kElementGrain / static_cast<std::size_t>(std::max(width, 1))),
               [&](std::int64_t y) { body(static_cast<std::int32_t>(y)); });
}

// Calls body(y_begin, y_end) for chunks of the rows of a plane `width` wide, chunks split over threads.
template <class Body>
void forEachRowChunk(std::int32_t height, std::int32_t width, const Body& body) {
  base::parallel::parallelForChunks(
      static_cast<std::size_t>(height), std::max<std::size_t>(1U, kElementGrain / static_cast<std::size_t>(std::max(width, 1))),
      [&](std::size_t begin, std::size_t end) { body(static_cast<std::int32_t>(begin), static_cast<std::int32_t>(end)); });
}

// The blur passes run their explicit fused multiply-adds as single instructions where the CPU has them;
// a fused multiply-add is exact, so both versions give the same bits.
HALVESTRA_FMA_CLONES void blurRowsHorizontal(const float* src, float* dst, const float* weights, std::int32_t radius,
                                             std::int32_t width, std::int32_t pitch_bytes, std::int32_t y_begin,
                                             std::int32_t y_end) {
  for (std::int32_t y = y_begin; y < y_end; ++y) {
    float* out = dst + static_cast<std::ptrdiff_t>(y) * (pitch_bytes / 4);
    for (std::int32_t x = 0; x < width; ++x) {
      out[x] = kernels::gaussianBlurHorizontalAt(src, weights, radius, x, y, width, pitch_bytes);
    }
  }
}

HALVESTRA_FMA_CLONES void blurRowsVertical(const float* src, float* dst, const float* weights, std::int32_t radius,
                                           std::int32_t width, std::int32_t height, std::int32_t pitch_bytes,
                                           std::int32_t y_begin, std::int32_t y_end) {
  for (std::int32_t y = y_begin; y < y_end; ++y) {
    float* out = dst + static_cast<std::ptrdiff_t>(y) * (pitch_bytes / 4);
    for (std::int32_t x = 0; x < width; ++x) {
      out[x] = kernels::gaussianBlurVerticalAt(src, weights, radius, x, y, height, pitch_bytes);
    }
  }
}

SiftPlane makePlane(std::int32_t width, std::int32_t height) {
  RASSERT(width > 0 && height > 0, 0x7fe0a4b93c2d5816ULL, "width", width, "height", height);
  SiftPlane plane;
  plane.width = width;
  plane.height = height;
  plane.values.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0.0F);
  return plane;
}

std::size_t pixelCount(const SiftPlane& plane) {
  return static_cast<std::size_t>(plane.width) * static_cast<std::size_t>(plane.height);
}

void requireSameShape(const SiftPlane& a, const SiftPlane& b) {
  RASSERT(a.width == b.width && a.height == b.height && a.values.size() == pixelCount(a) &&
              b.values.size() == pixelCount(b),
          0x2a5d8e03f7b1c694ULL, a.width, a.height, b.width, b.height);
}

// One block of the stable tile kernels, lanes run one after another between the barriers: the kept
// phase and the eight Hillis-Steele steps; scan holds the inclusive scan afterwards.
void scanTile(const std::uint8_t* flags, const RefinedRecord* records, const StableCompactParameters& params,
              std::int32_t tile, std::array<std::uint32_t, kernels::kStableTileLanes>& scan) {
  for (int lane = 0; lane < kernels::kStableTileLanes; ++lane) {
    scan[static_cast<std::size_t>(lane)] =
        kernels::stableSlotKept(flags, records, params, tile * kernels::kStableTileLanes + lane);
  }
  std::array<std::uint32_t, kernels::kStableTileLanes> partner{};
  for (int distance = 1; distance < kernels::kStableTileLanes; distance *= 2) {
    for (int lane = 0; lane < kernels::kStableTileLanes; ++lane) {
      partner[static_cast<std::size_t>(lane)] = kernels::stableScanPartner(scan.data(), lane, distance);
    }
    for (int lane = 0; lane < kernels::kStableTileLanes; ++lane) {
      scan[static_cast<std::size_t>(lane)] += partner[static_cast<std::size_t>(lane)];
    }
  }
}

std::int32_t tilesOf(const StableCompactParameters& params) {
  RASSERT((params.input == Input::Flags || params.input == Input::Refined) && params.count > 0 &&
              params.width > 0 && params.height > 0,
          0xe1a6f03c5b2d8974ULL, params.count, params.width, params.height);
  return static_cast<std::int32_t>(siftCompactTiles(static_cast<std::size_t>(params.count)));
}

std::vector<std::int32_t> stableOffsets(const std::uint8_t* flags, const RefinedRecord* records,
                                        const StableCompactParameters& params, std::int64_t expected) {
  const std::vector<std::int32_t> counts = stableTileCounts(flags, records, params);
  std::vector<std::int32_t> offsets(counts.size());
  buildSiftStableTileOffsets(counts, offsets, static_cast<std::size_t>(params.count), expected);
  return offsets;
}

// 140, one block: the histogram of one keypoint (sample order, or lane-private columns reduced in lane
// order), then the single-lane tail.
void orientKeypoint(const float* keypoint_row, const float* grad_mag, const float* grad_angle, std::int32_t width,
                    std::int32_t height, float coordinate_scale, SiftHistogramAccumulation accumulation,
                    SiftKernelFlavor flavor, std::uint32_t* count, float* values) {
  const kernels::OrientationWindow window =
      kernels::orientationWindow(keypoint_row, coordinate_scale, width, height, flavor);
  std::array<float, kernels::kOrientationBins> histogram{};
  if (accumulation == SiftHistogramAccumulation::LanePrivate) {
    std::array<float, kernels::kOrientationBins * kernels::kHistogramLanes> columns{};
    for (int lane = 0; lane < kernels::kHistogramLanes; ++lane) {
      for (int n = lane; n < window.sample_count; n += kernels::kHistogramLanes) {
        const kernels::OrientationContribution c =
            kernels::orientationContribution(window, grad_mag, grad_angle, width, n, flavor);
        if (c.used) {
          kernels::addOrientationContributionToLane(c, columns.data(), lane);
        }
      }
    }
    for (int bin = 0; bin < kernels::kOrientationBins; ++bin) {
      histogram[static_cast<std::size_t>(bin)] = kernels::reduceLaneColumns(columns.data(), bin);
    }
  } else {
    for (int n = 0; n < window.sample_count; ++n) {
      const kernels::OrientationContribution c =
          kernels::orientationContribution(window, grad_mag, grad_angle, width, n, flavor);
      if (c.used) {
        kernels::addOrientationContribution(c, histogram.data());
      }
    }
  }
  *count = static_cast<std::uint32_t>(kernels::orientationPeaks(histogram.data(), values, flavor));
}

// 180, one block: the descriptor histogram of one job, then the normalisation tail.
void describeJob(float x, float y, float sigma, float angle, const float* grad_mag, const float* grad_angle,
                 std::int32_t width, std::int32_t height, bool root_sift, SiftHistogramAccumulation accumulation,
                 SiftKernelFlavor flavor, float* histogram) {
  std::fill(histogram, histogram + kernels::kDescriptorBins, 0.0F);
  const kernels::DescriptorWindow window = kernels::descriptorWindow(x, y, sigma, angle, width, height, flavor);
  if (!window.inside) {
    return;
  }
  if (accumulation == SiftHistogramAccumulation::LanePrivate) {
    std::vector<float> columns(static_cast<std::size_t>(kernels::kDescriptorBins) * kernels::kHistogramLanes, 0.0F);
    for (int lane = 0; lane < kernels::kHistogramLanes; ++lane) {
      for (int n = lane; n < window.sample_count; n += kernels::kHistogramLanes) {
        kernels::addDescriptorContributionToLane(
            kernels::descriptorContributions(window, grad_mag, grad_angle, width, height, n), columns.data(), lane);
      }
    }
    for (int bin = 0; bin < kernels::kDescriptorBins; ++bin) {
      histogram[bin] = kernels::reduceLaneColumns(columns.data(), bin);
    }
  } else {
    for (int n = 0; n < window.sample_count; ++n) {
      kernels::addDescriptorContribution(
          kernels::descriptorContributions(window, grad_mag, grad_angle, width, height, n), histogram);
    }
  }
  kernels::normalizeDescriptor(histogram, root_sift, flavor);
}

}  // namespace


void gaussianBlurHorizontalGrid(const float* src, float* dst, const float* weights, std::int32_t radius,
                                std::int32_t width, std::int32_t height, std::int32_t pitch_bytes) {
  forEachRowChunk(height, width, [&](std::int32_t y_begin, std::int32_t y_end) {
    blurRowsHorizontal(src, dst, weights, radius, width, pitch_bytes, y_begin, y_end);
  });
}

void gaussianBlurVerticalGrid(const float* src, float* dst, const float* weights, std::int32_t radius,
                              std::int32_t width, std::int32_t height, std::int32_t pitch_bytes) {
  forEachRowChunk(height, width, [&](std::int32_t y_begin, std::int32_t y_end) {
    blurRowsVertical(src, dst, weights, radius, width, height, pitch_bytes, y_begin, y_end);
  });
}

void grayU8ToF32Grid(const std::uint8_t* src, float* dst, std::int32_t width, std::int32_t height,
                     std::int32_t src_pitch_bytes) {
  forEachRow(height, width, [&](std::int32_t y) {
    for (std::int32_t x = 0; x < width; ++x) {
      dst[static_cast<std::ptrdiff_t>(y) * width + x] = kernels::grayU8ToF32At(src, x, y, src_pitch_bytes);
    }
  });
}

void downsampleOctaveBaseGrid(const float* src, float* dst, std::int32_t src_width, std::int32_t src_height,
                              std::int32_t src_pitch_bytes) {
  const std::int32_t width = src_width / 2;
  forEachRow(src_height / 2, width, [&](std::int32_t y) {
    for (std::int32_t x = 0; x < width; ++x) {
      dst[static_cast<std::ptrdiff_t>(y) * width + x] = kernels::downsampleOctaveBaseAt(src, x, y, src_pitch_bytes);
    }
  });
}

void buildDogGrid(const float* lower, const float* upper, float* dog, std::int32_t width, std::int32_t height,
                  std::int32_t pitch_bytes) {
  const std::int32_t pitch = pitch_bytes / 4;
  forEachRow(height, width, [&](std::int32_t y) {
    for (std::int32_t x = 0; x < width; ++x) {
      dog[static_cast<std::ptrdiff_t>(y) * pitch + x] = kernels::dogAt(lower, upper, x, y, pitch_bytes);
    }
  });
}

void detectExtremaFlagsGrid(const float* prev, const float* cur, const float* next, std::uint8_t* flags,
                            float threshold, std::int32_t width, std::int32_t height, std::int32_t pitch_bytes) {
  forEachRow(height, width, [&](std::int32_t y) {
    for (std::int32_t x = 0; x < width; ++x) {
      flags[static_cast<std::ptrdiff_t>(y) * width + x] =
          kernels::extremumFlagAt(prev, cur, next, threshold, x, y, width, height, pitch_bytes);
    }
  });
}

void countCandidateRowsGrid(const std::uint8_t* flags, std::int32_t* row_counts, std::int32_t* total,
                            std::int32_t width, std::int32_t height) {
  const std::int64_t slots = static_cast<std::int64_t>(width) * height;
  for (std::int64_t slot = 0; slot < slots; ++slot) {
    if (flags[slot] != 0U) {
      ++row_counts[slot / width];
      ++*total;
    }
  }
}

void scatterCandidateRowsGrid(const std::uint8_t* flags, std::int32_t* row_cursor, Candidate* candidates,
                              std::int32_t width, std::int32_t height) {
  const std::int64_t slots = static_cast<std::int64_t>(width) * height;
  for (std::int64_t slot = 0; slot < slots; ++slot) {
    if (flags[slot] != 0U) {
      candidates[row_cursor[slot / width]++] = kernels::candidateOfSlot(flags, static_cast<int>(slot), width);
    }
  }
}

void stableTileCountsGrid(const std::uint8_t* flags, const RefinedRecord* records, std::int32_t* tile_counts,
                          const StableCompactParameters& params) {
  forEachIndex(tilesOf(params), 64, [&](std::int64_t tile) {
    std::array<std::uint32_t, kernels::kStableTileLanes> scan{};
    scanTile(flags, records, params, static_cast<std::int32_t>(tile), scan);
    tile_counts[tile] = static_cast<std::int32_t>(scan.back());
  });
}

void stableCompactScatterGrid(const std::uint8_t* flags, const RefinedRecord* records,
                              const std::int32_t* tile_offsets, Candidate* candidates_out,
                              RefinedRecord* records_out, const StableCompactParameters& params) {
  forEachIndex(tilesOf(params), 64, [&](std::int64_t tile_index) {
    const auto tile = static_cast<std::int32_t>(tile_index);
    std::array<std::uint32_t, kernels::kStableTileLanes> scan{};
    scanTile(flags, records, params, tile, scan);
    for (int lane = 0; lane < kernels::kStableTileLanes; ++lane) {
      const std::int32_t slot = tile * kernels::kStableTileLanes + lane;
      if (kernels::stableSlotKept(flags, records, params, slot) != 0U) {
        kernels::stableScatterSlot(flags, records, params, slot, tile_offsets[tile],
                                   scan[static_cast<std::size_t>(lane)], candidates_out, records_out);
      }
    }
  });
}

void refineKeypointsGrid(const GaussianOctaveLevels& levels, const Candidate* candidates, RefinedRecord* refined,
                         std::int32_t width, std::int32_t height, std::int32_t count, std::int32_t flag_level,
                         float octave_scale, float sigma_base, float edge_ratio, float contrast_threshold) {
  forEachIndex(count, 256, [&](std::int64_t j) {
    refined[j] = kernels::refineCandidate(levels, candidates[j], width, height, flag_level, octave_scale, sigma_base,
                                          edge_ratio, contrast_threshold);
  });
}

void countRefinedRowsGrid(const RefinedRecord* refined, std::int32_t* row_counts, std::int32_t* total,
                          std::int32_t count, std::int32_t height) {
  for (std::int32_t i = 0; i < count; ++i) {
    if (kernels::refinedRecordKept(refined[i], height)) {
      ++row_counts[kernels::refinedRecordRow(refined[i])];
      ++*total;
    }
  }
}

void scatterRefinedRowsGrid(const RefinedRecord* refined, std::int32_t* row_cursor, RefinedRecord* out,
                            std::int32_t count, std::int32_t height) {
  for (std::int32_t i = 0; i < count; ++i) {
    if (kernels::refinedRecordKept(refined[i], height)) {
      out[row_cursor[kernels::refinedRecordRow(refined[i])]++] = refined[i];
    }
  }
}

void computeGradientsGrid(const float* image, float* grad_mag, float* grad_angle, std::int32_t width,
                          std::int32_t height) {
  forEachRow(height, width, [&](std::int32_t y) {
    for (std::int32_t x = 0; x < width; ++x) {
      const std::ptrdiff_t index = static_cast<std::ptrdiff_t>(y) * width + x;
      kernels::gradientAt(image, x, y, width, height, grad_mag + index, grad_angle + index);
    }
  });
}

void assignOrientationsGrid(const float* keypoints, const float* grad_mag, const float* grad_angle,
                            std::uint32_t* orient_counts, float* orient_values, std::int32_t width,
                            std::int32_t height, std::int32_t count, float coordinate_scale,
                            SiftHistogramAccumulation accumulation, SiftKernelFlavor flavor) {
  forEachIndex(count, 16, [&](std::int64_t k) {
    orientKeypoint(keypoints + 4 * k, grad_mag, grad_angle, width, height, coordinate_scale, accumulation, flavor,
                   orient_counts + k, orient_values + 4 * k);
  });
}

void scoreOrientedJobsGrid(const float* keypoints, const std::uint32_t* orient_counts, const float* orient_values,
                           float* job_x, float* job_y, float* job_sigma, float* job_angle, float* job_response,
                           std::uint32_t* job_bins, std::uint64_t* job_sort_keys, std::int32_t count,
                           std::int32_t width, std::int32_t height) {
  const std::int64_t slots = 4 * static_cast<std::int64_t>(count);
  for (std::int64_t slot = 0; slot < slots; ++slot) {
    kernels::scoreOrientedJobSlot(keypoints, orient_counts, orient_values, slot, width, height, job_x, job_y,
                                  job_sigma, job_angle, job_response, job_bins, job_sort_keys);
  }
}

void buildDescriptorsGrid(const float* job_x, const float* job_y, const float* job_sigma, const float* job_angle,
                          const float* grad_mag, const float* grad_angle, float* descriptors, std::int32_t count,
                          std::int32_t width, std::int32_t height, bool root_sift,
                          SiftHistogramAccumulation accumulation, SiftKernelFlavor flavor) {
  forEachIndex(count, 4, [&](std::int64_t j) {
    describeJob(job_x[j], job_y[j], job_sigma[j], job_angle[j], grad_mag, grad_angle, width, height, root_sift,
                accumulation, flavor, descriptors + j * kernels::kDescriptorBins);
  });
}

void packDescriptorsGrid(const float* descriptors, std::uint16_t* packed, std::int32_t element_count,
                         SiftHalfRounding rounding) {
  for (std::int32_t i = 0; i < element_count; ++i) {
    packed[i] = rounding == SiftHalfRounding::NearestEven ? kernels::packHalfNearestEven(descriptors[i])
                                                          : kernels::packHalfTowardZeroTies(descriptors[i]);
  }
}

SiftPlane grayToFloat(const base::image::Image& image) {
  RASSERT(!image.empty() && image.width() > 0 && image.height() > 0, 0x1d4f7b2e96a0c385ULL);
  RASSERT(image.width() <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) &&
              image.height() <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) &&
              image.width() * image.height() <= kMaximumKernelIndex / 4U,
          0x83e6c1a05f2b9d47ULL, "width", image.width(), "height", image.height());
  const auto width = static_cast<std::int32_t>(image.width());
  const auto height = static_cast<std::int32_t>(image.height());
  SiftPlane plane = makePlane(width, height);
  if (image.format() == base::image::PixelFormat::Gray32f) {
    const auto view = image.view<float, 1>();
    for (std::int32_t y = 0; y < height; ++y) {
      const float* row = view.row(static_cast<std::size_t>(y));
      std::copy(row, row + width, plane.values.begin() + static_cast<std::ptrdiff_t>(y) * width);
    }
    return plane;
  }
  RASSERT(image.format() == base::image::PixelFormat::Gray8, 0xb6029d8e4f17c3a5ULL,
          static_cast<std::uint32_t>(image.format()));
  grayU8ToF32Grid(image.data(), plane.values.data(), width, height, static_cast<std::int32_t>(image.strideBytes()));
  return plane;
}

SiftPlane gaussianBlur(const SiftPlane& source, std::span<const float> weights) {
  RASSERT(weights.size() % 2U == 1U && weights.size() <= 128U, 0x5e28c0b7f41d93a6ULL, weights.size());
  const auto radius = static_cast<std::int32_t>(weights.size() / 2U);
  SiftPlane temporary = makePlane(source.width, source.height);
  SiftPlane destination = makePlane(source.width, source.height);
  requireSameShape(source, temporary);
  gaussianBlurHorizontalGrid(source.values.data(), temporary.values.data(), weights.data(), radius, source.width,
                             source.height, source.width * 4);
  gaussianBlurVerticalGrid(temporary.values.data(), destination.values.data(), weights.data(), radius, source.width,
                           source.height, source.width * 4);
  return destination;
}

SiftPlane downsampleOctaveBase(const SiftPlane& source) {
  RASSERT(source.width >= 2 && source.height >= 2 && source.values.size() == pixelCount(source),
          0x0b93d5e7a2c64f18ULL, source.width, source.height);
  SiftPlane destination = makePlane(source.width / 2, source.height / 2);
  downsampleOctaveBaseGrid(source.values.data(), destination.values.data(), source.width, source.height,
                           source.width * 4);
  return destination;
}

SiftPlane differenceOfGaussians(const SiftPlane& lower, const SiftPlane& upper) {
  requireSameShape(lower, upper);
  SiftPlane dog = makePlane(lower.width, lower.height);
  buildDogGrid(lower.values.data(), upper.values.data(), dog.values.data(), dog.width, dog.height, dog.width * 4);
  return dog;
}

std::vector<std::uint8_t> extremumFlags(const SiftPlane& prev, const SiftPlane& cur, const SiftPlane& next,
                                        float threshold) {
  requireSameShape(prev, cur);
  requireSameShape(cur, next);
  std::vector<std::uint8_t> flags(pixelCount(cur), 0U);
  detectExtremaFlagsGrid(prev.values.data(), cur.values.data(), next.values.data(), flags.data(), threshold,
                         cur.width, cur.height, cur.width * 4);
  return flags;
}

std::vector<std::int32_t> stableTileCounts(const std::uint8_t* flags, const RefinedRecord* records,
                                           const StableCompactParameters& params) {
  std::vector<std::int32_t> counts(static_cast<std::size_t>(tilesOf(params)));
  stableTileCountsGrid(flags, records, counts.data(), params);
  return counts;
}

void stableCompactScatter(const std::uint8_t* flags, const RefinedRecord* records,
                          std::span<const std::int32_t> tile_offsets, const StableCompactParameters& params,
                          Candidate* candidates_out, RefinedRecord* records_out) {
  const std::int32_t tiles = tilesOf(params);
  RASSERT(tile_offsets.size() >= static_cast<std::size_t>(tiles), 0x3f70b8d2a6e4c159ULL, tile_offsets.size(), tiles);
  stableCompactScatterGrid(flags, records, tile_offsets.data(), candidates_out, records_out, params);
}

std::vector<Candidate> compactCandidates(std::span<const std::uint8_t> flags, std::int32_t width,
                                         std::int32_t height, SiftEmissionOrder emission) {
  RASSERT(width > 0 && height > 0 &&
              flags.size() == static_cast<std::size_t>(width) * static_cast<std::size_t>(height),
          0x61d8a3f5e0c29b74ULL, width, height, flags.size());
  std::vector<std::int32_t> row_counts(static_cast<std::size_t>(height), 0);
  std::int32_t total = 0;
  countCandidateRowsGrid(flags.data(), row_counts.data(), &total, width, height);
  std::vector<Candidate> candidates(static_cast<std::size_t>(total));
  if (total == 0) {
    return candidates;
  }
  if (emission == SiftEmissionOrder::StableSourceRaster) {
    const StableCompactParameters params{width * height, width, height, Input::Flags};
    const std::vector<std::int32_t> offsets = stableOffsets(flags.data(), nullptr, params, total);
    stableCompactScatter(flags.data(), nullptr, offsets, params, candidates.data(), nullptr);
    return candidates;
  }
  RASSERT(emission == SiftEmissionOrder::LegacyRowAtomic, 0xa84c2e07d5b13f96ULL, static_cast<std::int32_t>(emission));
  std::vector<std::int32_t> cursors(row_counts.size());
  buildSiftRowOffsets(row_counts, cursors, total);
  scatterCandidateRowsGrid(flags.data(), cursors.data(), candidates.data(), width, height);
  return candidates;
}

std::vector<RefinedRecord> refineCandidates(std::span<const SiftPlane* const> gaussian,
                                            std::span<const Candidate> candidates, std::int32_t flag_level,
                                            float octave_scale, float sigma_base, float edge_ratio,
                                            float contrast_threshold) {
  RASSERT(gaussian.size() == static_cast<std::size_t>(keypoints_detector::kernel_contract::kBaselineGaussianLevelsPerOctave) &&
              flag_level >= 0 && flag_level < keypoints_detector::kernel_contract::kBaselineFlagLevelsPerOctave,
          0x5b7e19c3d0a24f86ULL, gaussian.size(), flag_level);
  GaussianOctaveLevels levels{};
  for (std::size_t level = 0; level < gaussian.size(); ++level) {
    requireSameShape(*gaussian[0], *gaussian[level]);
    levels.level[level] = gaussian[level]->values.data();
  }
  std::vector<RefinedRecord> refined(candidates.size());
  refineKeypointsGrid(levels, candidates.data(), refined.data(), gaussian[0]->width, gaussian[0]->height,
                      static_cast<std::int32_t>(candidates.size()), flag_level, octave_scale, sigma_base, edge_ratio,
                      contrast_threshold);
  return refined;
}

std::vector<RefinedRecord> compactRefined(std::span<const RefinedRecord> refined, std::int32_t octave_width,
                                          std::int32_t image_height, SiftEmissionOrder emission) {
  RASSERT(refined.size() <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) &&
              octave_width > 0 && image_height > 0,
          0xc05e8b1a7f3d2469ULL, refined.size(), octave_width, image_height);
  const auto count = static_cast<std::int32_t>(refined.size());
  std::vector<std::int32_t> row_counts(static_cast<std::size_t>(image_height), 0);
  std::int32_t total = 0;
  countRefinedRowsGrid(refined.data(), row_counts.data(), &total, count, image_height);
  std::vector<RefinedRecord> compact(static_cast<std::size_t>(total));
  if (total == 0) {
    return compact;
  }
  if (emission == SiftEmissionOrder::StableSourceRaster) {
    const StableCompactParameters params{count, octave_width, image_height, Input::Refined};
    const std::vector<std::int32_t> offsets = stableOffsets(nullptr, refined.data(), params, total);
    stableCompactScatter(nullptr, refined.data(), offsets, params, nullptr, compact.data());
    return compact;
  }
  RASSERT(emission == SiftEmissionOrder::LegacyRowAtomic, 0x1e6a90f4c8b257d3ULL, static_cast<std::int32_t>(emission));
  std::vector<std::int32_t> cursors(row_counts.size());
  buildSiftRowOffsets(row_counts, cursors, total);
  scatterRefinedRowsGrid(refined.data(), cursors.data(), compact.data(), count, image_height);
  return compact;
}

void computeGradients(const SiftPlane& level, SiftPlane& magnitude, SiftPlane& angle) {
  magnitude = makePlane(level.width, level.height);
  angle = makePlane(level.width, level.height);
  requireSameShape(level, magnitude);
  computeGradientsGrid(level.values.data(), magnitude.values.data(), angle.values.data(), level.width, level.height);
}

void assignOrientations(std::span<const float> keypoint_rows, const SiftPlane& magnitude, const SiftPlane& angle,
                        float coordinate_scale, SiftHistogramAccumulation accumulation, SiftKernelFlavor flavor,
                        std::vector<std::uint32_t>& counts, std::vector<float>& values) {
  requireSameShape(magnitude, angle);
  RASSERT(keypoint_rows.size() % 4U == 0U && keypoint_rows.size() / 4U <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()),
          0x8d3b6f2e07a1c954ULL, keypoint_rows.size());
  const std::size_t count = keypoint_rows.size() / 4U;
  counts.assign(count, 0U);
  values.assign(count * 4U, 0.0F);
  assignOrientationsGrid(keypoint_rows.data(), magnitude.values.data(), angle.values.data(), counts.data(),
                         values.data(), magnitude.width, magnitude.height, static_cast<std::int32_t>(count),
                         coordinate_scale, accumulation, flavor);
}

std::vector<kernels::OrientedJob> scoreOrientedJobs(std::span<const float> keypoint_rows,
                                                    std::span<const std::uint32_t> counts,
                                                    std::span<const float> values, std::int32_t width,
                                                    std::int32_t height) {
  RASSERT(keypoint_rows.size() == 4U * counts.size() && values.size() == 4U * counts.size(), 0x27c5e1d9a04b863fULL,
          keypoint_rows.size(), counts.size(), values.size());
  const std::size_t slots = 4U * counts.size();
  std::vector<float> x(slots, 0.0F);
  std::vector<float> y(slots, 0.0F);
  std::vector<float> sigma(slots, 0.0F);
  std::vector<float> angle(slots, 0.0F);
  std::vector<float> response(slots, 0.0F);
  std::vector<std::uint32_t> bins(slots, 0U);
  std::vector<std::uint64_t> keys(slots, 0U);
  scoreOrientedJobsGrid(keypoint_rows.data(), counts.data(), values.data(), x.data(), y.data(), sigma.data(),
                        angle.data(), response.data(), bins.data(), keys.data(),
                        static_cast<std::int32_t>(counts.size()), width, height);
  std::vector<kernels::OrientedJob> jobs(slots);
  for (std::size_t slot = 0; slot < slots; ++slot) {
    jobs[slot] = kernels::OrientedJob{x[slot], y[slot], sigma[slot], angle[slot], response[slot], bins[slot], keys[slot]};
  }
  return jobs;
}

std::vector<float> buildDescriptors(std::span<const SiftDescriptorJob> jobs, const SiftPlane& magnitude,
                                    const SiftPlane& angle, bool root_sift, SiftHistogramAccumulation accumulation,
                                    SiftKernelFlavor flavor) {
  requireSameShape(magnitude, angle);
  std::vector<float> descriptors(jobs.size() * kernels::kDescriptorBins, 0.0F);
  forEachIndex(static_cast<std::int64_t>(jobs.size()), 4, [&](std::int64_t j) {
    const SiftDescriptorJob& job = jobs[static_cast<std::size_t>(j)];
    describeJob(job.x, job.y, job.sigma, job.angle, magnitude.values.data(), angle.values.data(), magnitude.width,
                magnitude.height, root_sift, accumulation, flavor, descriptors.data() + j * kernels::kDescriptorBins);
  });
  return descriptors;
}

SiftDescriptor packDescriptor(const float* values, SiftHalfRounding rounding) {
  SiftDescriptor packed{};
  packDescriptorsGrid(values, packed.data(), static_cast<std::int32_t>(kSiftDescriptorDimension), rounding);
  return packed;
}

}  // namespace halvestra::algorithms::sift_reference
