#pragma once

// The CUDA Hamming matcher: top-2 matching of packed binary codes (128, 256 or 512 bits) pair by pair,
// in batches of jobs over many descriptor sets (dense, or masked by per-row membership masks), guided by
// predicted positions, and the K5 grid-cluster filter of putative matches. The records are the ones the
// Vulkan matcher takes too (hamming_matcher_types.h).
//
// A query row is matched when a second candidate exists and second distance x ratio_test > best
// distance (the product in double precision); ties keep the lower train row. Bidirectional matching
// keeps the forward matches whose train row's own best is the query row.
//
// Malformed requests are assertion failures (RuntimeAssertError); device failures, CUDA errors and
// capacity shortfalls come back as `executed` false with `error` set, e.g. "cudaGetDeviceCount failed:
// ..." on a machine without a CUDA driver.
//
// All device memory is per host thread, on the thread's current CUDA device. A worker keeps it alive
// across calls with the scoped workspaces below, sized once for its largest work:
//
//   CudaHammingBatchWorkspace batch(bytes, rows, candidate_indices, candidate_ranges);
//   if (!batch.available()) throw std::runtime_error(batch.error());
//   batch.prepareDescriptorPlan(sets.data(), sets.size());   // optional: upload the sets once
//   for (...) { HammingBatchResult r = matchBinaryDescriptorBatchCuda(sets.data(), sets.size(), ...); }
//
// Without a workspace each call allocates and frees its own buffers. Workspaces must be destroyed on
// the thread that made them.

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/gpu/hamming_matcher_cuda_kernels.h"
#include "base/gpu/hamming_matcher_types.h"

namespace halvestra::base::gpu {

// 128, 256 and 512.
bool isSupportedBitCount(std::int32_t bit_count);
// bit_count / 8; an assertion failure for an unsupported count.
std::uint64_t rowBytes(std::int32_t bit_count);
// Assertion failures, raised with the caller's site code: an unsupported bit count, then null bytes for
// a view with rows.
void validateDescriptorView(const DescriptorView& descriptors, std::uint64_t site_code);
// Count first ("CUDA guided keypoint count mismatch"), then presence when rows are expected.
void validateKeypointView(const KeypointView& keypoints, std::uint64_t expected_count, std::uint64_t site_code);
// Count first ("CUDA guided prediction query count mismatch"), then presence when rows are expected.
void validatePredictionView(const PredictionView& predictions, std::uint64_t expected_query_count,
                            std::uint64_t site_code);
// best_index >= 0, a second distance, and (double)second x ratio_test > (double)best.
bool passesRatioTest(const CudaTop2Match& row, double ratio_test);

// One pair, dense. backend "cuda_hamming_batch_<bits>"; candidate counts stay 0. An empty side returns
// executed with no matches without touching the device.
HammingMatchResult matchBinaryDescriptorsCuda(const DescriptorView& query, const DescriptorView& train,
                                              const HammingMatcherConfig& config);

// Many jobs in one pass. Masked when any set has membership masks (then every set must). Bidirectional
// masked batches without collect_nearest run the compacted pass (ratio and mutual tests on the device);
// very large unmasked bidirectional batches (40e9 dense pairs or more) check mutual matches over the
// distinct best train rows only. Writes a "[cuda-hamming-batch] preallocation" line on standard output.
HammingBatchResult matchBinaryDescriptorBatchCuda(const DescriptorView* descriptor_sets,
                                                  std::size_t descriptor_set_count, const MaskedHammingJob* jobs,
                                                  std::size_t job_count, const HammingMatcherConfig& config);

// Guided matching: each query row meets only the train keypoints inside its predicted window. The
// reverse inputs are required when bidirectional, and then the reverse row must pass the ratio test too.
// backend "cuda_hamming_guided_match_<bits>"; candidate_count counts window passes of both directions.
HammingMatchResult matchBinaryDescriptorsGuidedTilesCuda(const DescriptorView& query, const DescriptorView& train,
                                                         const PredictionView& forward_predictions,
                                                         const KeypointView& train_keypoints,
                                                         const PredictionView* reverse_predictions,
                                                         const KeypointView* query_keypoints_for_reverse,
                                                         const HammingMatcherConfig& config);

// The K5 grid-cluster filter of one match set, both directions. backend "cuda_approx_grid_cluster_k5".
ApproximateGridClusterMaskResult approximateGridClusterMasksBidirectionalCuda(const float* source_match_points,
                                                                              const float* target_match_points,
                                                                              std::uint64_t match_count,
                                                                              const ApproximateGridClusterConfig& config);
// Many match sets in one upload: per job, 1 where either direction keeps the match.
// backend "cuda_approx_grid_cluster_k5_mask_batch".
ApproximateGridClusterMaskBatchResult approximateGridClusterMasksBidirectionalBatchCuda(
    const ApproximateGridClusterJob* jobs, std::size_t job_count);
// The number of kept matches per job. backend "cuda_approx_grid_cluster_k5_batch".
ApproximateGridClusterCountBatchResult approximateGridClusterCountsBidirectionalBatchCuda(
    const ApproximateGridClusterJob* jobs, std::size_t job_count);

class CudaHammingBatchWorkspace;

// The calling thread's installed batch workspace and its capacities.
struct CudaHammingRetainedBatchState {
  CudaHammingBatchWorkspace* owner = nullptr;     // the installed workspace, or null
  bool active = false;                            // a workspace is installed
  std::uint64_t maximum_descriptor_bytes = 0;     // its capacities
  std::uint64_t maximum_query_rows = 0;
  std::uint64_t maximum_candidate_indices = 0;
  std::uint64_t maximum_candidate_ranges = 0;
  bool descriptor_plan_prepared = false;          // its descriptor plan is on the device
};

// The batch buffers (and optionally the descriptor plan) of the constructing thread, sized once.
class CudaHammingBatchWorkspace {
 public:
  // A second workspace on a thread that has one is an assertion failure.
  CudaHammingBatchWorkspace(std::uint64_t maximum_descriptor_bytes, std::uint64_t maximum_query_rows,
                            std::uint64_t maximum_candidate_indices, std::uint64_t maximum_candidate_ranges);
  CudaHammingBatchWorkspace(const CudaHammingBatchWorkspace&) = delete;
  CudaHammingBatchWorkspace& operator=(const CudaHammingBatchWorkspace&) = delete;
  ~CudaHammingBatchWorkspace();

