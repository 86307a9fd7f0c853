#include "algorithms/keypoints_matching/streamed_pair_worker.h"

#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>
#include <syncstream>

#include "algorithms/keypoints_matching/matching/basic_matching.h"
#include "algorithms/keypoints_matching/matching/coarse_matching.h"
#include "algorithms/keypoints_matching/matching/fine_matching.h"
#include "base/core/rassert.h"
#include "base/gpu/libgpu/context.h"

namespace halvestra::algorithms {

namespace {

std::int32_t trackedBackend(const GpuWorkerDevice& device) {
  return device.gpu_api == base::gpu::GpuExecutionApi::Cuda ? ::gpu::Context::TypeCUDA : ::gpu::Context::TypeVulkan;
}

void printLine(const std::string& line) { std::osyncstream(std::cout) << line << std::flush; }

template <class... Args>
std::string formatted(const char* format, Args... values) {
  char buffer[512];
  const int written = std::snprintf(buffer, sizeof(buffer), format, values...);
  return written < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(std::min(written, 511)));
}

template <class Workspace>
void requireAvailable(const std::unique_ptr<Workspace>& workspace) {
  if (!workspace->available()) {
    throw std::runtime_error(workspace->error());
  }
}

}  // namespace

PairWorkerResources::PairWorkerResources(const GpuWorkerDevice& device, const PairWorkerWorkspaceBounds& bounds)
    : device_scope_(device),
      backend_scope_(device.gpu_api),
      allocation_tracking_(trackedBackend(device)),
      initial_scratch_(base::gpu::cudaScratchAllocationSnapshot()),
      is_cuda_(device.gpu_api == base::gpu::GpuExecutionApi::Cuda) {
  if (bounds.cluster_rows != 0U) {
    if (is_cuda_) {
      cuda_cluster_ = std::make_unique<base::gpu::CudaClusterWorkspace>(bounds.cluster_rows, bounds.cluster_cells,
                                                                         bounds.cluster_jobs);
      requireAvailable(cuda_cluster_);
    } else {
      vulkan_cluster_ = std::make_unique<VulkanClusterWorkspace>(bounds.cluster_rows, bounds.cluster_cells,
                                                                 bounds.cluster_jobs, bounds.guided_rows != 0U);
      requireAvailable(vulkan_cluster_);
    }
  }
  if (bounds.guided_rows != 0U) {
    if (is_cuda_) {
      cuda_guided_ = std::make_unique<base::gpu::CudaGuidedWorkspace>(bounds.guided_rows, bounds.descriptor_bits);
      requireAvailable(cuda_guided_);
    } else {
      vulkan_guided_ = std::make_unique<VulkanGuidedWorkspace>(bounds.guided_rows, bounds.descriptor_bits);
      requireAvailable(vulkan_guided_);
    }
  }
  if (is_cuda_ && (bounds.descriptor_bytes != 0U || bounds.query_rows != 0U)) {
    auto basic_workspace =
        std::make_unique<base::gpu::CudaHammingBatchWorkspace>(bounds.descriptor_bytes, bounds.query_rows, 0U, 0U);
    RASSERT(basic_workspace->available(), 0x2f7c90e4b1a65d38ULL, bounds.descriptor_bytes, bounds.query_rows,
            basic_workspace->error());
    cuda_basic_batch_ = std::move(basic_workspace);
    printLine("stage=basic_dense_workspace owner=persistent_gpu_worker descriptor_bytes=" +
              std::to_string(bounds.descriptor_bytes) + " query_rows=" + std::to_string(bounds.query_rows) +
              " reuse=all_outer_batches\n");
  }
  if (bounds.dense_rows != 0U) {
    if (is_cuda_) {
      auto cuda_dense = std::make_unique<base::gpu::CudaDensePairWorkspace>(bounds.dense_rows, bounds.descriptor_bits);
      RASSERT(cuda_dense->available(), 0x86d3a1f05c2e7b49ULL, bounds.dense_rows, bounds.descriptor_bits,
              cuda_dense->error());
      cuda_dense_pair_ = std::move(cuda_dense);
    } else {
      auto vulkan_dense = std::make_unique<VulkanHammingPairWorkspace>(bounds.dense_rows, bounds.descriptor_bits);
      RASSERT(vulkan_dense->available(), 0xe41b6c29d87a0f53ULL, bounds.dense_rows, bounds.descriptor_bits,
              vulkan_dense->error());
      vulkan_dense_pair_ = std::move(vulkan_dense);
    }
    printLine("stage=dense_pair_workspace gpu_api=" + std::to_string(static_cast<int>(device.gpu_api)) +
              " maximum_rows=" + std::to_string(bounds.dense_rows) +
              " maximum_bits=" + std::to_string(bounds.descriptor_bits) + " reuse=both_directions_and_all_pairs\n");
  }
  preloop_allocation_calls_ = allocation_tracking_.stats().allocations;
  preloop_scratch_allocation_calls_ = base::gpu::cudaScratchAllocationSnapshot().allocation_calls;
}

