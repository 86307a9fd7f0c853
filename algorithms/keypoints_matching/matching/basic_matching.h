#pragma once

// Basic matching, the unguided first matching stage: every given image pair's binary descriptors are
// compared exhaustively on the GPU, the forward matches that pass the ratio test become the pair's
// matches, the pair is scored by how many of its reciprocal matches the K5 grid-cluster filter keeps,
// and it is verified when it has at least min_verified_inliers matches (score and verification are
// independent).
//
//   BasicMatchingCandidateDiagnostics diagnostics;
//   const std::vector<PairwiseMatches> rows = matchBasicPairs(images, pairs, config,
//       BasicMatchingSearchPolicy::BatchedForwardReverse, BasicMatchingCandidatePolicy::Dense,
//       &diagnostics, workers, &telemetry);
//
// With GPU worker devices the pairs are cut into contiguous ranges run by the parallel pair executor,
// each by a nested call without devices; without devices and with same_class the keypoint classes are
// matched separately and joined; otherwise everything runs on the calling thread's device and matching
// back end, printing one "[basic-matching]" line.

#include <cstdint>
#include <vector>

#include "algorithms/keypoints_matching/gpu_worker_execution.h"
#include "algorithms/keypoints_matching/matching_types.h"

namespace halvestra::algorithms {

// How a pair's ratio and reciprocal matches are computed.
enum class BasicMatchingSearchPolicy : std::int32_t {
  LegacyDuplicateForward = 0,  // forward only, then again both ways (3 dense passes per pair)
  FusedForwardReverse = 1,     // one two-way call per pair (2 passes)
  BatchedForwardReverse = 2,   // one batched call for all pairs, then one batched scoring call (2 passes)
};

// Which descriptor pairs are compared.
enum class BasicMatchingCandidatePolicy : std::int32_t {
  Dense = 0,                         // every descriptor against every descriptor
  BucketMembershipIntersection = 1,  // only descriptors whose bucket masks share a bit (batched policy only)
};

struct BasicMatchingCandidateDiagnostics {
  std::uint64_t directional_candidate_count = 0;  // directional descriptor comparisons of the call
};

// One entry per matched pair, in pair order (pairs with an image without descriptors are left out).
// pairs: ascending, without repeats, first < second < images.size(). An empty image list returns at
// once, leaving diagnostics untouched.
std::vector<PairwiseMatches> matchBasicPairs(const std::vector<ImageMatchingData>& images,
                                             const std::vector<ImageIndexPair>& pairs, const MatchingConfig& config,
                                             BasicMatchingSearchPolicy search_policy,
                                             BasicMatchingCandidatePolicy candidate_policy,
                                             BasicMatchingCandidateDiagnostics* diagnostics,
                                             const GpuWorkerExecutionConfig& workers,
                                             std::vector<GpuStageWorkerTelemetry>* telemetry);

}  // namespace halvestra::algorithms
