// Batched basic matching of the GPU matching dispatch: every image uploaded once, workspaces planned
// for chunks of up to kBasicBatchPairsPerChunk pairs, one batched matcher call per chunk.

#include <algorithm>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <optional>

#include "algorithms/keypoints_matching/matching/gpu_matching_dispatch.h"
#include "algorithms/keypoints_matching/matching/gpu_matching_dispatch_internal.h"
#include "algorithms/keypoints_matching/matching/hamming_matcher_cuda_routes.h"
#include "algorithms/keypoints_matching/matching/hamming_matcher_vulkan.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms {
namespace {

using dispatch_detail::Clock;
using dispatch_detail::elapsedNanoseconds;
using dispatch_detail::kUnguidedMaxAngleDegrees;
using dispatch_detail::threadProfileCounters;
using dispatch_detail::vulkanRoute;

// The matchers take a set without rows only with non-null pointers.
const std::uint8_t kNoDescriptorBytes = 0;
const std::uint64_t kNoMasks = 1;

using MaskHistogram = std::map<std::uint64_t, std::uint64_t>;  // mask value -> rows carrying exactly it

// Dense Vulkan requests: the pairs one by one through the single-pair basic matcher.
std::vector<BasicMatchSets> serialPairReplay(const std::vector<ImageMatchingData>& features,
                                             const std::vector<ImageIndexPair>& pairs, double ratio_test) {
  std::cout << "[basic-matching-batch] backend=vulkan implementation=dense_semantic_serial_pair_replay pair_count="
            << pairs.size() << '\n';
  std::vector<BasicMatchSets> output;
  output.reserve(pairs.size());
  std::size_t empty_endpoint_pairs = 0;
  for (const ImageIndexPair& pair : pairs) {
    RASSERT(pair.first < features.size() && pair.second < features.size(), 0x3b8d05f2e1c9a674ULL, pair.first,
            pair.second, features.size());
    const ImageMatchingData& query = features[pair.first];
    const ImageMatchingData& train = features[pair.second];
    if (query.descriptorCount() == 0U || train.descriptorCount() == 0U) {
      output.emplace_back();
      ++empty_endpoint_pairs;
      continue;
    }
    output.push_back(matchUnguidedHammingBasicSets(query, train, ratio_test));
  }
  std::cout << "[basic-matching-batch] backend=vulkan empty_endpoint_pairs=" << empty_endpoint_pairs
            << " empty_jobs_preserved=1\n";
  return output;
}

// The pairs a query image with histogram q and a train image with histogram t compare in one direction.
std::uint64_t maskedCandidateCount(const MaskHistogram& query, const MaskHistogram& train) {
  std::uint64_t count = 0;
  for (const auto& [query_mask, query_count] : query) {
    for (const auto& [train_mask, train_count] : train) {
      if ((query_mask & train_mask) == 0U) {
        continue;
      }
      RASSERT(query_count == 0U || train_count <= std::numeric_limits<std::uint64_t>::max() / query_count,
              0x92f4c1a06e8b3d57ULL, query_count, train_count);
      const std::uint64_t product = query_count * train_count;
      RASSERT(product <= std::numeric_limits<std::uint64_t>::max() - count, 0x1ea7305cd49f6b82ULL, product, count);
      count += product;
    }
  }
  return count;
}

// Capacities of one call, from all its chunks.
struct BatchPlan {
  std::uint64_t descriptor_bytes = 0;
  std::uint64_t row_bytes = 0;
  std::uint64_t forward_query_rows = 0;
  std::uint64_t maximum_query_rows = 0;
  std::uint64_t maximum_descriptor_bytes = 0;
  std::uint64_t maximum_candidate_ranges = 0;
  std::uint64_t maximum_candidate_indices = 0;
  std::uint64_t descriptor_rows = 0;
  std::uint64_t chunk_count = 0;
};

void planChunks(const std::vector<DescriptorView>& views, const std::vector<ImageIndexPair>& pairs, BatchPlan& plan) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  plan.maximum_descriptor_bytes = plan.descriptor_bytes;
  for (std::size_t begin = 0; begin < pairs.size(); begin += kBasicBatchPairsPerChunk) {
    const std::size_t end = std::min(pairs.size(), begin + kBasicBatchPairsPerChunk);
    std::uint64_t forward = 0;
    std::uint64_t reverse = 0;
    std::uint64_t compact = 0;
    for (std::size_t p = begin; p < end; ++p) {
      const ImageIndexPair& pair = pairs[p];
      RASSERT(pair.first < views.size() && pair.second < views.size(), 0xc4e09b7a3f2d1658ULL, pair.first,
              pair.second, views.size());
      const std::uint64_t query_rows = views[pair.first].descriptor_count;
      const std::uint64_t train_rows = views[pair.second].descriptor_count;
      const std::uint64_t compact_rows = std::min(query_rows, train_rows);
      RASSERT(query_rows <= kMax - forward && train_rows <= kMax - reverse && compact_rows <= kMax - compact,
              0x5a2f86e1d03c7b94ULL, p, forward, reverse, compact);
      forward += query_rows;
      reverse += train_rows;
      compact += compact_rows;
    }
    RASSERT(forward <= kMax - plan.forward_query_rows && reverse <= kMax - forward, 0xe71b4c9d25a06f38ULL, forward,
            reverse, plan.forward_query_rows);
    plan.forward_query_rows += forward;
    plan.maximum_query_rows = std::max(plan.maximum_query_rows, forward + reverse);
    RASSERT(plan.row_bytes == 0U || compact <= (kMax - plan.descriptor_bytes) / plan.row_bytes, 0x08d5f3a6c1e94b27ULL,
            compact, plan.row_bytes, plan.descriptor_bytes);
    plan.maximum_descriptor_bytes = std::max(plan.maximum_descriptor_bytes, plan.descriptor_bytes + compact * plan.row_bytes);
    ++plan.chunk_count;
  }
}

}  // namespace

