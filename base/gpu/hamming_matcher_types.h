#pragma once

// The records of the GPU Hamming matchers, the same for every back end: the pair-matching dispatch
// hands these to whichever matcher the thread's matching back end names (the CUDA matcher of
// hamming_matcher_cuda.h or the Vulkan one) and reads the same results. The CUDA matcher's names for
// them (CudaBinaryDescriptorView, CudaHammingMatchConfig, ...) are aliases at the end of this file.
// Views borrow the caller's memory for the duration of one call and own nothing.
//
// Codes are rows of bit_count / 8 bytes; bit p of a code is bit p mod 8 of byte p / 8.

#include <cstdint>
#include <string>
#include <vector>

namespace halvestra::base::gpu {

// One keypoint of a guided search, 16 bytes.
struct CudaKeypoint {
  float x = 0.0F;            // image x in pixels
  float y = 0.0F;            // image y in pixels
  float scale = 0.0F;        // keypoint scale
  float orientation = 0.0F;  // orientation in degrees
};
static_assert(sizeof(CudaKeypoint) == 16);

// Where a query keypoint should appear in the searched image, 24 bytes.
struct CudaGuidedHammingPrediction {
  float x = 0.0F;            // predicted x in the searched image, pixels
  float y = 0.0F;            // predicted y
  float radius = 0.0F;       // search radius in pixels; 0 or less (or NaN) admits no candidate
  float orientation = 0.0F;  // predicted orientation in degrees
  float min_scale = 0.0F;    // smallest accepted keypoint scale
  float max_scale = 0.0F;    // largest accepted keypoint scale
};
static_assert(sizeof(CudaGuidedHammingPrediction) == 24);

// One set of packed binary codes.
struct DescriptorView {
  const std::uint8_t* packed_bytes = nullptr;                // descriptor_count rows of bit_count / 8 bytes
  std::uint64_t descriptor_count = 0;                        // number of rows
  std::int32_t bit_count = 0;                                // 128, 256 or 512
  const std::uint64_t* candidate_membership_masks = nullptr;  // one non-zero mask per row (masked batches), else null
};

// The keypoints of the rows of one descriptor set (guided matching).
struct KeypointView {
  const CudaKeypoint* keypoints = nullptr;  // one per row
  std::uint64_t count = 0;                  // number of keypoints
};

// One prediction per query row of a guided direction.
struct PredictionView {
  const CudaGuidedHammingPrediction* predictions = nullptr;  // one per query row
  std::uint64_t query_count = 0;                            // number of predictions
};

struct HammingMatcherConfig {
  double ratio_test = 0.75;         // a best distance passes below ratio_test times the second best; in (0, 1]
  bool bidirectional = false;       // also match train to query and keep only mutual matches
  float max_angle_degrees = 30.0F;  // orientation tolerance of guided matching, degrees; ignored elsewhere
  bool collect_nearest = false;     // also return every query row's nearest train row, untested
};

// One match: rows within the query and the train set.
struct GpuHammingMatch {
  std::int32_t query_index = 0;  // query row
  std::int32_t train_index = 0;  // train row
  std::int32_t distance = 0;     // Hamming distance in bits
};

// The result of one pair (unguided or guided).
struct HammingMatchResult {
  bool executed = false;                        // the call ran to completion (also with an empty side)
  std::string backend;                          // the path that produced the result
  std::string error;                            // why it did not run; empty on success
  std::uint64_t directional_candidate_count = 0;  // descriptor comparisons made (guided matching)
  std::vector<GpuHammingMatch> matches;         // accepted matches (mutual ones when bidirectional), by query row
  std::vector<GpuHammingMatch> ratio_matches;   // bidirectional only: every forward ratio match, by query row
  std::vector<GpuHammingMatch> nearest;         // collect_nearest only: each query row's nearest train row
};

// One job of a batch: a query set matched against a train set of the batch's descriptor sets.
struct MaskedHammingJob {
  std::uint64_t query_set_index = 0;  // index into the batch's descriptor sets
  std::uint64_t train_set_index = 0;  // index into the batch's descriptor sets
};

// The matches of one batch job.
struct HammingJobResult {
  std::uint64_t candidate_count = 0;           // descriptor pairs the job stands for (back end's count)
  std::vector<GpuHammingMatch> matches;        // mutual matches, by query row
  std::vector<GpuHammingMatch> ratio_matches;  // every forward match that passed the ratio test, by query row
  std::vector<GpuHammingMatch> nearest;        // nearest train rows (not filled by the masked batch)
};

struct HammingBatchResult {
  bool executed = false;               // the batch ran to completion
  std::string backend;                 // the path that produced the result
  std::string error;                   // why it did not run; empty on success
  std::vector<HammingJobResult> jobs;  // one per job, in job order, once executed
};

// The grid-cluster filter's parameters for one image pair.
struct ApproximateGridClusterConfig {
  std::int32_t source_image_width = 0;   // pixels, at least 1
  std::int32_t source_image_height = 0;  // pixels, at least 1
  std::int32_t target_image_width = 0;   // pixels, at least 1
  std::int32_t target_image_height = 0;  // pixels, at least 1
  std::int32_t source_cell_size = 32;    // edge of a source grid cell in pixels, at least 1
  std::int32_t target_cell_size = 32;    // edge of a target grid cell in pixels, at least 1
  std::int32_t cell_radius = 1;          // cells searched on each side of a point's own cell, at least 0
  std::int32_t neighbor_count = 5;       // neighbours per side; exactly 5
  std::int32_t min_support = 1;          // shared neighbours that support a correspondence, 1 to 5
};

// One image pair of a grid-cluster batch. Correspondence i joins source point i and target point i.
struct ApproximateGridClusterJob {
  const float* source_match_points = nullptr;  // match_count (x, y) pairs in the source image
  const float* target_match_points = nullptr;  // match_count (x, y) pairs in the target image
  std::uint64_t match_count = 0;               // correspondences
  ApproximateGridClusterConfig config;         // the pair's parameters
};

struct ApproximateGridClusterMaskResult {
  bool executed = false;                    // the filter ran to completion
  std::string backend;                      // the path that produced the result
  std::string error;                        // why it did not run; empty on success
  std::vector<std::uint32_t> forward_mask;  // per correspondence: 1 when supported with the source as own side
  std::vector<std::uint32_t> reverse_mask;  // per correspondence: 1 when supported with the target as own side
};

struct ApproximateGridClusterMaskBatchResult {
  bool executed = false;                               // the batch ran to completion
  std::string backend;                                 // the path that produced the result
  std::string error;                                   // why it did not run; empty on success
  std::vector<std::vector<std::uint32_t>> kept_masks;  // per job and correspondence: 1 when supported either way
};

struct ApproximateGridClusterCountBatchResult {
  bool executed = false;                   // the batch ran to completion
  std::string backend;                     // the path that produced the result
  std::string error;                       // why it did not run; empty on success
  std::vector<std::uint32_t> kept_counts;  // per job: correspondences supported either way
};

// ---- CUDA matcher records ----

// One query row's two nearest train rows as the CUDA kernels deliver them, 12 bytes. An empty row is
// {-1, kCudaNoDistance, kCudaNoDistance}.
inline constexpr std::int32_t kCudaNoDistance = 2147483647;
struct CudaTop2Match {
  std::int32_t best_index = -1;                  // train row of the smallest distance, -1 when none
  std::int32_t best_distance = kCudaNoDistance;   // its distance
  std::int32_t second_distance = kCudaNoDistance; // next smallest distance over other rows, or none

