#pragma once

// Finds the image disc of a circular-fisheye photo: the smallest radius, searched from the image centre
// outwards in steps of 10 pixels, at which three thin rings at and just outside it are almost entirely
// strictly black while two rings inside it are at least half non-black. The exact baseline counts every
// pixel of every ring from one image scan; the coarse strategy first tests 20 seeded pseudo-random
// pixels per outer ring and enumerates the rings only of candidates that pass. Both end with the same
// dense ring statistics, returned for diagnostics.

#include <array>
#include <cstdint>
#include <vector>

#include "base/image/image.h"

namespace halvestra::algorithms {

// Ring i uses the i-th scale of the candidate radius: rings 0 to 2 are the outer rings, 3 and 4 the
// inner rings.
inline constexpr std::array<double, 5> kFisheyeRingRadiusScales = {1.0, 1.01, 1.05, 0.8, 0.7};

enum class FisheyePrefilterPolicy : std::uint8_t {
  CoarseRingPrefilter = 0,    // sampled prefilter, dense confirmation of passing candidates
  DisabledExactBaseline = 1,  // exact baseline from one full image scan
};

struct FisheyeBlackCornerOptions {
  // Search strategy.
  FisheyePrefilterPolicy prefilterPolicy = FisheyePrefilterPolicy::CoarseRingPrefilter;
  // Every stride-th eligible ring pixel is sampled by the dense statistics; the exact baseline uses 1.
  std::uint64_t denseRingPixelStride = 1;
};

struct FisheyeRadialCount {
  std::uint64_t samples = 0;      // pixels whose radial bin is this radius
  std::uint64_t strictBlack = 0;  // of them, strictly black
  std::uint64_t nonBlack = 0;     // of them, non-black
};

struct FisheyeChannelHistogram {
  std::array<std::uint64_t, 256> counts{};  // pixels per value
  std::uint8_t minimum = 0;                 // lowest value with a non-zero count
  std::uint8_t median = 0;                  // 50th percentile
  std::uint8_t p95 = 0;                     // 95th percentile
  std::uint8_t p99 = 0;                     // 99th percentile
  std::uint8_t maximum = 0;                 // highest value with a non-zero count
  double mean = 0.0;                        // sum of value x count / total
};

struct FisheyeRingStatistics {
  std::uint8_t ring = 0;                  // ring index 0 to 4
  double radiusScale = 1.0;               // the ring's scale
  double nominalRadius = 0.0;             // candidate radius x scale
  std::uint64_t ringRadius = 0;           // integer radial bin enumerated
  std::uint64_t eligiblePixelCount = 0;   // pixels whose radial bin equals ringRadius
  std::uint64_t sampleCount = 0;          // eligible pixels sampled
  std::uint64_t strictBlackCount = 0;     // sampled pixels that are strictly black
  std::uint64_t nonBlackCount = 0;        // sampled pixels that are non-black
  double strictBlackFraction = 0.0;       // strictBlackCount / sampleCount, 0 without samples
  double nonBlackFraction = 0.0;          // nonBlackCount / sampleCount, 0 without samples
  FisheyeChannelHistogram red;            // sampled pixels' red values
  FisheyeChannelHistogram green;          // sampled pixels' green values
  FisheyeChannelHistogram blue;           // sampled pixels' blue values
  FisheyeChannelHistogram maxChannel;     // sampled pixels' max(R, G, B)
};

struct FisheyeDenseRingEvaluation {
  bool outerBlack = false;                     // rings 0 to 2 pass the black gate
  bool innerContent = false;                   // rings 3 and 4 pass the content gate
  bool accepted = false;                       // both
  std::array<FisheyeRingStatistics, 5> rings;  // per ring
};

struct FisheyeRingPrefilterResult {
  bool passed = false;                                // every outer ring complete and nearly black
  std::array<std::uint64_t, 3> nonBlackSamples{};     // per outer ring: samples not strictly black
};

struct FisheyeCandidateEvaluation {
  std::uint64_t radius = 0;                                 // candidate radius
  std::array<std::uint64_t, 3> prefilterNonBlackSamples{};  // prefilter counts of rings 0 to 2
  bool outerBlack = false;                                  // dense black gate
  bool innerContent = false;                                // dense content gate
  bool accepted = false;                                    // both
};

struct FisheyeBlackCornerDetection {
  bool detected = false;                                    // a radius was accepted
  bool coarsePrefilterUsed = true;                          // false when the exact baseline ran
  std::uint64_t denseRingPixelStride = 0;                   // stride used
  double centerX = 0.0;                                     // width x 0.5
  double centerY = 0.0;                                     // height x 0.5
  std::uint64_t minimumRadius = 0;                          // first candidate
  std::uint64_t maximumRadius = 0;                          // no candidate exceeds it
  std::uint64_t candidateRadii = 0;                         // candidates evaluated
  std::uint64_t prefilterRejections = 0;                    // candidates that failed the prefilter
  std::uint64_t prefilterPasses = 0;                        // candidates that passed the prefilter
  std::uint64_t denseRingEvaluations = 0;                   // dense ring statistics computed
  std::uint64_t fullImageScans = 0;                         // 1 after the exact baseline's scan
  std::uint64_t histogramGateEvaluations = 0;               // dense evaluations whose gates were applied
  double prefilterSeconds = 0.0;                            // time in the prefilter (coarse strategy)
  double denseSeconds = 0.0;                                // time in dense evaluation (coarse strategy)
  std::uint64_t outerRingBlackCandidates = 0;               // candidates whose outer rings passed
  std::uint64_t acceptedCandidates = 0;                     // 1 when a radius was accepted
  std::uint64_t radius = 0;                                 // accepted radius in pixels
  std::array<std::uint64_t, 3> prefilterNonBlackSamples{};  // the accepted candidate's prefilter counts
  std::vector<FisheyeCandidateEvaluation> candidates;       // coarse strategy, in evaluation order
  std::array<FisheyeRingStatistics, 5> rings;               // dense statistics of the accepted radius
};

using FisheyeImageView = base::image::ConstImageView<std::uint8_t, 3>;

FisheyeBlackCornerDetection detectFisheyeBlackCorners(const FisheyeImageView& view,
                                                      const FisheyeBlackCornerOptions& options);
// The accepted radius in pixels, or 0.
std::uint64_t detectFisheyeBlackCornerRadius(const FisheyeImageView& view, const FisheyeBlackCornerOptions& options);

}  // namespace halvestra::algorithms
