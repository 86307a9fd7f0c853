#pragma once

// The CUDA Hamming matcher as the pair-matching dispatch reaches it: one table of entry points (pair,
// guided, batch and grid-cluster matching) and the thread's batch workspace, taking and returning the
// records both GPU matchers share (hamming_matcher_types.h). The dispatch sends every request of a
// thread whose matching back end is CUDA through this table.
//
// The table in use is the CUDA matcher of base/gpu (hamming_matcher_cuda.h); on a machine without a
// CUDA driver its entry points answer `executed` false with the CUDA runtime's own text, so a CUDA
// request fails with that reason instead of running. Tests replace entries with stand-ins for a scope
// (testing/reference_cuda_routes.h runs the routes on the CPU):
//
//   installCudaHammingMatcherRoutes(routes);   // empty members keep the CUDA matcher's entries
//   ... ScopedMatchingBackend(GpuExecutionApi::Cuda) workers call the dispatch ...
//   resetCudaHammingMatcherRoutes();           // back to the CUDA matcher

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "algorithms/keypoints_matching/matching/hamming_matcher_types.h"

namespace halvestra::algorithms {

// The CUDA batch workspace of the calling thread: preallocated device memory for batch matching,
// active for the calling thread from its opening until it is destroyed (on the same thread). At most
// one is active per thread; the batch matcher uses the active one.
class CudaHammingBatchWorkspaceHandle {
 public:
  virtual ~CudaHammingBatchWorkspaceHandle() = default;
  // The preallocation succeeded; otherwise error() says why.
  virtual bool available() const = 0;
  virtual const std::string& error() const = 0;
  // Available, the thread's active workspace, and each capacity at least the given value.
  virtual bool supports(std::uint64_t maximum_descriptor_bytes, std::uint64_t maximum_query_rows,
                        std::uint64_t maximum_candidate_indices, std::uint64_t maximum_candidate_ranges) const = 0;
  // Uploads every descriptor set (and, for masked sets, the candidate lists) once; later batch calls
  // of the thread must pass the same sets. False with error() set when the upload fails.
  virtual bool prepareDescriptorPlan(const DescriptorView* descriptor_sets, std::size_t descriptor_set_count) = 0;
};

struct CudaHammingMatcherRoutes {
  // Top-2 matching of one pair with the ratio test (and the mutual check when bidirectional).
  std::function<HammingMatchResult(const DescriptorView& query, const DescriptorView& train,
                                   const HammingMatcherConfig& config)>
      match_pair;
  // Guided matching of one pair; the reverse views only when bidirectional.
  std::function<HammingMatchResult(const DescriptorView& query, const DescriptorView& train,
                                   const PredictionView& forward_predictions, const KeypointView& train_keypoints,
                                   const PredictionView* reverse_predictions, const KeypointView* query_keypoints,
                                   const HammingMatcherConfig& config)>
      match_guided;
  // Batch matching of jobs over descriptor sets (dense, or masked when the sets carry masks), in the
  // thread's active batch workspace.
  std::function<HammingBatchResult(const DescriptorView* descriptor_sets, std::size_t descriptor_set_count,
                                   const MaskedHammingJob* jobs, std::size_t job_count,
                                   const HammingMatcherConfig& config)>
      match_batch;
  // The grid-cluster filter of one pair, forward and reverse masks.
  std::function<ApproximateGridClusterMaskResult(const float* source_match_points, const float* target_match_points,
                                                  std::uint64_t match_count, const ApproximateGridClusterConfig& config)>
      cluster_masks;
  // The grid-cluster filter of many pairs, kept masks.
  std::function<ApproximateGridClusterMaskBatchResult(const ApproximateGridClusterJob* jobs, std::size_t job_count)>
      cluster_mask_batch;
  // The grid-cluster filter of many pairs, kept counts.
  std::function<ApproximateGridClusterCountBatchResult(const ApproximateGridClusterJob* jobs, std::size_t job_count)>
      cluster_count_batch;
  // Opens a batch workspace with these capacities on the calling thread.
  std::function<std::unique_ptr<CudaHammingBatchWorkspaceHandle>(
      std::uint64_t maximum_descriptor_bytes, std::uint64_t maximum_query_rows, std::uint64_t maximum_candidate_indices,
      std::uint64_t maximum_candidate_ranges)>
      open_batch_workspace;
  // The calling thread's active batch workspace opened by an outer caller, or null. The handle stays
  // valid while that workspace lives.
  std::function<CudaHammingBatchWorkspaceHandle*()> retained_batch_workspace;
};

// The table in use, every member set. Safe to call from any thread; the returned table stays valid
// while it is held.
std::shared_ptr<const CudaHammingMatcherRoutes> cudaHammingMatcherRoutes();

// Replaces the table for the whole process; empty members take the CUDA matcher's entries. Not to be
// called while matching runs.
void installCudaHammingMatcherRoutes(CudaHammingMatcherRoutes routes);

// Back to the CUDA matcher of base/gpu.
void resetCudaHammingMatcherRoutes();

}  // namespace halvestra::algorithms
