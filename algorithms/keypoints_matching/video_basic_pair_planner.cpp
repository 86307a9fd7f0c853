#include "algorithms/keypoints_matching/video_basic_pair_planner.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "base/core/rassert.h"

namespace halvestra::algorithms {
namespace {

// All pairs of an ascending list, in nested order.
std::vector<ImageIndexPair> allPairsOf(const std::vector<std::size_t>& images) {
  std::vector<ImageIndexPair> pairs;
  pairs.reserve(allPairCount(images.size()));
  for (std::size_t i = 0; i < images.size(); ++i) {
    for (std::size_t j = i + 1; j < images.size(); ++j) {
      pairs.emplace_back(images[i], images[j]);
    }
  }
  return pairs;
}

void keepWithinPartitions(std::vector<ImageIndexPair>& pairs, std::span<const std::uint32_t> partitionIds) {
  std::erase_if(pairs, [&](const ImageIndexPair& pair) {
    RASSERT(pair.first < partitionIds.size() && pair.second < partitionIds.size(), 0x5a0e7c3f91b2d846ULL,
            pair.first, pair.second, partitionIds.size());
    return partitionIds[pair.first] != partitionIds[pair.second];
  });
}

}  // namespace

std::size_t allPairCount(std::size_t count) {
  if (count < 2U) {
    return 0;
  }
  RASSERT(count - 1U <= std::numeric_limits<std::size_t>::max() / count, 0xe81b4d07a6c35f29ULL, count);
  return count * (count - 1U) / 2U;
}

ImageIndexPair normalizedPair(std::size_t a, std::size_t b) {
  RASSERT(a != b, 0x37c9f2e06b5a81d4ULL, a, b);
  return {std::min(a, b), std::max(a, b)};
}

VideoAwareBasicPlan planVideoAwareBasicInitialPairs(const std::vector<VideoAwareImageMetadata>& metadata,
                                                    std::uint64_t coverage) {
  RASSERT(!metadata.empty(), 0x9d42a6f1c0e37b58ULL);
  VideoAwareBasicPlan result;
  result.image_count = metadata.size();
  result.stride = std::max<std::uint64_t>(1U, coverage / 4U);
  result.neighborhood_by_representative.assign(result.image_count, {});

  std::map<std::string, std::vector<std::size_t>> streams;
  for (std::size_t image = 0; image < metadata.size(); ++image) {
    if (!metadata[image].stream_id.empty()) {
      streams[metadata[image].stream_id].push_back(image);
      ++result.video_frame_count;
    }
  }
  result.video_stream_count = streams.size();

  if (streams.empty() || result.stride == 1U) {
    result.first_round_images.resize(result.image_count);
    for (std::size_t image = 0; image < result.image_count; ++image) {
      result.first_round_images[image] = image;
    }
    result.first_round_pairs = allPairsOf(result.first_round_images);
    return result;
  }

  result.thinning_applied = true;
  std::vector<bool> firstRound(result.image_count, false);
  for (std::size_t image = 0; image < metadata.size(); ++image) {
    if (metadata[image].stream_id.empty()) {
      firstRound[image] = true;
    }
  }
  const std::size_t stride = result.stride;
  std::size_t assignedVideoFrames = 0;
  for (auto& [streamId, ordered] : streams) {
    RASSERT(!streamId.empty() && !ordered.empty(), 0x0c6b93e7f5a1d284ULL, streamId, ordered.size());
    std::sort(ordered.begin(), ordered.end(), [&](std::size_t x, std::size_t y) {
      const std::uint64_t ox = metadata[x].capture_ordinal;
      const std::uint64_t oy = metadata[y].capture_ordinal;
      return ox != oy ? ox < oy : x < y;
    });
    for (std::size_t k = 1; k < ordered.size(); ++k) {
      const std::size_t previous = ordered[k - 1];
      const std::size_t current = ordered[k];
      RASSERT(metadata.at(previous).capture_ordinal != metadata.at(current).capture_ordinal, 0x71f8d0a4e29c6b35ULL,
              streamId, previous, current, metadata.at(current).capture_ordinal);
    }
    for (std::size_t rank = 0; rank < ordered.size(); rank += stride) {
      firstRound[ordered[rank]] = true;
    }
    for (std::size_t rank = 0; rank < ordered.size(); ++rank) {
      const std::size_t lower = rank - (rank % stride);
      const std::size_t upper = lower + stride;
      const std::size_t representativeRank =
          (upper < ordered.size() && upper - rank < rank - lower) ? upper : lower;
      RASSERT(representativeRank < ordered.size(), 0xb4e2079c3d5f1a86ULL, representativeRank, ordered.size());
      const std::size_t representative = ordered[representativeRank];
      RASSERT(firstRound.at(representative), 0x6d3a81f5c2e0b947ULL, representative);
      result.neighborhood_by_representative[representative].push_back(ordered[rank]);
      ++assignedVideoFrames;
    }
    for (std::size_t j = 0; j < ordered.size(); ++j) {
      const std::size_t last = std::min(j + stride, ordered.size() - 1U);
      for (std::size_t k = j + 1; k <= last; ++k) {
        result.local_pairs.push_back(normalizedPair(ordered[j], ordered[k]));
      }
    }
  }
  RASSERT(assignedVideoFrames == result.video_frame_count, 0xf02c7b6e4a91d358ULL, assignedVideoFrames,
          result.video_frame_count);

  for (std::size_t image = 0; image < result.image_count; ++image) {
    if (firstRound[image]) {
      result.first_round_images.push_back(image);
    }
  }
  result.first_round_pairs = allPairsOf(result.first_round_images);
  std::sort(result.local_pairs.begin(), result.local_pairs.end());
  result.local_pairs.erase(std::unique(result.local_pairs.begin(), result.local_pairs.end()), result.local_pairs.end());
  return result;
}

void applyExactPairPartitions(VideoAwareBasicPlan* plan, std::span<const std::uint32_t> partitionIds) {
  RASSERT(plan != nullptr && partitionIds.size() == plan->image_count, 0x2e95c4b17f0a6d83ULL, partitionIds.size(),
          plan != nullptr ? plan->image_count : 0U);
  keepWithinPartitions(plan->first_round_pairs, partitionIds);
  keepWithinPartitions(plan->local_pairs, partitionIds);
  RASSERT(plan->neighborhood_by_representative.size() == partitionIds.size(), 0xc81f6e3a09b24d57ULL,
          plan->neighborhood_by_representative.size(), partitionIds.size());
  for (std::size_t representative = 0; representative < partitionIds.size(); ++representative) {
    std::erase_if(plan->neighborhood_by_representative[representative], [&](std::size_t image) {
      RASSERT(image < partitionIds.size(), 0x4b7d20e8c5a3f196ULL, image, partitionIds.size());
      return partitionIds[image] != partitionIds[representative];
    });
  }
}

std::size_t completePairCountWithinPartitions(std::span<const std::uint32_t> partitionIds) {
  std::map<std::uint32_t, std::size_t> counts;
  for (const std::uint32_t id : partitionIds) {
    ++counts[id];
  }
  std::size_t result = 0;
  for (const auto& [id, count] : counts) {
    const std::size_t pairs = allPairCount(count);
    RASSERT(pairs <= std::numeric_limits<std::size_t>::max() - result, 0x93e0a5d26c4f71b8ULL, pairs, result, id);
    result += pairs;
  }
  return result;
}

std::size_t fullAllPairCount(std::span<const std::uint32_t> partitionIds, std::size_t imageCount) {
  RASSERT(partitionIds.empty() || partitionIds.size() == imageCount, 0x1f8c4e6a02d9b735ULL, partitionIds.size(),
          imageCount);
  if (partitionIds.empty()) {
    return completePairCountWithinPartitions(std::vector<std::uint32_t>(imageCount, 0U));
  }
  return completePairCountWithinPartitions(partitionIds);
}

VideoAwareBasicSupplement planVideoAwareBasicSupplementalPairs(const VideoAwareBasicPlan& initial,
                                                               const std::vector<ImageIndexPair>& seeds) {
  RASSERT(initial.image_count > 0U && initial.neighborhood_by_representative.size() == initial.image_count,
          0x1f5c8e93b06a2d47ULL, initial.image_count, initial.neighborhood_by_representative.size());
  VideoAwareBasicSupplement result;
  if (!initial.thinning_applied) {
    return result;
  }
  const std::set<ImageIndexPair> firstRound(initial.first_round_pairs.begin(), initial.first_round_pairs.end());
  std::set<ImageIndexPair> accepted;

  for (const ImageIndexPair& pair : initial.local_pairs) {
    RASSERT(pair.first < initial.image_count && pair.second < initial.image_count && pair.first < pair.second,
            0xa6d1f04c7e3b9528ULL, pair.first, pair.second, initial.image_count);
    if (firstRound.contains(pair) || !accepted.insert(pair).second) {
      ++result.duplicate_or_first_round;
    } else {
      ++result.local_unique_pairs;
    }
  }

  result.seed_pair_count = seeds.size();
  for (const ImageIndexPair& seed : seeds) {
    RASSERT(seed.first < initial.image_count && seed.second < initial.image_count && seed.first != seed.second,
            0x58b3e7a0d29c4f61ULL, seed.first, seed.second, initial.image_count);
    const std::vector<std::size_t>& first = initial.neighborhood_by_representative[seed.first];
    const std::vector<std::size_t>& second = initial.neighborhood_by_representative[seed.second];
    if (first.empty() && second.empty()) {
      continue;
    }
    const std::vector<std::size_t> left = first.empty() ? std::vector<std::size_t>{seed.first} : first;
    const std::vector<std::size_t> right = second.empty() ? std::vector<std::size_t>{seed.second} : second;
    RASSERT(!left.empty() && !right.empty() && right.size() <= std::numeric_limits<std::size_t>::max() / left.size(),
            0xd7042c9f6e1a3b85ULL, left.size(), right.size());
    const std::size_t cartesianCount = left.size() * right.size();
    RASSERT(result.cartesian_candidates <= std::numeric_limits<std::size_t>::max() - cartesianCount,
            0x3c6fa18e5d07b294ULL, result.cartesian_candidates, cartesianCount);
    result.cartesian_candidates += cartesianCount;
    for (const std::size_t x : left) {
      for (const std::size_t y : right) {
        if (x == y) {
          ++result.duplicate_or_first_round;
          continue;
        }
        const ImageIndexPair q = normalizedPair(x, y);
        if (firstRound.contains(q) || !accepted.insert(q).second) {
          ++result.duplicate_or_first_round;
        } else {
          ++result.expanded_unique_pairs;
        }
      }
    }
  }
  result.pairs.assign(accepted.begin(), accepted.end());
  RASSERT(result.local_unique_pairs + result.expanded_unique_pairs == result.pairs.size(), 0x8e2b05d7a14c6f39ULL,
          result.local_unique_pairs, result.expanded_unique_pairs, result.pairs.size());
  return result;
}

}  // namespace halvestra::algorithms
