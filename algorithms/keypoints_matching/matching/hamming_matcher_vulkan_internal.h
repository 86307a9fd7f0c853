#pragma once

// The per-thread state of the Vulkan Hamming matcher: the matcher context (the Vulkan context and the
// eleven kernels) and the device buffers of the four workspace kinds. Shared by the matcher's source
// files and read by its tests; everything here belongs to the calling thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/gpu/libgpu/context.h"
#include "base/gpu/libgpu/shared_device_buffer.h"
#include "base/gpu/libgpu/vulkan/kernel_source.h"

namespace halvestra::algorithms::vulkan_matcher {

using DeviceWords = gpu::shared_device_buffer_typed<std::uint32_t>;

// Train rows (unguided), candidate list positions (masked) and train blocks (guided) one dispatch
// covers: software devices cut an invocation after about 65535 loop steps, so longer searches run as
// consecutive dispatches that continue from the stored top-2.
inline constexpr std::uint32_t kTrainRowsPerDispatch = 32768;
inline constexpr std::uint32_t kCandidatesPerDispatch = 32768;
inline constexpr std::uint32_t kGuidedBlocksPerDispatch = 2048;

// Most jobs of one masked batch.
inline constexpr std::uint64_t kMaximumMaskedJobs = 8192;
// Most distinct membership masks of one descriptor plan.
inline constexpr std::size_t kMaximumSignatures = 128;

struct VulkanMatcherContext {
  VulkanMatcherContext();
  VulkanMatcherContext(const VulkanMatcherContext&) = delete;
  VulkanMatcherContext& operator=(const VulkanMatcherContext&) = delete;

  bool ok = false;                         // the context can be used
  std::shared_ptr<gpu::Context> context;   // the Vulkan context the matcher runs on
  avk2::KernelSource match_unguided;       // 020
  avk2::KernelSource match_masked_128;     // 025, 4 words per row
  avk2::KernelSource match_masked_256;     // 025, 8 words
  avk2::KernelSource match_masked_512;     // 025, 16 words
  avk2::KernelSource generate_queries;     // 026
  avk2::KernelSource count_compact;        // 027
  avk2::KernelSource prefix_compact;       // 028
  avk2::KernelSource emit_compact;         // 029
  avk2::KernelSource match_guided;         // 030
  avk2::KernelSource cluster_filter;       // 040
  avk2::KernelSource cluster_filter_batch;  // 041
  std::string error;                       // why ok is false; empty otherwise
};

// The thread's matcher context, built on first use and rebuilt when it is not ok or the thread's
// Vulkan context changed. Never throws for context failures: callers test ok.
VulkanMatcherContext& vulkanMatcherContext();

// Why a matcher context is not ok: its own error text, else "Vulkan matcher not initialised".
std::string matcherContextError(const VulkanMatcherContext& vk);

// The grid-cluster workspace: eleven buffers (see the open in hamming_matcher_vulkan_context.cpp).
struct VulkanClusterWorkspaceBuffers {
  std::shared_ptr<gpu::Context> context;  // the Vulkan context the buffers belong to
  std::uint64_t points = 0;               // correspondence capacity
  std::uint64_t cells = 0;                // grid cells capacity per side
  std::uint64_t jobs = 0;                 // job capacity
  std::uint64_t calls = 0;                // filter calls served
  bool single_pair = true;                // one-pair filter (true) or mask batch (false)
  std::array<DeviceWords, 11> buffers;
  std::uint64_t allocation_calls = 0;      // device allocations of the open
  std::uint64_t in_loop_allocations = 0;   // device allocations made by the calls it served

  std::uint64_t allocatedBytes() const;
  // Counts a call when the workspace fits it, else throws "Vulkan cluster preallocated
  // capacity/context exceeded".
  void acquireForCall(const std::shared_ptr<gpu::Context>& call_context, std::uint64_t call_points,
                      std::uint64_t source_cells, std::uint64_t target_cells, std::uint64_t call_jobs,
                      bool call_single_pair);
};

// The guided workspace: nine buffers.
struct VulkanGuidedWorkspaceBuffers {
  std::shared_ptr<gpu::Context> context;
  std::uint64_t rows = 0;   // most query rows and most train rows of one call
  std::uint64_t words = 0;  // words per descriptor: 4, 8 or 16
  std::uint64_t calls = 0;  // guided directions served
  std::array<DeviceWords, 9> buffers;
  std::uint64_t allocation_calls = 0;
  std::uint64_t in_loop_allocations = 0;

