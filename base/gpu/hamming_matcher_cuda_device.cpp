// The CUDA runtime behind CudaHammingDevice, and the thread's choice of device.

#include "base/gpu/hamming_matcher_cuda_device.h"

#include <cuda_runtime_api.h>

#include "base/gpu/cuda_kernels/hamming_matcher_launchers.h"

namespace halvestra::base::gpu {

namespace {

// The status of a runtime call; a failure is also taken off the thread's last-error slot, so that the
// next launch check reports its own launch.
int status(cudaError_t result) {
  if (result != cudaSuccess) {
    static_cast<void>(cudaGetLastError());
  }
  return static_cast<int>(result);
}

int launchStatus() { return static_cast<int>(cudaGetLastError()); }

class CudaRuntimeHammingDevice final : public CudaHammingDevice {
 public:
  int getDeviceCount(int* count) override { return status(cudaGetDeviceCount(count)); }
  int allocate(void** pointer, std::size_t bytes) override { return status(cudaMalloc(pointer, bytes)); }
  void release(void* pointer) noexcept override { static_cast<void>(status(cudaFree(pointer))); }
  int copyToDevice(void* destination, const void* source, std::size_t bytes) override {
    return status(cudaMemcpy(destination, source, bytes, cudaMemcpyHostToDevice));
  }
  int copyToHost(void* destination, const void* source, std::size_t bytes) override {
    return status(cudaMemcpy(destination, source, bytes, cudaMemcpyDeviceToHost));
  }
  int fill(void* destination, int value, std::size_t bytes) override {
    return status(cudaMemset(destination, value, bytes));
  }
  int synchronize() override { return status(cudaDeviceSynchronize()); }
  std::string errorText(int code) const override { return cudaGetErrorString(static_cast<cudaError_t>(code)); }

  int launchComputeTop2(std::uint32_t blocks, const std::uint64_t* query, std::uint64_t query_count,
                        const std::uint64_t* train, std::uint64_t train_count, std::int32_t words,
                        cuda_hamming::DeviceTop2Match* output) override {
    cuda_hamming::launchComputeTop2Kernel(blocks, query, query_count, train, train_count, words, output);
    return launchStatus();
  }
  int launchBatchTop2(std::int32_t words, std::uint32_t blocks, const std::uint32_t* descriptors,
                      const std::uint32_t* candidate_indices, const cuda_hamming::DeviceBinaryBatchQuery* queries,
                      std::uint32_t query_count, cuda_hamming::DeviceCompactTop2Match* output) override {
    cuda_hamming::launchComputeBatchTop2Kernel(words, blocks, descriptors, candidate_indices, queries, query_count,
                                               output);
    return launchStatus();
  }
  int launchRetainedMaskedBatchTop2(std::int32_t words, std::uint32_t blocks_x, std::uint32_t blocks_y,
                                    const std::uint32_t* descriptors, const std::uint32_t* candidate_indices,
                                    const std::uint8_t* row_signature_indices,
                                    const cuda_hamming::CandidateListRange* candidate_ranges,
                                    const cuda_hamming::DeviceMaskedBatchJob* jobs, std::uint32_t job_count,
                                    cuda_hamming::DeviceCompactTop2Match* output) override {
    cuda_hamming::launchComputeRetainedMaskedBatchTop2Kernel(words, blocks_x, blocks_y, descriptors, candidate_indices,
                                                             row_signature_indices, candidate_ranges, jobs, job_count,
                                                             output);
    return launchStatus();
  }
  int launchCollectGuidedActiveTiles(std::uint32_t blocks, const CudaGuidedHammingPrediction* predictions,
                                     std::uint32_t query_count, const CudaKeypoint* keypoints,
                                     std::uint32_t train_count, const cuda_hamming::GuidedTrainTileAabb* boxes,
                                     std::uint32_t* active_tile_count,
                                     cuda_hamming::GuidedActiveTile* active_tiles) override {
    cuda_hamming::launchCollectGuidedActiveTilesKernel(blocks, predictions, query_count, keypoints, train_count, boxes,
                                                       active_tile_count, active_tiles);
    return launchStatus();
  }
  int launchMatchGuidedActiveTiles(std::int32_t words, std::uint32_t blocks, const std::uint32_t* query,
                                   std::uint32_t query_count, const std::uint32_t* train, std::uint32_t train_count,
                                   const CudaGuidedHammingPrediction* predictions, const CudaKeypoint* keypoints,
                                   float max_angle_degrees, const std::uint32_t* active_tile_count,
                                   const cuda_hamming::GuidedActiveTile* active_tiles, std::uint64_t* packed_top2,
                                   std::uint32_t* valid_counts) override {
    cuda_hamming::launchMatchGuidedActiveTilesKernel(words, blocks, query, query_count, train, train_count, predictions,
                                                     keypoints, max_angle_degrees, active_tile_count, active_tiles,
                                                     packed_top2, valid_counts);
    return launchStatus();
  }
  int launchClusterFilterK5(bool reverse, std::uint32_t blocks_x, std::uint32_t blocks_y,
                            const cuda_hamming::ClusterKernelArguments& arguments) override {
    cuda_hamming::launchApproximateClusterFilterK5Kernel(reverse, blocks_x, blocks_y, arguments);
    return launchStatus();
  }
  int launchCountCompactedBasicMatches(std::uint32_t blocks_x, std::uint32_t blocks_y,
                                       const cuda_hamming::DeviceCompactTop2Match* top2,
                                       const cuda_hamming::DeviceBasicCompactJob* jobs, std::uint32_t job_count,
                                       const std::uint32_t* thresholds, std::uint32_t bit_count,
                                       std::uint32_t* counts) override {
    cuda_hamming::launchCountCompactedBasicMatchesKernel(blocks_x, blocks_y, top2, jobs, job_count, thresholds,
                                                         bit_count, counts);
    return launchStatus();
  }
  int launchPrefixCompactedBasicMatches(cuda_hamming::DeviceBasicCompactJob* jobs, const std::uint32_t* counts,
                                        std::uint32_t job_count, std::uint32_t* metadata) override {
    cuda_hamming::launchPrefixCompactedBasicMatchesKernel(jobs, counts, job_count, metadata);
    return launchStatus();
  }
  int launchEmitCompactedBasicMatches(std::uint32_t blocks_x, std::uint32_t blocks_y,
                                      const cuda_hamming::DeviceCompactTop2Match* top2,
                                      const cuda_hamming::DeviceBasicCompactJob* jobs, std::uint32_t job_count,
                                      const std::uint32_t* thresholds, std::uint32_t bit_count,
                                      std::uint32_t* write_counts,
                                      cuda_hamming::DeviceCompactedBasicMatch* matches) override {
    cuda_hamming::launchEmitCompactedBasicMatchesKernel(blocks_x, blocks_y, top2, jobs, job_count, thresholds,
                                                        bit_count, write_counts, matches);
    return launchStatus();
  }
};

thread_local CudaHammingDevice* t_device = nullptr;

}  // namespace

CudaHammingDevice& cudaRuntimeHammingDevice() {
  static CudaRuntimeHammingDevice device;
  return device;
}

CudaHammingDevice& threadCudaHammingDevice() {
  return t_device != nullptr ? *t_device : cudaRuntimeHammingDevice();
}

ScopedCudaHammingDevice::ScopedCudaHammingDevice(CudaHammingDevice& device) : previous_(t_device) {
  t_device = &device;
}

ScopedCudaHammingDevice::~ScopedCudaHammingDevice() { t_device = previous_; }

}  // namespace halvestra::base::gpu
