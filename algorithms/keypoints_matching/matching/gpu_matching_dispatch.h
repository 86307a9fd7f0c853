#pragma once

// The GPU matching dispatch: the one place where the matching stages hand the binary descriptors of
// image pairs to a GPU Hamming matcher and get keypoint matches back. Every request goes to the
// matcher of the calling thread's matching back end at the moment of the call (matching_backend.h):
// Vulkan to the Vulkan matcher (hamming_matcher_vulkan.h), anything else to the CUDA matcher
// (hamming_matcher_cuda_routes.h), with the same inputs and the same handling of the result.
//
// Around the routing it packs each image's descriptors into the contiguous rows the matchers read,
// turns their index records into keypoint matches with natural evidence, runs the grid-cluster filter
// on match lists (one pair, or many in one batched call), matches many basic-stage pairs in chunks of
// 8192 with one upload per image, and keeps per-thread timing counters of the basic stage when
// HALVESTRA_BASIC_MATCHING_PROFILE is "1".
//
// A request the matcher refuses or fails, and every broken precondition, is a RuntimeAssertError; an
// empty query or train set is a precondition failure of the single-pair operations. Batch operations
// print one summary line on standard output ("[basic-matching-batch]", "[coarse-cluster-filter-batch]",
// "[basic-cluster-score-batch]").

#include <cstddef>
#include <cstdint>
#include <vector>

#include "algorithms/keypoints_matching/matching/hamming_matcher_types.h"
#include "algorithms/keypoints_matching/matching_types.h"