  bool operator==(const CudaTop2Match&) const = default;
};
static_assert(sizeof(CudaTop2Match) == 12);

// A ratio-passing forward match of the compacted basic pass and whether it is mutual.
struct CudaCompactedBasicMatch {
  std::int32_t query_index = 0;  // query row
  std::int32_t train_index = 0;  // its best train row
  std::int32_t distance = 0;     // Hamming distance in bits
  bool reciprocal = false;       // the reverse best of the train row is this query row

  bool operator==(const CudaCompactedBasicMatch&) const = default;
};

// The CUDA matcher's names of the shared records.
using CudaBinaryDescriptorView = DescriptorView;
using CudaKeypointView = KeypointView;
using CudaGuidedPredictionView = PredictionView;
using CudaHammingMatchConfig = HammingMatcherConfig;
using CudaHammingMatch = GpuHammingMatch;
using CudaHammingMatchResult = HammingMatchResult;
using CudaHammingBatchJob = MaskedHammingJob;
using CudaHammingJobResult = HammingJobResult;
using CudaHammingBatchResult = HammingBatchResult;
using CudaGridClusterConfig = ApproximateGridClusterConfig;
using CudaGridClusterJob = ApproximateGridClusterJob;
using CudaGridClusterMaskResult = ApproximateGridClusterMaskResult;
using CudaGridClusterMaskBatchResult = ApproximateGridClusterMaskBatchResult;
using CudaGridClusterCountBatchResult = ApproximateGridClusterCountBatchResult;

}  // namespace halvestra::base::gpu
