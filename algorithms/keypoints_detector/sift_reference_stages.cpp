#include "algorithms/keypoints_detector/sift_reference_stages.h"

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

// The blur passes run their explicit fused multiply-adds as single instructions where the CPU has them;
// a fused multiply-add is exact, so both versions give the same bits.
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

HALVESTRA_FMA_CLONES void blurRowsHorizontal(const float* source, float* destination, const float* weights,
                                             std::int32_t radius, std::int32_t width, std::int32_t y_begin,
                                             std::int32_t y_end) {
  for (std::int32_t y = y_begin; y < y_end; ++y) {
    float* out = destination + static_cast<std::ptrdiff_t>(y) * width;
    for (std::int32_t x = 0; x < width; ++x) {
      out[x] = kernels::gaussianBlurHorizontalAt(source, weights, radius, x, y, width, width * 4);
    }
  }
}

HALVESTRA_FMA_CLONES void blurRowsVertical(const float* source, float* destination, const float* weights,
                                           std::int32_t radius, std::int32_t width, std::int32_t height,
                                           std::int32_t y_begin, std::int32_t y_end) {
  for (std::int32_t y = y_begin; y < y_end; ++y) {
    float* out = destination + static_cast<std::ptrdiff_t>(y) * width;
    for (std::int32_t x = 0; x < width; ++x) {
      out[x] = kernels::gaussianBlurVerticalAt(source, weights, radius, x, y, height, width * 4);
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

// Exclusive prefix of per-row counts with the pipelines' checks; returns the row cursors.
std::vector<std::int32_t> rowCursors(std::span<const std::int32_t> row_counts, std::int64_t total) {
  std::vector<std::int32_t> cursors(row_counts.size());
  std::int64_t prefix = 0;
  for (std::size_t row = 0; row < row_counts.size(); ++row) {
    const std::int64_t row_count = row_counts[row];
    RASSERT(row_count >= 0 && row_count <= total - prefix, 0x4c17e9a20db58f63ULL, "row", row, "row_count",
            row_count, "total", total, "prefix", prefix);
    cursors[row] = static_cast<std::int32_t>(prefix);
    prefix += row_count;
  }
  RASSERT(prefix == total, 0x95b03f6e2c8a1d47ULL, "prefix", prefix, "total", total);
  return cursors;
}

// Runs the kept phase and the eight Hillis-Steele steps of one tile's block; scan holds the inclusive
// scan afterwards.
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

std::vector<std::int32_t> stableOffsets(const std::uint8_t* flags, const RefinedRecord* records,
                                        const StableCompactParameters& params, std::int64_t expected) {
  const std::vector<std::int32_t> counts = stableTileCounts(flags, records, params);
  std::vector<std::int32_t> offsets(counts.size());
  buildSiftStableTileOffsets(counts, offsets, static_cast<std::size_t>(params.count), expected);
  return offsets;
}

}  // namespace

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
  const std::uint8_t* src = image.data();
  const auto pitch = static_cast<std::int32_t>(image.strideBytes());
  forEachRow(height, width, [&](std::int32_t y) {
    for (std::int32_t x = 0; x < width; ++x) {
      plane.values[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)] =
          kernels::grayU8ToF32At(src, x, y, pitch);
    }
  });
  return plane;
}

SiftPlane gaussianBlur(const SiftPlane& source, std::span<const float> weights) {
  RASSERT(weights.size() % 2U == 1U && weights.size() <= 128U, 0x5e28c0b7f41d93a6ULL, weights.size());
  const auto radius = static_cast<std::int32_t>(weights.size() / 2U);
  const std::int32_t width = source.width;
  const std::int32_t height = source.height;
  SiftPlane temporary = makePlane(width, height);
  SiftPlane destination = makePlane(width, height);
  requireSameShape(source, temporary);
  const std::size_t rows_per_chunk = std::max<std::size_t>(1U, kElementGrain / static_cast<std::size_t>(width));
  base::parallel::parallelForChunks(static_cast<std::size_t>(height), rows_per_chunk, [&](std::size_t begin, std::size_t end) {
    blurRowsHorizontal(source.values.data(), temporary.values.data(), weights.data(), radius, width,
                       static_cast<std::int32_t>(begin), static_cast<std::int32_t>(end));
  });
  base::parallel::parallelForChunks(static_cast<std::size_t>(height), rows_per_chunk, [&](std::size_t begin, std::size_t end) {
    blurRowsVertical(temporary.values.data(), destination.values.data(), weights.data(), radius, width, height,
                     static_cast<std::int32_t>(begin), static_cast<std::int32_t>(end));
  });
  return destination;
}

