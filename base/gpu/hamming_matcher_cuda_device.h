#pragma once

// The device operations the CUDA Hamming matcher is written against: the runtime's device count,
// memory, copy, fill, synchronisation and error-text calls, and one launch per kernel. The CUDA runtime
// implements them in production (cudaRuntimeHammingDevice); the tests' emulated device
// (testing/emulated_cuda_hamming_device.h) runs the same kernel bodies over host memory and can fail on
// purpose. Every status is the runtime's: 0 is success.
//
// The matcher uses the calling thread's device: the runtime, unless a test installed another one for a
// scope:
//
//   testing::EmulatedCudaHammingDevice device;
//   ScopedCudaHammingDevice use(device);
//   HammingMatchResult result = matchBinaryDescriptorsCuda(query, train, config);

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/gpu/hamming_matcher_cuda_bodies.h"

namespace halvestra::base::gpu {

class CudaHammingDevice {
 public:
  virtual ~CudaHammingDevice() = default;

  virtual int getDeviceCount(int* count) = 0;
  virtual int allocate(void** pointer, std::size_t bytes) = 0;
  // Frees an allocation; failures are ignored.
  virtual void release(void* pointer) noexcept = 0;
  // Blocking copies and fills on the default stream.
  virtual int copyToDevice(void* destination, const void* source, std::size_t bytes) = 0;
  virtual int copyToHost(void* destination, const void* source, std::size_t bytes) = 0;
  virtual int fill(void* destination, int value, std::size_t bytes) = 0;
  virtual int synchronize() = 0;
  // The runtime's text of a status.
  virtual std::string errorText(int status) const = 0;

  // Kernel launches with the grids of the kernels file; each returns the launch status (the runtime's
  // last error right after the launch). words is the descriptor width in u32 words (4, 8 or 16), for
  // computeTop2 in u64 words (2, 4 or 8).
  virtual int launchComputeTop2(std::uint32_t blocks, const std::uint64_t* query, std::uint64_t query_count,
                                const std::uint64_t* train, std::uint64_t train_count, std::int32_t words,
                                cuda_hamming::DeviceTop2Match* output) = 0;
  virtual int launchBatchTop2(std::int32_t words, std::uint32_t blocks, const std::uint32_t* descriptors,
                              const std::uint32_t* candidate_indices,
                              const cuda_hamming::DeviceBinaryBatchQuery* queries, std::uint32_t query_count,
                              cuda_hamming::DeviceCompactTop2Match* output) = 0;
  virtual int launchRetainedMaskedBatchTop2(std::int32_t words, std::uint32_t blocks_x, std::uint32_t blocks_y,
                                            const std::uint32_t* descriptors, const std::uint32_t* candidate_indices,
                                            const std::uint8_t* row_signature_indices,
                                            const cuda_hamming::CandidateListRange* candidate_ranges,
                                            const cuda_hamming::DeviceMaskedBatchJob* jobs, std::uint32_t job_count,
                                            cuda_hamming::DeviceCompactTop2Match* output) = 0;
  virtual int launchCollectGuidedActiveTiles(std::uint32_t blocks, const CudaGuidedHammingPrediction* predictions,
                                             std::uint32_t query_count, const CudaKeypoint* keypoints,
                                             std::uint32_t train_count,
                                             const cuda_hamming::GuidedTrainTileAabb* boxes,
                                             std::uint32_t* active_tile_count,
                                             cuda_hamming::GuidedActiveTile* active_tiles) = 0;
  virtual int launchMatchGuidedActiveTiles(std::int32_t words, std::uint32_t blocks, const std::uint32_t* query,
                                           std::uint32_t query_count, const std::uint32_t* train,
                                           std::uint32_t train_count, const CudaGuidedHammingPrediction* predictions,
                                           const CudaKeypoint* keypoints, float max_angle_degrees,
                                           const std::uint32_t* active_tile_count,
                                           const cuda_hamming::GuidedActiveTile* active_tiles,
                                           std::uint64_t* packed_top2, std::uint32_t* valid_counts) = 0;
  virtual int launchClusterFilterK5(bool reverse, std::uint32_t blocks_x, std::uint32_t blocks_y,
                                    const cuda_hamming::ClusterKernelArguments& arguments) = 0;
  virtual int launchCountCompactedBasicMatches(std::uint32_t blocks_x, std::uint32_t blocks_y,
                                               const cuda_hamming::DeviceCompactTop2Match* top2,
                                               const cuda_hamming::DeviceBasicCompactJob* jobs,
                                               std::uint32_t job_count, const std::uint32_t* thresholds,
                                               std::uint32_t bit_count, std::uint32_t* counts) = 0;
  virtual int launchPrefixCompactedBasicMatches(cuda_hamming::DeviceBasicCompactJob* jobs, const std::uint32_t* counts,
                                                std::uint32_t job_count, std::uint32_t* metadata) = 0;
  virtual int launchEmitCompactedBasicMatches(std::uint32_t blocks_x, std::uint32_t blocks_y,
                                              const cuda_hamming::DeviceCompactTop2Match* top2,
                                              const cuda_hamming::DeviceBasicCompactJob* jobs, std::uint32_t job_count,
                                              const std::uint32_t* thresholds, std::uint32_t bit_count,
                                              std::uint32_t* write_counts,
                                              cuda_hamming::DeviceCompactedBasicMatch* matches) = 0;
};

// The CUDA runtime on the calling thread's current device and default stream. Without a driver every
// call fails with the runtime's own text.
CudaHammingDevice& cudaRuntimeHammingDevice();

// The device the matcher uses on the calling thread.
CudaHammingDevice& threadCudaHammingDevice();

// Makes device the calling thread's matcher device for the scope; the destructor restores the previous
// one. Buffers keep the device they were allocated from, so the device must outlive them: release the
// thread's workspaces before the scope ends. A test instrument; production code never installs one.
class ScopedCudaHammingDevice {
 public:
  explicit ScopedCudaHammingDevice(CudaHammingDevice& device);
  ScopedCudaHammingDevice(const ScopedCudaHammingDevice&) = delete;
  ScopedCudaHammingDevice& operator=(const ScopedCudaHammingDevice&) = delete;
  ~ScopedCudaHammingDevice();

 private:
  CudaHammingDevice* previous_;
};

}  // namespace halvestra::base::gpu
