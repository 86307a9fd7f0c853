// The CUDA Hamming matcher kernels: thin wrappers around the bodies of hamming_matcher_cuda_bodies.h,
// plus the cooperative steps (block tree, warp shuffles, half-warp votes, atomics) that the emulated
// device of the tests runs lane by lane.

#include "base/gpu/cuda_kernels/hamming_matcher_launchers.h"

namespace halvestra::base::gpu::cuda_hamming {

namespace {

constexpr unsigned int kFullWarp = 0xFFFFFFFFU;

// The top-2 of lane 0 after five shuffle-down steps (offsets 16 to 1): each lane inserts its partner's
// best and then its second.
__device__ void warpReduceTop2(Top2Pair& pair) {
  for (int offset = 16; offset > 0; offset /= 2) {
    Top2Pair other;
    other.best_row = __shfl_down_sync(kFullWarp, pair.best_row, offset);
    other.best_distance = __shfl_down_sync(kFullWarp, pair.best_distance, offset);
    other.second_row = __shfl_down_sync(kFullWarp, pair.second_row, offset);
    other.second_distance = __shfl_down_sync(kFullWarp, pair.second_distance, offset);
    mergeTop2(pair, other);
  }
}

__global__ void computeTop2Kernel(const std::uint64_t* query, std::uint64_t query_count, const std::uint64_t* train,
                                  std::uint64_t train_count, std::int32_t words, DeviceTop2Match* output) {
  __shared__ alignas(16) unsigned char storage[sizeof(Top2Pair) * kDenseThreads];
  Top2Pair* shared = reinterpret_cast<Top2Pair*>(storage);
  const std::uint64_t b = blockIdx.x;
  if (b >= query_count) {
    return;  // the whole block
  }
  const std::uint32_t t = threadIdx.x;
  shared[t] = denseThreadTop2(query + b * static_cast<std::uint64_t>(words), train, train_count, words, t,
                              kDenseThreads);
  __syncthreads();
  for (std::uint32_t stride = kDenseThreads / 2; stride > 0; stride /= 2) {
    if (t < stride) {
      mergeTop2(shared[t], shared[t + stride]);
    }
    __syncthreads();
  }
  if (t == 0) {
    output[b] = denseOutputRow(shared[0]);
  }
}

template <int W>
__global__ void computeBatchTop2Kernel(const std::uint32_t* descriptors, const std::uint32_t* candidate_indices,
                                       const DeviceBinaryBatchQuery* queries, std::uint32_t query_count,
                                       DeviceCompactTop2Match* output) {
  const std::uint32_t lane = threadIdx.x % kWarpLanes;
  const std::uint64_t q = static_cast<std::uint64_t>(blockIdx.x) * kBatchQueriesPerBlock + threadIdx.x / kWarpLanes;
  if (q >= query_count) {
    return;  // the whole warp
  }
  const DeviceBinaryBatchQuery query = queries[q];
  std::uint32_t words[W];
  for (int w = 0; w < W; ++w) {
    words[w] = descriptors[static_cast<std::uint64_t>(query.query_word_offset) + w];
  }
  const bool listed = query.use_candidates == 1U;
  Top2Pair pair = batchLaneTop2<W>(descriptors, words, query.train_word_offset,
                                   listed ? candidate_indices + query.candidate_offset : nullptr,
                                   listed ? query.candidate_count : query.train_count, lane);
  warpReduceTop2(pair);
  if (lane == 0) {
    output[q] = batchOutputRow(pair);
  }
}

template <int W>
__global__ void computeRetainedMaskedBatchTop2Kernel(const std::uint32_t* descriptors,
                                                     const std::uint32_t* candidate_indices,
                                                     const std::uint8_t* row_signature_indices,
                                                     const CandidateListRange* candidate_ranges,
                                                     const DeviceMaskedBatchJob* jobs, std::uint32_t job_count,
                                                     DeviceCompactTop2Match* output) {
  if (blockIdx.y >= job_count) {
    return;
  }
  const DeviceMaskedBatchJob job = jobs[blockIdx.y];
  const std::uint32_t lane = threadIdx.x % kWarpLanes;
  const std::uint64_t q = static_cast<std::uint64_t>(blockIdx.x) * kBatchQueriesPerBlock + threadIdx.x / kWarpLanes;
  if (q >= job.query_count) {
    return;  // the whole warp
  }
  std::uint32_t words[W];
  for (int w = 0; w < W; ++w) {
    words[w] = descriptors[job.query_word_offset + q * W + w];
  }
  const CandidateListRange range =
      candidate_ranges[job.candidate_range_base + row_signature_indices[job.query_row_offset + q]];
  Top2Pair pair = batchLaneTop2<W>(descriptors, words, job.train_word_offset, candidate_indices + range.offset,
                                   range.count, lane);
  warpReduceTop2(pair);
  if (lane == 0) {
    output[job.output_offset + q] = batchOutputRow(pair);
  }
}

// One block of 8 half-warps per query tile. Lane q of a half-warp stands for query 16 x tile + q; a
// half-warp lists a train tile when a lane's disc reaches its box and holds one of its keypoints.
__global__ void collectGuidedActiveTilesKernel(const CudaGuidedHammingPrediction* predictions,
                                               std::uint32_t query_count, const CudaKeypoint* keypoints,
                                               std::uint32_t train_count, const GuidedTrainTileAabb* boxes,
                                               std::uint32_t* active_tile_count, GuidedActiveTile* active_tiles) {
  __shared__ float s_x[kGuidedTile];
  __shared__ float s_y[kGuidedTile];
  __shared__ float s_r2[kGuidedTile];
  __shared__ std::uint32_t s_buffer[kGuidedHalfWarps][kGuidedTile];
  const std::uint32_t query_tile = blockIdx.x;
  const std::uint32_t half = threadIdx.x / kGuidedTile;
  const std::uint32_t lane = threadIdx.x % kGuidedTile;
  if (threadIdx.x < kGuidedTile) {
    const GuidedSearchDisc disc =
        guidedSearchDisc(predictions, query_count, static_cast<std::uint64_t>(query_tile) * kGuidedTile + lane);
    s_x[lane] = disc.x;
    s_y[lane] = disc.y;
    s_r2[lane] = disc.radius_squared;
  }
  __syncthreads();
  const GuidedSearchDisc disc{s_x[lane], s_y[lane], s_r2[lane]};
  const unsigned int half_mask = 0xFFFFU << (16U * (half % 2U));
  const std::uint32_t train_tiles = (train_count + kGuidedTile - 1) / kGuidedTile;
  std::uint32_t buffered = 0;
  for (std::uint32_t t = half; t < train_tiles; t += kGuidedHalfWarps) {
    if (__ballot_sync(half_mask, guidedTileBoxHit(disc, boxes[t])) == 0U) {
      continue;
    }
    if (__ballot_sync(half_mask, guidedTileKeypointMask(disc, keypoints, train_count, t) != 0U) == 0U) {
      continue;
    }
    if (lane == 0) {
      s_buffer[half][buffered] = t;
    }
    ++buffered;
    if (buffered == kGuidedTile) {
      __syncwarp(half_mask);
      std::uint32_t base = 0;
      if (lane == 0) {
        base = atomicAdd(active_tile_count, kGuidedTile);
      }
      base = __shfl_sync(half_mask, base, 0, kGuidedTile);
      active_tiles[base + lane] = GuidedActiveTile{query_tile, s_buffer[half][lane]};
      __syncwarp(half_mask);
      buffered = 0;
    }
  }
  if (buffered > 0) {
    __syncwarp(half_mask);
    std::uint32_t base = 0;
    if (lane == 0) {
      base = atomicAdd(active_tile_count, buffered);
    }
    base = __shfl_sync(half_mask, base, 0, kGuidedTile);
    if (lane < buffered) {
      active_tiles[base + lane] = GuidedActiveTile{query_tile, s_buffer[half][lane]};
    }
  }
}

template <int W>
__global__ void matchGuidedActiveTilesKernel(const std::uint32_t* query, std::uint32_t query_count,
                                             const std::uint32_t* train, std::uint32_t train_count,
                                             const CudaGuidedHammingPrediction* predictions,
                                             const CudaKeypoint* keypoints, float max_angle_degrees,
                                             const std::uint32_t* active_tile_count,
                                             const GuidedActiveTile* active_tiles, std::uint64_t* packed_top2,
                                             std::uint32_t* valid_counts) {
  const std::uint64_t a = static_cast<std::uint64_t>(blockIdx.x) * kGuidedHalfWarps + threadIdx.x / kGuidedTile;
  if (a >= *active_tile_count) {
    return;
  }
  const GuidedActiveTile tile = active_tiles[a];
  const std::uint64_t q = static_cast<std::uint64_t>(tile.query_tile) * kGuidedTile + threadIdx.x % kGuidedTile;
  if (q >= query_count) {
    return;
  }
  const GuidedLaneResult lane = guidedLaneTop2<W>(query, train, train_count, predictions[q], keypoints,
                                                  max_angle_degrees, q, tile.train_tile);
  if (lane.candidates > 0) {
    atomicAdd(valid_counts + q, lane.candidates);
  }
  if (lane.top2.best_row < 0) {
    return;
  }
  auto* word = reinterpret_cast<unsigned long long*>(packed_top2 + q);
  unsigned long long current = *reinterpret_cast<volatile unsigned long long*>(word);
  while (true) {
    const unsigned long long next = mergeGuidedWord(current, lane.top2);
    if (next == current) {
      break;
    }
    const unsigned long long seen = atomicCAS(word, current, next);
    if (seen == current) {
      break;
    }
    current = seen;
  }
}

template <bool Reverse>
__global__ void approximateClusterFilterK5Kernel(ClusterKernelArguments arguments) {
  if (blockIdx.y >= arguments.job_count) {
    return;
  }
  const DeviceClusterBatchJob job = arguments.jobs[blockIdx.y];
  const std::uint32_t i = blockIdx.x * kClusterThreads + threadIdx.x;
  if (i >= job.match_count) {
    return;
  }
  if (clusterMatchSupported(arguments, job, i, Reverse)) {
    atomicOr(arguments.mask + job.match_offset + i, 1U);
  }
}

__global__ void countCompactedBasicMatchesKernel(const DeviceCompactTop2Match* top2, const DeviceBasicCompactJob* jobs,
                                                 std::uint32_t job_count, const std::uint32_t* thresholds,
                                                 std::uint32_t bit_count, std::uint32_t* counts) {
  if (blockIdx.y >= job_count) {
    return;
  }
  const DeviceBasicCompactJob job = jobs[blockIdx.y];
  const std::uint32_t i = blockIdx.x * kCompactThreads + threadIdx.x;
  if (i >= job.forward_count) {
    return;
  }
  if (compactRowSurvives(top2[static_cast<std::uint64_t>(job.forward_offset) + i], thresholds, bit_count)) {
    atomicAdd(counts + blockIdx.y, 1U);
  }
}

__global__ void prefixCompactedBasicMatchesKernel(DeviceBasicCompactJob* jobs, const std::uint32_t* counts,
                                                  std::uint32_t job_count, std::uint32_t* metadata) {
  if (blockIdx.x == 0 && threadIdx.x == 0) {
    prefixCompactedBasicMatches(jobs, counts, job_count, metadata);
  }
}

__global__ void emitCompactedBasicMatchesKernel(const DeviceCompactTop2Match* top2, const DeviceBasicCompactJob* jobs,
                                                std::uint32_t job_count, const std::uint32_t* thresholds,
                                                std::uint32_t bit_count, std::uint32_t* write_counts,
                                                DeviceCompactedBasicMatch* matches) {
  if (blockIdx.y >= job_count) {
    return;
  }
  const DeviceBasicCompactJob job = jobs[blockIdx.y];
  const std::uint32_t i = blockIdx.x * kCompactThreads + threadIdx.x;
  if (i >= job.forward_count) {
    return;
  }
  if (!compactRowSurvives(top2[static_cast<std::uint64_t>(job.forward_offset) + i], thresholds, bit_count)) {
    return;
  }
  const std::uint32_t slot = atomicAdd(write_counts + blockIdx.y, 1U) + job.output_offset;
  matches[slot] = compactedMatch(top2, job, i);
}

}  // namespace

void launchComputeTop2Kernel(std::uint32_t blocks, const std::uint64_t* query, std::uint64_t query_count,
                             const std::uint64_t* train, std::uint64_t train_count, std::int32_t words,
                             DeviceTop2Match* output) {
  computeTop2Kernel<<<blocks, kDenseThreads>>>(query, query_count, train, train_count, words, output);
}

void launchComputeBatchTop2Kernel(std::int32_t words, std::uint32_t blocks, const std::uint32_t* descriptors,
                                  const std::uint32_t* candidate_indices, const DeviceBinaryBatchQuery* queries,
                                  std::uint32_t query_count, DeviceCompactTop2Match* output) {
  switch (words) {
    case 4:
      computeBatchTop2Kernel<4><<<blocks, kBatchThreads>>>(descriptors, candidate_indices, queries, query_count, output);
      break;
    case 8:
      computeBatchTop2Kernel<8><<<blocks, kBatchThreads>>>(descriptors, candidate_indices, queries, query_count, output);
      break;
    case 16:
      computeBatchTop2Kernel<16><<<blocks, kBatchThreads>>>(descriptors, candidate_indices, queries, query_count,
                                                            output);
      break;
    default:
      break;
  }
}

void launchComputeRetainedMaskedBatchTop2Kernel(std::int32_t words, std::uint32_t blocks_x, std::uint32_t blocks_y,
                                                const std::uint32_t* descriptors,
                                                const std::uint32_t* candidate_indices,
                                                const std::uint8_t* row_signature_indices,
                                                const CandidateListRange* candidate_ranges,
                                                const DeviceMaskedBatchJob* jobs, std::uint32_t job_count,
                                                DeviceCompactTop2Match* output) {
  const dim3 grid(blocks_x, blocks_y, 1);
  switch (words) {
    case 4:
      computeRetainedMaskedBatchTop2Kernel<4><<<grid, kBatchThreads>>>(
          descriptors, candidate_indices, row_signature_indices, candidate_ranges, jobs, job_count, output);
      break;
    case 8:
      computeRetainedMaskedBatchTop2Kernel<8><<<grid, kBatchThreads>>>(
          descriptors, candidate_indices, row_signature_indices, candidate_ranges, jobs, job_count, output);
      break;
    case 16:
      computeRetainedMaskedBatchTop2Kernel<16><<<grid, kBatchThreads>>>(
          descriptors, candidate_indices, row_signature_indices, candidate_ranges, jobs, job_count, output);
      break;
    default:
      break;
  }
}

void launchCollectGuidedActiveTilesKernel(std::uint32_t blocks, const CudaGuidedHammingPrediction* predictions,
                                          std::uint32_t query_count, const CudaKeypoint* keypoints,
                                          std::uint32_t train_count, const GuidedTrainTileAabb* boxes,
                                          std::uint32_t* active_tile_count, GuidedActiveTile* active_tiles) {
  collectGuidedActiveTilesKernel<<<blocks, kGuidedThreads>>>(predictions, query_count, keypoints, train_count, boxes,
                                                             active_tile_count, active_tiles);
}

void launchMatchGuidedActiveTilesKernel(std::int32_t words, std::uint32_t blocks, const std::uint32_t* query,
                                        std::uint32_t query_count, const std::uint32_t* train,
                                        std::uint32_t train_count, const CudaGuidedHammingPrediction* predictions,
                                        const CudaKeypoint* keypoints, float max_angle_degrees,
                                        const std::uint32_t* active_tile_count, const GuidedActiveTile* active_tiles,
                                        std::uint64_t* packed_top2, std::uint32_t* valid_counts) {
  switch (words) {
    case 4:
      matchGuidedActiveTilesKernel<4><<<blocks, kGuidedThreads>>>(query, query_count, train, train_count, predictions,
                                                                  keypoints, max_angle_degrees, active_tile_count,
                                                                  active_tiles, packed_top2, valid_counts);
      break;
    case 8:
      matchGuidedActiveTilesKernel<8><<<blocks, kGuidedThreads>>>(query, query_count, train, train_count, predictions,
                                                                  keypoints, max_angle_degrees, active_tile_count,
                                                                  active_tiles, packed_top2, valid_counts);
      break;
    case 16:
      matchGuidedActiveTilesKernel<16><<<blocks, kGuidedThreads>>>(query, query_count, train, train_count,
                                                                   predictions, keypoints, max_angle_degrees,
                                                                   active_tile_count, active_tiles, packed_top2,
                                                                   valid_counts);
      break;
    default:
      break;
  }
}

void launchApproximateClusterFilterK5Kernel(bool reverse, std::uint32_t blocks_x, std::uint32_t blocks_y,
                                            const ClusterKernelArguments& arguments) {
  const dim3 grid(blocks_x, blocks_y, 1);
  if (reverse) {
    approximateClusterFilterK5Kernel<true><<<grid, kClusterThreads>>>(arguments);
  } else {
    approximateClusterFilterK5Kernel<false><<<grid, kClusterThreads>>>(arguments);
  }
}

void launchCountCompactedBasicMatchesKernel(std::uint32_t blocks_x, std::uint32_t blocks_y,
                                            const DeviceCompactTop2Match* top2, const DeviceBasicCompactJob* jobs,
                                            std::uint32_t job_count, const std::uint32_t* thresholds,
                                            std::uint32_t bit_count, std::uint32_t* counts) {
  countCompactedBasicMatchesKernel<<<dim3(blocks_x, blocks_y, 1), kCompactThreads>>>(top2, jobs, job_count,
                                                                                     thresholds, bit_count, counts);
}

void launchPrefixCompactedBasicMatchesKernel(DeviceBasicCompactJob* jobs, const std::uint32_t* counts,
                                             std::uint32_t job_count, std::uint32_t* metadata) {
  prefixCompactedBasicMatchesKernel<<<1, 1>>>(jobs, counts, job_count, metadata);
}

void launchEmitCompactedBasicMatchesKernel(std::uint32_t blocks_x, std::uint32_t blocks_y,
                                           const DeviceCompactTop2Match* top2, const DeviceBasicCompactJob* jobs,
                                           std::uint32_t job_count, const std::uint32_t* thresholds,
                                           std::uint32_t bit_count, std::uint32_t* write_counts,
                                           DeviceCompactedBasicMatch* matches) {
  emitCompactedBasicMatchesKernel<<<dim3(blocks_x, blocks_y, 1), kCompactThreads>>>(
      top2, jobs, job_count, thresholds, bit_count, write_counts, matches);
}

}  // namespace halvestra::base::gpu::cuda_hamming