  bool available() const { return available_; }
  const std::string& error() const { return error_; }
  // Whether this installed workspace has at least these capacities.
  bool supports(std::uint64_t maximum_descriptor_bytes, std::uint64_t maximum_query_rows,
                std::uint64_t maximum_candidate_indices, std::uint64_t maximum_candidate_ranges) const;
  // Uploads the sets' descriptors and candidate lists once; later batch calls on the thread must pass the
  // same sets. Once per workspace (an assertion failure otherwise).
  bool prepareDescriptorPlan(const DescriptorView* descriptor_sets, std::size_t descriptor_set_count);

 private:
  bool available_ = false;
  std::string error_;
};

CudaHammingBatchWorkspace* currentCudaHammingBatchWorkspace();
// A copy of the calling thread's installed-workspace record.
CudaHammingRetainedBatchState currentCudaHammingRetainedBatchState();
// A copy of the calling thread's scratch allocation counters.
CudaScratchAllocationStats cudaScratchAllocationSnapshot();

// The fixed-capacity cluster workspace of the thread: up to maximum_points matches, maximum_cells cells
// per side and maximum_jobs jobs per call. A second one on the thread reports "Nested CUDA cluster
// workspaces are forbidden"; nothing is thrown.
class CudaClusterWorkspace {
 public:
  CudaClusterWorkspace(std::uint64_t maximum_points, std::uint64_t maximum_cells, std::uint64_t maximum_jobs);
  CudaClusterWorkspace(const CudaClusterWorkspace&) = delete;
  CudaClusterWorkspace& operator=(const CudaClusterWorkspace&) = delete;
  ~CudaClusterWorkspace();

  bool available() const { return available_; }
  const std::string& error() const { return error_; }

 private:
  bool available_ = false;
  std::string error_;
};

// The fixed-capacity guided workspace of the thread: up to maximum_rows query rows and min(maximum_rows,
// 65535) train rows per pass.
class CudaGuidedWorkspace {
 public:
  CudaGuidedWorkspace(std::uint64_t maximum_rows, std::int32_t bit_count);
  CudaGuidedWorkspace(const CudaGuidedWorkspace&) = delete;
  CudaGuidedWorkspace& operator=(const CudaGuidedWorkspace&) = delete;
  ~CudaGuidedWorkspace();

  bool available() const { return available_; }
  const std::string& error() const { return error_; }

 private:
  bool available_ = false;
  std::string error_;
};

// The dense pair workspace of the thread: up to maximum_rows rows on each side of a pair.
class CudaDensePairWorkspace {
 public:
  CudaDensePairWorkspace(std::uint64_t maximum_rows, std::int32_t bit_count);
  CudaDensePairWorkspace(const CudaDensePairWorkspace&) = delete;
  CudaDensePairWorkspace& operator=(const CudaDensePairWorkspace&) = delete;
  ~CudaDensePairWorkspace();

  bool available() const { return available_; }
  const std::string& error() const { return error_; }

 private:
  bool available_ = false;
  std::string error_;
};

}  // namespace halvestra::base::gpu
