#pragma once

// The launchers of the CUDA Hamming matcher kernels (hamming_matcher_kernels.cu): the grids the
// kernels file chose, on the current device's default stream. The launch status is left for the
// caller to read (cudaGetLastError).

#include <cstdint>

#include "base/gpu/hamming_matcher_cuda_bodies.h"

namespace halvestra::base::gpu::cuda_hamming {

void launchComputeTop2Kernel(std::uint32_t blocks, const std::uint64_t* query, std::uint64_t query_count,
                             const std::uint64_t* train, std::uint64_t train_count, std::int32_t words,
                             DeviceTop2Match* output);
// words 4, 8 or 16; any other launches nothing.
void launchComputeBatchTop2Kernel(std::int32_t words, std::uint32_t blocks, const std::uint32_t* descriptors,
                                  const std::uint32_t* candidate_indices, const DeviceBinaryBatchQuery* queries,
                                  std::uint32_t query_count, DeviceCompactTop2Match* output);
void launchComputeRetainedMaskedBatchTop2Kernel(std::int32_t words, std::uint32_t blocks_x, std::uint32_t blocks_y,
                                                const std::uint32_t* descriptors,
                                                const std::uint32_t* candidate_indices,
                                                const std::uint8_t* row_signature_indices,
                                                const CandidateListRange* candidate_ranges,
                                                const DeviceMaskedBatchJob* jobs, std::uint32_t job_count,
                                                DeviceCompactTop2Match* output);
void launchCollectGuidedActiveTilesKernel(std::uint32_t blocks, const CudaGuidedHammingPrediction* predictions,
                                          std::uint32_t query_count, const CudaKeypoint* keypoints,
                                          std::uint32_t train_count, const GuidedTrainTileAabb* boxes,
                                          std::uint32_t* active_tile_count, GuidedActiveTile* active_tiles);
void launchMatchGuidedActiveTilesKernel(std::int32_t words, std::uint32_t blocks, const std::uint32_t* query,
                                        std::uint32_t query_count, const std::uint32_t* train,
                                        std::uint32_t train_count, const CudaGuidedHammingPrediction* predictions,
                                        const CudaKeypoint* keypoints, float max_angle_degrees,
                                        const std::uint32_t* active_tile_count, const GuidedActiveTile* active_tiles,
                                        std::uint64_t* packed_top2, std::uint32_t* valid_counts);
void launchApproximateClusterFilterK5Kernel(bool reverse, std::uint32_t blocks_x, std::uint32_t blocks_y,
                                            const ClusterKernelArguments& arguments);
void launchCountCompactedBasicMatchesKernel(std::uint32_t blocks_x, std::uint32_t blocks_y,
                                            const DeviceCompactTop2Match* top2, const DeviceBasicCompactJob* jobs,
                                            std::uint32_t job_count, const std::uint32_t* thresholds,
                                            std::uint32_t bit_count, std::uint32_t* counts);
void launchPrefixCompactedBasicMatchesKernel(DeviceBasicCompactJob* jobs, const std::uint32_t* counts,
                                             std::uint32_t job_count, std::uint32_t* metadata);
void launchEmitCompactedBasicMatchesKernel(std::uint32_t blocks_x, std::uint32_t blocks_y,
                                           const DeviceCompactTop2Match* top2, const DeviceBasicCompactJob* jobs,
                                           std::uint32_t job_count, const std::uint32_t* thresholds,
                                           std::uint32_t bit_count, std::uint32_t* write_counts,
                                           DeviceCompactedBasicMatch* matches);

}  // namespace halvestra::base::gpu::cuda_hamming
