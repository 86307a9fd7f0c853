#pragma once

// A CPU stand-in for the CUDA Hamming matcher behind the dispatch's CUDA routes, for exercising those
// routes on machines without a CUDA device: brute-force matching (hamming_reference.h), the CPU
// grid-cluster reference (cluster_grid.h), and a batch workspace that keeps the CUDA rules (one
// active per thread, the batch matcher needs it, a plan once per workspace). Every call is recorded.
//
//   ScopedReferenceCudaRoutes cuda;       // installed for the scope
//   ... dispatch calls on a thread whose matching back end is CUDA ...
//   EXPECT_EQ(cuda.log().batch_calls, 2);

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algorithms/keypoints_matching/matching/hamming_matcher_cuda_routes.h"

namespace halvestra::algorithms::testing {

struct ReferenceCudaLog {
  int pair_calls = 0;
  int guided_calls = 0;
  int batch_calls = 0;
  int cluster_calls = 0;
  int cluster_batch_calls = 0;
  int count_batch_calls = 0;
  int workspaces_opened = 0;
  int plans_prepared = 0;
  std::vector<std::size_t> batch_job_counts;  // jobs of every batch call
  HammingMatcherConfig last_config;           // of the last pair, guided or batch call
  std::vector<CudaGuidedHammingPrediction> last_reverse_predictions;  // of the last bidirectional guided call
  std::vector<ApproximateGridClusterConfig> cluster_configs;          // of every cluster job, in call order
  // Changes the kept masks (batch) or counts of the next cluster batch: flips the first entry.
  bool corrupt_cluster_batch = false;
  // The next guided call fails after reporting this candidate count.
  bool fail_guided = false;
};

// The workspace of the stand-in. Opening one while another is active on the thread is an assertion
// failure, as with the CUDA workspace.
class ReferenceCudaBatchWorkspace final : public CudaHammingBatchWorkspaceHandle {
 public:
  ReferenceCudaBatchWorkspace(std::shared_ptr<ReferenceCudaLog> log, std::uint64_t maximum_descriptor_bytes,
                              std::uint64_t maximum_query_rows, std::uint64_t maximum_candidate_indices,
                              std::uint64_t maximum_candidate_ranges);
  ReferenceCudaBatchWorkspace(const ReferenceCudaBatchWorkspace&) = delete;
  ReferenceCudaBatchWorkspace& operator=(const ReferenceCudaBatchWorkspace&) = delete;
  ~ReferenceCudaBatchWorkspace() override;

  bool available() const override { return true; }
  const std::string& error() const override { return error_; }
  bool supports(std::uint64_t maximum_descriptor_bytes, std::uint64_t maximum_query_rows,
                std::uint64_t maximum_candidate_indices, std::uint64_t maximum_candidate_ranges) const override;
  bool prepareDescriptorPlan(const DescriptorView* descriptor_sets, std::size_t descriptor_set_count) override;

  bool planPrepared() const { return plan_prepared_; }

 private:
  std::shared_ptr<ReferenceCudaLog> log_;
  std::uint64_t maximum_descriptor_bytes_;
  std::uint64_t maximum_query_rows_;
  std::uint64_t maximum_candidate_indices_;
  std::uint64_t maximum_candidate_ranges_;
  bool plan_prepared_ = false;
  std::string error_;
};

// The calling thread's active stand-in workspace, or null.
ReferenceCudaBatchWorkspace* activeReferenceCudaBatchWorkspace();

// The routes, recording into log.
CudaHammingMatcherRoutes referenceCudaRoutes(std::shared_ptr<ReferenceCudaLog> log);

// Installs the stand-in for its lifetime, then restores the CUDA matcher's routes.
class ScopedReferenceCudaRoutes {
 public:
  ScopedReferenceCudaRoutes();
  ScopedReferenceCudaRoutes(const ScopedReferenceCudaRoutes&) = delete;
  ScopedReferenceCudaRoutes& operator=(const ScopedReferenceCudaRoutes&) = delete;
  ~ScopedReferenceCudaRoutes();

  ReferenceCudaLog& log() { return *log_; }

 private:
  std::shared_ptr<ReferenceCudaLog> log_;
};

}  // namespace halvestra::algorithms::testing
