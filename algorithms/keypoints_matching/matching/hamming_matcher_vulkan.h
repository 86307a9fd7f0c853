#pragma once

// The Vulkan Hamming matcher: top-2 matching of binary codes pair by pair, in masked batches over a
// retained descriptor plan and guided by predicted positions, and the K5 grid-cluster filter of
// putative matches. Every call runs on the calling thread's Vulkan context (its worker context, else
// the shared one) under that context's mutex, and never lets an exception out: failures come back as
// `executed` false with `error` set.
//
// All matcher state is per thread. A worker sizes a workspace of each kind it uses once, for its
// largest job, and every call of that kind on the thread then reuses its device buffers:
//
//   VulkanHammingPairWorkspace pairs(largest_rows, 256);
//   if (!pairs.available()) throw std::runtime_error(pairs.error());
//   for (...) { HammingMatchResult r = matchBinaryDescriptorsVulkan(query, train, config); ... }
//
// Without an installed workspace a one-pair, guided or cluster call makes a temporary one of exactly
// its own size; the masked batch works only inside an open VulkanMaskedHammingBatchWorkspace with a
// prepared plan:
//
//   VulkanMaskedHammingBatchWorkspace batch(bytes, rows, query_rows, indices, sets, ranges, jobs);
//   batch.prepareDescriptorPlan(sets.data(), sets.size());
//   HammingBatchResult result = matchBinaryDescriptorMaskedBatchVulkan(sets.data(), sets.size(), ...);
//
// A query row is matched only when its nearest distance is below ratio_test times its second-nearest
// distance (the exact rule of base/gpu/hamming_ratio_policy.h): a row with a single candidate has no
// second distance and is never matched. Ties keep the lower train row as nearest and fail the test.

#include <cstddef>
#include <cstdint>
#include <string>

#include "algorithms/keypoints_matching/matching/hamming_matcher_types.h"

namespace halvestra::algorithms {

// The grid-cluster workspace of the calling thread. points: the most correspondences of one call (of
// all jobs of a batch together); cells: the most cells of one image's grid (of all grids of one side of
// a batch together); jobs: the most jobs of a batch; single_pair: serves the one-pair filter (true) or
// the mask batch (false). Writes a "stage=cluster_workspace" line on standard error at open and close.
class VulkanClusterWorkspace {
 public:
  VulkanClusterWorkspace(std::uint64_t points, std::uint64_t cells, std::uint64_t jobs, bool single_pair);
  VulkanClusterWorkspace(const VulkanClusterWorkspace&) = delete;
  VulkanClusterWorkspace& operator=(const VulkanClusterWorkspace&) = delete;
  ~VulkanClusterWorkspace();

  bool available() const { return available_; }
  const std::string& error() const { return error_; }

 private:
  bool available_ = false;
  std::string error_;
};

// The guided workspace of the calling thread: up to maximum_rows query rows and train rows per call, of
// 128, 256 or 512 bits. Writes a "stage=guided_workspace" line on standard error at open and close.
class VulkanGuidedWorkspace {
 public:
  VulkanGuidedWorkspace(std::uint64_t maximum_rows, std::int32_t bits);
  VulkanGuidedWorkspace(const VulkanGuidedWorkspace&) = delete;
  VulkanGuidedWorkspace& operator=(const VulkanGuidedWorkspace&) = delete;
  ~VulkanGuidedWorkspace();

  bool available() const { return available_; }
  const std::string& error() const { return error_; }

 private:
  bool available_ = false;
  std::string error_;
};

// The retained dense-pair workspace of the calling thread: up to rows query rows and rows train rows of
// bits bits per call of matchBinaryDescriptorsVulkan.
class VulkanHammingPairWorkspace {
 public:
  VulkanHammingPairWorkspace(std::uint64_t rows, std::int32_t bits);
  VulkanHammingPairWorkspace(const VulkanHammingPairWorkspace&) = delete;
  VulkanHammingPairWorkspace& operator=(const VulkanHammingPairWorkspace&) = delete;
  ~VulkanHammingPairWorkspace();

  bool available() const { return available_; }
  const std::string& error() const { return error_; }

