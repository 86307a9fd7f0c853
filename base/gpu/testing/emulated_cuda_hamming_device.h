#pragma once

// A CudaHammingDevice over host memory, a test instrument only (never a production fallback).
// Allocations are host blocks filled with a junk pattern; copies, fills and the kernels' writes check
// that the bytes they touch lie inside one allocation, so a buffer sized too small fails the test
// instead of writing past it. Launches run at once with the kernel bodies of
// hamming_matcher_cuda_bodies.h: the block tree of the dense kernel stride by stride, the warp
// shuffles of the batch kernels step by step over all 32 lanes (each step reads the values before it),
// the half-warp votes and 16-slot reservations of the guided collect kernel half-warp by half-warp, and
// the atomics one thread after another.
//
//   EmulatedCudaHammingDevice device;
//   ScopedCudaHammingDevice use(device);
//   device.failCall("allocate", 3, 2);   // the third allocation fails with status 2
//
// Operation names: "getDeviceCount", "allocate", "copyToDevice", "copyToHost", "fill", "synchronize",
// and the launches "computeTop2", "batchTop2", "retainedMaskedBatchTop2", "collectGuidedActiveTiles",
// "matchGuidedActiveTiles", "clusterFilterK5", "countCompactedBasicMatches",
// "prefixCompactedBasicMatches", "emitCompactedBasicMatches". A failed launch runs nothing.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/gpu/hamming_matcher_cuda_device.h"

namespace halvestra::base::gpu::testing {

class EmulatedCudaHammingDevice final : public CudaHammingDevice {
 public:
  struct LaunchRecord {
    std::string kernel;          // operation name
    std::uint32_t blocks_x = 0;  // grid
    std::uint32_t blocks_y = 0;
  };

  EmulatedCudaHammingDevice() = default;
  EmulatedCudaHammingDevice(const EmulatedCudaHammingDevice&) = delete;
  EmulatedCudaHammingDevice& operator=(const EmulatedCudaHammingDevice&) = delete;
  ~EmulatedCudaHammingDevice() override;

  // The occurrence-th call (from 1) of the named operation fails with status.
  void failCall(const std::string& operation, int occurrence, int status);
  // What getDeviceCount reports (1 by default).
  void setDeviceCount(int count) { device_count_ = count; }

  int calls(const std::string& operation) const;
  std::size_t liveAllocations() const { return live_.size(); }
  std::size_t liveBytes() const;
  const std::vector<LaunchRecord>& launches() const { return launches_; }
  void clearLaunches() { launches_.clear(); }

  int getDeviceCount(int* count) override;
  int allocate(void** pointer, std::size_t bytes) override;
  void release(void* pointer) noexcept override;
  int copyToDevice(void* destination, const void* source, std::size_t bytes) override;
  int copyToHost(void* destination, const void* source, std::size_t bytes) override;
  int fill(void* destination, int value, std::size_t bytes) override;
  int synchronize() override;
  std::string errorText(int status) const override;

  int launchComputeTop2(std::uint32_t blocks, const std::uint64_t* query, std::uint64_t query_count,
                        const std::uint64_t* train, std::uint64_t train_count, std::int32_t words,
                        cuda_hamming::DeviceTop2Match* output) override;
  int launchBatchTop2(std::int32_t words, std::uint32_t blocks, const std::uint32_t* descriptors,
                      const std::uint32_t* candidate_indices, const cuda_hamming::DeviceBinaryBatchQuery* queries,
                      std::uint32_t query_count, cuda_hamming::DeviceCompactTop2Match* output) override;
  int launchRetainedMaskedBatchTop2(std::int32_t words, std::uint32_t blocks_x, std::uint32_t blocks_y,
                                    const std::uint32_t* descriptors, const std::uint32_t* candidate_indices,
                                    const std::uint8_t* row_signature_indices,
                                    const cuda_hamming::CandidateListRange* candidate_ranges,
                                    const cuda_hamming::DeviceMaskedBatchJob* jobs, std::uint32_t job_count,
                                    cuda_hamming::DeviceCompactTop2Match* output) override;
  int launchCollectGuidedActiveTiles(std::uint32_t blocks, const CudaGuidedHammingPrediction* predictions,
                                     std::uint32_t query_count, const CudaKeypoint* keypoints,
                                     std::uint32_t train_count, const cuda_hamming::GuidedTrainTileAabb* boxes,
                                     std::uint32_t* active_tile_count,
                                     cuda_hamming::GuidedActiveTile* active_tiles) override;
  int launchMatchGuidedActiveTiles(std::int32_t words, std::uint32_t blocks, const std::uint32_t* query,
                                   std::uint32_t query_count, const std::uint32_t* train, std::uint32_t train_count,
                                   const CudaGuidedHammingPrediction* predictions, const CudaKeypoint* keypoints,
                                   float max_angle_degrees, const std::uint32_t* active_tile_count,
                                   const cuda_hamming::GuidedActiveTile* active_tiles, std::uint64_t* packed_top2,
                                   std::uint32_t* valid_counts) override;
  int launchClusterFilterK5(bool reverse, std::uint32_t blocks_x, std::uint32_t blocks_y,
                            const cuda_hamming::ClusterKernelArguments& arguments) override;
  int launchCountCompactedBasicMatches(std::uint32_t blocks_x, std::uint32_t blocks_y,
                                       const cuda_hamming::DeviceCompactTop2Match* top2,
                                       const cuda_hamming::DeviceBasicCompactJob* jobs, std::uint32_t job_count,
                                       const std::uint32_t* thresholds, std::uint32_t bit_count,
                                       std::uint32_t* counts) override;
  int launchPrefixCompactedBasicMatches(cuda_hamming::DeviceBasicCompactJob* jobs, const std::uint32_t* counts,
                                        std::uint32_t job_count, std::uint32_t* metadata) override;
  int launchEmitCompactedBasicMatches(std::uint32_t blocks_x, std::uint32_t blocks_y,
                                      const cuda_hamming::DeviceCompactTop2Match* top2,
                                      const cuda_hamming::DeviceBasicCompactJob* jobs, std::uint32_t job_count,
                                      const std::uint32_t* thresholds, std::uint32_t bit_count,
                                      std::uint32_t* write_counts,
                                      cuda_hamming::DeviceCompactedBasicMatch* matches) override;

 private:
  // Counts the call; the injected status when this call is to fail, else 0.
  int enter(const std::string& operation);
  int launch(const std::string& kernel, std::uint32_t blocks_x, std::uint32_t blocks_y);
  // Fails the test unless [pointer, pointer + bytes) lies inside one live allocation.
  void expectInside(const void* pointer, std::size_t bytes) const;

  std::map<std::string, int> calls_;
  std::map<std::string, std::map<int, int>> failures_;
  std::map<const unsigned char*, std::vector<unsigned char>> live_;
  std::vector<LaunchRecord> launches_;
  int device_count_ = 1;
};

}  // namespace halvestra::base::gpu::testing
