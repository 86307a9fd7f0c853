#pragma once

// Coarse matching, the middle matching stage: every candidate pair's coarse-stage codes are matched on
// the GPU with the ratio test and the mutual check (or, with bucket admission, only where the basic
// bucket masks of two descriptors intersect), all pairs' candidates are verified by one batched K5
// grid-cluster filter call, and each pair with any candidates gets one record, verified when at least
// min_verified_inliers matches survive. The fine stage later uses these matches as guidance.
//
//   std::vector<PairwiseMatches> coarse = matchCoarse(features, pairs, config, false, workers, &telemetry);
//
// With GPU worker devices the candidate list is cut into contiguous ranges run by the parallel pair
// executor, each by a nested call without devices; without devices and with same_class the keypoint
// classes are matched separately and joined; otherwise everything runs on the calling thread's device
// and matching back end, printing a "[coarse-matching]" and a "[coarse-matching-diagnostics]" line.

#include <vector>

#include "algorithms/keypoints_matching/gpu_worker_execution.h"
#include "algorithms/keypoints_matching/matching_types.h"

namespace halvestra::algorithms {

// One record per candidate pair whose candidate list is not empty, in candidate order (duplicates
// included); selection_score -1. Empty features or candidates return an empty list at once.
std::vector<PairwiseMatches> matchCoarse(const std::vector<ImageMatchingData>& features,
                                         const std::vector<ImageIndexPair>& candidate_pairs,
                                         const MatchingConfig& config, bool use_bucket_candidate_admission,
                                         const GpuWorkerExecutionConfig& workers,
                                         std::vector<GpuStageWorkerTelemetry>* telemetry);

}  // namespace halvestra::algorithms
