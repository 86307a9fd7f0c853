#include "algorithms/keypoints_matching/matching/coarse_matching.h"

#include <iostream>
#include <iterator>
#include <limits>
#include <syncstream>
#include <utility>

#include "algorithms/keypoints_matching/matching/class_separated_matching.h"
#include "algorithms/keypoints_matching/matching/gpu_matching_dispatch.h"
#include "algorithms/keypoints_matching/matching/parallel_pair_executor.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms {
namespace {

std::vector<PairwiseMatches> matchCoarseParallel(const std::vector<ImageMatchingData>& features,
                                                 const std::vector<ImageIndexPair>& candidate_pairs,
                                                 const MatchingConfig& config, bool use_bucket_candidate_admission,
                                                 const GpuWorkerExecutionConfig& workers,
                                                 std::vector<GpuStageWorkerTelemetry>* telemetry) {
  auto run = detail::runParallelGpuPairBatches(
      "coarse_matching", GpuWorkerProgressStage::CoarseMatching, candidate_pairs.size(), workers,
      [&](detail::PairBatchRange range) {
        const std::vector<ImageIndexPair> range_pairs(
            candidate_pairs.begin() + static_cast<std::ptrdiff_t>(range.begin),
            candidate_pairs.begin() + static_cast<std::ptrdiff_t>(range.end));
        return matchCoarse(features, range_pairs, config, use_bucket_candidate_admission, GpuWorkerExecutionConfig{},
                           nullptr);
      },
      candidate_pairs, features);
  std::vector<PairwiseMatches> output;
  output.reserve(candidate_pairs.size());
  for (std::optional<std::vector<PairwiseMatches>>& range : run.ordered_results) {
    if (range) {
      std::move(range->begin(), range->end(), std::back_inserter(output));
    }
  }
  if (telemetry != nullptr) {
    telemetry->insert(telemetry->end(), run.worker_telemetry.begin(), run.worker_telemetry.end());
  }
  return output;
}

std::vector<PairwiseMatches> matchCoarseByClass(const std::vector<ImageMatchingData>& features,
                                                const std::vector<ImageIndexPair>& candidate_pairs,
                                                const MatchingConfig& config, bool use_bucket_candidate_admission) {
  RASSERT(!use_bucket_candidate_admission, 0x5b3e9d07c1a4f826ULL, candidate_pairs.size());
  MatchingConfig class_config = config;
  class_config.same_class = false;
  return matchSeparatedClasses(ClassMatchingStage::Coarse, features, candidate_pairs, config.min_verified_inliers,
                               [&](const ClassMatchingPass& pass) {
                                 return matchCoarse(pass.images, candidate_pairs, class_config, false,
                                                    GpuWorkerExecutionConfig{}, nullptr);
                               });
}

std::vector<PairwiseMatches> matchCoarseSequential(const std::vector<ImageMatchingData>& features,
                                                   const std::vector<ImageIndexPair>& candidate_pairs,
                                                   const MatchingConfig& config,
                                                   bool use_bucket_candidate_admission) {
  std::vector<BasicMatchSets> bucket_match_sets;
  if (use_bucket_candidate_admission) {
    bucket_match_sets = matchUnguidedHammingBasicBucketBatch(features, candidate_pairs, config.ratio_test);
    RASSERT(bucket_match_sets.size() == candidate_pairs.size(), 0xe0a46c3d92b7f185ULL, bucket_match_sets.size(),
            candidate_pairs.size());
  }
  const char* policy = use_bucket_candidate_admission ? "bucket_membership_intersection" : "dense";
  std::osyncstream(std::cout) << "[coarse-matching] candidate_policy=" << policy
                              << " pair_count=" << candidate_pairs.size() << " ratio_test=" << config.ratio_test
                              << "\n";

  std::vector<std::vector<KeypointMatch>> candidates(candidate_pairs.size());
  std::uint64_t directional_candidate_count = 0;
  for (std::size_t i = 0; i < candidate_pairs.size(); ++i) {
    const auto [img_idx_a, img_idx_b] = candidate_pairs[i];
    RASSERT(img_idx_a < features.size() && img_idx_b < features.size(), 0x37c1f8a5e09d6b24ULL, img_idx_a,
            img_idx_b, features.size());
    const ImageMatchingData& img_a = features[img_idx_a];
    const ImageMatchingData& img_b = features[img_idx_b];
    if (img_a.descriptorCount() == 0U || img_b.descriptorCount() == 0U) {
      continue;
    }
    if (use_bucket_candidate_admission) {
      BasicMatchSets& match_set = bucket_match_sets[i];
      RASSERT(match_set.directional_candidate_count <= std::numeric_limits<std::uint64_t>::max() - directional_candidate_count,
              0x9f2d07b6a3c84e51ULL, match_set.directional_candidate_count, directional_candidate_count);
      directional_candidate_count += match_set.directional_candidate_count;
      candidates[i] = std::move(match_set.reciprocal_matches);
    } else {
      RASSERT(img_b.descriptorCount() <= std::numeric_limits<std::uint64_t>::max() / 2U && img_a.descriptorCount() <= std::numeric_limits<std::uint64_t>::max() / (2U * img_b.descriptorCount()),
              0x64a8e3f1c07b2d95ULL, img_a.descriptorCount(), img_b.descriptorCount());
      const std::uint64_t pair_candidates = 2U * img_a.descriptorCount() * img_b.descriptorCount();
      RASSERT(pair_candidates <= std::numeric_limits<std::uint64_t>::max() - directional_candidate_count,
              0xb1e7540d2f96ca83ULL, pair_candidates, directional_candidate_count);
      directional_candidate_count += pair_candidates;
      candidates[i] = matchUnguidedHamming(img_a, img_b, config.ratio_test, true);
    }
  }

  std::vector<std::vector<KeypointMatch>> verified_by_pair = filterApproximateClustersBatch(
      features, candidate_pairs, candidates, config.min_verified_inliers, config.cluster_cell_target,
      config.approx_big_cluster_cell_radius, config.gpu_min_support, config.big_cluster_k,
      config.big_cluster_threshold);
  RASSERT(verified_by_pair.size() == candidate_pairs.size(), 0x2d0c8b7e46f1a539ULL, verified_by_pair.size(),
          candidate_pairs.size());

  std::vector<PairwiseMatches> output;
  output.reserve(candidate_pairs.size());
  for (std::size_t i = 0; i < candidate_pairs.size(); ++i) {
    if (candidates[i].empty()) {
      continue;
    }
    PairwiseMatches entry;
    entry.image_index_a = candidate_pairs[i].first;
    entry.image_index_b = candidate_pairs[i].second;
    entry.matches = std::move(verified_by_pair[i]);
    entry.selection_score = -1;
    entry.verified = static_cast<std::int32_t>(entry.matches.size()) >= config.min_verified_inliers;
    output.push_back(std::move(entry));
  }
  std::osyncstream(std::cout) << "[coarse-matching-diagnostics] candidate_policy=" << policy
                              << " directional_candidates=" << directional_candidate_count
                              << " output_pairs=" << output.size() << "\n";
  return output;
}

}  // namespace

std::vector<PairwiseMatches> matchCoarse(const std::vector<ImageMatchingData>& features,
                                         const std::vector<ImageIndexPair>& candidate_pairs,
                                         const MatchingConfig& config, bool use_bucket_candidate_admission,
                                         const GpuWorkerExecutionConfig& workers,
                                         std::vector<GpuStageWorkerTelemetry>* telemetry) {
  if (features.empty() || candidate_pairs.empty()) {
    return {};
  }
  if (!workers.devices.empty()) {
    return matchCoarseParallel(features, candidate_pairs, config, use_bucket_candidate_admission, workers,
                               telemetry);
  }
  if (config.same_class) {
    return matchCoarseByClass(features, candidate_pairs, config, use_bucket_candidate_admission);
  }
  return matchCoarseSequential(features, candidate_pairs, config, use_bucket_candidate_admission);
}

}  // namespace halvestra::algorithms
