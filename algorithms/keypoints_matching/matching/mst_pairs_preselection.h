#pragma once

// Spanning-forest pair preselection: from the pair results of a cheaper matching stage, the sparse,
// well-connected set of image pairs that a more expensive stage examines. Images are nodes, matched
// pairs are edges weighted by their support; the result is the union of up to N maximum-weight
// spanning forests (Kruskal), each built on the edges the earlier forests left. One forest keeps every
// connected group of images connected through its strongest pairs; every further forest adds the
// next-strongest independent backbone.
//
//   const std::vector<ImageIndexPair> coarse_pairs =
//       selectForest(basic_rows, image_count, forests, config.guided_neighbor_count, nullptr);
//
// Pure: no state, no threads, no logging.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "algorithms/keypoints_matching/matching_types.h"

namespace halvestra::algorithms {

// Replaces the edge weight of the unordered pair {image_index_a, image_index_b}.
struct ForestWeightOverride {
  std::uint64_t image_index_a = 0;  // one image of the pair
  std::uint64_t image_index_b = 0;  // the other image
  std::int32_t weight = 0;          // the edge weight to use instead of the pair's support
};

// The pair's support: its effective support when set (non-zero), else its natural match count.
std::size_t pairEffectiveSupport(const PairSupportRow& pair) noexcept;

// The union of max(forest_count, 1) maximum-weight spanning forests over the pairs whose support
// reaches max(minimum_support, 0), weighted by their support or by the override of their unordered
// pair (the threshold always uses the support). Edges of equal weight keep their input order. Every
// endpoint of an edge must be below image_count and every support at most the largest int32. Returns
// normalised pairs (first < second), unique, ascending.
std::vector<ImageIndexPair> selectForest(std::span<const PairSupportRow> pairs, std::uint64_t image_count,
                                         std::int32_t forest_count, std::int32_t minimum_support,
                                         const std::vector<ForestWeightOverride>* overrides);

}  // namespace halvestra::algorithms