SiftPlane downsampleOctaveBase(const SiftPlane& source) {
  RASSERT(source.width >= 2 && source.height >= 2 && source.values.size() == pixelCount(source),
          0x0b93d5e7a2c64f18ULL, source.width, source.height);
  SiftPlane destination = makePlane(source.width / 2, source.height / 2);
  forEachRow(destination.height, destination.width, [&](std::int32_t y) {
    for (std::int32_t x = 0; x < destination.width; ++x) {
      destination.values[static_cast<std::size_t>(y) * static_cast<std::size_t>(destination.width) +
                         static_cast<std::size_t>(x)] =
          kernels::downsampleOctaveBaseAt(source.values.data(), x, y, source.width * 4);
    }
  });
  return destination;
}

SiftPlane differenceOfGaussians(const SiftPlane& lower, const SiftPlane& upper) {
  requireSameShape(lower, upper);
  SiftPlane dog = makePlane(lower.width, lower.height);
  forEachRow(dog.height, dog.width, [&](std::int32_t y) {
    for (std::int32_t x = 0; x < dog.width; ++x) {
      dog.values[static_cast<std::size_t>(y) * static_cast<std::size_t>(dog.width) + static_cast<std::size_t>(x)] =
          kernels::dogAt(lower.values.data(), upper.values.data(), x, y, dog.width * 4);
    }
  });
  return dog;
}

std::vector<std::uint8_t> extremumFlags(const SiftPlane& prev, const SiftPlane& cur, const SiftPlane& next,
                                        float threshold) {
  requireSameShape(prev, cur);
  requireSameShape(cur, next);
  std::vector<std::uint8_t> flags(pixelCount(cur), 0U);
  forEachRow(cur.height, cur.width, [&](std::int32_t y) {
    for (std::int32_t x = 0; x < cur.width; ++x) {
      flags[static_cast<std::size_t>(y) * static_cast<std::size_t>(cur.width) + static_cast<std::size_t>(x)] =
          kernels::extremumFlagAt(prev.values.data(), cur.values.data(), next.values.data(), threshold, x, y,
                                  cur.width, cur.height, cur.width * 4);
    }
  });
  return flags;
}

std::vector<std::int32_t> stableTileCounts(const std::uint8_t* flags, const RefinedRecord* records,
                                           const StableCompactParameters& params) {
  RASSERT((params.input == Input::Flags || params.input == Input::Refined) && params.count > 0 &&
              params.width > 0 && params.height > 0,
          0xe1a6f03c5b2d8974ULL, params.count, params.width, params.height);
  const auto tiles = static_cast<std::int32_t>(siftCompactTiles(static_cast<std::size_t>(params.count)));
  std::vector<std::int32_t> counts(static_cast<std::size_t>(tiles));
  forEachIndex(tiles, 64, [&](std::int64_t tile) {
    std::array<std::uint32_t, kernels::kStableTileLanes> scan{};
    scanTile(flags, records, params, static_cast<std::int32_t>(tile), scan);
    counts[static_cast<std::size_t>(tile)] = static_cast<std::int32_t>(scan.back());
  });
  return counts;
}

void stableCompactScatter(const std::uint8_t* flags, const RefinedRecord* records,
                          std::span<const std::int32_t> tile_offsets, const StableCompactParameters& params,
                          Candidate* candidates_out, RefinedRecord* records_out) {
  const auto tiles = static_cast<std::int32_t>(siftCompactTiles(static_cast<std::size_t>(params.count)));
  RASSERT(tile_offsets.size() >= static_cast<std::size_t>(tiles), 0x3f70b8d2a6e4c159ULL, tile_offsets.size(), tiles);
  forEachIndex(tiles, 64, [&](std::int64_t tile_index) {
    const auto tile = static_cast<std::int32_t>(tile_index);
    std::array<std::uint32_t, kernels::kStableTileLanes> scan{};
    scanTile(flags, records, params, tile, scan);
    for (int lane = 0; lane < kernels::kStableTileLanes; ++lane) {
      const std::int32_t slot = tile * kernels::kStableTileLanes + lane;
      if (kernels::stableSlotKept(flags, records, params, slot) != 0U) {
        kernels::stableScatterSlot(flags, records, params, slot, tile_offsets[static_cast<std::size_t>(tile)],
                                   scan[static_cast<std::size_t>(lane)], candidates_out, records_out);
      }
    }
  });
}

