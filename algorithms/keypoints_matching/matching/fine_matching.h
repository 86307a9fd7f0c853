#pragma once

// Fine matching, the third matching stage: each candidate pair's fine-stage codes are matched only
// inside windows predicted from the pair's coarse matches (guided matching, both directions with the
// mutual check), optionally thinned to matches whose keypoints share a basic bucket, then by the K5
// grid-cluster filter, and the pair is accepted when at least min_verified_inliers matches remain.
//
//   const std::vector<PairwiseMatches> fine = matchFine(fine_images, coarse_images, coarse_matches, pairs,
//       config, false, workers, &telemetry, FinePairAcceptance::Immediate);
//
// A fine keypoint's window comes from the up to 8 nearest coarse correspondences around it in its own
// image: the window is centred on the partner of the most central of them, as wide as their spread
// (at least a seventh of the searched image's longer side), turned by their consensus orientation
// change and scaled by the middle half of their scale ratios.
//
// With GPU worker devices every pair is one job of the parallel pair executor; without, the pairs run
// on the calling thread, or on up to fine_parallel_pairs (or HALVESTRA_FINE_PARALLEL_PAIRS) threads of
// its own, each pair with the calling thread's matching back end. Prints a "[fine-matching]" line
// before and a "[fine-matching-diagnostics]" line after the pairs.

#include <cstdint>
#include <span>
#include <vector>

#include "algorithms/keypoints_matching/gpu_worker_execution.h"
#include "algorithms/keypoints_matching/matching/hamming_matcher_types.h"
#include "algorithms/keypoints_matching/matching_types.h"

namespace halvestra::algorithms {

enum class FinePairAcceptance : std::int32_t {
  Immediate = 0,        // a pair is returned only when verified
  AfterClassUnion = 1,  // a pair with any matches is returned, verified or not (class passes)
};

// One guidance match as geometry: a keypoint of the image whose keypoints are predicted (source) and
// its partner in the other image (target). Orientations in degrees.
struct GuidanceCorrespondence {
  double source_x = 0.0;
  double source_y = 0.0;
  double source_scale = 0.0;
  double source_orientation = 0.0;
  double target_x = 0.0;
  double target_y = 0.0;
  double target_scale = 0.0;
  double target_orientation = 0.0;
};

// A uniform bucket grid over the correspondences' source points; cell index = row x columns + column.
struct CorrespondenceGrid {
  double min_x = 0.0;                            // smallest source x
  double min_y = 0.0;                            // smallest source y
  double cell_size = 1.0;                        // cell side
  std::int32_t columns = 0;                      // cells across
  std::int32_t rows = 0;                         // cells down
  std::vector<std::vector<std::uint32_t>> cells;  // correspondence indices per cell, ascending
  bool valid = false;                            // false: too many cells, search everything
};

// The predictions of one pair: one per keypoint of the first image (positions in the second) and one
// per keypoint of the second image (positions in the first).
struct GuidedPredictionSlot {
  std::vector<CudaGuidedHammingPrediction> forward;
  std::vector<CudaGuidedHammingPrediction> reverse;
};

// The window that admits everything: {0, 0, 1e9, 0, 0, 1e9}.
CudaGuidedHammingPrediction neutralGuidedPrediction();

// The kept pairs, at most one per candidate pair, in candidate order. guidance_matches: the coarse
// stage's pairs (keypoint rows into guidance_features); an entry stored the other way round than its
// candidate pair is read with its keypoint indices swapped.
std::vector<PairwiseMatches> matchFine(const std::vector<ImageMatchingData>& fine_features,
                                       const std::vector<ImageMatchingData>& guidance_features,
                                       const std::vector<PairwiseMatches>& guidance_matches,
                                       const std::vector<ImageIndexPair>& candidate_pairs,
                                       const MatchingConfig& config, bool use_bucket_match_filter,
                                       const GpuWorkerExecutionConfig& workers,
                                       std::vector<GpuStageWorkerTelemetry>* telemetry,
                                       FinePairAcceptance acceptance);

// Pairs run at once without GPU worker devices: 1 for fewer than 2 pairs, else the configured count (or
// HALVESTRA_FINE_PARALLEL_PAIRS when it holds a number of at least 1, capped at 64) bounded by the
// hardware threads and the pair count.
std::int32_t resolveFineParallelPairCount(std::size_t pair_count, std::int32_t configured_parallel_pairs);

// Removes, in place and in order, the matches whose two keypoints share no bucket bit; returns how many.
// Both images need one mask per descriptor.
std::uint64_t filterFineReciprocalMatchesByBucketMembership(const ImageMatchingData& query,
                                                            const ImageMatchingData& train,
                                                            std::vector<KeypointMatch>& matches);

// The one-slot prediction list of a pair from its guidance matches (rows into the guidance keypoints of
// a and b; matches outside them are skipped). The radius floor is a seventh of the longer side of the
// image searched.
std::vector<GuidedPredictionSlot> buildGuidedPredictionSlot(
    std::span<const SiftKeypoint> fine_a, std::span<const SiftKeypoint> fine_b,
    std::span<const SiftKeypoint> guidance_a, std::span<const SiftKeypoint> guidance_b,
    const std::vector<KeypointMatch>& guidance, std::int32_t width_a, std::int32_t height_a, std::int32_t width_b,
    std::int32_t height_b, double scale_tolerance, std::int32_t neighbor_count);

// One prediction per query keypoint from its min(neighbor_count, 8) nearest correspondences; neutral
// predictions when there are no correspondences or neighbor_count is 0 or less.
std::vector<CudaGuidedHammingPrediction> predictGuidedWindows(std::span<const SiftKeypoint> query,
                                                              const std::vector<GuidanceCorrespondence>& correspondences,
                                                              float minimum_radius, std::int32_t neighbor_count,
                                                              double scale_tolerance);

// The grid over the correspondences' source points: cells of max(32, 2 sqrt(area / n)), invalid above
// 1,000,000 cells.
CorrespondenceGrid buildCorrespondenceGrid(const std::vector<GuidanceCorrespondence>& correspondences);

// The up to k nearest correspondences of (x, y) by squared distance, ties by lower index, nearest first;
// through the grid's ring search when it is valid, else by scanning all of them.
std::vector<std::uint32_t> nearestCorrespondences(const CorrespondenceGrid& grid,
                                                  const std::vector<GuidanceCorrespondence>& correspondences,
                                                  double x, double y, std::size_t k);

}  // namespace halvestra::algorithms
