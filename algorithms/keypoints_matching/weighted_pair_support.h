#pragma once

// Weighted pair support: merges per-pair fiducial evidence (markers seen in both images of a pair) into
// a stage's pair graph. A pair with evidence gets its effective support recomputed as its natural match
// count plus the evidence's weighted support, its selection score raised by the same amount and its
// verification decided again against the minimum; a pair that only fiducials connect is appended. The
// graph is then sorted by image pair.
//
//   const WeightedSupportSummary summary = mergeSupport(coarse_rows, support, image_count,
//                                                       config.matching.min_verified_inliers, {});
//
// Pairs are unordered here: (a, b) and (b, a) are one pair, looked up by (min, max).

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "algorithms/keypoints_matching/matching_types.h"

namespace halvestra::algorithms {

// Fiducial evidence for one unordered image pair.
struct ExternalPairSupport {
  std::uint64_t image_index_a = 0;                  // one image of the pair
  std::uint64_t image_index_b = 0;                  // the other image
  std::uint64_t fiducial_correspondence_count = 0;  // fiducial correspondences; > 0
  std::uint64_t distinct_fiducial_tag_count = 0;    // distinct tags behind them; in (0, correspondences]
  std::uint64_t effective_support = 0;              // what they count for in natural matches; in (0, 2^31 - 1]
};

struct WeightedSupportSummary {
  std::uint64_t natural_pair_count = 0;             // graph rows on entry
  std::uint64_t supported_pair_count = 0;           // evidence items merged
  std::uint64_t inserted_pair_count = 0;            // rows appended for fiducial-only pairs
  std::uint64_t newly_verified_pair_count = 0;      // rows that became verified (appended ones included)
  std::uint64_t natural_match_count = 0;            // natural matches of the rows on entry
  std::uint64_t fiducial_correspondence_count = 0;  // over the merged items
  std::uint64_t effective_support = 0;              // weighted support over the merged items

  friend bool operator==(const WeightedSupportSummary&, const WeightedSupportSummary&) = default;
};

// (min(a, b), max(a, b)).
std::pair<std::uint64_t, std::uint64_t> canonicalPair(std::uint64_t a, std::uint64_t b) noexcept;

// A row's natural match count.
std::uint64_t naturalMatchCount(const PairSupportRow& row) noexcept;

// Merges the evidence (only for allowed_pairs when that is not empty) into graph, in place. Empty
// support leaves the graph exactly as it is. A failure may leave the graph partly merged.
WeightedSupportSummary mergeSupport(std::vector<PairSupportRow>& graph, std::span<const ExternalPairSupport> support,
                                    std::uint64_t image_count, int minimum_effective_support,
                                    std::span<const std::pair<std::uint64_t, std::uint64_t>> allowed_pairs);

}  // namespace halvestra::algorithms
