// The grid-cluster filter of the GPU matching dispatch: one pair, a batch of pairs, and basic-stage
// pair scores.

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <string_view>

#include "algorithms/keypoints_matching/cluster_cell_size.h"
#include "algorithms/keypoints_matching/matching/gpu_matching_dispatch.h"
#include "algorithms/keypoints_matching/matching/gpu_matching_dispatch_internal.h"
#include "algorithms/keypoints_matching/matching/hamming_matcher_cuda_routes.h"
#include "algorithms/keypoints_matching/matching/hamming_matcher_vulkan.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms {
namespace {

using dispatch_detail::Clock;
using dispatch_detail::vulkanRoute;

// The kernels know only the five-neighbour test.
constexpr std::int32_t gpu_neighbor_count = 5;

// The configured minimum support, or max(1, ceil(5 x threshold)); values the threshold cannot give
// (NaN, out of range) land outside 1..5 or at 1 and are refused with the threshold.
std::int32_t derivedMinSupport(std::int32_t configured, double threshold) {
  if (configured >= 1) {
    return configured;
  }
  const double derived = std::ceil(threshold * static_cast<double>(gpu_neighbor_count));
  if (!(derived >= 1.0)) {
    return 1;
  }
  return derived > static_cast<double>(gpu_neighbor_count) ? gpu_neighbor_count + 1 : static_cast<std::int32_t>(derived);
}

bool envSwitchOn(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && std::string_view(value) == "1";
}

double elapsedMilliseconds(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The (x, y) points of a pair's matches in its two images; indices already checked.
struct MatchPoints {
  std::vector<float> source;
  std::vector<float> target;
};

MatchPoints matchPoints(const ImageMatchingData& source, const ImageMatchingData& target,
                        const std::vector<KeypointMatch>& matches) {
  MatchPoints points;
  points.source.reserve(2 * matches.size());
  points.target.reserve(2 * matches.size());
  for (const KeypointMatch& match : matches) {
    const SiftKeypoint& a = source.keypoints[match.keypoint_index_a];
    const SiftKeypoint& b = target.keypoints[match.keypoint_index_b];
    points.source.push_back(a.x);
    points.source.push_back(a.y);
    points.target.push_back(b.x);
    points.target.push_back(b.y);
  }
  return points;
}

ApproximateGridClusterConfig clusterConfig(const ImageMatchingData& source, const ImageMatchingData& target,
                                           std::uint64_t match_count, std::int32_t cell_size, std::int32_t cell_radius,
                                           std::int32_t min_support) {
  ApproximateGridClusterConfig config;
  config.source_image_width = source.width;
  config.source_image_height = source.height;
  config.target_image_width = target.width;
  config.target_image_height = target.height;
  config.source_cell_size = clusterCellSize(source.width, source.height, match_count, cell_size);
  config.target_cell_size = clusterCellSize(target.width, target.height, match_count, cell_size);
  config.cell_radius = cell_radius;
  config.neighbor_count = gpu_neighbor_count;
  config.min_support = min_support;
  return config;
}

// The GPU pairs of a batch: points built, indices checked.
struct ClusterJobs {
  std::vector<std::size_t> pair_indices;  // per job, its pair
  std::vector<MatchPoints> points;        // per job
  std::vector<ApproximateGridClusterJob> requests;
};

// Adds pair p as a GPU job after checking its image and keypoint indices.
void addClusterJob(ClusterJobs& jobs, const std::vector<ImageMatchingData>& features, const ImageIndexPair& pair,
                   std::size_t pair_index, const std::vector<KeypointMatch>& matches) {
  RASSERT(pair.first < features.size() && pair.second < features.size(), 0x6f1c8a03e5b92d47ULL, pair.first,
          pair.second, features.size());
  const ImageMatchingData& source = features[pair.first];
  const ImageMatchingData& target = features[pair.second];
  for (const KeypointMatch& match : matches) {
    RASSERT(match.keypoint_index_a < source.keypoints.size() && match.keypoint_index_b < target.keypoints.size(),
            0xb83e05d2c7a4169fULL, pair_index, match.keypoint_index_a, source.keypoints.size(), match.keypoint_index_b,
            target.keypoints.size());
  }
  jobs.pair_indices.push_back(pair_index);
  jobs.points.push_back(matchPoints(source, target, matches));
}

// Fills the requests once every job's points stay where they are.
void buildClusterRequests(ClusterJobs& jobs, const std::vector<ImageMatchingData>& features,
                          const std::vector<ImageIndexPair>& pairs, std::int32_t cell_size, std::int32_t cell_radius,
                          std::int32_t min_support) {
  jobs.requests.clear();
  jobs.requests.reserve(jobs.pair_indices.size());
  for (std::size_t j = 0; j < jobs.pair_indices.size(); ++j) {
    const ImageIndexPair& pair = pairs[jobs.pair_indices[j]];
    const std::uint64_t match_count = jobs.points[j].source.size() / 2U;
    ApproximateGridClusterJob request;
    request.source_match_points = jobs.points[j].source.data();
    request.target_match_points = jobs.points[j].target.data();
    request.match_count = match_count;
    request.config = clusterConfig(features[pair.first], features[pair.second], match_count, cell_size, cell_radius,
                                   min_support);
    jobs.requests.push_back(request);
  }
}

// A pair below min_verified matches stays off the GPU.
bool directSmallJob(std::size_t match_count, std::int32_t min_verified) {
  return match_count < static_cast<std::size_t>(min_verified);
}

}  // namespace

std::vector<KeypointMatch> filterApproximateClustersCuda(const ImageMatchingData& source,
                                                         const ImageMatchingData& target,
                                                         const std::vector<KeypointMatch>& input_matches,
                                                         std::int32_t approx_big_cluster_cell_size,
                                                         std::int32_t approx_big_cluster_cell_radius,
                                                         std::int32_t requested_min_support, std::int32_t big_cluster_k,
                                                         double big_cluster_threshold) {
  const std::size_t M = input_matches.size();
  if (M == 0U) {
    return {};
  }
  for (std::size_t i = 0; i < M; ++i) {
    RASSERT(input_matches[i].keypoint_index_a < source.keypoints.size(), 0x0d7e3b96a2f1c458ULL, i,
            input_matches[i].keypoint_index_a, source.keypoints.size());
    RASSERT(input_matches[i].keypoint_index_b < target.keypoints.size(), 0x84c2f05a1e9b7d63ULL, i,
            input_matches[i].keypoint_index_b, target.keypoints.size());
  }
  RASSERT(source.width > 0, 0x3a95d1e7c06b482fULL, source.width);
  RASSERT(source.height > 0, 0xe60b2c48f5d39a17ULL, source.height);
  RASSERT(target.width > 0, 0x1f4e8a3d70c29b65ULL, target.width);
  RASSERT(target.height > 0, 0xc7d30a91b4e65f28ULL, target.height);
  RASSERT(approx_big_cluster_cell_radius >= 0, 0x58a1f6e2d90c3b74ULL, approx_big_cluster_cell_radius);
  RASSERT(big_cluster_k > 0, 0x9b24e07c3a5fd186ULL, big_cluster_k);
  RASSERT(big_cluster_threshold > 0.0 && big_cluster_threshold <= 1.0, 0x26f8c3b1d7e0a549ULL, big_cluster_threshold);
  const std::int32_t gpu_min_support = derivedMinSupport(requested_min_support, big_cluster_threshold);
  RASSERT(gpu_min_support > 0 && gpu_min_support <= gpu_neighbor_count, 0xf0b5a8d4e2c17369ULL, gpu_min_support);

  const ApproximateGridClusterConfig config = clusterConfig(source, target, M, approx_big_cluster_cell_size,
                                                            approx_big_cluster_cell_radius, gpu_min_support);
  const MatchPoints points = matchPoints(source, target, input_matches);
  const ApproximateGridClusterMaskResult gpu_result =
      vulkanRoute() ? approximateGridClusterMasksBidirectionalVulkan(points.source.data(), points.target.data(), M, config)
                    : cudaHammingMatcherRoutes()->cluster_masks(points.source.data(), points.target.data(), M, config);
  RASSERT(gpu_result.executed, 0x7d3e19c5b08fa642ULL, gpu_result.error);
  RASSERT(gpu_result.forward_mask.size() == M, 0x4ca60f2e9d1b7853ULL, gpu_result.forward_mask.size(), M);
  RASSERT(gpu_result.reverse_mask.size() == M, 0xa18d7b5230ecf946ULL, gpu_result.reverse_mask.size(), M);
  std::vector<KeypointMatch> kept;
  for (std::size_t i = 0; i < M; ++i) {
    if (gpu_result.forward_mask[i] != 0U || gpu_result.reverse_mask[i] != 0U) {
      kept.push_back(input_matches[i]);
    }
  }
  return kept;
}

std::vector<std::vector<KeypointMatch>> filterApproximateClustersBatch(
    const std::vector<ImageMatchingData>& features, const std::vector<ImageIndexPair>& pairs,
    const std::vector<std::vector<KeypointMatch>>& input_matches, std::int32_t min_verified,
    std::int32_t approx_big_cluster_cell_size, std::int32_t approx_big_cluster_cell_radius,
    std::int32_t requested_min_support, std::int32_t big_cluster_k, double big_cluster_threshold) {
  RASSERT(pairs.size() == input_matches.size() && min_verified > 0, 0x5e07c4a9f13b2d68ULL, pairs.size(),
          input_matches.size(), min_verified);
  std::vector<std::vector<KeypointMatch>> output = input_matches;
  const std::int32_t gpu_min_support = derivedMinSupport(requested_min_support, big_cluster_threshold);
  RASSERT(approx_big_cluster_cell_radius >= 0 && big_cluster_k > 0 && big_cluster_threshold > 0.0 && big_cluster_threshold <= 1.0 && gpu_min_support > 0 && gpu_min_support <= gpu_neighbor_count,
          0xd1a94f6b8e25c037ULL, approx_big_cluster_cell_radius, big_cluster_k, big_cluster_threshold, gpu_min_support);
  const Clock::time_point start = Clock::now();

  ClusterJobs jobs;
  for (std::size_t p = 0; p < pairs.size(); ++p) {
    if (!directSmallJob(input_matches[p].size(), min_verified)) {
      addClusterJob(jobs, features, pairs[p], p, input_matches[p]);
    }
  }
  if (jobs.pair_indices.empty()) {
    return output;
  }
  buildClusterRequests(jobs, features, pairs, approx_big_cluster_cell_size, approx_big_cluster_cell_radius,
                       gpu_min_support);
  const std::vector<ApproximateGridClusterJob>& requests = jobs.requests;
  const bool vulkan = vulkanRoute();
  const ApproximateGridClusterMaskBatchResult result =
      vulkan ? approximateGridClusterMasksBidirectionalBatchVulkan(requests.data(), requests.size())
             : cudaHammingMatcherRoutes()->cluster_mask_batch(requests.data(), requests.size());
  RASSERT(result.executed && result.kept_masks.size() == requests.size(), 0x38e6b0d1f7a4c925ULL, result.error,
          result.kept_masks.size(), requests.size());

  std::uint64_t input_total = 0;
  std::uint64_t output_total = 0;
  for (std::size_t j = 0; j < requests.size(); ++j) {
    const std::size_t p = jobs.pair_indices[j];
    const std::vector<std::uint32_t>& keep_mask = result.kept_masks[j];
    const std::vector<KeypointMatch>& matches = input_matches[p];
    RASSERT(keep_mask.size() == matches.size(), 0x9f52d7e30b6a18c4ULL, p, keep_mask.size(), matches.size());
    std::vector<KeypointMatch> kept;
    for (std::size_t i = 0; i < matches.size(); ++i) {
      if (keep_mask[i] != 0U) {
        kept.push_back(matches[i]);
      }
    }
    input_total += matches.size();
    output_total += kept.size();
    output[p] = std::move(kept);
  }

  if (envSwitchOn("HALVESTRA_COARSE_CLUSTER_BATCH_VERIFY_SERIAL")) {
    for (const std::size_t p : jobs.pair_indices) {
      const std::vector<KeypointMatch> serial = filterApproximateClustersCuda(
          features[pairs[p].first], features[pairs[p].second], input_matches[p], approx_big_cluster_cell_size,
          approx_big_cluster_cell_radius, requested_min_support, big_cluster_k, big_cluster_threshold);
      const std::vector<KeypointMatch>& batched = output[p];
      RASSERT(serial.size() == batched.size(), 0x0c68e2b5f9d4a173ULL, p, serial.size(), batched.size());
      for (std::size_t i = 0; i < serial.size(); ++i) {
        RASSERT(serial[i].keypoint_index_a == batched[i].keypoint_index_a &&
                    serial[i].keypoint_index_b == batched[i].keypoint_index_b &&
                    serial[i].distance == batched[i].distance,
                0x7a1f93c6e0b25d48ULL, p, i);
      }
    }
    std::cout << "[coarse-cluster-filter-batch-verify] result=PASS pair_count=" << pairs.size() << '\n';
  }
  std::cout << "[coarse-cluster-filter-batch] backend=" << (vulkan ? "vulkan" : "cuda") << " pair_count="
            << pairs.size() << " gpu_jobs=" << requests.size() << " direct_small_jobs=" << pairs.size() - requests.size()
            << " input_matches=" << input_total << " output_matches=" << output_total
            << " elapsed_ms=" << elapsedMilliseconds(start) << " semantics=forward_or_reverse_k5_mask\n";
  return output;
}

std::vector<std::int32_t> scoreApproximateClustersBatchCuda(
    const std::vector<ImageMatchingData>& features, const std::vector<ImageIndexPair>& pairs,
    const std::vector<BasicMatchSets>& match_sets, std::int32_t min_verified,
    std::int32_t approx_big_cluster_cell_size, std::int32_t approx_big_cluster_cell_radius,
    std::int32_t requested_min_support, std::int32_t big_cluster_k, double big_cluster_threshold) {
  RASSERT(pairs.size() == match_sets.size() && min_verified > 0, 0xe4b2096d5a7fc318ULL, pairs.size(),
          match_sets.size(), min_verified);
  const Clock::time_point start = Clock::now();
  std::vector<std::int32_t> scores(pairs.size(), 0);

  if (vulkanRoute()) {
    std::vector<std::vector<KeypointMatch>> reciprocal;
    reciprocal.reserve(match_sets.size());
    for (const BasicMatchSets& sets : match_sets) {
      reciprocal.push_back(sets.reciprocal_matches);
    }
    const std::vector<std::vector<KeypointMatch>> filtered =
        filterApproximateClustersBatch(features, pairs, reciprocal, min_verified, approx_big_cluster_cell_size,
                                       approx_big_cluster_cell_radius, requested_min_support, big_cluster_k,
                                       big_cluster_threshold);
    RASSERT(filtered.size() == scores.size(), 0x61c8f3a07e2db594ULL, filtered.size(), scores.size());
    for (std::size_t p = 0; p < filtered.size(); ++p) {
      RASSERT(filtered[p].size() <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()),
              0xb5d7042e9c13fa86ULL, p, filtered[p].size());
      scores[p] = static_cast<std::int32_t>(filtered[p].size());
    }
    return scores;
  }

