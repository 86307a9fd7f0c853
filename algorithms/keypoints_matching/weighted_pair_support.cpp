#include "algorithms/keypoints_matching/weighted_pair_support.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <tuple>

#include "base/core/rassert.h"

namespace halvestra::algorithms {

std::pair<std::uint64_t, std::uint64_t> canonicalPair(std::uint64_t a, std::uint64_t b) noexcept {
  return {std::min(a, b), std::max(a, b)};
}

std::uint64_t naturalMatchCount(const PairSupportRow& row) noexcept { return row.match_count; }

WeightedSupportSummary mergeSupport(std::vector<PairSupportRow>& graph, std::span<const ExternalPairSupport> support,
                                    std::uint64_t image_count, int minimum_effective_support,
                                    std::span<const std::pair<std::uint64_t, std::uint64_t>> allowed_pairs) {
  using Key = std::pair<std::uint64_t, std::uint64_t>;
  RASSERT(image_count > 0U && minimum_effective_support >= 0, 0x71c5e09b3ad4f268ULL, image_count,
          minimum_effective_support);
  WeightedSupportSummary summary;
  summary.natural_pair_count = graph.size();
  for (const PairSupportRow& pair : graph) {
    RASSERT(summary.natural_match_count <= std::numeric_limits<std::size_t>::max() - naturalMatchCount(pair),
            0xc8e2b4071f5d9a36ULL, summary.natural_match_count, naturalMatchCount(pair));
    summary.natural_match_count += naturalMatchCount(pair);
  }
  if (support.empty()) {
    return summary;
  }

  std::set<Key> allowed;
  for (const auto& pair : allowed_pairs) {
    RASSERT(pair.first < image_count && pair.second < image_count && pair.first != pair.second,
            0x0f93a6d2e7b4c158ULL, pair.first, pair.second, image_count);
    allowed.insert(canonicalPair(pair.first, pair.second));
  }

  std::map<Key, const ExternalPairSupport*> items;
  for (const ExternalPairSupport& item : support) {
    RASSERT(item.image_index_a < image_count && item.image_index_b < image_count && item.image_index_a != item.image_index_b && item.fiducial_correspondence_count > 0,
            0x5a2d7f180ec3b694ULL, item.image_index_a, item.image_index_b, image_count,
            item.fiducial_correspondence_count);
    const Key key = canonicalPair(item.image_index_a, item.image_index_b);
    if (!allowed.empty() && !allowed.contains(key)) {
      continue;
    }
    RASSERT(item.distinct_fiducial_tag_count > 0U && item.fiducial_correspondence_count >= item.distinct_fiducial_tag_count && item.effective_support > 0U,
            0xe6b0149d7c2fa385ULL, item.image_index_a, item.image_index_b, item.distinct_fiducial_tag_count,
            item.fiducial_correspondence_count, item.effective_support);
    const bool inserted = items.emplace(key, &item).second;
    RASSERT(inserted, 0x3f57c8a2b19e0d64ULL, key.first, key.second);
  }

  std::map<Key, std::size_t> rows;
  for (std::size_t position = 0; position < graph.size(); ++position) {
    const PairSupportRow& pair = graph[position];
    RASSERT(pair.image_index_a < image_count && pair.image_index_b < image_count && pair.image_index_a != pair.image_index_b,
            0x94d1e6f03a7c2b58ULL, pair.image_index_a, pair.image_index_b, image_count);
    const bool inserted = rows.emplace(canonicalPair(pair.image_index_a, pair.image_index_b), position).second;
    RASSERT(inserted, 0x2be8d5c7f0a16943ULL, pair.image_index_a, pair.image_index_b);
  }

  for (const auto& [key, item] : items) {
    const std::size_t correspondences = item->fiducial_correspondence_count;
    const std::size_t weighted = item->effective_support;
    RASSERT(summary.fiducial_correspondence_count <= std::numeric_limits<std::size_t>::max() - correspondences && summary.effective_support <= std::numeric_limits<std::size_t>::max() - weighted && weighted <= static_cast<std::size_t>( std::numeric_limits<int>::max()),
            0x68a3f1d90c5e7b24ULL, key.first, key.second, correspondences, weighted);
    summary.fiducial_correspondence_count += correspondences;
    summary.effective_support += weighted;
    const auto found = rows.find(key);
    if (found == rows.end()) {
      PairSupportRow row;
      row.image_index_a = key.first;
      row.image_index_b = key.second;
      row.match_count = 0;
      row.selection_score = static_cast<std::int32_t>(weighted);
      row.fiducial_correspondence_count = correspondences;
      row.distinct_fiducial_tag_count = item->distinct_fiducial_tag_count;
      row.effective_support = weighted;
      row.verified = weighted >= static_cast<std::size_t>(minimum_effective_support);
      rows.emplace(key, graph.size());
      graph.push_back(row);
      summary.inserted_pair_count += 1;
      if (row.verified) {
        summary.newly_verified_pair_count += 1;
      }
    } else {
      RASSERT(found->second < graph.size(), 0xd07b2e94a6c1f835ULL, found->second, graph.size());
      PairSupportRow& row = graph[found->second];
      const std::size_t natural = naturalMatchCount(row);
      RASSERT(natural <= std::numeric_limits<std::size_t>::max() - weighted, 0x1a6f93c5e8d02b47ULL, natural, weighted);
      row.fiducial_correspondence_count = correspondences;
      row.distinct_fiducial_tag_count = item->distinct_fiducial_tag_count;
      row.effective_support = natural + weighted;
      const std::size_t natural_score =
          row.selection_score >= 0 ? static_cast<std::size_t>(row.selection_score) : natural;
      RASSERT(weighted <= static_cast<std::size_t>( std::numeric_limits<int>::max()) && natural_score <= static_cast<std::size_t>(std::numeric_limits<int>::max()) - weighted,
              0xf4c0a87d2b3e5961ULL, weighted, natural_score);
      row.selection_score = static_cast<std::int32_t>(natural_score + weighted);
      const bool was_verified = row.verified;
      row.verified = natural + weighted >= static_cast<std::size_t>(minimum_effective_support);
      if (!was_verified && row.verified) {
        summary.newly_verified_pair_count += 1;
      }
    }
    summary.supported_pair_count += 1;
  }
  std::sort(graph.begin(), graph.end(), [](const PairSupportRow& left, const PairSupportRow& right) {
    return std::tie(left.image_index_a, left.image_index_b) < std::tie(right.image_index_a, right.image_index_b);
  });
  return summary;
}

}  // namespace halvestra::algorithms
