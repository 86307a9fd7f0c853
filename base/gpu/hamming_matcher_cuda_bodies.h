#pragma once

// The device records and per-thread bodies of the CUDA Hamming matcher kernels
// (cuda_kernels/hamming_matcher_kernels.cu), shared with the emulated device of the tests, which runs
// the cooperative kernels phase by phase and lane by lane with these same bodies. Every record has the
// same layout on host and device.
//
// Top-2 rule: a query row's result is the two smallest (distance, train row) pairs in lexicographic
// order, so ties go to the lower train row and second_distance equals best_distance when two rows tie.

#include <cstdint>

#include "base/gpu/cluster_grid.h"
#include "base/gpu/guided_window.h"
#include "base/gpu/hamming_matcher_types.h"
#include "base/gpu/libgpu/cuda/host_device.h"

namespace halvestra::base::gpu::cuda_hamming {

// ---- Device records ----

// Output row of the dense pair kernel, 32 bytes.
struct DeviceTop2Match {
  std::int32_t best_index;       // best train row, -1 when none
  std::int32_t best_distance;    // kCudaNoDistance when none
  std::uint64_t best_order;      // tie-break key of the best entry (its row), all ones when none
  std::int32_t second_index;     // second train row, -1 when none
  std::int32_t second_distance;  // kCudaNoDistance when none
  std::uint64_t second_order;    // tie-break key of the second entry
};
static_assert(sizeof(DeviceTop2Match) == 32);

// One expanded query row of a batch, 24 bytes.
struct DeviceBinaryBatchQuery {
  std::uint32_t query_word_offset;  // first u32 word of the query row in the batch descriptors
  std::uint32_t train_word_offset;  // first u32 word of the train set
  std::uint32_t train_count;        // rows of the train set
  std::uint32_t candidate_offset;   // first entry of the candidate list
  std::uint32_t candidate_count;    // entries of the candidate list
  std::uint32_t use_candidates;     // 1: only the candidate list; 0: every train row
};
static_assert(sizeof(DeviceBinaryBatchQuery) == 24);

// One job direction of a retained masked plan, whose queries the kernel generates, 24 bytes.
struct DeviceMaskedBatchJob {
  std::uint32_t query_word_offset;     // first u32 word of the query set
  std::uint32_t train_word_offset;     // first u32 word of the train set
  std::uint32_t query_row_offset;      // global row of the query set's first row
  std::uint32_t candidate_range_base;  // train set index x signature count
  std::uint32_t output_offset;         // output row of the job's first query
  std::uint32_t query_count;           // query rows of the job
};
static_assert(sizeof(DeviceMaskedBatchJob) == 24);

// One candidate list, 8 bytes.
struct CandidateListRange {
  std::uint32_t offset;  // first entry in the candidate indices
  std::uint32_t count;   // entries
};
static_assert(sizeof(CandidateListRange) == 8);

// Output row of the batch kernels, 12 bytes; copied unchanged into CudaTop2Match.
struct DeviceCompactTop2Match {
  std::int32_t best_index;       // train row local to the train set, -1 when none
  std::int32_t best_distance;    // kCudaNoDistance when none
  std::int32_t second_distance;  // kCudaNoDistance when none
};
static_assert(sizeof(DeviceCompactTop2Match) == sizeof(CudaTop2Match));

// Bounds of the positions of 16 consecutive train keypoints, 16 bytes (the layout of
// buildGuidedTileBounds' four floats per block).
struct GuidedTrainTileAabb {
  float min_x;
  float max_x;
  float min_y;
  float max_y;
};
static_assert(sizeof(GuidedTrainTileAabb) == 16);

// A (query tile, train tile) pair that may hold candidates, 8 bytes.
struct GuidedActiveTile {
  std::uint32_t query_tile;  // queries 16 x query_tile to 16 x query_tile + 15
  std::uint32_t train_tile;  // train rows 16 x train_tile to 16 x train_tile + 15
};
static_assert(sizeof(GuidedActiveTile) == 8);

// One match set of the cluster filter, 56 bytes.
struct DeviceClusterBatchJob {
  std::uint32_t match_offset;         // first match in the concatenated points and in the mask
  std::uint32_t match_count;          // matches of the job
  std::uint32_t source_cell_offset;   // first cell in the concatenated source cell arrays
  std::uint32_t source_index_offset;  // first entry in the concatenated source point indices
  std::uint32_t target_cell_offset;   // the same for the target cells
  std::uint32_t target_index_offset;  // the same for the target point indices
  std::int32_t source_columns;        // source grid columns
  std::int32_t source_rows;           // source grid rows
  std::int32_t target_columns;        // target grid columns
  std::int32_t target_rows;           // target grid rows
  float source_cell_size;             // source cell edge in pixels
  float target_cell_size;             // target cell edge in pixels
  std::int32_t cell_radius;           // cells searched on each side of a match's cell
  std::uint32_t min_support;          // neighbours both lists must share
};
static_assert(sizeof(DeviceClusterBatchJob) == 56);

// The arrays of a cluster filter launch (device addresses).
struct ClusterKernelArguments {
  const float* source_points;                // (x, y) per match, all jobs
  const float* target_points;                // (x, y) per match, all jobs
  const std::uint32_t* source_cell_offsets;  // per source cell: first entry of its point indices
  const std::uint32_t* source_cell_counts;   // per source cell: its points
  const std::uint32_t* source_point_indices;  // job-local match indices grouped by source cell
  const std::uint32_t* target_cell_offsets;  // the same for the target grids
  const std::uint32_t* target_cell_counts;
  const std::uint32_t* target_point_indices;
  const DeviceClusterBatchJob* jobs;         // the jobs of this launch
  std::uint32_t job_count;                   // jobs of this launch
  std::uint32_t* mask;                       // per match: set to 1 (atomic OR) when supported
};

// One job of the compacted basic pass, 16 bytes.
struct DeviceBasicCompactJob {
  std::uint32_t forward_offset;  // top-2 row of the job's first forward query
  std::uint32_t forward_count;   // forward query rows
  std::uint32_t reverse_offset;  // top-2 row of the job's first reverse query (train row 0)
  std::uint32_t output_offset;   // first slot of the job's matches (written by the prefix kernel)
};
static_assert(sizeof(DeviceBasicCompactJob) == 16);

// One compacted match, 16 bytes.
struct DeviceCompactedBasicMatch {
  std::uint32_t query_index;  // forward query row
  std::uint32_t train_index;  // its best train row
  std::uint32_t distance;     // its best distance
  std::uint32_t reciprocal;   // 1 when the reverse best of train_index is query_index
};
static_assert(sizeof(DeviceCompactedBasicMatch) == 16);

// Status word of the compact metadata when the total overflowed 32 bits.
inline constexpr std::uint32_t kCompactPrefixOverflow = 2;

// Lanes of a warp, queries (warps) per 256-thread batch block, threads of a dense block.
inline constexpr std::uint32_t kWarpLanes = 32;
inline constexpr std::uint32_t kBatchQueriesPerBlock = 8;
inline constexpr std::uint32_t kBatchThreads = 256;
inline constexpr std::uint32_t kDenseThreads = 128;
// Guided tiles: 16 rows a tile, 8 half-warps in a 128-thread block.
inline constexpr std::uint32_t kGuidedTile = 16;
inline constexpr std::uint32_t kGuidedHalfWarps = 8;
inline constexpr std::uint32_t kGuidedThreads = 128;
// Threads of a cluster block and of a compaction block.
inline constexpr std::uint32_t kClusterThreads = 32;
inline constexpr std::uint32_t kCompactThreads = 256;

// ---- Top-2 ----

// A running top-2: (row, distance) pairs, -1 rows empty.
struct Top2Pair {
  std::int32_t best_row = -1;
  std::int32_t best_distance = kCudaNoDistance;
  std::int32_t second_row = -1;
  std::int32_t second_distance = kCudaNoDistance;
};

// Whether (row, distance) comes before (other_row, other_distance): a smaller distance, or an equal one
// with a smaller row; anything comes before an empty entry.
HALVESTRA_HOST_DEVICE inline bool top2Beats(std::int32_t row, std::int32_t distance, std::int32_t other_row,
                                            std::int32_t other_distance) {
  return other_row < 0 || distance < other_distance || (distance == other_distance && row < other_row);
}

// Inserts one entry (ignored when its row is negative). When it beats best, best moves to second
// unless it is the same row; otherwise, unless it is best's row, it replaces a second it beats.
HALVESTRA_HOST_DEVICE inline void insertTop2(Top2Pair& pair, std::int32_t row, std::int32_t distance) {
  if (row < 0) {
    return;
  }
  if (top2Beats(row, distance, pair.best_row, pair.best_distance)) {
    if (pair.best_row != row) {
      pair.second_row = pair.best_row;
      pair.second_distance = pair.best_distance;
    }
    pair.best_row = row;
    pair.best_distance = distance;
  } else if (row != pair.best_row && top2Beats(row, distance, pair.second_row, pair.second_distance)) {
    pair.second_row = row;
    pair.second_distance = distance;
  }
}

// Inserts another top-2's best and then its second.
HALVESTRA_HOST_DEVICE inline void mergeTop2(Top2Pair& into, const Top2Pair& from) {
  insertTop2(into, from.best_row, from.best_distance);
  insertTop2(into, from.second_row, from.second_distance);
}

HALVESTRA_HOST_DEVICE inline int popcount32(std::uint32_t value) {
#if defined(__CUDA_ARCH__)
  return __popc(value);
#else
  return __builtin_popcount(value);
#endif
}

HALVESTRA_HOST_DEVICE inline int popcount64(std::uint64_t value) {
#if defined(__CUDA_ARCH__)
  return __popcll(value);
#else
  return __builtin_popcountll(value);
#endif
}

// ---- Dense pair (computeTop2Kernel) ----

// One thread's top-2 over train rows first, first + stride, ... below train_count (words u64 words a
// row). The sum over a row's words stops once it is no longer below the thread's second distance: such
// a row, later than every row the thread holds, cannot enter its top-2. Rows from 2^31 on are skipped.
HALVESTRA_HOST_DEVICE inline Top2Pair denseThreadTop2(const std::uint64_t* query_row, const std::uint64_t* train,
                                                      std::uint64_t train_count, std::int32_t words,
                                                      std::uint64_t first, std::uint64_t stride) {
  Top2Pair pair;
  for (std::uint64_t j = first; j < train_count; j += stride) {
    if (j >= 0x80000000ULL) {
      break;
    }
    const std::uint64_t* row = train + j * static_cast<std::uint64_t>(words);
    std::int32_t distance = 0;
    for (std::int32_t w = 0; w < words; ++w) {
      distance += popcount64(query_row[w] ^ row[w]);
      if (distance >= pair.second_distance) {
        break;
      }
    }
    insertTop2(pair, static_cast<std::int32_t>(j), distance);
  }
  return pair;
}

HALVESTRA_HOST_DEVICE inline DeviceTop2Match denseOutputRow(const Top2Pair& pair) {
  DeviceTop2Match out;
  out.best_index = pair.best_row;
  out.best_distance = pair.best_distance;
  out.best_order = pair.best_row < 0 ? ~0ULL : static_cast<std::uint64_t>(pair.best_row);
  out.second_index = pair.second_row;
  out.second_distance = pair.second_distance;
  out.second_order = pair.second_row < 0 ? ~0ULL : static_cast<std::uint64_t>(pair.second_row);
  return out;
}

// ---- Batch (computeBatchTop2Kernel, computeRetainedMaskedBatchTop2Kernel) ----

// Hamming distance of a query row held in W words and a train row of W words; on the device the train
// row is read in 16-byte vectors (rows are 16-byte aligned).
template <int W>
HALVESTRA_HOST_DEVICE inline std::int32_t hammingWords(const std::uint32_t* query, const std::uint32_t* train) {
  std::int32_t distance = 0;
  for (int v = 0; v < W; v += 4) {
#if defined(__CUDA_ARCH__)
    const uint4 t = *reinterpret_cast<const uint4*>(train + v);
    distance += __popc(query[v] ^ t.x) + __popc(query[v + 1] ^ t.y) + __popc(query[v + 2] ^ t.z) +
                __popc(query[v + 3] ^ t.w);
#else
    distance += popcount32(query[v] ^ train[v]) + popcount32(query[v + 1] ^ train[v + 1]) +
                popcount32(query[v + 2] ^ train[v + 2]) + popcount32(query[v + 3] ^ train[v + 3]);
#endif
  }
  return distance;
}

// One lane's top-2 over candidates j = lane, lane + 32, ... below count: train row candidates[j], or j
// when candidates is null; train rows start at train_word_offset, W words each.
template <int W>
HALVESTRA_HOST_DEVICE inline Top2Pair batchLaneTop2(const std::uint32_t* descriptors, const std::uint32_t* query,
                                                    std::uint32_t train_word_offset,
                                                    const std::uint32_t* candidates, std::uint32_t count,
                                                    std::uint32_t lane) {
  Top2Pair pair;
  for (std::uint32_t j = lane; j < count; j += kWarpLanes) {
    const std::uint32_t row = candidates != nullptr ? candidates[j] : j;
    const std::uint32_t* train = descriptors + train_word_offset + static_cast<std::uint64_t>(row) * W;
    insertTop2(pair, static_cast<std::int32_t>(row), hammingWords<W>(query, train));
  }
  return pair;
}

HALVESTRA_HOST_DEVICE inline DeviceCompactTop2Match batchOutputRow(const Top2Pair& pair) {
  DeviceCompactTop2Match out;
  out.best_index = pair.best_row;
  out.best_distance = pair.best_distance;
  out.second_distance = pair.second_distance;
  return out;
}

// ---- Guided tiles ----

// The packed top-2 word of a query: bits 0-15 best row, 16-31 best distance, 32-47 second row, 48-63
// second distance; 0xFFFF means none, so an empty word is all ones.
inline constexpr std::uint64_t kGuidedEmptyWord = ~0ULL;
inline constexpr std::uint32_t kGuidedNone = 0xFFFFU;
// Train rows one guided pass can name in a 16-bit field.
inline constexpr std::uint64_t kGuidedChunkRows = 65535;

HALVESTRA_HOST_DEVICE inline std::uint64_t guidedField(std::int32_t value, bool none) {
  return none ? kGuidedNone : static_cast<std::uint64_t>(static_cast<std::uint32_t>(value) & 0xFFFFU);
}

HALVESTRA_HOST_DEVICE inline std::uint64_t packGuidedTop2(const Top2Pair& pair) {
  return guidedField(pair.best_row, pair.best_row < 0) |
         guidedField(pair.best_distance, pair.best_row < 0 || pair.best_distance == kCudaNoDistance) << 16 |
         guidedField(pair.second_row, pair.second_row < 0) << 32 |
         guidedField(pair.second_distance, pair.second_row < 0 || pair.second_distance == kCudaNoDistance) << 48;
}

// The top-2 of a packed word: its best, then its second inserted.
HALVESTRA_HOST_DEVICE inline Top2Pair unpackGuidedTop2(std::uint64_t word) {
  const auto field = [](std::uint64_t w, int shift) { return static_cast<std::uint32_t>((w >> shift) & 0xFFFFU); };
  Top2Pair pair;
  const std::uint32_t best_row = field(word, 0);
  const std::uint32_t best_distance = field(word, 16);
  const std::uint32_t second_row = field(word, 32);
  const std::uint32_t second_distance = field(word, 48);
  if (best_row != kGuidedNone) {
    insertTop2(pair, static_cast<std::int32_t>(best_row),
               best_distance == kGuidedNone ? kCudaNoDistance : static_cast<std::int32_t>(best_distance));
  }
  if (second_row != kGuidedNone) {
    insertTop2(pair, static_cast<std::int32_t>(second_row),
               second_distance == kGuidedNone ? kCudaNoDistance : static_cast<std::int32_t>(second_distance));
  }
  return pair;
}

// The word after merging a lane's top-2 into the current one.
HALVESTRA_HOST_DEVICE inline std::uint64_t mergeGuidedWord(std::uint64_t current, const Top2Pair& lane) {
  Top2Pair pair = unpackGuidedTop2(current);
  mergeTop2(pair, lane);
  return packGuidedTop2(pair);
}

// The host decode of a packed word.
HALVESTRA_HOST_DEVICE inline CudaTop2Match decodeGuidedWord(std::uint64_t word) {
  const std::uint32_t best_row = static_cast<std::uint32_t>(word & 0xFFFFU);
  const std::uint32_t best_distance = static_cast<std::uint32_t>((word >> 16) & 0xFFFFU);
  const std::uint32_t second_distance = static_cast<std::uint32_t>((word >> 48) & 0xFFFFU);
  CudaTop2Match row;
  row.best_index = best_row == kGuidedNone ? -1 : static_cast<std::int32_t>(best_row);
  row.best_distance = best_distance == kGuidedNone ? kCudaNoDistance : static_cast<std::int32_t>(best_distance);
  row.second_distance = second_distance == kGuidedNone ? kCudaNoDistance : static_cast<std::int32_t>(second_distance);
  return row;
}

// A prediction's search values as the collect kernel keeps them: a query that does not exist or whose
// radius admits nothing gets radius squared -1 and is not live.
struct GuidedSearchDisc {
  float x;
  float y;
  float radius_squared;
};

HALVESTRA_HOST_DEVICE inline GuidedSearchDisc guidedSearchDisc(const CudaGuidedHammingPrediction* predictions,
                                                               std::uint32_t query_count, std::uint64_t query) {
  GuidedSearchDisc disc{0.0F, 0.0F, -1.0F};
  if (query < query_count && guidedRadiusAdmits(predictions[query].radius)) {
    disc.x = predictions[query].x;
    disc.y = predictions[query].y;
    disc.radius_squared = predictions[query].radius * predictions[query].radius;
  }
  return disc;
}

HALVESTRA_HOST_DEVICE inline bool guidedDiscLive(const GuidedSearchDisc& disc) { return disc.radius_squared >= 0.0F; }

// Whether a live lane's disc may reach a train tile's box.
HALVESTRA_HOST_DEVICE inline bool guidedTileBoxHit(const GuidedSearchDisc& disc, const GuidedTrainTileAabb& box) {
  const float bounds[4] = {box.min_x, box.max_x, box.min_y, box.max_y};
  return guidedDiscLive(disc) && guidedBoxReachable(bounds, disc.x, disc.y, disc.radius_squared);
}

// The 16-bit mask of the tile's keypoints within a live lane's disc.
HALVESTRA_HOST_DEVICE inline std::uint32_t guidedTileKeypointMask(const GuidedSearchDisc& disc,
                                                                  const CudaKeypoint* keypoints,
                                                                  std::uint32_t train_count, std::uint32_t tile) {
  std::uint32_t mask = 0;
  if (!guidedDiscLive(disc)) {
    return mask;
  }
  for (std::uint32_t k = 0; k < kGuidedTile; ++k) {
    const std::uint64_t row = static_cast<std::uint64_t>(tile) * kGuidedTile + k;
    if (row >= train_count) {
      break;
    }
    if (guidedWithinRadius(keypoints[row].x, keypoints[row].y, disc.x, disc.y, disc.radius_squared)) {
      mask |= 1U << k;
    }
  }
  return mask;
}

// One lane of the guided match kernel: the top-2 and the candidate count of a query over the 16 rows of
// a train tile that pass its window.
struct GuidedLaneResult {
  Top2Pair top2;
  std::uint32_t candidates = 0;
};

template <int W>
HALVESTRA_HOST_DEVICE inline GuidedLaneResult guidedLaneTop2(const std::uint32_t* query_descriptors,
                                                             const std::uint32_t* train_descriptors,
                                                             std::uint32_t train_count,
                                                             const CudaGuidedHammingPrediction& prediction,
                                                             const CudaKeypoint* keypoints, float max_angle_degrees,
                                                             std::uint64_t query, std::uint32_t train_tile) {
  GuidedLaneResult result;
  std::uint32_t words[W];
  for (int w = 0; w < W; ++w) {
    words[w] = query_descriptors[query * W + static_cast<std::uint64_t>(w)];
  }
  for (std::uint32_t k = 0; k < kGuidedTile; ++k) {
    const std::uint64_t row = static_cast<std::uint64_t>(train_tile) * kGuidedTile + k;
    if (row >= train_count) {
      break;
    }
    if (!guidedKeypointAdmitted(prediction, keypoints[row], max_angle_degrees)) {
      continue;
    }
    ++result.candidates;
    insertTop2(result.top2, static_cast<std::int32_t>(row), hammingWords<W>(words, train_descriptors + row * W));
  }
  return result;
}

// ---- Cluster filter ----

// Whether match i of a job has at least min_support common neighbours in its two lists: the first
// from the source image (the target image when reverse), the second from the other one.
HALVESTRA_HOST_DEVICE inline bool clusterMatchSupported(const ClusterKernelArguments& a, const DeviceClusterBatchJob& job,
                                                        std::uint32_t i, bool reverse) {
  const float* source = a.source_points + 2 * static_cast<std::uint64_t>(job.match_offset);
  const float* target = a.target_points + 2 * static_cast<std::uint64_t>(job.match_offset);
  const ClusterNeighbourList in_source = clusterNeighbours(
      source, a.source_cell_offsets + job.source_cell_offset, a.source_cell_counts + job.source_cell_offset,
      a.source_point_indices + job.source_index_offset, job.source_columns, job.source_rows, job.source_cell_size,
      job.cell_radius, source[2 * static_cast<std::uint64_t>(i)], source[2 * static_cast<std::uint64_t>(i) + 1],
      kCudaClusterEmptyDistance);
  const ClusterNeighbourList in_target = clusterNeighbours(
      target, a.target_cell_offsets + job.target_cell_offset, a.target_cell_counts + job.target_cell_offset,
      a.target_point_indices + job.target_index_offset, job.target_columns, job.target_rows, job.target_cell_size,
      job.cell_radius, target[2 * static_cast<std::uint64_t>(i)], target[2 * static_cast<std::uint64_t>(i) + 1],
      kCudaClusterEmptyDistance);
  const std::uint32_t support = reverse ? clusterSupport(in_target, in_source) : clusterSupport(in_source, in_target);
  return support >= job.min_support;
}

// ---- Compacted basic pass ----

// Whether a forward top-2 row passes the ratio test through the exact threshold table (513 entries,
// 0xFFFFFFFF where no best distance passes); a row without a second candidate never does.
HALVESTRA_HOST_DEVICE inline bool compactRowSurvives(const DeviceCompactTop2Match& row, const std::uint32_t* thresholds,
                                                     std::uint32_t bit_count) {
  if (row.best_index < 0 || row.second_distance < 0 ||
      static_cast<std::uint32_t>(row.second_distance) > bit_count) {
    return false;
  }
  const std::uint32_t limit = thresholds[row.second_distance];
  return limit != 0xFFFFFFFFU && static_cast<std::uint32_t>(row.best_distance) <= limit;
}

// The compacted match of a surviving forward row i of a job.
HALVESTRA_HOST_DEVICE inline DeviceCompactedBasicMatch compactedMatch(const DeviceCompactTop2Match* top2,
                                                                      const DeviceBasicCompactJob& job,
                                                                      std::uint32_t i) {
  const DeviceCompactTop2Match& row = top2[static_cast<std::uint64_t>(job.forward_offset) + i];
  const DeviceCompactTop2Match& back =
      top2[static_cast<std::uint64_t>(job.reverse_offset) + static_cast<std::uint32_t>(row.best_index)];
  DeviceCompactedBasicMatch match;
  match.query_index = i;
  match.train_index = static_cast<std::uint32_t>(row.best_index);
  match.distance = static_cast<std::uint32_t>(row.best_distance);
  match.reciprocal = back.best_index == static_cast<std::int32_t>(i) ? 1U : 0U;
  return match;
}

// The single-thread prefix: each job's output offset in job order, then the total in metadata[1]; a
// total past 32 bits writes {kCompactPrefixOverflow, 0} and stops.
HALVESTRA_HOST_DEVICE inline void prefixCompactedBasicMatches(DeviceBasicCompactJob* jobs, const std::uint32_t* counts,
                                                              std::uint32_t job_count, std::uint32_t* metadata) {
  std::uint32_t sum = 0;
  for (std::uint32_t j = 0; j < job_count; ++j) {
    jobs[j].output_offset = sum;
    if (counts[j] > 0xFFFFFFFFU - sum) {
      metadata[0] = kCompactPrefixOverflow;
      metadata[1] = 0;
      return;
    }
    sum += counts[j];
  }
  metadata[1] = sum;
}

}  // namespace halvestra::base::gpu::cuda_hamming