  const std::int32_t gpu_min_support = derivedMinSupport(requested_min_support, big_cluster_threshold);
  RASSERT(approx_big_cluster_cell_radius >= 0 && big_cluster_k > 0 && big_cluster_threshold > 0.0 && big_cluster_threshold <= 1.0 && gpu_min_support > 0 && gpu_min_support <= gpu_neighbor_count,
          0x2d8fa61c4be70953ULL, approx_big_cluster_cell_radius, big_cluster_k, big_cluster_threshold, gpu_min_support);
  ClusterJobs jobs;
  for (std::size_t p = 0; p < pairs.size(); ++p) {
    const std::vector<KeypointMatch>& reciprocal = match_sets[p].reciprocal_matches;
    if (directSmallJob(reciprocal.size(), min_verified)) {
      scores[p] = static_cast<std::int32_t>(reciprocal.size());
    } else {
      addClusterJob(jobs, features, pairs[p], p, reciprocal);
    }
  }
  if (jobs.pair_indices.empty()) {
    return scores;
  }
  buildClusterRequests(jobs, features, pairs, approx_big_cluster_cell_size, approx_big_cluster_cell_radius,
                       gpu_min_support);
  const std::vector<ApproximateGridClusterJob>& requests = jobs.requests;
  const ApproximateGridClusterCountBatchResult result =
      cudaHammingMatcherRoutes()->cluster_count_batch(requests.data(), requests.size());
  RASSERT(result.executed && result.kept_counts.size() == requests.size(), 0x8c3b5e17d0f2a496ULL, result.error,
          result.kept_counts.size(), requests.size());
  for (std::size_t j = 0; j < requests.size(); ++j) {
    RASSERT(result.kept_counts[j] <= static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()),
            0x47e0d9b2a6c15f38ULL, j, result.kept_counts[j]);
    scores[jobs.pair_indices[j]] = static_cast<std::int32_t>(result.kept_counts[j]);
  }

  if (envSwitchOn("HALVESTRA_BASIC_CLUSTER_BATCH_VERIFY_SERIAL")) {
    for (std::size_t pair_index = 0; pair_index < pairs.size(); ++pair_index) {
      const ImageIndexPair& pair = pairs[pair_index];
      const std::vector<KeypointMatch>& reciprocal = match_sets[pair_index].reciprocal_matches;
      const std::int64_t serial_score = static_cast<std::int64_t>(
          directSmallJob(reciprocal.size(), min_verified)
              ? reciprocal.size()
              : filterApproximateClustersCuda(features[pair.first], features[pair.second], reciprocal,
                                              approx_big_cluster_cell_size, approx_big_cluster_cell_radius,
                                              requested_min_support, big_cluster_k, big_cluster_threshold)
                    .size());
      RASSERT(serial_score == scores.at(pair_index), 0xfa1b63d8c2e04975ULL, pair_index, serial_score,
              scores.at(pair_index));
    }
    std::cout << "[basic-cluster-score-batch-verify] result=PASS pair_count=" << pairs.size() << '\n';
  }

  std::uint64_t reciprocal_total = 0;
  std::uint64_t kept_total = 0;
  for (std::size_t p = 0; p < pairs.size(); ++p) {
    const std::uint64_t reciprocal = match_sets[p].reciprocal_matches.size();
    RASSERT(scores[p] >= 0 && reciprocal <= std::numeric_limits<std::uint64_t>::max() - reciprocal_total &&
                static_cast<std::uint64_t>(scores[p]) <= std::numeric_limits<std::uint64_t>::max() - kept_total,
            0x13d6e8f5a9b0c247ULL, p, scores[p], reciprocal_total, kept_total);
    reciprocal_total += reciprocal;
    kept_total += static_cast<std::uint64_t>(scores[p]);
  }
  std::cout << "[basic-cluster-score-batch] backend=cuda pair_count=" << pairs.size()
            << " gpu_jobs=" << requests.size() << " direct_small_jobs=" << pairs.size() - requests.size()
            << " reciprocal_matches=" << reciprocal_total << " kept_union=" << kept_total
            << " cell_radius=" << approx_big_cluster_cell_radius << " min_support=" << gpu_min_support
            << " elapsed_ms=" << elapsedMilliseconds(start) << " semantics=forward_or_reverse_k5_count\n";
  return scores;
}

}  // namespace halvestra::algorithms
