#include "algorithms/image_analysis/fisheye_black_corner_detector.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <random>

#include "base/core/rassert.h"
#include "base/time/elapsed_seconds.h"

namespace halvestra::algorithms {

namespace {

constexpr std::size_t kRingCount = 5;
constexpr std::size_t kOuterRingCount = 3;
constexpr std::uint8_t kStrictBlackMaximum = 9;
constexpr std::uint8_t kNonBlackMinimumExclusive = 30;
constexpr double kOuterRingBlackShare = 0.95;
constexpr double kInnerRingContentShare = 0.5;
constexpr std::uint64_t kCandidateStep = 10;
constexpr std::size_t kPrefilterSamples = 20;
constexpr std::uint64_t kPrefilterAttempts = 81920;
constexpr std::uint64_t kPrefilterTolerance = 2;
constexpr std::uint32_t kSamplerSeedConstant = 2391;

using Clock = std::chrono::steady_clock;
using RingRadii = std::array<std::uint64_t, kRingCount>;

struct SearchGeometry {
  double centerX = 0.0;
  double centerY = 0.0;
  std::uint64_t minimumRadius = 0;
  std::uint64_t maximumRadius = 0;
};

// Raw dense statistics of one ring, before summarising.
struct DenseRingScan {
  std::uint64_t eligible = 0;
  std::uint64_t samples = 0;
  std::uint64_t strictBlack = 0;
  std::uint64_t nonBlack = 0;
  std::array<std::uint64_t, 256> red{};
  std::array<std::uint64_t, 256> green{};
  std::array<std::uint64_t, 256> blue{};
  std::array<std::uint64_t, 256> maxChannel{};
};

std::uint64_t roundHalfUp(double value) { return static_cast<std::uint64_t>(std::floor(value + 0.5)); }

std::uint64_t radialBin(double dx, double dy) { return roundHalfUp(std::hypot(dx, dy)); }

RingRadii ringRadii(std::uint64_t radius) {
  RingRadii radii{};
  for (std::size_t i = 0; i < kRingCount; ++i) {
    radii[i] = roundHalfUp(static_cast<double>(radius) * kFisheyeRingRadiusScales[i]);
  }
  return radii;
}

double fractionOf(std::uint64_t count, std::uint64_t total) {
  return total == 0U ? 0.0 : static_cast<double>(count) / static_cast<double>(total);
}

bool isStrictBlack(const std::uint8_t* pixel) {
  return pixel[0] <= kStrictBlackMaximum && pixel[1] <= kStrictBlackMaximum && pixel[2] <= kStrictBlackMaximum;
}

bool isNonBlack(const std::uint8_t* pixel) {
  return pixel[0] > kNonBlackMinimumExclusive || pixel[1] > kNonBlackMinimumExclusive ||
         pixel[2] > kNonBlackMinimumExclusive;
}

std::uint8_t ringTest(std::size_t index) {
  RASSERT(index < kRingCount, 0x4c9ab45d9ce809c4ULL, "fisheye ring test index is out of bounds");
  return static_cast<std::uint8_t>(index);
}

const FisheyeRadialCount& checkedRadialCounts(const std::vector<FisheyeRadialCount>& table, std::uint64_t bin) {
  RASSERT(bin < table.size(), 0xdfd8e5616957cf03ULL, "fisheye ring radius bin is out of bounds");
  return table[bin];
}

bool isOuterRingBlack(const FisheyeRadialCount& counts) {
  return counts.samples > 0U &&
         static_cast<double>(counts.strictBlack) >= std::ceil(static_cast<double>(counts.samples) * kOuterRingBlackShare);
}

SearchGeometry computeSearchGeometry(std::size_t width, std::size_t height) {
  SearchGeometry geometry;
  geometry.centerX = static_cast<double>(width) * 0.5;
  geometry.centerY = static_cast<double>(height) * 0.5;
  geometry.minimumRadius =
      static_cast<std::uint64_t>(std::ceil(static_cast<double>(std::min(width, height)) * 0.7 * 0.5));
  geometry.maximumRadius = static_cast<std::uint64_t>(
      std::floor(std::hypot(static_cast<double>(width), static_cast<double>(height)) * 0.9 * 0.5));
  return geometry;
}

std::optional<std::uint64_t> nextCandidateRadius(std::uint64_t radius, std::uint64_t maximumRadius) {
  if (maximumRadius - radius >= kCandidateStep) {
    return radius + kCandidateStep;
  }
  return std::nullopt;
}

// Visits the pixels whose radial bin is `ring`, in row-major order. The chord spans of each row only
// bound the search; eligibility is decided by the bin itself.
template <class Visit>
void forEachRingPixel(const FisheyeImageView& view, const SearchGeometry& geometry, std::uint64_t ring,
                      Visit&& visit) {
  const double outer = static_cast<double>(ring) + 0.5;
  const double inner = std::max(static_cast<double>(ring) - 0.5, 0.0);
  const auto lastColumn = static_cast<long long>(view.width()) - 1;
  for (std::size_t y = 0; y < view.height(); ++y) {
    const double dy = static_cast<double>(y) - geometry.centerY;
    if (std::abs(dy) >= outer) {
      continue;
    }
    const double u = std::sqrt(std::max(0.0, outer * outer - dy * dy));
    const double v = std::abs(dy) < inner ? std::sqrt(std::max(0.0, inner * inner - dy * dy)) : 0.0;
    const auto leftInner = static_cast<long long>(std::ceil(geometry.centerX - v));
    const auto rightInner = static_cast<long long>(std::floor(geometry.centerX + v));
    const long long leftStart = std::max(static_cast<long long>(std::floor(geometry.centerX - u)) - 1, 0LL);
    const long long leftEnd = std::min(leftInner + 1, lastColumn);
    const long long rightStart = std::max(rightInner - 1, 0LL);
    const long long rightEnd = std::min(static_cast<long long>(std::ceil(geometry.centerX + u)) + 1, lastColumn);
    std::array<std::pair<long long, long long>, 2> spans = {{{leftStart, leftEnd}, {rightStart, rightEnd}}};
    std::size_t spanCount = 2;
    if (leftInner + 2 >= rightInner - 1) {
      spans[0] = {leftStart, rightEnd};
      spanCount = 1;
    }
    const std::uint8_t* row = view.row(y);
    for (std::size_t s = 0; s < spanCount; ++s) {
      for (long long x = spans[s].first; x <= spans[s].second; ++x) {
        if (radialBin(static_cast<double>(x) - geometry.centerX, dy) == ring) {
          visit(row + static_cast<std::size_t>(x) * 3U);
        }
      }
    }
  }
}

std::array<DenseRingScan, kRingCount> scanDenseRings(const FisheyeImageView& view, const SearchGeometry& geometry,
                                                     const RingRadii& radii, std::uint64_t stride) {
  std::array<DenseRingScan, kRingCount> scans{};
  for (std::size_t i = 0; i < kRingCount; ++i) {
    DenseRingScan& scan = scans[i];
    std::uint64_t k = 0;
    forEachRingPixel(view, geometry, radii[i], [&](const std::uint8_t* pixel) {
      ++scan.eligible;
      const bool sampled = k % stride == 0U;
      ++k;
      if (!sampled) {
        return;
      }
      ++scan.samples;
      scan.strictBlack += isStrictBlack(pixel) ? 1U : 0U;
      scan.nonBlack += isNonBlack(pixel) ? 1U : 0U;
      ++scan.red[pixel[0]];
      ++scan.green[pixel[1]];
      ++scan.blue[pixel[2]];
      ++scan.maxChannel[std::max({pixel[0], pixel[1], pixel[2]})];
    });
  }
  return scans;
}

std::uint8_t histogramPercentile(const std::array<std::uint64_t, 256>& counts, std::uint64_t total, double fraction) {
  const double threshold = std::ceil(static_cast<double>(total) * fraction);
  std::uint64_t running = 0;
  for (std::size_t value = 0; value < counts.size(); ++value) {
    running += counts[value];
    if (static_cast<double>(running) >= threshold) {
      return static_cast<std::uint8_t>(value);
    }
  }
  return 255;
}

FisheyeChannelHistogram summarizeHistogram(const std::array<std::uint64_t, 256>& counts, std::uint64_t total) {
  FisheyeChannelHistogram histogram;
  histogram.counts = counts;
  if (total == 0U) {
    return histogram;
  }
  bool seen = false;
  double weighted = 0.0;
  for (std::size_t value = 0; value < counts.size(); ++value) {
    if (counts[value] == 0U) {
      continue;
    }
    if (!seen) {
      histogram.minimum = static_cast<std::uint8_t>(value);
      seen = true;
    }
    histogram.maximum = static_cast<std::uint8_t>(value);
    weighted += static_cast<double>(value) * static_cast<double>(counts[value]);
  }
  histogram.mean = weighted / static_cast<double>(total);
  histogram.median = histogramPercentile(counts, total, 0.5);
  histogram.p95 = histogramPercentile(counts, total, 0.95);
  histogram.p99 = histogramPercentile(counts, total, 0.99);
  return histogram;
}

FisheyeDenseRingEvaluation evaluateDenseRings(const FisheyeImageView& view, const SearchGeometry& geometry,
                                              std::uint64_t radius, std::uint64_t stride) {
  const RingRadii radii = ringRadii(radius);
  const std::array<DenseRingScan, kRingCount> scans = scanDenseRings(view, geometry, radii, stride);
  FisheyeDenseRingEvaluation evaluation;
  for (std::size_t i = 0; i < kRingCount; ++i) {
    const DenseRingScan& scan = scans[i];
    FisheyeRingStatistics& ring = evaluation.rings[i];
    ring.ring = ringTest(i);
    ring.radiusScale = kFisheyeRingRadiusScales[i];
    ring.nominalRadius = static_cast<double>(radius) * kFisheyeRingRadiusScales[i];
    ring.ringRadius = radii[i];
    ring.eligiblePixelCount = scan.eligible;
    ring.sampleCount = scan.samples;
    ring.strictBlackCount = scan.strictBlack;
    ring.nonBlackCount = scan.nonBlack;
    ring.strictBlackFraction = fractionOf(scan.strictBlack, scan.samples);
    ring.nonBlackFraction = fractionOf(scan.nonBlack, scan.samples);
    ring.red = summarizeHistogram(scan.red, scan.samples);
    ring.green = summarizeHistogram(scan.green, scan.samples);
    ring.blue = summarizeHistogram(scan.blue, scan.samples);
    ring.maxChannel = summarizeHistogram(scan.maxChannel, scan.samples);
  }
  evaluation.outerBlack = true;
  for (std::size_t i = 0; i < kOuterRingCount; ++i) {
    const FisheyeRingStatistics& ring = evaluation.rings[i];
    evaluation.outerBlack = evaluation.outerBlack && ring.sampleCount > 0U && ring.maxChannel.p95 <= kStrictBlackMaximum;
  }
  evaluation.innerContent = true;
  for (std::size_t i = kOuterRingCount; i < kRingCount; ++i) {
    const FisheyeRingStatistics& ring = evaluation.rings[i];
    evaluation.innerContent =
        evaluation.innerContent && ring.sampleCount > 0U && ring.nonBlackFraction >= kInnerRingContentShare;
  }
  evaluation.accepted = evaluation.outerBlack && evaluation.innerContent;
  return evaluation;
}

void detectExactBaseline(const FisheyeImageView& view, const SearchGeometry& geometry,
                         FisheyeBlackCornerDetection& result) {
  std::vector<FisheyeRadialCount> table(roundHalfUp(static_cast<double>(geometry.maximumRadius) * 1.05) + 1U);
  result.fullImageScans += 1;
  for (std::size_t y = 0; y < view.height(); ++y) {
    const double dy = static_cast<double>(y) - geometry.centerY;
    const std::uint8_t* row = view.row(y);
    for (std::size_t x = 0; x < view.width(); ++x) {
      const std::uint64_t bin = radialBin(static_cast<double>(x) - geometry.centerX, dy);
      if (bin < table.size()) {
        const std::uint8_t* pixel = row + x * 3U;
        FisheyeRadialCount& counts = table[bin];
        counts.samples += 1;
        counts.strictBlack += isStrictBlack(pixel) ? 1U : 0U;
        counts.nonBlack += isNonBlack(pixel) ? 1U : 0U;
      }
    }
  }

  for (std::optional<std::uint64_t> radius = geometry.minimumRadius; radius;
       radius = nextCandidateRadius(*radius, geometry.maximumRadius)) {
    result.candidateRadii += 1;
    const RingRadii radii = ringRadii(*radius);
    std::array<const FisheyeRadialCount*, kRingCount> counts{};
    for (std::size_t i = 0; i < kRingCount; ++i) {
      counts[i] = &checkedRadialCounts(table, radii[i]);
    }
    const bool outer = isOuterRingBlack(*counts[0]) && isOuterRingBlack(*counts[1]) && isOuterRingBlack(*counts[2]);
    result.outerRingBlackCandidates += outer ? 1U : 0U;
    bool inner = true;
    for (std::size_t i = kOuterRingCount; i < kRingCount; ++i) {
      inner = inner && counts[i]->samples > 0U &&
              fractionOf(counts[i]->nonBlack, counts[i]->samples) >= kInnerRingContentShare;
    }
    if (!(outer && inner)) {
      continue;
    }
    result.detected = true;
    result.acceptedCandidates = 1;
    result.radius = *radius;
    result.denseRingEvaluations += 1;
    result.histogramGateEvaluations += 1;
    const FisheyeDenseRingEvaluation dense = evaluateDenseRings(view, geometry, *radius, 1);
    for (std::size_t i = 0; i < kRingCount; ++i) {
      const FisheyeRingStatistics& ring = dense.rings[i];
      RASSERT(ring.eligiblePixelCount == counts[i]->samples && ring.sampleCount == counts[i]->samples &&
                  ring.strictBlackCount == counts[i]->strictBlack && ring.nonBlackCount == counts[i]->nonBlack,
              0x307479bddd397caaULL, "exact fisheye annulus enumeration disagrees with image scan");
    }
    RASSERT(dense.accepted, 0x591216af80bae20fULL, "exact fisheye count and histogram gates disagree");
    result.rings = dense.rings;
    return;
  }
}

std::uint32_t ringSampleSeed(std::uint64_t radius, std::size_t ring) {
  const auto ringTerm = static_cast<std::uint32_t>((static_cast<std::uint32_t>(ring) + 1U) * 0x85EBCA6BU);
  const auto radiusTerm = static_cast<std::uint32_t>(static_cast<std::uint32_t>(radius) * 0x9E3779B9U);
  return ringTerm ^ radiusTerm ^ kSamplerSeedConstant;
}

struct RingSample {
  bool complete = false;
  std::uint64_t notStrictBlack = 0;
};

RingSample sampleRingNonBlack(const FisheyeImageView& view, const SearchGeometry& geometry, std::uint64_t radius,
                              std::size_t ring) {
  const double distance = static_cast<double>(radius) * kFisheyeRingRadiusScales[ring];
  const std::uint64_t targetBin = roundHalfUp(distance);
  std::mt19937 generator(ringSampleSeed(radius, ring));
  constexpr double kTwoPi = 6.283185307179586476925286766559;
  const auto width = static_cast<long long>(view.width());
  const auto height = static_cast<long long>(view.height());
  std::array<std::uint64_t, kPrefilterSamples> chosen{};
  std::size_t chosenCount = 0;
  RingSample sample;
  for (std::uint64_t attempt = 0; chosenCount < kPrefilterSamples && attempt < kPrefilterAttempts; ++attempt) {
    const double angle = (static_cast<double>(generator()) + 0.5) * 0x1p-32 * kTwoPi;
    const long long x = std::llround(std::cos(angle) * distance + geometry.centerX);
    const long long y = std::llround(std::sin(angle) * distance + geometry.centerY);
    if (x < 0 || x >= width || y < 0 || y >= height) {
      continue;
    }
    if (radialBin(static_cast<double>(x) - geometry.centerX, static_cast<double>(y) - geometry.centerY) != targetBin) {
      continue;
    }
    const auto index = static_cast<std::uint64_t>(x) + static_cast<std::uint64_t>(y) * view.width();
    if (std::find(chosen.begin(), chosen.begin() + static_cast<std::ptrdiff_t>(chosenCount), index) !=
        chosen.begin() + static_cast<std::ptrdiff_t>(chosenCount)) {
      continue;
    }
    chosen[chosenCount++] = index;
    if (!isStrictBlack(view.row(static_cast<std::size_t>(y)) + static_cast<std::size_t>(x) * 3U)) {
      sample.notStrictBlack += 1;
    }
  }
  sample.complete = chosenCount == kPrefilterSamples;
  return sample;
}

FisheyeRingPrefilterResult coarseRingPrefilter(const FisheyeImageView& view, const SearchGeometry& geometry,
                                               std::uint64_t radius) {
  FisheyeRingPrefilterResult result;
  result.passed = true;
  for (std::size_t ring = 0; ring < kOuterRingCount; ++ring) {
    const RingSample sample = sampleRingNonBlack(view, geometry, radius, ring);
    result.nonBlackSamples[ring] = sample.notStrictBlack;
    result.passed = result.passed && sample.complete && sample.notStrictBlack <= kPrefilterTolerance;
  }
  return result;
}

using base::time::secondsSince;

void detectWithCoarsePrefilter(const FisheyeImageView& view, const SearchGeometry& geometry, std::uint64_t stride,
                               FisheyeBlackCornerDetection& result) {
  result.candidates.reserve((geometry.maximumRadius - geometry.minimumRadius) / kCandidateStep + 1U);
  for (std::optional<std::uint64_t> radius = geometry.minimumRadius; radius;
       radius = nextCandidateRadius(*radius, geometry.maximumRadius)) {
    result.candidateRadii += 1;
    const Clock::time_point prefilterStart = Clock::now();
    const FisheyeRingPrefilterResult prefilter = coarseRingPrefilter(view, geometry, *radius);
    result.prefilterSeconds += secondsSince(prefilterStart);
    if (!prefilter.passed) {
      result.prefilterRejections += 1;
      continue;
    }
    result.prefilterPasses += 1;
    result.denseRingEvaluations += 1;
    result.histogramGateEvaluations += 1;
    const Clock::time_point denseStart = Clock::now();
    const FisheyeDenseRingEvaluation dense = evaluateDenseRings(view, geometry, *radius, stride);
    result.denseSeconds += secondsSince(denseStart);
    result.candidates.push_back(FisheyeCandidateEvaluation{*radius, prefilter.nonBlackSamples, dense.outerBlack,
                                                           dense.innerContent, dense.accepted});
    result.outerRingBlackCandidates += dense.outerBlack ? 1U : 0U;
    if (dense.accepted) {
      result.prefilterNonBlackSamples = prefilter.nonBlackSamples;
      result.detected = true;
      result.acceptedCandidates = 1;
      result.radius = *radius;
      result.rings = dense.rings;
      return;
    }
  }
}

}  // namespace

FisheyeBlackCornerDetection detectFisheyeBlackCorners(const FisheyeImageView& view,
                                                      const FisheyeBlackCornerOptions& options) {
  RASSERT(view.width() > 0U && view.height() > 0U, 0xee24e32ebdda1318ULL,
          "fisheye detection requires a non-empty RGB8 image");
  RASSERT(options.denseRingPixelStride > 0U, 0xbcbdb33baea0aa75ULL, "fisheye dense-ring pixel stride must be positive");

  FisheyeBlackCornerDetection result;
  result.denseRingPixelStride = options.denseRingPixelStride;
  const SearchGeometry geometry = computeSearchGeometry(view.width(), view.height());
  result.centerX = geometry.centerX;
  result.centerY = geometry.centerY;
  result.minimumRadius = geometry.minimumRadius;
  result.maximumRadius = geometry.maximumRadius;
  if (geometry.minimumRadius > geometry.maximumRadius) {
    return result;
  }
  switch (options.prefilterPolicy) {
    case FisheyePrefilterPolicy::CoarseRingPrefilter:
      result.coarsePrefilterUsed = true;
      detectWithCoarsePrefilter(view, geometry, options.denseRingPixelStride, result);
      return result;
    case FisheyePrefilterPolicy::DisabledExactBaseline:
      result.coarsePrefilterUsed = false;
      result.denseRingPixelStride = 1;
      detectExactBaseline(view, geometry, result);
      return result;
  }
  RASSERT(false, 0xe548121a01bfe06eULL, "invalid fisheye coarse-prefilter policy");
}

std::uint64_t detectFisheyeBlackCornerRadius(const FisheyeImageView& view, const FisheyeBlackCornerOptions& options) {
  const FisheyeBlackCornerDetection detection = detectFisheyeBlackCorners(view, options);
  return detection.detected ? detection.radius : 0U;
}

}  // namespace halvestra::algorithms
