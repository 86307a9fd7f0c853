#pragma once

// Pair layouts of a temporal capture: several physical cameras record one scene at a series of moments,
// every (moment, camera) cell holding exactly one image, and no pair ever joins two moments. The grid
// gives the sampled (key) moments and the basic candidate pairs (every camera pair inside every sampled
// moment); the shared coarse plan sums the basic support of the sampled moments per camera pair, picks
// a spanning forest of camera pairs once and repeats it in every moment; the split separates coarse
// pairs of sampled moments (matched now) from those of the other moments (deferred).
//
//   const TemporalBasicGrid grid = buildTemporalBasicGrid(moments, cameras, 10);
//   ... basic matching of grid.basicPairs ...
//   const auto coarse = planTemporalSharedCoarsePairs(grid, moments, cameras, basic_rows, 20, 10);
//   const TemporalCoarseSplit split = splitTemporalCoarsePairs(grid, moments, coarse);
//
// Every failure throws a standard exception whose message is exactly one reason code of
// temporalPairLayoutReasonCodes().

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "algorithms/keypoints_matching/matching_types.h"

namespace halvestra::algorithms {

using TemporalImagePair = std::pair<std::uint64_t, std::uint64_t>;

struct TemporalBasicGrid {
  std::uint64_t momentCount = 0;                // M: largest moment ordinal + 1
  std::uint64_t physicalCameraCount = 0;        // C: largest camera ordinal + 1
  std::vector<std::uint64_t> imageByCell;       // M x C image indices, moment-major
  std::vector<std::uint64_t> sampleMoments;     // sampled moments, ascending, with 0 and M - 1
  std::vector<TemporalImagePair> basicPairs;    // (smaller, larger) image, ascending, unique

  // Whether the moment is sampled.
  bool sampled(std::uint32_t moment) const;
};

struct TemporalCoarseSplit {
  std::vector<TemporalImagePair> key_pairs;       // pairs of sampled moments, input order
  std::vector<TemporalImagePair> deferred_pairs;  // pairs of the other moments, input order
};

// The exception a reason code is thrown as.
enum class TemporalReasonKind : std::int32_t {
  InvalidArgument = 0,  // std::invalid_argument
  Overflow = 1,         // std::overflow_error
};

struct TemporalReasonCode {
  std::string_view code;     // the exception's message
  TemporalReasonKind kind;   // its exception type
};

// Every reason code of the temporal layouts with its exception type.
std::span<const TemporalReasonCode> temporalPairLayoutReasonCodes();

// The grid of a capture (one moment and one camera ordinal per image); sample_limit in 2..10.
TemporalBasicGrid buildTemporalBasicGrid(std::span<const std::uint32_t> moment_of_image,
                                         std::span<const std::uint32_t> camera_of_image, std::uint64_t sample_limit);

// The coarse pairs of every moment from the basic pair graph of the sampled moments, ascending.
std::vector<TemporalImagePair> planTemporalSharedCoarsePairs(const TemporalBasicGrid& grid,
                                                             std::span<const std::uint32_t> moment_of_image,
                                                             std::span<const std::uint32_t> camera_of_image,
                                                             std::span<const PairSupportRow> basic_graph,
                                                             int spanning_trees, int minimum_support);

// Coarse pairs (a < b, one moment each) split by whether their moment is sampled.
TemporalCoarseSplit splitTemporalCoarsePairs(const TemporalBasicGrid& grid, std::span<const std::uint32_t> moment_of_image,
                                             std::span<const TemporalImagePair> pairs);

}  // namespace halvestra::algorithms