std::vector<Candidate> compactCandidates(std::span<const std::uint8_t> flags, std::int32_t width,
                                         std::int32_t height, SiftEmissionOrder emission) {
  RASSERT(width > 0 && height > 0 &&
              flags.size() == static_cast<std::size_t>(width) * static_cast<std::size_t>(height),
          0x61d8a3f5e0c29b74ULL, width, height, flags.size());
  std::vector<std::int32_t> row_counts(static_cast<std::size_t>(height), 0);
  std::int64_t total = 0;
  for (std::int32_t y = 0; y < height; ++y) {
    for (std::int32_t x = 0; x < width; ++x) {
      if (flags[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)] != 0U) {
        ++row_counts[static_cast<std::size_t>(y)];
        ++total;
      }
    }
  }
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
  std::vector<std::int32_t> cursors = rowCursors(row_counts, total);
  for (std::int32_t slot = 0; slot < width * height; ++slot) {
    if (flags[static_cast<std::size_t>(slot)] != 0U) {
      const std::int32_t row = slot / width;
      candidates[static_cast<std::size_t>(cursors[static_cast<std::size_t>(row)]++)] =
          kernels::candidateOfSlot(flags.data(), slot, width);
    }
  }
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
  const std::int32_t width = gaussian[0]->width;
  const std::int32_t height = gaussian[0]->height;
  std::vector<RefinedRecord> refined(candidates.size());
  const auto count = static_cast<std::int64_t>(candidates.size());
  forEachIndex(count, 256, [&](std::int64_t j) {
    refined[static_cast<std::size_t>(j)] =
        kernels::refineCandidate(levels, candidates[static_cast<std::size_t>(j)], width, height, flag_level,
                                 octave_scale, sigma_base, edge_ratio, contrast_threshold);
  });
  return refined;
}

std::vector<RefinedRecord> compactRefined(std::span<const RefinedRecord> refined, std::int32_t octave_width,
                                          std::int32_t image_height, SiftEmissionOrder emission) {
  RASSERT(refined.size() <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) &&
              octave_width > 0 && image_height > 0,
          0xc05e8b1a7f3d2469ULL, refined.size(), octave_width, image_height);
  std::vector<std::int32_t> row_counts(static_cast<std::size_t>(image_height), 0);
  std::int64_t total = 0;
  for (const RefinedRecord& record : refined) {
    if (kernels::refinedRecordKept(record, image_height)) {
      ++row_counts[static_cast<std::size_t>(kernels::refinedRecordRow(record))];
      ++total;
    }
  }
  std::vector<RefinedRecord> compact(static_cast<std::size_t>(total));
  if (total == 0) {
    return compact;
  }
  if (emission == SiftEmissionOrder::StableSourceRaster) {
    const StableCompactParameters params{static_cast<std::int32_t>(refined.size()), octave_width, image_height,
                                         Input::Refined};
    const std::vector<std::int32_t> offsets = stableOffsets(nullptr, refined.data(), params, total);
    stableCompactScatter(nullptr, refined.data(), offsets, params, nullptr, compact.data());
    return compact;
  }
  RASSERT(emission == SiftEmissionOrder::LegacyRowAtomic, 0x1e6a90f4c8b257d3ULL, static_cast<std::int32_t>(emission));
  std::vector<std::int32_t> cursors = rowCursors(row_counts, total);
  for (const RefinedRecord& record : refined) {
    if (kernels::refinedRecordKept(record, image_height)) {
      const auto row = static_cast<std::size_t>(kernels::refinedRecordRow(record));
      compact[static_cast<std::size_t>(cursors[row]++)] = record;
    }
  }
  return compact;
}

void computeGradients(const SiftPlane& level, SiftPlane& magnitude, SiftPlane& angle) {
  magnitude = makePlane(level.width, level.height);
  angle = makePlane(level.width, level.height);
  requireSameShape(level, magnitude);
  forEachRow(level.height, level.width, [&](std::int32_t y) {
    for (std::int32_t x = 0; x < level.width; ++x) {
      const std::size_t index =
          static_cast<std::size_t>(y) * static_cast<std::size_t>(level.width) + static_cast<std::size_t>(x);
      kernels::gradientAt(level.values.data(), x, y, level.width, level.height, &magnitude.values[index],
                          &angle.values[index]);
    }
  });
}