  std::uint64_t allocatedBytes() const;
};

// The dense-pair workspace: ten buffers.
struct VulkanPairWorkspaceBuffers {
  std::shared_ptr<gpu::Context> context;
  std::uint64_t query_rows = 0;
  std::uint64_t train_rows = 0;
  std::uint64_t words = 0;
  std::uint64_t calls = 0;
  std::array<DeviceWords, 10> buffers;
  std::uint64_t allocation_calls = 0;
  std::uint64_t in_loop_allocations = 0;
};

// The masked-batch scratch with its retained descriptor plan.
struct VulkanMaskedHammingScratch {
  bool active = false;      // a masked-batch workspace is open
  bool plan_ready = false;  // the plan is uploaded
  std::uint64_t maximum_descriptor_words = 0;
  std::uint64_t maximum_descriptor_rows = 0;
  std::uint64_t maximum_query_rows = 0;
  std::uint64_t maximum_candidate_indices = 0;
  std::uint64_t maximum_descriptor_sets = 0;
  std::uint64_t maximum_candidate_ranges = 0;
  std::uint64_t maximum_jobs = 0;
  // The plan, on the host.
  std::vector<const std::uint8_t*> descriptor_identities;  // per set: its packed bytes
  std::vector<const std::uint64_t*> mask_identities;        // per set: its masks
  std::vector<std::uint64_t> descriptor_counts;             // per set: its rows
  std::vector<std::uint64_t> word_offsets;                  // per set: first word in the packed words
  std::vector<std::uint64_t> row_offsets;                   // per set: first row over all sets
  std::vector<std::uint64_t> signatures;                    // distinct masks, ascending
  std::vector<std::uint32_t> population;                    // per (set, signature): rows with that mask
  std::vector<std::array<std::uint32_t, 2>> candidate_ranges;  // per (set, signature): begin, count
  std::uint32_t longest_candidate_list = 0;                 // most candidates of one list
  std::int32_t bit_count = 0;                               // the plan's bit count
  std::shared_ptr<gpu::Context> context;                    // the Vulkan context of the buffers
  std::array<std::unique_ptr<DeviceWords>, 15> buffers;
  std::uint64_t calls = 0;                 // batches served
  std::uint64_t in_loop_allocations = 0;   // device allocations made by the plan and the batches
};

// Everything the matcher keeps for one thread; destroyed with whatever it still owns when the thread
// exits.
struct VulkanMatcherThreadState {
  std::unique_ptr<VulkanClusterWorkspaceBuffers> cluster;
  std::unique_ptr<VulkanGuidedWorkspaceBuffers> guided;
  std::unique_ptr<VulkanPairWorkspaceBuffers> retained_dense_pair;
  std::unique_ptr<VulkanMatcherContext> matcher_context;
  VulkanMaskedHammingScratch scratch;
};

VulkanMatcherThreadState& vulkanMatcherThreadState();

// Buffer sets, allocated on the active Vulkan context (callers hold its mutex and activate it).
std::unique_ptr<VulkanClusterWorkspaceBuffers> makeClusterWorkspaceBuffers(const std::shared_ptr<gpu::Context>& context,
                                                                           std::uint64_t points, std::uint64_t cells,
                                                                           std::uint64_t jobs, bool single_pair);
std::unique_ptr<VulkanGuidedWorkspaceBuffers> makeGuidedWorkspaceBuffers(const std::shared_ptr<gpu::Context>& context,
                                                                         std::uint64_t rows, std::uint64_t words);
std::unique_ptr<VulkanPairWorkspaceBuffers> makePairWorkspaceBuffers(const std::shared_ptr<gpu::Context>& context,
                                                                     std::uint64_t query_rows, std::uint64_t train_rows,
                                                                     std::uint64_t words);

// Adds the device allocations made on the thread during its lifetime to *sink (when not null): the
// in-loop allocation count of an installed workspace.
class AllocationWatch {
 public:
  explicit AllocationWatch(std::uint64_t* sink);
  AllocationWatch(const AllocationWatch&) = delete;
  AllocationWatch& operator=(const AllocationWatch&) = delete;
  ~AllocationWatch();

 private:
  std::uint64_t* sink_;
  std::uint64_t start_;
};

// Checks that a buffer of `bytes` bytes (plus its guard) can be bound as one storage buffer on the
// active context's device; throws std::runtime_error naming `what` otherwise.
void requireBindable(const gpu::Context& context, std::uint64_t bytes, const char* what);

// Uploads count values of any 4-byte type into a buffer of 32-bit words.
template <class T>
void uploadWords(DeviceWords& buffer, const T* values, std::size_t count) {
  static_assert(sizeof(T) == 4, "buffers hold 32-bit words");
  if (count > 0) {
    static_cast<gpu::shared_device_buffer&>(buffer).write(values, count * sizeof(T));
  }
}

}  // namespace halvestra::algorithms::vulkan_matcher
