#pragma once

// The host side of the CUDA Hamming matcher kernels: grow-only device buffers in per-thread state, the
// per-thread allocation counters and retained workspaces, and the launchers of the dense pair, batch,
// compacted basic, guided tile and K5 grid-cluster kernels. All device work goes through the calling
// thread's CudaHammingDevice (hamming_matcher_cuda_device.h).
//
// No routine here throws for CUDA or argument errors: each returns false and, when the caller passed an
// error string, writes one message into it (the last writer wins). A failed runtime call reads
// "<what> failed: <runtime text>", for example "cudaMalloc(dense_query) failed: out of memory". Every
// copy is synchronous and every launch is followed by a device synchronisation, so a call returns with
// no device work pending. Nothing is locked: each thread has its own buffers.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/gpu/cluster_grid.h"
#include "base/gpu/hamming_matcher_cuda_device.h"
#include "base/gpu/hamming_matcher_types.h"

namespace halvestra::base::gpu {

// ---- Scratch buffers and status ----

// One device allocation slot, owned by the workspace that holds it.
struct CudaDeviceBuffer {
  void* device_pointer = nullptr;       // null when nothing is allocated
  std::uint64_t capacity_bytes = 0;     // size of the current allocation; 0 when none
  std::uint64_t allocation_calls = 0;   // successful allocations made for this slot
  CudaHammingDevice* owner = nullptr;   // the device the current allocation came from
};

// The calling thread's scratch allocation counters: zero at thread start, never reset.
struct CudaScratchAllocationStats {
  std::uint64_t live_bytes = 0;        // capacity of the thread's scratch buffers allocated now
  std::uint64_t peak_live_bytes = 0;   // highest live_bytes so far
  std::uint64_t allocation_calls = 0;  // successful scratch allocations so far
};

// Grows the buffer to at least required_bytes: nothing when it is large enough; otherwise frees the old
// block first and allocates exactly required_bytes (nothing for 0). A failure leaves the slot empty.
bool reserve(CudaDeviceBuffer& buffer, std::uint64_t required_bytes, const char* what, std::string* error);
// Frees the buffer's block (allocation_calls stays).
void release(CudaDeviceBuffer& buffer);
// True for status 0; otherwise writes formatCudaFailure into error (when given) and gives false.
bool checkCuda(int status, const char* what, std::string* error);
// what + " failed: " + the runtime's text of the status.
std::string formatCudaFailure(int status, const char* what);
// True when the thread's device reports at least one CUDA device; otherwise "cudaGetDeviceCount failed:
// ..." or "no CUDA device is available".
bool ensureCudaDeviceAvailable(std::string* error);
CudaScratchAllocationStats readCudaScratchAllocationStats();

// ---- Dense pair top-2 ----

// One query row against every train row, one block per query row, optionally both directions.
struct CudaDensePairDeviceWorkspace {
  CudaDeviceBuffer dense_query;   // n x bit count / 8
  CudaDeviceBuffer dense_train;   // m x bit count / 8
  CudaDeviceBuffer dense_output;  // n x 32
  ~CudaDensePairDeviceWorkspace();
};

bool createRetainedDensePairWorkspace(std::uint64_t maximum_rows, std::int32_t bit_count, std::string* error);
void releaseRetainedDensePairWorkspace();
// forward: one row per query row; reverse (when given): one row per train row, matched against the
// query rows. Empty sides clear both outputs without touching the device.
bool runDensePairTop2(const std::uint8_t* query, std::uint64_t query_count, const std::uint8_t* train,
                      std::uint64_t train_count, std::int32_t bit_count, std::vector<CudaTop2Match>* forward,
                      std::vector<CudaTop2Match>* reverse, std::string* error);
bool computeDenseTop2(const std::uint8_t* query, std::uint64_t query_count, const std::uint8_t* train,
                      std::uint64_t train_count, std::int32_t bit_count, std::vector<CudaTop2Match>* output,
                      std::string* error);

// ---- Descriptor plan and batch workspace ----

// Every descriptor set of a batch in one byte array, with the candidate lists of masked sets.
struct HammingDescriptorPlan {
  std::int32_t bit_count = 0;                                // descriptor width of every set
  std::vector<const std::uint8_t*> set_packed_bytes;         // each set's packed_bytes (identity)
  std::vector<const std::uint64_t*> set_membership_masks;    // each set's masks (may be null)
  std::vector<std::uint64_t> set_descriptor_counts;          // each set's rows
  std::vector<std::uint8_t> descriptor_bytes;                // all rows, set after set
  std::vector<std::uint32_t> set_byte_offsets;               // byte offset of each set's first row
  std::vector<std::uint64_t> membership_signatures;          // distinct masks, ascending; empty unmasked
  std::vector<std::uint32_t> candidate_indices;              // concatenated candidate lists (set-local rows)
  std::vector<cuda_hamming::CandidateListRange> candidate_ranges;  // per (set, signature)
  std::vector<std::uint8_t> row_signature_indices;           // per row of every set: its mask's position
};

// Signatures a plan may hold (row signature indices are single bytes).
inline constexpr std::size_t kMaximumHammingSignatures = 128;

bool buildHammingDescriptorPlan(const DescriptorView* descriptor_sets, std::size_t descriptor_set_count,
                                std::int32_t bit_count, HammingDescriptorPlan* plan, std::string* error);
// Identity only: the same bit count, and per set the same rows, bytes pointer and masks pointer.
bool descriptorPlanMatches(const HammingDescriptorPlan& plan, const DescriptorView* descriptor_sets,
                           std::size_t descriptor_set_count, std::int32_t bit_count);

// The thread's batch buffers, in preallocation order, and its retained plan.
struct CudaHammingBatchDeviceState {
  CudaDeviceBuffer batch_descriptors;           // D
  CudaDeviceBuffer batch_candidate_indices;     // C x 4
  CudaDeviceBuffer batch_candidate_ranges;      // R x 8
  CudaDeviceBuffer batch_signature_indices;     // D
  CudaDeviceBuffer batch_queries;               // Q x 24
  CudaDeviceBuffer batch_output;                // Q x 12
  CudaDeviceBuffer batch_compact_jobs;          // Q x 16
  CudaDeviceBuffer batch_ratio_thresholds;      // 2052
  CudaDeviceBuffer batch_compact_counts;        // Q x 4
  CudaDeviceBuffer batch_compact_write_counts;  // Q x 4
  CudaDeviceBuffer batch_compact_metadata;      // 8
  CudaDeviceBuffer batch_compact_matches;       // Q x 16
  bool retained_plan_ready = false;             // retained_plan is on the device
  HammingDescriptorPlan retained_plan;          // the plan prepareRetainedDescriptorPlan uploaded
  ~CudaHammingBatchDeviceState();
};

CudaHammingBatchDeviceState& threadHammingBatchState();
// Sizes the twelve buffers for D descriptor bytes, Q query rows, C candidate indices and R candidate
// ranges (buffers only grow).
bool preallocateHammingBatchWorkspace(std::uint64_t maximum_descriptor_bytes, std::uint64_t maximum_query_rows,
                                      std::uint64_t maximum_candidate_indices,
                                      std::uint64_t maximum_candidate_ranges, std::string* error);
// Builds the plan of the sets and uploads it into the preallocated buffers once; later launches on the
// thread reuse it. Writes a "[cuda-hamming-retained-plan]" line on standard output.
bool prepareRetainedDescriptorPlan(const DescriptorView* descriptor_sets, std::size_t descriptor_set_count,
                                   std::string* error);
// Frees the twelve buffers and drops the retained plan.
void releaseHammingBatchWorkspace();

// Per job, forward: one top-2 row per query row; reverse (compute_reverse): one per train row.
bool runDenseHammingBatch(const DescriptorView* descriptor_sets, std::size_t descriptor_set_count,
                          const MaskedHammingJob* jobs, std::size_t job_count, std::int32_t bit_count,
                          bool compute_reverse, std::vector<std::vector<CudaTop2Match>>* forward,
                          std::vector<std::vector<CudaTop2Match>>* reverse, std::string* error);
// Per job, the ratio-passing forward matches with their reciprocal flags, by query row.
bool runCompactBasicBatch(const DescriptorView* descriptor_sets, std::size_t descriptor_set_count,
                          const MaskedHammingJob* jobs, std::size_t job_count, std::int32_t bit_count,
                          double ratio_test, std::vector<std::vector<CudaCompactedBasicMatch>>* compacted,
                          std::string* error);
// The common launcher: dense mode without a compacted output, compacted mode with one.
bool launchHammingBatch(const DescriptorView* descriptor_sets, std::size_t descriptor_set_count,
                        const MaskedHammingJob* jobs, std::size_t job_count, std::int32_t bit_count,
                        bool compute_reverse, std::vector<std::vector<CudaTop2Match>>* forward,
                        std::vector<std::vector<CudaTop2Match>>* reverse, double ratio_test,
                        std::vector<std::vector<CudaCompactedBasicMatch>>* compacted, std::string* error);

// ---- Guided tiles ----

// Nine buffers: query and train descriptors, predictions, train keypoints, train tile boxes, active
// tile count, active tiles, packed top-2 words and valid counts.
struct CudaGuidedDeviceWorkspace {
  CudaDeviceBuffer buffers[9];
  std::uint64_t calls = 0;             // passes served
  std::uint64_t allocated_bytes = 0;   // sum of the capacities
  std::uint64_t allocation_calls = 0;  // sum of the buffers' allocation calls
  bool fixed_capacity = false;         // a retained workspace: never reallocates
  ~CudaGuidedDeviceWorkspace();
};

// Per query row the top-2 over the train keypoints inside its predicted window (train rows global to
// the train set); train sets above 65535 rows run in chunks. candidate_count (when given) receives the
// number of (query, train) pairs that passed the window.
bool runGuidedTileTop2(const std::uint8_t* query, std::uint64_t query_count, const std::uint8_t* train,
                       std::uint64_t train_count, std::int32_t bit_count,
                       const CudaGuidedHammingPrediction* predictions, const CudaKeypoint* train_keypoints,
                       float max_angle_degrees, std::vector<CudaTop2Match>* output, std::uint64_t* candidate_count,
                       std::string* error);
// One pass, at most 65535 train rows.
bool computeGuidedTileTop2(const std::uint8_t* query, std::uint64_t query_count, const std::uint8_t* train,
                           std::uint64_t train_count, std::int32_t bit_count,
                           const CudaGuidedHammingPrediction* predictions, const CudaKeypoint* train_keypoints,
                           float max_angle_degrees, std::vector<CudaTop2Match>* output,
                           std::uint64_t* candidate_count, std::string* error);
bool ensureGuidedWorkspace(CudaGuidedDeviceWorkspace& workspace, std::uint64_t query_count, std::uint64_t train_count,
                           std::int32_t bit_count, std::string* error);
bool createRetainedGuidedWorkspace(std::uint64_t maximum_rows, std::int32_t bit_count, std::string* error);
void releaseRetainedGuidedWorkspace();

// ---- K5 grid-cluster filter ----

// Ten buffers: source and target points, source cell offsets, counts and point indices, the same for
// the target, jobs, and the keep mask.
struct CudaClusterDeviceWorkspace {
  CudaDeviceBuffer buffers[10];
  std::uint64_t calls = 0;
  std::uint64_t allocated_bytes = 0;
  std::uint64_t allocation_calls = 0;
  bool fixed_capacity = false;
  ~CudaClusterDeviceWorkspace();
};

// The grid of one image side, or a grid with 0 columns and rows and the message in error when the
// sizes are not positive ("CUDA cluster grid dimensions are invalid") or it would have 2^32 cells or
// more ("CUDA cluster grid cell count exceeds uint32").
ClusterGrid buildClusterGrid(const float* points, std::uint64_t count, std::int32_t image_width,
                             std::int32_t image_height, std::int32_t cell_size, std::string* error);
bool ensureClusterWorkspace(CudaClusterDeviceWorkspace& workspace, std::uint64_t points, std::uint64_t source_cells,
                            std::uint64_t target_cells, std::uint64_t jobs, std::string* error);
bool createRetainedClusterWorkspace(std::uint64_t maximum_points, std::uint64_t maximum_cells,
                                    std::uint64_t maximum_jobs, std::string* error);
void releaseRetainedClusterWorkspace();
// One match set: both directions' masks separately.
bool runClusterFilterK5(const float* source_match_points, const float* target_match_points, std::uint64_t match_count,
                        const ApproximateGridClusterConfig& config, std::vector<std::uint32_t>* forward_mask,
                        std::vector<std::uint32_t>* reverse_mask, std::string* error);
// Many match sets in one upload: per job, 1 where either direction keeps the match.
bool runClusterFilterK5Batch(const ApproximateGridClusterJob* jobs, std::size_t job_count,
                             std::vector<std::vector<std::uint32_t>>* kept_masks, std::string* error);
// The number of kept matches per job.
bool countClusterFilterK5Batch(const ApproximateGridClusterJob* jobs, std::size_t job_count,
                               std::vector<std::uint32_t>* kept_counts, std::string* error);

}  // namespace halvestra::base::gpu
