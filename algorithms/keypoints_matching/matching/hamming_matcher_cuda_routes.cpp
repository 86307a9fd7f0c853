#include "algorithms/keypoints_matching/matching/hamming_matcher_cuda_routes.h"

#include <mutex>
#include <utility>

#include "base/gpu/hamming_matcher_cuda.h"

namespace halvestra::algorithms {
namespace {

namespace gpu = base::gpu;

// A CUDA batch workspace behind the dispatch's handle: one this handle opened (and destroys), or the
// one an outer caller installed on the thread (only borrowed).
class CudaBatchWorkspaceHandle final : public CudaHammingBatchWorkspaceHandle {
 public:
  explicit CudaBatchWorkspaceHandle(std::unique_ptr<gpu::CudaHammingBatchWorkspace> owned)
      : owned_(std::move(owned)), workspace_(owned_.get()) {}
  explicit CudaBatchWorkspaceHandle(gpu::CudaHammingBatchWorkspace* borrowed) : workspace_(borrowed) {}
  CudaBatchWorkspaceHandle(const CudaBatchWorkspaceHandle&) = delete;
  CudaBatchWorkspaceHandle& operator=(const CudaBatchWorkspaceHandle&) = delete;

  void borrow(gpu::CudaHammingBatchWorkspace* workspace) { workspace_ = workspace; }

  bool available() const override { return workspace_->available(); }
  const std::string& error() const override { return workspace_->error(); }
  bool supports(std::uint64_t maximum_descriptor_bytes, std::uint64_t maximum_query_rows,
                std::uint64_t maximum_candidate_indices, std::uint64_t maximum_candidate_ranges) const override {
    return workspace_->supports(maximum_descriptor_bytes, maximum_query_rows, maximum_candidate_indices,
                                maximum_candidate_ranges);
  }
  bool prepareDescriptorPlan(const DescriptorView* descriptor_sets, std::size_t descriptor_set_count) override {
    return workspace_->prepareDescriptorPlan(descriptor_sets, descriptor_set_count);
  }

 private:
  std::unique_ptr<gpu::CudaHammingBatchWorkspace> owned_;
  gpu::CudaHammingBatchWorkspace* workspace_;
};

// The CUDA matcher's entry points for whatever members the caller left empty.
CudaHammingMatcherRoutes completed(CudaHammingMatcherRoutes routes) {
  if (!routes.match_pair) {
    routes.match_pair = gpu::matchBinaryDescriptorsCuda;
  }
  if (!routes.match_guided) {
    routes.match_guided = gpu::matchBinaryDescriptorsGuidedTilesCuda;
  }
  if (!routes.match_batch) {
    routes.match_batch = gpu::matchBinaryDescriptorBatchCuda;
  }
  if (!routes.cluster_masks) {
    routes.cluster_masks = gpu::approximateGridClusterMasksBidirectionalCuda;
  }
  if (!routes.cluster_mask_batch) {
    routes.cluster_mask_batch = gpu::approximateGridClusterMasksBidirectionalBatchCuda;
  }
  if (!routes.cluster_count_batch) {
    routes.cluster_count_batch = gpu::approximateGridClusterCountsBidirectionalBatchCuda;
  }
  if (!routes.open_batch_workspace) {
    // A second workspace on a thread that has one is the CUDA layer's nesting assertion.
    routes.open_batch_workspace = [](std::uint64_t maximum_descriptor_bytes, std::uint64_t maximum_query_rows,
                                     std::uint64_t maximum_candidate_indices,
                                     std::uint64_t maximum_candidate_ranges) {
      return std::unique_ptr<CudaHammingBatchWorkspaceHandle>(
          std::make_unique<CudaBatchWorkspaceHandle>(std::make_unique<gpu::CudaHammingBatchWorkspace>(
              maximum_descriptor_bytes, maximum_query_rows, maximum_candidate_indices, maximum_candidate_ranges)));
    };
  }
  if (!routes.retained_batch_workspace) {
    routes.retained_batch_workspace = []() -> CudaHammingBatchWorkspaceHandle* {
      // Workspaces are per thread, and so is the handle that borrows the thread's installed one.
      thread_local CudaBatchWorkspaceHandle retained(static_cast<gpu::CudaHammingBatchWorkspace*>(nullptr));
      gpu::CudaHammingBatchWorkspace* installed = gpu::currentCudaHammingBatchWorkspace();
      if (installed == nullptr) {
        return nullptr;
      }
      retained.borrow(installed);
      return &retained;
    };
  }
  return routes;
}

std::mutex& routesMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<const CudaHammingMatcherRoutes>& installedRoutes() {
  static std::shared_ptr<const CudaHammingMatcherRoutes> routes =
      std::make_shared<const CudaHammingMatcherRoutes>(completed({}));
  return routes;
}

}  // namespace

std::shared_ptr<const CudaHammingMatcherRoutes> cudaHammingMatcherRoutes() {
  const std::lock_guard<std::mutex> lock(routesMutex());
  return installedRoutes();
}

void installCudaHammingMatcherRoutes(CudaHammingMatcherRoutes routes) {
  auto table = std::make_shared<const CudaHammingMatcherRoutes>(completed(std::move(routes)));
  const std::lock_guard<std::mutex> lock(routesMutex());
  installedRoutes() = std::move(table);
}

void resetCudaHammingMatcherRoutes() { installCudaHammingMatcherRoutes({}); }

}  // namespace halvestra::algorithms
