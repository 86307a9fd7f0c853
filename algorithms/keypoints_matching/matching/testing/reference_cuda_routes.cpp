#include "algorithms/keypoints_matching/matching/testing/reference_cuda_routes.h"

#include <tuple>
#include <utility>

#include "algorithms/keypoints_matching/matching/testing/dispatch_test_data.h"
#include "algorithms/keypoints_matching/matching/hamming_reference.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::testing {
namespace {

thread_local ReferenceCudaBatchWorkspace* active_workspace = nullptr;

HammingMatchResult pairResult(const ReferenceMatches& cpu, const std::string& backend) {
  HammingMatchResult result;
  result.executed = true;
  result.backend = backend;
  result.directional_candidate_count = cpu.candidates;
  result.matches = cpu.matches;
  result.ratio_matches = cpu.ratio_matches;
  result.nearest = cpu.nearest;
  return result;
}

std::vector<std::uint32_t> keptMask(const ApproximateGridClusterJob& job) {
  const auto [forward, reverse] =
      referenceClusterMasks(job.source_match_points, job.target_match_points, job.match_count, job.config);
  std::vector<std::uint32_t> kept(job.match_count);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    kept[i] = (forward[i] != 0U || reverse[i] != 0U) ? 1U : 0U;
  }
  return kept;
}

}  // namespace

ReferenceCudaBatchWorkspace::ReferenceCudaBatchWorkspace(std::shared_ptr<ReferenceCudaLog> log,
                                                         std::uint64_t maximum_descriptor_bytes,
                                                         std::uint64_t maximum_query_rows,
                                                         std::uint64_t maximum_candidate_indices,
                                                         std::uint64_t maximum_candidate_ranges)
    : log_(std::move(log)),
      maximum_descriptor_bytes_(maximum_descriptor_bytes),
      maximum_query_rows_(maximum_query_rows),
      maximum_candidate_indices_(maximum_candidate_indices),
      maximum_candidate_ranges_(maximum_candidate_ranges) {
  RASSERT(active_workspace == nullptr, 0x4e0a7d93c2b6f158ULL, "nested CUDA Hamming batch workspaces are forbidden");
  active_workspace = this;
  ++log_->workspaces_opened;
}

ReferenceCudaBatchWorkspace::~ReferenceCudaBatchWorkspace() {
  if (active_workspace == this) {
    active_workspace = nullptr;
  }
}

bool ReferenceCudaBatchWorkspace::supports(std::uint64_t maximum_descriptor_bytes, std::uint64_t maximum_query_rows,
                                           std::uint64_t maximum_candidate_indices,
                                           std::uint64_t maximum_candidate_ranges) const {
  return active_workspace == this && maximum_descriptor_bytes_ >= maximum_descriptor_bytes &&
         maximum_query_rows_ >= maximum_query_rows && maximum_candidate_indices_ >= maximum_candidate_indices &&
         maximum_candidate_ranges_ >= maximum_candidate_ranges;
}

bool ReferenceCudaBatchWorkspace::prepareDescriptorPlan(const DescriptorView* descriptor_sets,
                                                        std::size_t descriptor_set_count) {
  RASSERT(active_workspace == this && !plan_prepared_ && descriptor_sets != nullptr && descriptor_set_count > 0,
          0xb17f2c08e5a49d36ULL);
  plan_prepared_ = true;
  ++log_->plans_prepared;
  return true;
}

ReferenceCudaBatchWorkspace* activeReferenceCudaBatchWorkspace() { return active_workspace; }

