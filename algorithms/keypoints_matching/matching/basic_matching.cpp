#include "algorithms/keypoints_matching/matching/basic_matching.h"

#include <algorithm>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <syncstream>
#include <utility>

#include "algorithms/keypoints_matching/matching/class_separated_matching.h"
#include "algorithms/keypoints_matching/matching/gpu_matching_dispatch.h"
#include "algorithms/keypoints_matching/matching/parallel_pair_executor.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms {
namespace {

struct RangeResult {
  std::vector<PairwiseMatches> pairs;
  BasicMatchingCandidateDiagnostics diagnostics;
};

std::vector<PairwiseMatches> matchBasicParallel(const std::vector<ImageMatchingData>& images,
                                                const std::vector<ImageIndexPair>& pairs,
                                                const MatchingConfig& config,
                                                BasicMatchingSearchPolicy search_policy,
                                                BasicMatchingCandidatePolicy candidate_policy,
                                                BasicMatchingCandidateDiagnostics* diagnostics,
                                                const GpuWorkerExecutionConfig& workers,
                                                std::vector<GpuStageWorkerTelemetry>* telemetry) {
  auto run = detail::runParallelGpuPairBatches(
      "basic_matching", GpuWorkerProgressStage::BasicMatching, pairs.size(), workers,
      [&](detail::PairBatchRange range) {
        const std::vector<ImageIndexPair> range_pairs(pairs.begin() + static_cast<std::ptrdiff_t>(range.begin),
                                                      pairs.begin() + static_cast<std::ptrdiff_t>(range.end));
        RangeResult result;
        result.pairs = matchBasicPairs(images, range_pairs, config, search_policy, candidate_policy,
                                       &result.diagnostics, GpuWorkerExecutionConfig{}, nullptr);
        return result;
      },
      pairs, images);
  std::vector<PairwiseMatches> output;
  output.reserve(pairs.size());
  BasicMatchingCandidateDiagnostics combined;
  for (std::optional<RangeResult>& batch : run.ordered_results) {
    if (!batch) {
      continue;
    }
    RASSERT(batch->diagnostics.directional_candidate_count <=
                std::numeric_limits<std::uint64_t>::max() - combined.directional_candidate_count,
            0x1f6a83d9c2e05b47ULL, batch->diagnostics.directional_candidate_count,
            combined.directional_candidate_count);
    combined.directional_candidate_count += batch->diagnostics.directional_candidate_count;
    std::move(batch->pairs.begin(), batch->pairs.end(), std::back_inserter(output));
  }
  if (diagnostics != nullptr) {
    diagnostics->directional_candidate_count = combined.directional_candidate_count;
  }
  if (telemetry != nullptr) {
    telemetry->insert(telemetry->end(), run.worker_telemetry.begin(), run.worker_telemetry.end());
  }
  return output;
}

std::vector<PairwiseMatches> matchBasicByClass(const std::vector<ImageMatchingData>& images,
                                               const std::vector<ImageIndexPair>& pairs,
                                               const MatchingConfig& config,
                                               BasicMatchingSearchPolicy search_policy,
                                               BasicMatchingCandidatePolicy candidate_policy,
                                               BasicMatchingCandidateDiagnostics* diagnostics) {
  RASSERT(candidate_policy == BasicMatchingCandidatePolicy::Dense, 0x8b4e20c7f51d3a96ULL,
          static_cast<std::int32_t>(candidate_policy));
  MatchingConfig class_config = config;
  class_config.same_class = false;
  if (diagnostics != nullptr) {
    diagnostics->directional_candidate_count = 0;
  }
  return matchSeparatedClasses(
      ClassMatchingStage::Basic, images, pairs, config.min_verified_inliers, [&](const ClassMatchingPass& pass) {
        BasicMatchingCandidateDiagnostics part;
        std::vector<PairwiseMatches> result = matchBasicPairs(pass.images, pairs, class_config, search_policy,
                                                              candidate_policy, &part, GpuWorkerExecutionConfig{},
                                                              nullptr);
        if (diagnostics != nullptr) {
          RASSERT(part.directional_candidate_count <=
                      std::numeric_limits<std::uint64_t>::max() - diagnostics->directional_candidate_count,
                  0x3c90e5b72a4fd168ULL, part.directional_candidate_count, diagnostics->directional_candidate_count);
          diagnostics->directional_candidate_count += part.directional_candidate_count;
        }
        return result;
      });
}

const char* searchPolicyName(BasicMatchingSearchPolicy policy, int* passes) {
  switch (policy) {
    case BasicMatchingSearchPolicy::LegacyDuplicateForward:
      *passes = 3;
      return "legacy_duplicate_forward";
    case BasicMatchingSearchPolicy::FusedForwardReverse:
      *passes = 2;
      return "fused_forward_reverse";
    case BasicMatchingSearchPolicy::BatchedForwardReverse:
      *passes = 2;
      return "batched_forward_reverse";
  }
  *passes = 0;
  return nullptr;
}

const char* candidatePolicyName(BasicMatchingCandidatePolicy policy) {
  switch (policy) {
    case BasicMatchingCandidatePolicy::Dense:
      return "dense";
    case BasicMatchingCandidatePolicy::BucketMembershipIntersection:
      return "bucket_membership_intersection";
  }
  return nullptr;
}

std::vector<PairwiseMatches> matchBasicSequential(const std::vector<ImageMatchingData>& images,
                                                  const std::vector<ImageIndexPair>& pairs,
                                                  const MatchingConfig& config,
                                                  BasicMatchingSearchPolicy search_policy,
                                                  BasicMatchingCandidatePolicy candidate_policy,
                                                  BasicMatchingCandidateDiagnostics* diagnostics) {
  RASSERT(std::is_sorted(pairs.cbegin(), pairs.cend()) && std::adjacent_find(pairs.cbegin(), pairs.cend()) == pairs.cend(),
          0x6e2d4f81b09c7a35ULL, pairs.size());
  int directional_dense_passes_per_pair = 0;
  const char* search_policy_name = searchPolicyName(search_policy, &directional_dense_passes_per_pair);
  RASSERT(search_policy_name != nullptr && directional_dense_passes_per_pair > 0, 0xa5c7013e6f4b2d98ULL,
          static_cast<std::int32_t>(search_policy));
  const char* candidate_policy_name = candidatePolicyName(candidate_policy);
  RASSERT(candidate_policy_name != nullptr && (candidate_policy == BasicMatchingCandidatePolicy::Dense || search_policy == BasicMatchingSearchPolicy::BatchedForwardReverse),
          0x47f9b2a0d3e6c581ULL, static_cast<std::int32_t>(candidate_policy), static_cast<std::int32_t>(search_policy));
  if (diagnostics != nullptr) {
    diagnostics->directional_candidate_count = 0;
  }
  const bool profile = basicMatchingProfileEnabled();
  if (profile) {
    resetBasicMatchingProfile();
  }
  std::vector<PairwiseMatches> output;
  output.reserve(pairs.size());
  std::osyncstream(std::cout) << "[basic-matching] search_policy=" << search_policy_name
                              << " candidate_policy=" << candidate_policy_name << " outputs=ratio_and_reciprocal"
                              << " directional_dense_passes_per_pair=" << directional_dense_passes_per_pair
                              << " pair_count=" << pairs.size() << " descriptor_bits=" << images.front().descriptor_bit_count
                              << " ratio_test=" << config.ratio_test
                              << " min_verified_inliers=" << config.min_verified_inliers << "\n";

  std::vector<BasicMatchSets> batched_match_sets;
  std::vector<std::int32_t> batched_selection_scores;
  const bool batched = search_policy == BasicMatchingSearchPolicy::BatchedForwardReverse;
  if (batched) {
    batched_match_sets = candidate_policy == BasicMatchingCandidatePolicy::Dense
                             ? matchUnguidedHammingBasicBatch(images, pairs, config.ratio_test, false)
                             : matchUnguidedHammingBasicBucketBatch(images, pairs, config.ratio_test);
    RASSERT(batched_match_sets.size() == pairs.size(), 0x90d3e6a12b7f4c58ULL, batched_match_sets.size(),
            pairs.size());
    batched_selection_scores = scoreApproximateClustersBatchCuda(
        images, pairs, batched_match_sets, config.min_verified_inliers, config.cluster_cell_target,
        config.approx_big_cluster_cell_radius, config.gpu_min_support, config.big_cluster_k,
        config.big_cluster_threshold);
    RASSERT(batched_selection_scores.size() == pairs.size(), 0x2b58f0c94e1a7d63ULL,
            batched_selection_scores.size(), pairs.size());
  }

  const std::size_t image_count = images.size();
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    const auto [i, j] = pairs[k];
    RASSERT(i < j && j < image_count, 0xd81c6b3f07e2a945ULL, i, j, image_count);
    const ImageMatchingData& img_a = images[i];
    const ImageMatchingData& img_b = images[j];
    if (img_a.descriptorCount() == 0U || img_b.descriptorCount() == 0U) {
      continue;
    }
    BasicMatchSets basic_match_sets;
    switch (search_policy) {
      case BasicMatchingSearchPolicy::LegacyDuplicateForward:
        basic_match_sets.ratio_matches = matchUnguidedHamming(img_a, img_b, config.ratio_test, false);
        basic_match_sets.reciprocal_matches = matchUnguidedHamming(img_a, img_b, config.ratio_test, true);
        RASSERT(img_b.descriptorCount() <= std::numeric_limits<std::uint64_t>::max() / 2U && img_a.descriptorCount() <= std::numeric_limits<std::uint64_t>::max() / (2U * img_b.descriptorCount()),
                0x7a06d4e9c35b2f81ULL, img_a.descriptorCount(), img_b.descriptorCount());
        basic_match_sets.directional_candidate_count = 2U * img_b.descriptorCount() * img_a.descriptorCount();
        break;
      case BasicMatchingSearchPolicy::FusedForwardReverse:
        basic_match_sets = matchUnguidedHammingBasicSets(img_a, img_b, config.ratio_test);
        break;
      case BasicMatchingSearchPolicy::BatchedForwardReverse:
        basic_match_sets = std::move(batched_match_sets.at(k));
        break;
    }
    if (diagnostics != nullptr) {
      RASSERT(basic_match_sets.directional_candidate_count <= std::numeric_limits<std::uint64_t>::max() - diagnostics->directional_candidate_count,
              0xc4e81f27a90d6b35ULL, basic_match_sets.directional_candidate_count,
              diagnostics->directional_candidate_count);
      diagnostics->directional_candidate_count += basic_match_sets.directional_candidate_count;
    }
    std::int32_t selection_score = 0;
    if (batched) {
      selection_score = batched_selection_scores.at(k);
    } else {
      std::size_t n = basic_match_sets.reciprocal_matches.size();
      if (n >= static_cast<std::size_t>(std::max(config.min_verified_inliers, 0))) {
        n = filterApproximateClustersCuda(img_a, img_b, basic_match_sets.reciprocal_matches,
                                          config.cluster_cell_target, config.approx_big_cluster_cell_radius,
                                          config.gpu_min_support, config.big_cluster_k, config.big_cluster_threshold)
                .size();
      }
      selection_score = static_cast<std::int32_t>(n);
    }
    PairwiseMatches entry;
    entry.image_index_a = i;
    entry.image_index_b = j;
    entry.matches = std::move(basic_match_sets.ratio_matches);
    entry.selection_score = selection_score;
    entry.verified = static_cast<std::int64_t>(entry.matches.size()) >= config.min_verified_inliers;
    output.push_back(std::move(entry));
  }

