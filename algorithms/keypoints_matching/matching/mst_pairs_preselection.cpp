#include "algorithms/keypoints_matching/matching/mst_pairs_preselection.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "base/core/rassert.h"

namespace halvestra::algorithms {
namespace {

struct ForestEdge {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::int32_t weight = 0;
};

std::pair<std::uint64_t, std::uint64_t> unorderedKey(std::uint64_t a, std::uint64_t b) {
  return {std::min(a, b), std::max(a, b)};
}

// The root of x, every element of the search path pointed directly at it.
std::uint64_t findRoot(std::vector<std::uint64_t>& parent, std::uint64_t x) {
  std::uint64_t root = x;
  while (parent[root] != root) {
    root = parent[root];
  }
  while (parent[x] != root) {
    const std::uint64_t next = parent[x];
    parent[x] = root;
    x = next;
  }
  return root;
}

}  // namespace

std::size_t pairEffectiveSupport(const PairSupportRow& pair) noexcept {
  return pair.effective_support != 0U ? pair.effective_support : pair.match_count;
}

std::vector<ImageIndexPair> selectForest(std::span<const PairSupportRow> pairs, std::uint64_t image_count,
                                         std::int32_t forest_count, std::int32_t minimum_support,
                                         const std::vector<ForestWeightOverride>* overrides) {
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::int32_t> override_weights;
  if (overrides != nullptr) {
    for (const ForestWeightOverride& entry : *overrides) {
      override_weights[unorderedKey(entry.image_index_a, entry.image_index_b)] = entry.weight;
    }
  }
  const auto threshold = static_cast<std::size_t>(std::max(minimum_support, 0));

  std::vector<ForestEdge> edges;
  edges.reserve(pairs.size());
  for (const PairSupportRow& pm : pairs) {
    const std::size_t support = pairEffectiveSupport(pm);
    if (support < threshold) {
      continue;
    }
    RASSERT(pairEffectiveSupport(pm) <= static_cast<std::size_t>(std::numeric_limits<int>::max()),
            0x8b3e1f6a2d94c057ULL, support, pm.image_index_a, pm.image_index_b);
    // The disjoint sets cover the images below image_count only.
    RASSERT(pm.image_index_a < image_count && pm.image_index_b < image_count, 0x2f6d0c94b7e13a58ULL,
            pm.image_index_a, pm.image_index_b, image_count);
    std::int32_t weight = static_cast<std::int32_t>(support);
    if (!override_weights.empty()) {
      const auto found = override_weights.find(unorderedKey(pm.image_index_a, pm.image_index_b));
      if (found != override_weights.end()) {
        weight = found->second;
      }
    }
    edges.push_back({pm.image_index_a, pm.image_index_b, weight});
  }
  std::stable_sort(edges.begin(), edges.end(),
                   [](const ForestEdge& x, const ForestEdge& y) { return x.weight > y.weight; });

  std::set<ImageIndexPair> selected;
  const std::int32_t rounds = std::max(forest_count, 1);
  std::vector<std::uint64_t> parent;
  std::vector<ForestEdge> remaining;
  for (std::int32_t round = 0; round < rounds && !edges.empty(); ++round) {
    parent.resize(image_count);
    for (std::uint64_t i = 0; i < image_count; ++i) {
      parent[i] = i;
    }
    remaining.clear();
    for (const ForestEdge& edge : edges) {
      const std::uint64_t root_a = findRoot(parent, edge.a);
      const std::uint64_t root_b = findRoot(parent, edge.b);
      if (root_a != root_b) {
        parent[root_b] = root_a;
        selected.insert(unorderedKey(edge.a, edge.b));
      } else {
        remaining.push_back(edge);
      }
    }
    edges.swap(remaining);
  }
  return {selected.begin(), selected.end()};
}

}  // namespace halvestra::algorithms