std::vector<BasicMatchSets> matchUnguidedHammingBasicBucketBatch(const std::vector<ImageMatchingData>& features,
                                                                 const std::vector<ImageIndexPair>& pairs,
                                                                 double ratio_test) {
  if (pairs.empty()) {
    return {};
  }
  RASSERT(!features.empty(), 0x6c3e0a9f58b2d174ULL, pairs.size());
  return matchUnguidedHammingBasicBatch(features, pairs, ratio_test, true);
}

std::vector<BasicMatchSets> matchUnguidedHammingBasicBatch(const std::vector<ImageMatchingData>& features,
                                                           const std::vector<ImageIndexPair>& pairs,
                                                           double ratio_test, bool masked_candidates) {
  if (pairs.empty()) {
    return {};
  }
  const bool vulkan = vulkanRoute();
  if (vulkan && !masked_candidates) {
    return serialPairReplay(features, pairs, ratio_test);
  }
  RASSERT(!features.empty(), 0xa9d14e7b02c6f385ULL, pairs.size());
  const bool profiling = basicMatchingProfileEnabled();
  const Clock::time_point flatten_start = Clock::now();

  BatchPlan plan;
  std::uint64_t descriptor_bytes = 0;
  std::vector<std::vector<std::uint8_t>> flattened(features.size());
  std::vector<DescriptorView> views(features.size());
  for (std::size_t image_index = 0; image_index < features.size(); ++image_index) {
    const ImageMatchingData& feature = features[image_index];
    flattened[image_index] = flattenDescriptors(feature);
    RASSERT(!masked_candidates || feature.basic_bucket_membership_masks.size() == feature.descriptorCount(),
            0x74b0e2d95f1ac368ULL, image_index, feature.basic_bucket_membership_masks.size(),
            feature.descriptors_binary_packed.size());
    RASSERT(flattened.at(image_index).size() <= std::numeric_limits<std::size_t>::max() - descriptor_bytes,
            0x2f6c91a8d3e07b54ULL, image_index, flattened[image_index].size(), descriptor_bytes);
    descriptor_bytes += flattened[image_index].size();
    const bool empty = flattened[image_index].empty();
    DescriptorView& view = views[image_index];
    view.packed_bytes = empty ? &kNoDescriptorBytes : flattened[image_index].data();
    view.descriptor_count = feature.descriptors_binary_packed.size();
    view.bit_count = feature.descriptor_bit_count;
    view.candidate_membership_masks =
        !masked_candidates ? nullptr : (empty ? &kNoMasks : feature.basic_bucket_membership_masks.data());
  }
  plan.descriptor_bytes = descriptor_bytes;
  plan.row_bytes = static_cast<std::uint64_t>(features.front().descriptor_bit_count / 8);

  std::vector<MaskHistogram> histograms;
  if (masked_candidates) {
    histograms.resize(features.size());
    std::vector<std::uint64_t> signatures;
    for (std::size_t i = 0; i < features.size(); ++i) {
      for (const std::uint64_t mask : features[i].basic_bucket_membership_masks) {
        ++histograms[i][mask];
      }
      for (const auto& [mask, count] : histograms[i]) {
        signatures.push_back(mask);
      }
    }
    std::sort(signatures.begin(), signatures.end());
    signatures.erase(std::unique(signatures.begin(), signatures.end()), signatures.end());
    RASSERT(!signatures.empty() && signatures.size() <= 128U && features.size() <= std::numeric_limits<std::size_t>::max() / signatures.size(),
            0xd03a7f5c9b1e2846ULL, signatures.size(), features.size());
    plan.maximum_candidate_ranges = features.size() * signatures.size();
    std::uint64_t maximum_candidate_indices = 0;
    for (const MaskHistogram& histogram : histograms) {
      for (const std::uint64_t signature : signatures) {
        for (const auto& [mask, train_count] : histogram) {
          if ((mask & signature) == 0U) {
            continue;
          }
          RASSERT(train_count <= std::numeric_limits<std::size_t>::max() - maximum_candidate_indices,
                  0x8b5e26c07fa3d491ULL, train_count, maximum_candidate_indices);
          maximum_candidate_indices += train_count;
        }
      }
    }
    plan.maximum_candidate_indices = maximum_candidate_indices;
  }
  if (profiling) {
    BasicMatchingProfileCounters& counters = threadProfileCounters();
    counters.flatten_calls += features.size();
    counters.flatten_bytes += plan.descriptor_bytes;
    counters.flatten_nanoseconds += elapsedNanoseconds(flatten_start);
  }

  planChunks(views, pairs, plan);

  // The workspace: created here (released on return) or, for dense CUDA requests, the caller's.
  std::optional<VulkanMaskedHammingBatchWorkspace> vulkan_workspace;
  std::unique_ptr<CudaHammingBatchWorkspaceHandle> owned_cuda_workspace;
  CudaHammingBatchWorkspaceHandle* cuda_workspace = nullptr;
  bool retained_outer_workspace = false;
  const std::shared_ptr<const CudaHammingMatcherRoutes> routes = vulkan ? nullptr : cudaHammingMatcherRoutes();
  if (vulkan) {
    RASSERT(masked_candidates, 0x41f7d8b3c92e0a65ULL);
    for (const DescriptorView& view : views) {
      RASSERT(view.descriptor_count <= std::numeric_limits<std::size_t>::max() - plan.descriptor_rows,
              0xb6a2e04d7c1f5938ULL, view.descriptor_count, plan.descriptor_rows);
      plan.descriptor_rows += view.descriptor_count;
    }
    // Every capacity of the workspace must be positive, also when the pairs have no rows to match.
    vulkan_workspace.emplace(std::max<std::uint64_t>(plan.descriptor_bytes, 4U),
                             std::max<std::uint64_t>(plan.descriptor_rows, 1U),
                             std::max<std::uint64_t>(plan.maximum_query_rows, 1U),
                             std::max<std::uint64_t>(plan.maximum_candidate_indices, 1U), views.size(),
                             std::max<std::uint64_t>(plan.maximum_candidate_ranges, 1U),
                             std::min<std::uint64_t>(pairs.size(), kBasicBatchPairsPerChunk));
    RASSERT(vulkan_workspace->available(), 0x5c90a3e7f21bd486ULL, vulkan_workspace->error());
    RASSERT(vulkan_workspace->prepareDescriptorPlan( views.data(), views.size()), 0xe3d7b1069a4c5f82ULL,
            vulkan_workspace->error());
  } else {
    if (!masked_candidates) {
      cuda_workspace = routes->retained_batch_workspace();
      retained_outer_workspace = cuda_workspace != nullptr;
    }
    if (cuda_workspace == nullptr) {
      owned_cuda_workspace = routes->open_batch_workspace(plan.maximum_descriptor_bytes, plan.maximum_query_rows,
                                                          plan.maximum_candidate_indices,
                                                          plan.maximum_candidate_ranges);
      cuda_workspace = owned_cuda_workspace.get();
    }
    const std::uint64_t maximum_descriptor_bytes = plan.maximum_descriptor_bytes;
    const std::uint64_t maximum_query_rows = plan.maximum_query_rows;
    const std::uint64_t maximum_candidate_indices = plan.maximum_candidate_indices;
    const std::uint64_t maximum_candidate_ranges = plan.maximum_candidate_ranges;
    RASSERT(cuda_workspace->available() && cuda_workspace->supports(maximum_descriptor_bytes,maximum_query_rows,maximum_candidate_indices,maximum_candidate_ranges),
            0x17a8f6c3b0e5d249ULL, cuda_workspace->error(), maximum_descriptor_bytes, maximum_query_rows,
            maximum_candidate_indices, maximum_candidate_ranges);
    if (masked_candidates) {
      const bool descriptor_plan_prepared = cuda_workspace->prepareDescriptorPlan(views.data(), views.size());
      RASSERT(descriptor_plan_prepared, 0x9e4c2d7105b8fa36ULL, cuda_workspace->error());
    }
  }

  std::cout << "[basic-matching-batch] backend=" << (vulkan ? "vulkan" : "cuda") << " implementation="
            << (masked_candidates ? "direct_masked_bounded_preallocated_chunks" : "bounded_preallocated_chunks")
            << " pair_count=" << pairs.size() << " pairs_per_chunk=" << kBasicBatchPairsPerChunk
            << " descriptor_sets=" << views.size() << " descriptor_bytes=" << plan.descriptor_bytes
            << " maximum_descriptor_bytes=" << plan.maximum_descriptor_bytes
            << " maximum_query_rows=" << plan.maximum_query_rows << " forward_query_rows=" << plan.forward_query_rows
            << " data_dependent_compact_reverse_possible=1 retained_outer_workspace="
            << (retained_outer_workspace ? 1 : 0) << '\n';

  const Clock::time_point backend_start = Clock::now();
  std::vector<BasicMatchSets> output;
  output.reserve(pairs.size());
  const HammingMatcherConfig config{ratio_test, true, kUnguidedMaxAngleDegrees, false};
  std::vector<MaskedHammingJob> jobs;
  for (std::size_t begin = 0; begin < pairs.size(); begin += kBasicBatchPairsPerChunk) {
    const std::size_t end = std::min(pairs.size(), begin + kBasicBatchPairsPerChunk);
    jobs.clear();
    for (std::size_t p = begin; p < end; ++p) {
      jobs.push_back({pairs[p].first, pairs[p].second});
    }
    const HammingBatchResult batch =
        vulkan ? matchBinaryDescriptorMaskedBatchVulkan(views.data(), views.size(), jobs.data(), jobs.size(), config)
               : routes->match_batch(views.data(), views.size(), jobs.data(), jobs.size(), config);
    RASSERT(batch.executed && batch.jobs.size() == jobs.size(), 0x6d1b8f40e3a7c925ULL, batch.error,
            batch.jobs.size(), jobs.size());
    for (std::size_t j = 0; j < jobs.size(); ++j) {
      const HammingJobResult& job = batch.jobs[j];
      std::uint64_t one_direction = 0;
      if (masked_candidates) {
        one_direction = maskedCandidateCount(histograms[jobs[j].query_set_index], histograms[jobs[j].train_set_index]);
      } else {
        RASSERT(job.candidate_count <= std::numeric_limits<std::uint64_t>::max() / 2U, 0xf82a5c1e7d0b3694ULL,
                job.candidate_count);
        one_direction = job.candidate_count;
      }
      RASSERT(one_direction <= std::numeric_limits<std::uint64_t>::max() / 2U, 0x35e9d7a2b1c4f068ULL, one_direction);
      BasicMatchSets sets;
      sets.ratio_matches = toKeypointMatches(job.ratio_matches);
      sets.reciprocal_matches = toKeypointMatches(job.matches);
      sets.directional_candidate_count = 2U * one_direction;
      output.push_back(std::move(sets));
    }
  }
  if (profiling) {
    BasicMatchingProfileCounters& counters = threadProfileCounters();
    counters.backend_calls += plan.chunk_count;
    counters.backend_nanoseconds += elapsedNanoseconds(backend_start);
  }
  RASSERT(output.size() == pairs.size(), 0xa7c30e5f92d1b846ULL, output.size(), pairs.size());
  return output;
}

}  // namespace halvestra::algorithms