  if (profile) {
    const BasicMatchingProfileCounters counters = basicMatchingProfileSnapshot();
    std::osyncstream(std::cout) << "[basic-matching-profile] search_policy=" << search_policy_name
                                << " flatten_calls=" << counters.flatten_calls
                                << " flatten_bytes=" << counters.flatten_bytes
                                << " flatten_ms=" << static_cast<double>(counters.flatten_nanoseconds) / 1e6
                                << " backend_calls=" << counters.backend_calls
                                << " backend_ms=" << static_cast<double>(counters.backend_nanoseconds) / 1e6 << "\n";
  }
  return output;
}

}  // namespace

std::vector<PairwiseMatches> matchBasicPairs(const std::vector<ImageMatchingData>& images,
                                             const std::vector<ImageIndexPair>& pairs, const MatchingConfig& config,
                                             BasicMatchingSearchPolicy search_policy,
                                             BasicMatchingCandidatePolicy candidate_policy,
                                             BasicMatchingCandidateDiagnostics* diagnostics,
                                             const GpuWorkerExecutionConfig& workers,
                                             std::vector<GpuStageWorkerTelemetry>* telemetry) {
  if (images.empty()) {
    return {};
  }
  if (!workers.devices.empty()) {
    return matchBasicParallel(images, pairs, config, search_policy, candidate_policy, diagnostics, workers,
                              telemetry);
  }
  if (config.same_class) {
    return matchBasicByClass(images, pairs, config, search_policy, candidate_policy, diagnostics);
  }
  return matchBasicSequential(images, pairs, config, search_policy, candidate_policy, diagnostics);
}

}  // namespace halvestra::algorithms
