#pragma once

// The GPU pair worker of a streamed pair stage: one thread bound to one GPU for the whole stage. Before
// its first batch it builds PairWorkerResources, which allocates every matcher workspace any batch of
// the stage can need at the stage's largest sizes; every batch is then matched on those workspaces by
// matchLoadedPairBatch, which fails a batch that allocated device memory. Destroying the resources
// prints the worker's allocation report.
//
//   PairWorkerResources resources(device, bounds);       // on the worker thread
//   while (...) pairs = matchLoadedPairBatch(resources, config, stage, std::move(batch));

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "algorithms/keypoints_matching/gpu_worker_execution.h"
#include "algorithms/keypoints_matching/matching/hamming_matcher_vulkan.h"
#include "algorithms/keypoints_matching/matching/matching_backend.h"
#include "algorithms/keypoints_matching/matching/matching_pipeline_config.h"
#include "algorithms/keypoints_matching/matching_types.h"
#include "base/gpu/hamming_matcher_cuda.h"
#include "base/gpu/hamming_matcher_cuda_kernels.h"
#include "base/gpu/libgpu/allocation_tracking.h"

namespace halvestra::algorithms {

// The largest sizes any batch of one pair stage can ask for; a zero bound builds no workspace of its kind.
struct PairWorkerWorkspaceBounds {
  std::uint64_t descriptor_bytes = 0;  // packed descriptor bytes one basic batch uploads; basic stage only
  std::uint64_t query_rows = 0;        // query rows one basic batch submits; basic stage only
  std::uint64_t dense_rows = 0;        // largest stage image keypoint count; 0 at the fine stage
  std::int32_t descriptor_bits = 256;  // code bits of the stage (128, 256 or 512)
  std::uint64_t guided_rows = 0;       // largest stage image keypoint count at the fine stage, else 0
  std::uint64_t cluster_rows = 0;      // largest keypoint count times cluster_jobs
  std::uint64_t cluster_cells = 0;     // largest grid cell count of an image times cluster_jobs
  std::uint64_t cluster_jobs = 0;      // cluster filter jobs of one batch: 1 at the fine stage
};

// Everything a pair worker holds for one stage, in construction order. Build and destroy it on the
// worker's thread.
class PairWorkerResources {
 public:
  PairWorkerResources(const GpuWorkerDevice& device, const PairWorkerWorkspaceBounds& bounds);
  PairWorkerResources(const PairWorkerResources&) = delete;
  PairWorkerResources& operator=(const PairWorkerResources&) = delete;
  ~PairWorkerResources();

  // Throws when the thread allocated device buffers or CUDA scratch since construction finished.
  void checkNoAllocationSinceConstruction() const;

 private:
  GpuWorkerDeviceScope device_scope_;
  ScopedMatchingBackend backend_scope_;
  ::gpu::profiling::DeviceBufferAllocationTrackingScope allocation_tracking_;
  std::uint64_t preloop_allocation_calls_ = 0;
  std::uint64_t preloop_scratch_allocation_calls_ = 0;
  base::gpu::CudaScratchAllocationStats initial_scratch_;
  bool is_cuda_ = false;
  std::unique_ptr<base::gpu::CudaHammingBatchWorkspace> cuda_basic_batch_;
  std::unique_ptr<base::gpu::CudaDensePairWorkspace> cuda_dense_pair_;
  std::unique_ptr<base::gpu::CudaGuidedWorkspace> cuda_guided_;
  std::unique_ptr<base::gpu::CudaClusterWorkspace> cuda_cluster_;
  std::unique_ptr<VulkanHammingPairWorkspace> vulkan_dense_pair_;
  std::unique_ptr<VulkanGuidedWorkspace> vulkan_guided_;
  std::unique_ptr<VulkanClusterWorkspace> vulkan_cluster_;
};

// A batch's matched pairs in global image and detector-row numbering, matched on the calling thread
// with its worker's retained workspaces (fine pairs one at a time). Throws "Pair worker allocated libgpu
// buffers inside the outer processing loop" (or "... CUDA scratch ...") when the batch allocated.
std::vector<PairwiseMatches> matchLoadedPairBatch(const PairWorkerResources& resources,
                                                  const MatchingPipelineConfig& config, MatchingDataStage stage,
                                                  LoadedPairBatch batch);

// Stage-local keypoint rows to detector rows and batch-local images to global images, in place.
void renumberBatchPairs(const LoadedPairBatch& batch, std::vector<PairwiseMatches>& pairs);

}  // namespace halvestra::algorithms
