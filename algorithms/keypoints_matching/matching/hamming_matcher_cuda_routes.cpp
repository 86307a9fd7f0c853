#include "algorithms/keypoints_matching/matching/hamming_matcher_cuda_routes.h"

#include <mutex>
#include <utility>

namespace halvestra::algorithms {
namespace {

constexpr const char* kMissingBackend = "cuda_hamming_missing";

template <class Result>
Result missing() {
  Result result;
  result.executed = false;
  result.backend = kMissingBackend;
  result.error = kCudaHammingMatcherMissing;
  return result;
}

class MissingBatchWorkspace final : public CudaHammingBatchWorkspaceHandle {
 public:
  bool available() const override { return false; }
  const std::string& error() const override { return error_; }
  bool supports(std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t) const override { return false; }
  bool prepareDescriptorPlan(const DescriptorView*, std::size_t) override { return false; }

 private:
  std::string error_ = kCudaHammingMatcherMissing;
};

// Every empty member answers "missing".
CudaHammingMatcherRoutes completed(CudaHammingMatcherRoutes routes) {
  if (!routes.match_pair) {
    routes.match_pair = [](const DescriptorView&, const DescriptorView&, const HammingMatcherConfig&) {
      return missing<HammingMatchResult>();
    };
  }
  if (!routes.match_guided) {
    routes.match_guided = [](const DescriptorView&, const DescriptorView&, const PredictionView&, const KeypointView&,
                             const PredictionView*, const KeypointView*, const HammingMatcherConfig&) {
      return missing<HammingMatchResult>();
    };
  }
  if (!routes.match_batch) {
    routes.match_batch = [](const DescriptorView*, std::size_t, const MaskedHammingJob*, std::size_t,
                            const HammingMatcherConfig&) { return missing<HammingBatchResult>(); };
  }
  if (!routes.cluster_masks) {
    routes.cluster_masks = [](const float*, const float*, std::uint64_t, const ApproximateGridClusterConfig&) {
      return missing<ApproximateGridClusterMaskResult>();
    };
  }
  if (!routes.cluster_mask_batch) {
    routes.cluster_mask_batch = [](const ApproximateGridClusterJob*, std::size_t) {
      return missing<ApproximateGridClusterMaskBatchResult>();
    };
  }
  if (!routes.cluster_count_batch) {
    routes.cluster_count_batch = [](const ApproximateGridClusterJob*, std::size_t) {
      return missing<ApproximateGridClusterCountBatchResult>();
    };
  }
  if (!routes.open_batch_workspace) {
    routes.open_batch_workspace = [](std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t) {
      return std::unique_ptr<CudaHammingBatchWorkspaceHandle>(std::make_unique<MissingBatchWorkspace>());
    };
  }
  if (!routes.retained_batch_workspace) {
    routes.retained_batch_workspace = []() -> CudaHammingBatchWorkspaceHandle* { return nullptr; };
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