void assignOrientations(std::span<const float> keypoint_rows, const SiftPlane& magnitude, const SiftPlane& angle,
                        float coordinate_scale, SiftHistogramAccumulation accumulation, SiftKernelFlavor flavor,
                        std::vector<std::uint32_t>& counts, std::vector<float>& values) {
  requireSameShape(magnitude, angle);
  RASSERT(keypoint_rows.size() % 4U == 0U, 0x8d3b6f2e07a1c954ULL, keypoint_rows.size());
  const auto count = static_cast<std::int64_t>(keypoint_rows.size() / 4U);
  counts.assign(static_cast<std::size_t>(count), 0U);
  values.assign(static_cast<std::size_t>(count) * 4U, 0.0F);
  forEachIndex(count, 16, [&](std::int64_t k) {
    const kernels::OrientationWindow window = kernels::orientationWindow(
        keypoint_rows.data() + 4 * k, coordinate_scale, magnitude.width, magnitude.height, flavor);
    std::array<float, kernels::kOrientationBins> histogram{};
    if (accumulation == SiftHistogramAccumulation::LanePrivate) {
      std::array<float, kernels::kOrientationBins * kernels::kHistogramLanes> columns{};
      for (int lane = 0; lane < kernels::kHistogramLanes; ++lane) {
        for (int n = lane; n < window.sample_count; n += kernels::kHistogramLanes) {
          const kernels::OrientationContribution c = kernels::orientationContribution(
              window, magnitude.values.data(), angle.values.data(), magnitude.width, n, flavor);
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
        const kernels::OrientationContribution c = kernels::orientationContribution(
            window, magnitude.values.data(), angle.values.data(), magnitude.width, n, flavor);
        if (c.used) {
          kernels::addOrientationContribution(c, histogram.data());
        }
      }
    }
    counts[static_cast<std::size_t>(k)] = static_cast<std::uint32_t>(
        kernels::orientationPeaks(histogram.data(), values.data() + 4 * k, flavor));
  });
}

std::vector<kernels::OrientedJob> scoreOrientedJobs(std::span<const float> keypoint_rows,
                                                    std::span<const std::uint32_t> counts,
                                                    std::span<const float> values, std::int32_t width,
                                                    std::int32_t height) {
  RASSERT(keypoint_rows.size() == 4U * counts.size() && values.size() == 4U * counts.size(), 0x27c5e1d9a04b863fULL,
          keypoint_rows.size(), counts.size(), values.size());
  std::vector<kernels::OrientedJob> jobs(4U * counts.size(), kernels::OrientedJob{});
  for (std::size_t slot = 0; slot < jobs.size(); ++slot) {
    const std::size_t k = slot / 4U;
    if (slot % 4U < counts[k]) {
      jobs[slot] = kernels::scoreOrientedJob(keypoint_rows.data() + 4U * k, values[slot], width, height);
    }
  }
  return jobs;
}

std::vector<float> buildDescriptors(std::span<const SiftDescriptorJob> jobs, const SiftPlane& magnitude,
                                    const SiftPlane& angle, bool root_sift, SiftHistogramAccumulation accumulation,
                                    SiftKernelFlavor flavor) {
  requireSameShape(magnitude, angle);
  std::vector<float> descriptors(jobs.size() * kernels::kDescriptorBins, 0.0F);
  const auto count = static_cast<std::int64_t>(jobs.size());
  forEachIndex(count, 4, [&](std::int64_t j) {
    const SiftDescriptorJob& job = jobs[static_cast<std::size_t>(j)];
    float* histogram = descriptors.data() + j * kernels::kDescriptorBins;
    const kernels::DescriptorWindow window = kernels::descriptorWindow(
        job.x, job.y, job.sigma, job.angle, magnitude.width, magnitude.height, flavor);
    if (!window.inside) {
      return;
    }
    if (accumulation == SiftHistogramAccumulation::LanePrivate) {
      std::vector<float> columns(static_cast<std::size_t>(kernels::kDescriptorBins) * kernels::kHistogramLanes, 0.0F);
      for (int lane = 0; lane < kernels::kHistogramLanes; ++lane) {
        for (int n = lane; n < window.sample_count; n += kernels::kHistogramLanes) {
          kernels::addDescriptorContributionToLane(
              kernels::descriptorContributions(window, magnitude.values.data(), angle.values.data(),
                                               magnitude.width, magnitude.height, n),
              columns.data(), lane);
        }
      }
      for (int bin = 0; bin < kernels::kDescriptorBins; ++bin) {
        histogram[bin] = kernels::reduceLaneColumns(columns.data(), bin);
      }
    } else {
      for (int n = 0; n < window.sample_count; ++n) {
        kernels::addDescriptorContribution(
            kernels::descriptorContributions(window, magnitude.values.data(), angle.values.data(), magnitude.width,
                                             magnitude.height, n),
            histogram);
      }
    }
    kernels::normalizeDescriptor(histogram, root_sift, flavor);
  });
  return descriptors;
}

SiftDescriptor packDescriptor(const float* values, SiftHalfRounding rounding) {
  SiftDescriptor packed{};
  for (std::size_t i = 0; i < kSiftDescriptorDimension; ++i) {
    packed[i] = rounding == SiftHalfRounding::NearestEven ? kernels::packHalfNearestEven(values[i])
                                                          : kernels::packHalfTowardZeroTies(values[i]);
  }
  return packed;
}

}  // namespace halvestra::algorithms::sift_reference