PairWorkerResources::~PairWorkerResources() {
  const ::gpu::profiling::DeviceBufferAllocationStats stats = allocation_tracking_.stats();
  printLine(formatted("stage=pair_worker_wrapper_buffers physical_allocation_calls=%llu preloop_allocation_calls=%llu "
                      "peak_live_bytes=%llu current_bytes=%llu "
                      "scope=libgpu_shared_device_buffer_excludes_cuda_internal_scratch\n",
                      static_cast<unsigned long long>(stats.allocations),
                      static_cast<unsigned long long>(preloop_allocation_calls_),
                      static_cast<unsigned long long>(stats.peak_bytes),
                      static_cast<unsigned long long>(stats.current_bytes)));
  if (is_cuda_) {
    const base::gpu::CudaScratchAllocationStats before = base::gpu::cudaScratchAllocationSnapshot();
    cuda_basic_batch_.reset();
    cuda_dense_pair_.reset();
    cuda_guided_.reset();
    cuda_cluster_.reset();
    const base::gpu::CudaScratchAllocationStats after = base::gpu::cudaScratchAllocationSnapshot();
    printLine(formatted("stage=pair_worker_cuda_scratch physical_allocation_calls=%llu preloop_allocation_calls=%llu "
                        "peak_live_bytes=%llu before_release_bytes=%llu after_release_bytes=%llu initial_bytes=%llu\n",
                        static_cast<unsigned long long>(before.allocation_calls - initial_scratch_.allocation_calls),
                        static_cast<unsigned long long>(preloop_scratch_allocation_calls_ -
                                                        initial_scratch_.allocation_calls),
                        static_cast<unsigned long long>(before.peak_live_bytes),
                        static_cast<unsigned long long>(before.live_bytes),
                        static_cast<unsigned long long>(after.live_bytes),
                        static_cast<unsigned long long>(initial_scratch_.live_bytes)));
  }
  vulkan_cluster_.reset();
  vulkan_guided_.reset();
  vulkan_dense_pair_.reset();
  cuda_cluster_.reset();
  cuda_guided_.reset();
  cuda_dense_pair_.reset();
  cuda_basic_batch_.reset();
}

void PairWorkerResources::checkNoAllocationSinceConstruction() const {
  if (allocation_tracking_.stats().allocations != preloop_allocation_calls_) {
    throw std::runtime_error("Pair worker allocated libgpu buffers inside the outer processing loop");
  }
  if (base::gpu::cudaScratchAllocationSnapshot().allocation_calls != preloop_scratch_allocation_calls_) {
    throw std::runtime_error("Pair worker allocated CUDA scratch inside the outer processing loop");
  }
}

void renumberBatchPairs(const LoadedPairBatch& batch, std::vector<PairwiseMatches>& pairs) {
  for (PairwiseMatches& pair : pairs) {
    const std::vector<std::size_t>& rows_a = batch.detector_rows.at(pair.image_index_a);
    const std::vector<std::size_t>& rows_b = batch.detector_rows.at(pair.image_index_b);
    for (KeypointMatch& match : pair.matches) {
      match.keypoint_index_a = rows_a.at(match.keypoint_index_a);
      match.keypoint_index_b = rows_b.at(match.keypoint_index_b);
    }
    pair.image_index_a = batch.endpoints.at(pair.image_index_a);
    pair.image_index_b = batch.endpoints.at(pair.image_index_b);
  }
}

std::vector<PairwiseMatches> matchLoadedPairBatch(const PairWorkerResources& resources,
                                                  const MatchingPipelineConfig& config, MatchingDataStage stage,
                                                  LoadedPairBatch batch) {
  MatchingConfig matching = config.matching;
  matching.fine_parallel_pairs = 1;
  const GpuWorkerExecutionConfig on_this_thread{};
  std::vector<PairwiseMatches> pairs;
  switch (stage) {
    case MatchingDataStage::Basic: {
      MatchingConfig basic = matching;
      basic.ratio_test = config.basic_ratio_test;
      basic.min_verified_inliers = config.basic_min_verified_inliers;
      pairs = matchBasicPairs(batch.images, batch.local_pairs, basic, config.basic_search_policy,
                              BasicMatchingCandidatePolicy::Dense, nullptr, on_this_thread, nullptr);
      break;
    }
    case MatchingDataStage::Coarse:
      pairs = matchCoarse(batch.images, batch.local_pairs, matching, false, on_this_thread, nullptr);
      break;
    default:
      pairs = matchFine(batch.images, batch.guides, batch.guide_pairs, batch.local_pairs, matching, false,
                        on_this_thread, nullptr, FinePairAcceptance::Immediate);
      break;
  }
  resources.checkNoAllocationSinceConstruction();
  renumberBatchPairs(batch, pairs);
  return pairs;
}

}  // namespace halvestra::algorithms