CudaHammingMatcherRoutes referenceCudaRoutes(std::shared_ptr<ReferenceCudaLog> log) {
  CudaHammingMatcherRoutes routes;
  routes.match_pair = [log](const DescriptorView& query, const DescriptorView& train,
                            const HammingMatcherConfig& config) {
    ++log->pair_calls;
    log->last_config = config;
    return pairResult(referenceMatchCpu(query, train, config), "reference_cuda_pair");
  };
  routes.match_guided = [log](const DescriptorView& query, const DescriptorView& train,
                              const PredictionView& forward_predictions, const KeypointView& train_keypoints,
                              const PredictionView* reverse_predictions, const KeypointView* query_keypoints,
                              const HammingMatcherConfig& config) {
    ++log->guided_calls;
    log->last_config = config;
    log->last_reverse_predictions.clear();
    if (reverse_predictions != nullptr) {
      log->last_reverse_predictions.assign(reverse_predictions->predictions,
                                           reverse_predictions->predictions + reverse_predictions->query_count);
    }
    HammingMatchResult result = pairResult(
        referenceGuidedMatchCpu(query, train, forward_predictions.predictions, train_keypoints.keypoints,
                                reverse_predictions != nullptr ? reverse_predictions->predictions : nullptr,
                                query_keypoints != nullptr ? query_keypoints->keypoints : nullptr, config),
        "reference_cuda_guided");
    if (log->fail_guided) {
      log->fail_guided = false;
      result.executed = false;
      result.error = "reference guided failure";
    }
    return result;
  };
  routes.match_batch = [log](const DescriptorView* sets, std::size_t set_count, const MaskedHammingJob* jobs,
                             std::size_t job_count, const HammingMatcherConfig& config) {
    ++log->batch_calls;
    log->batch_job_counts.push_back(job_count);
    log->last_config = config;
    HammingBatchResult result;
    result.backend = "reference_cuda_batch";
    if (active_workspace == nullptr) {
      result.error = "no active CUDA Hamming batch workspace";
      return result;
    }
    for (std::size_t j = 0; j < job_count; ++j) {
      RASSERT(jobs[j].query_set_index < set_count && jobs[j].train_set_index < set_count, 0x6a93d0e5f17c2b48ULL, j);
      const DescriptorView& query = sets[jobs[j].query_set_index];
      const DescriptorView& train = sets[jobs[j].train_set_index];
      HammingJobResult job;
      if (query.candidate_membership_masks != nullptr) {
        const ReferenceMatches cpu = referenceMaskedJobCpu(query, train, config.ratio_test);
        job.candidate_count = cpu.candidates;
        job.matches = cpu.matches;
        job.ratio_matches = cpu.ratio_matches;
      } else {
        const ReferenceMatches cpu = referenceMatchCpu(query, train, config);
        job.candidate_count = query.descriptor_count * train.descriptor_count;
        job.matches = cpu.matches;
        job.ratio_matches = cpu.ratio_matches;
      }
      result.jobs.push_back(std::move(job));
    }
    result.executed = true;
    return result;
  };
  routes.cluster_masks = [log](const float* source, const float* target, std::uint64_t count,
                               const ApproximateGridClusterConfig& config) {
    ++log->cluster_calls;
    log->cluster_configs.push_back(config);
    ApproximateGridClusterMaskResult result;
    result.executed = true;
    result.backend = "reference_cuda_cluster";
    std::tie(result.forward_mask, result.reverse_mask) = referenceClusterMasks(source, target, count, config);
    return result;
  };
  routes.cluster_mask_batch = [log](const ApproximateGridClusterJob* jobs, std::size_t job_count) {
    ++log->cluster_batch_calls;
    ApproximateGridClusterMaskBatchResult result;
    result.executed = true;
    result.backend = "reference_cuda_cluster_batch";
    for (std::size_t j = 0; j < job_count; ++j) {
      log->cluster_configs.push_back(jobs[j].config);
      result.kept_masks.push_back(keptMask(jobs[j]));
    }
    if (log->corrupt_cluster_batch && !result.kept_masks.empty() && !result.kept_masks[0].empty()) {
      log->corrupt_cluster_batch = false;
      result.kept_masks[0][0] ^= 1U;
    }
    return result;
  };
  routes.cluster_count_batch = [log](const ApproximateGridClusterJob* jobs, std::size_t job_count) {
    ++log->count_batch_calls;
    ApproximateGridClusterCountBatchResult result;
    result.executed = true;
    result.backend = "reference_cuda_cluster_counts";
    for (std::size_t j = 0; j < job_count; ++j) {
      log->cluster_configs.push_back(jobs[j].config);
      std::uint32_t kept = 0;
      for (const std::uint32_t flag : keptMask(jobs[j])) {
        kept += flag;
      }
      result.kept_counts.push_back(kept);
    }
    if (log->corrupt_cluster_batch && !result.kept_counts.empty()) {
      log->corrupt_cluster_batch = false;
      result.kept_counts[0] += 1U;
    }
    return result;
  };
  routes.open_batch_workspace = [log](std::uint64_t bytes, std::uint64_t rows, std::uint64_t indices,
                                      std::uint64_t ranges) -> std::unique_ptr<CudaHammingBatchWorkspaceHandle> {
    return std::make_unique<ReferenceCudaBatchWorkspace>(log, bytes, rows, indices, ranges);
  };
  routes.retained_batch_workspace = []() -> CudaHammingBatchWorkspaceHandle* { return active_workspace; };
  return routes;
}

ScopedReferenceCudaRoutes::ScopedReferenceCudaRoutes() : log_(std::make_shared<ReferenceCudaLog>()) {
  installCudaHammingMatcherRoutes(referenceCudaRoutes(log_));
}

ScopedReferenceCudaRoutes::~ScopedReferenceCudaRoutes() { resetCudaHammingMatcherRoutes(); }

}  // namespace halvestra::algorithms::testing