namespace halvestra::algorithms {

// The basic-stage result of one pair.
struct BasicMatchSets {
  std::vector<KeypointMatch> ratio_matches;       // query-to-train matches that passed the ratio test
  std::vector<KeypointMatch> reciprocal_matches;  // the ratio matches the reverse search confirmed
  std::uint64_t directional_candidate_count = 0;  // descriptor comparisons over both search directions
};

// What one guided call cost.
struct GuidedMatchDiagnostics {
  std::uint64_t directional_candidate_count = 0;  // as the matcher reports it
  std::uint64_t backend_nanoseconds = 0;          // steady-clock time of the matcher call
  std::uint64_t backend_calls = 0;                // matcher calls (1)
};

// The basic stage's timing counters of one thread.
struct BasicMatchingProfileCounters {
  std::uint64_t flatten_calls = 0;        // descriptor sets flattened
  std::uint64_t flatten_bytes = 0;        // bytes of the flattened blocks
  std::uint64_t flatten_nanoseconds = 0;  // time spent flattening
  std::uint64_t backend_calls = 0;        // matcher calls
  std::uint64_t backend_nanoseconds = 0;  // time spent in the matcher
};

// The image's descriptors back to back, descriptor i at offset i x descriptor_bit_count / 8.
std::vector<std::uint8_t> flattenDescriptors(const ImageMatchingData& image);

// One match per record, same order: query row as keypoint_index_a, train row as keypoint_index_b, the
// Hamming distance as distance, natural evidence.
std::vector<KeypointMatch> toKeypointMatches(const std::vector<GpuHammingMatch>& matches);

// Top-2 matching of query against train with the ratio test; with bidirectional only the mutual
// matches. Both images need descriptors of one bit count.
std::vector<KeypointMatch> matchUnguidedHamming(const ImageMatchingData& query, const ImageMatchingData& train,
                                                double ratio_test, bool bidirectional);

// The bidirectional search's ratio matches and reciprocal matches together, with
// 2 x query count x train count comparisons.
BasicMatchSets matchUnguidedHammingBasicSets(const ImageMatchingData& query, const ImageMatchingData& train,
                                             double ratio_test);

// Guided matching: each query row meets only the train keypoints inside its predicted window
// (forward_predictions, one per query row). With bidirectional the reverse search uses
// reverse_predictions (one per train row) or, when null, windows that admit every train keypoint.
// diagnostics, when given, receives the call's figures even when the call then fails.
std::vector<KeypointMatch> matchGuidedHamming(const ImageMatchingData& query_fine, const ImageMatchingData& train_fine,
                                              const std::vector<CudaGuidedHammingPrediction>& forward_predictions,
                                              const std::vector<CudaGuidedHammingPrediction>* reverse_predictions,
                                              double ratio_test, bool bidirectional, double max_angle_degrees,
                                              GuidedMatchDiagnostics* diagnostics);

// HALVESTRA_BASIC_MATCHING_PROFILE is exactly "1" (read once per process).
bool basicMatchingProfileEnabled();
// Zeroes the calling thread's counters.
void resetBasicMatchingProfile();
// The calling thread's counters.
BasicMatchingProfileCounters basicMatchingProfileSnapshot();

// The grid-cluster filter's parameters, as the matching configuration carries them:
//   approx_big_cluster_cell_size    grid cell side in pixels for both images; 0 or less: per image
//                                   (clusterCellSize of the image and the pair's match count)
//   approx_big_cluster_cell_radius  cells searched around a match's own cell; >= 0
//   gpu_min_support                 neighbours needed for support, 1 to 5; 0 or less: derived as
//                                   max(1, ceil(5 x big_cluster_threshold))
//   big_cluster_k                   > 0; validated only
//   big_cluster_threshold           in (0, 1]
// A match is kept when at least the minimum support of its 5 nearest matches in one image are among
// its 5 nearest in the other, in either direction.

// Filters the matches of one pair (source = the pair's first image); the kept matches in input order.
// No matches: empty, without any check.
std::vector<KeypointMatch> filterApproximateClustersCuda(const ImageMatchingData& source,
                                                         const ImageMatchingData& target,
                                                         const std::vector<KeypointMatch>& input_matches,
                                                         std::int32_t approx_big_cluster_cell_size,
                                                         std::int32_t approx_big_cluster_cell_radius,
                                                         std::int32_t gpu_min_support, std::int32_t big_cluster_k,
                                                         double big_cluster_threshold);

// Filters the match lists of many pairs in one batched call; a pair with fewer than min_verified
// matches stays as it is. When HALVESTRA_COARSE_CLUSTER_BATCH_VERIFY_SERIAL is "1" every batched pair
// is filtered again on its own and must agree.
std::vector<std::vector<KeypointMatch>> filterApproximateClustersBatch(
    const std::vector<ImageMatchingData>& features, const std::vector<ImageIndexPair>& pairs,
    const std::vector<std::vector<KeypointMatch>>& input_matches, std::int32_t min_verified,
    std::int32_t approx_big_cluster_cell_size, std::int32_t approx_big_cluster_cell_radius,
    std::int32_t gpu_min_support, std::int32_t big_cluster_k, double big_cluster_threshold);

// Scores every basic-stage pair by the number of its reciprocal matches the filter keeps (a pair with
// fewer than min_verified reciprocal matches scores their count). When
// HALVESTRA_BASIC_CLUSTER_BATCH_VERIFY_SERIAL is "1" (CUDA) every score is recomputed pair by pair and
// must agree.
std::vector<std::int32_t> scoreApproximateClustersBatchCuda(
    const std::vector<ImageMatchingData>& features, const std::vector<ImageIndexPair>& pairs,
    const std::vector<BasicMatchSets>& match_sets, std::int32_t min_verified,
    std::int32_t approx_big_cluster_cell_size, std::int32_t approx_big_cluster_cell_radius,
    std::int32_t gpu_min_support, std::int32_t big_cluster_k, double big_cluster_threshold);

// Pairs matched per batched matcher call.
inline constexpr std::size_t kBasicBatchPairsPerChunk = 8192;

// Basic matching of many pairs (first = query image, second = train image), one BasicMatchSets per
// pair in pair order. Every image's descriptors are flattened and uploaded once; the pairs go to the
// batch matcher in chunks of kBasicBatchPairsPerChunk. masked_candidates: a query row meets only the
// train rows whose bucket mask shares a bit with its own (every image then needs one mask per row).
// Dense requests on Vulkan are replayed pair by pair.
std::vector<BasicMatchSets> matchUnguidedHammingBasicBatch(const std::vector<ImageMatchingData>& features,
                                                           const std::vector<ImageIndexPair>& pairs,
                                                           double ratio_test, bool masked_candidates);

// matchUnguidedHammingBasicBatch with bucket-masked candidates.
std::vector<BasicMatchSets> matchUnguidedHammingBasicBucketBatch(const std::vector<ImageMatchingData>& features,
                                                                 const std::vector<ImageIndexPair>& pairs,
                                                                 double ratio_test);

}  // namespace halvestra::algorithms