 private:
  bool available_ = false;
  std::string error_;
};

// The masked-batch workspace of the calling thread: activates the thread's scratch with these
// capacities (every one above 0, maximum_descriptor_bytes a multiple of 4, maximum_jobs at most 8192)
// for its lifetime. An open refused because another masked-batch workspace is active leaves that one
// untouched, and so does the refused scope's close.
class VulkanMaskedHammingBatchWorkspace {
 public:
  VulkanMaskedHammingBatchWorkspace(std::uint64_t maximum_descriptor_bytes, std::uint64_t maximum_descriptor_rows,
                                    std::uint64_t maximum_query_rows, std::uint64_t maximum_candidate_indices,
                                    std::uint64_t maximum_descriptor_sets, std::uint64_t maximum_candidate_ranges,
                                    std::uint64_t maximum_jobs);
  VulkanMaskedHammingBatchWorkspace(const VulkanMaskedHammingBatchWorkspace&) = delete;
  VulkanMaskedHammingBatchWorkspace& operator=(const VulkanMaskedHammingBatchWorkspace&) = delete;
  ~VulkanMaskedHammingBatchWorkspace();

  bool available() const { return available_; }
  const std::string& error() const { return error_; }

  // Packs and uploads every descriptor set (one common bit count, one non-zero mask per row, at most 128
  // distinct masks) and their candidate lists, once per open. False with error() set on failure; a
  // failed plan may be attempted again.
  bool prepareDescriptorPlan(const DescriptorView* descriptor_sets, std::size_t descriptor_set_count);

 private:
  bool available_ = false;
  bool owns_scratch_ = false;  // this scope activated the thread's scratch
  std::string error_;
};

// The nearest and second-nearest train row of every query row; the ratio test and, when
// bidirectional, the mutual check against the train-to-query direction. backend "vulkan_hamming_" and
// the bit count. Uses the thread's pair workspace when one is installed.
HammingMatchResult matchBinaryDescriptorsVulkan(const DescriptorView& query, const DescriptorView& train,
                                                const HammingMatcherConfig& config);

// Matches each job (both directions, mutual check) over the prepared plan of the thread's masked-batch
// workspace; a query row meets only the train rows whose mask shares a bit with its own. The descriptor
// sets must be the plan's (same pointers and counts, same order); config.bidirectional must be set and
// ratio_test in (0, 1]. backend "vulkan_hamming_retained_masked_batch".
HammingBatchResult matchBinaryDescriptorMaskedBatchVulkan(const DescriptorView* descriptor_sets,
                                                          std::size_t descriptor_set_count, const MaskedHammingJob* jobs,
                                                          std::size_t job_count, const HammingMatcherConfig& config);

// Guided matching: each query row meets only the train keypoints inside its predicted window. The
// reverse views are needed (and read) only when bidirectional. backend "vulkan_guided_shader"; the
// directional candidate count is the number of comparisons made in both directions.
HammingMatchResult matchBinaryDescriptorsGuidedTilesVulkan(const DescriptorView& query, const DescriptorView& train,
                                                           const PredictionView& forward_predictions,
                                                           const KeypointView& train_keypoints,
                                                           const PredictionView* reverse_predictions,
                                                           const KeypointView* query_keypoints,
                                                           const HammingMatcherConfig& config);

// The K5 grid-cluster filter of one image pair, both directions. When HALVESTRA_VK_CLUSTER_CPU_COMPARE
// is exactly "1" each call also runs the CPU reference and fails when a mask differs.
// backend "vulkan_approx_cluster_k5".
ApproximateGridClusterMaskResult approximateGridClusterMasksBidirectionalVulkan(const float* source_match_points,
                                                                                const float* target_match_points,
                                                                                std::uint64_t match_count,
                                                                                const ApproximateGridClusterConfig& config);

// The filter for many image pairs in one submission: one kept mask per job, 1 where the forward or the
// reverse direction supports the correspondence. backend "vulkan_approx_cluster_k5_mask_batch".
ApproximateGridClusterMaskBatchResult approximateGridClusterMasksBidirectionalBatchVulkan(
    const ApproximateGridClusterJob* jobs, std::size_t job_count);

}  // namespace halvestra::algorithms
