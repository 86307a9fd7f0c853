// The per-thread state of the Vulkan Hamming matcher: the matcher context and the four workspace
// scopes.

#include <iostream>
#include <limits>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include "algorithms/keypoints_matching/matching/hamming_matcher_vulkan.h"
#include "algorithms/keypoints_matching/matching/hamming_matcher_vulkan_internal.h"
#include "algorithms/keypoints_matching/matching/vulkan_kernels/hamming_matcher_kernels.h"
#include "base/core/rassert.h"
#include "base/gpu/libgpu/allocation_tracking.h"
#include "base/gpu/libgpu/shared_vulkan_context.h"
#include "base/gpu/libgpu/vulkan/device.h"
#include "base/gpu/libgpu/vulkan/engine.h"

namespace halvestra::algorithms {

namespace vulkan_matcher {
namespace {

namespace kernels = avk2::kernels::hamming_matcher;

// The guard bytes a buffer of this size carries behind its payload when guards are on.
std::uint64_t guardSuffixBytes(const gpu::Context& context, std::uint64_t bytes) {
  if (!context.isMemoryGuardsEnabled()) {
    return 0;
  }
  return bytes <= gpu::GPU_BUFFER_BIG_MAGIC_GUARD_NBYTES ? gpu::GPU_BUFFER_SMALL_MAGIC_GUARD_NBYTES
                                                         : gpu::GPU_BUFFER_BIG_MAGIC_GUARD_NBYTES;
}

// Allocates a buffer of `count` words (none for 0) after checking that it can be bound.
void allocateWords(const gpu::Context& context, DeviceWords& buffer, std::uint64_t count, const char* what) {
  RASSERT(count <= std::numeric_limits<std::uint64_t>::max() / 4U, 0x3c81f0d6a95e2b47ULL, count);
  if (count == 0) {
    return;
  }
  requireBindable(context, count * 4U, what);
  buffer.resize(count);
}

std::string decimal(std::uint64_t value) { return std::to_string(value); }

}  // namespace

VulkanMatcherContext::VulkanMatcherContext()
    : match_unguided(kernels::program_020_match_hamming_unguided),
      match_masked_128(kernels::program_025_match_hamming_masked_128),
      match_masked_256(kernels::program_025_match_hamming_masked_256),
      match_masked_512(kernels::program_025_match_hamming_masked_512),
      generate_queries(kernels::program_026_generate_masked_queries),
      count_compact(kernels::program_027_count_compact_basic),
      prefix_compact(kernels::program_028_prefix_compact_basic),
      emit_compact(kernels::program_029_emit_compact_basic),
      match_guided(kernels::program_030_match_hamming_guided),
      cluster_filter(kernels::program_040_cluster_filter),
      cluster_filter_batch(kernels::program_041_cluster_filter_batch) {}

VulkanMatcherThreadState& vulkanMatcherThreadState() {
  thread_local VulkanMatcherThreadState state;
  return state;
}

VulkanMatcherContext& vulkanMatcherContext() {
  VulkanMatcherThreadState& state = vulkanMatcherThreadState();
  try {
    gpu::SharedVulkanContext* shared = gpu::acquireSharedVulkanContext();
    std::shared_ptr<gpu::Context> current = shared != nullptr ? shared->context : nullptr;
    if (state.matcher_context && state.matcher_context->ok && state.matcher_context->context == current) {
      return *state.matcher_context;
    }
    state.matcher_context = std::make_unique<VulkanMatcherContext>();
    state.matcher_context->context = std::move(current);
    state.matcher_context->ok = state.matcher_context->context != nullptr;
    if (!state.matcher_context->ok) {
      state.matcher_context->error = "Vulkan matcher context is null";
    }
  } catch (const std::exception& e) {
    if (!state.matcher_context) {
      state.matcher_context = std::make_unique<VulkanMatcherContext>();
    }
    state.matcher_context->ok = false;
    state.matcher_context->error = e.what();
  }
  return *state.matcher_context;
}

std::string matcherContextError(const VulkanMatcherContext& vk) {
  return vk.error.empty() ? "Vulkan matcher not initialised" : vk.error;
}

void requireBindable(const gpu::Context& context, std::uint64_t bytes, const char* what) {
  const std::uint64_t limit = context.vk()->device().max_storage_buffer_range;
  const std::uint64_t bound = bytes + guardSuffixBytes(context, bytes);
  if (bytes > limit || bound > limit) {
    throw std::runtime_error(std::string(what) + " of " + decimal(bytes) +
                             " bytes exceeds the device's maxStorageBufferRange of " + decimal(limit) + " bytes");
  }
}

AllocationWatch::AllocationWatch(std::uint64_t* sink)
    : sink_(sink), start_(gpu::profiling::threadDeviceAllocationCount()) {}

AllocationWatch::~AllocationWatch() {
  if (sink_ != nullptr) {
    *sink_ += gpu::profiling::threadDeviceAllocationCount() - start_;
  }
}

std::uint64_t VulkanClusterWorkspaceBuffers::allocatedBytes() const {
  return 16 * cells + (single_pair ? 32 * points : 28 * points + 56 * jobs);
}

void VulkanClusterWorkspaceBuffers::acquireForCall(const std::shared_ptr<gpu::Context>& call_context,
                                                   std::uint64_t call_points, std::uint64_t source_cells,
                                                   std::uint64_t target_cells, std::uint64_t call_jobs,
                                                   bool call_single_pair) {
  if (context != call_context || call_points > points || source_cells > cells || target_cells > cells ||
      call_jobs > jobs || call_single_pair != single_pair) {
    throw std::runtime_error("Vulkan cluster preallocated capacity/context exceeded");
  }
  ++calls;
}

std::uint64_t VulkanGuidedWorkspaceBuffers::allocatedBytes() const {
  return ((rows + 15) & ~std::uint64_t{15}) + 8 * rows * (words + 7);
}

std::unique_ptr<VulkanClusterWorkspaceBuffers> makeClusterWorkspaceBuffers(const std::shared_ptr<gpu::Context>& context,
                                                                           std::uint64_t points, std::uint64_t cells,
                                                                           std::uint64_t jobs, bool single_pair) {
  auto set = std::make_unique<VulkanClusterWorkspaceBuffers>();
  set->context = context;
  set->points = points;
  set->cells = cells;
  set->jobs = jobs;
  set->single_pair = single_pair;
  const std::array<std::uint64_t, 11> counts = {2 * points, 2 * points, cells, cells, points, cells, cells, points,
                                                single_pair ? 0 : 14 * jobs, points, single_pair ? points : 0};
  const std::uint64_t before = gpu::profiling::threadDeviceAllocationCount();
  for (std::size_t i = 0; i < counts.size(); ++i) {
    allocateWords(*context, set->buffers[i], counts[i], "Vulkan cluster workspace buffer");
  }
  set->allocation_calls = gpu::profiling::threadDeviceAllocationCount() - before;
  return set;
}

std::unique_ptr<VulkanGuidedWorkspaceBuffers> makeGuidedWorkspaceBuffers(const std::shared_ptr<gpu::Context>& context,
                                                                         std::uint64_t rows, std::uint64_t words) {
  auto set = std::make_unique<VulkanGuidedWorkspaceBuffers>();
  set->context = context;
  set->rows = rows;
  set->words = words;
  const std::uint64_t blocks = (rows + 15) / 16;
  const std::array<std::uint64_t, 9> counts = {rows * words, 6 * rows, rows * words, 4 * rows, 4 * blocks,
                                               rows,         rows,     rows,         rows};
  const std::uint64_t before = gpu::profiling::threadDeviceAllocationCount();
  for (std::size_t i = 0; i < counts.size(); ++i) {
    allocateWords(*context, set->buffers[i], counts[i], "Vulkan guided workspace buffer");
  }
  set->allocation_calls = gpu::profiling::threadDeviceAllocationCount() - before;
  return set;
}

std::unique_ptr<VulkanPairWorkspaceBuffers> makePairWorkspaceBuffers(const std::shared_ptr<gpu::Context>& context,
                                                                     std::uint64_t query_rows, std::uint64_t train_rows,
                                                                     std::uint64_t words) {
  auto set = std::make_unique<VulkanPairWorkspaceBuffers>();
  set->context = context;
  set->query_rows = query_rows;
  set->train_rows = train_rows;
  set->words = words;
  const std::array<std::uint64_t, 10> counts = {query_rows * words, train_rows * words, query_rows, query_rows,
                                                query_rows,         query_rows,         train_rows, train_rows,
                                                train_rows,         train_rows};
  const std::uint64_t before = gpu::profiling::threadDeviceAllocationCount();
  for (std::size_t i = 0; i < counts.size(); ++i) {
    allocateWords(*context, set->buffers[i], counts[i], "Vulkan pair workspace buffer");
  }
  set->allocation_calls = gpu::profiling::threadDeviceAllocationCount() - before;
  return set;
}

}  // namespace vulkan_matcher

using vulkan_matcher::VulkanMatcherContext;
using vulkan_matcher::VulkanMatcherThreadState;
using vulkan_matcher::vulkanMatcherContext;
using vulkan_matcher::vulkanMatcherThreadState;

namespace {

// The matcher context for an open: its own error text when it is not ok.
VulkanMatcherContext& usableMatcherContext() {
  VulkanMatcherContext& vk = vulkanMatcherContext();
  if (!vk.ok) {
    throw std::runtime_error(vulkan_matcher::matcherContextError(vk));
  }
  return vk;
}

void writeLine(const std::string& line) { std::cerr << line + "\n" << std::flush; }

// The line a cluster or guided workspace writes when it closes: the calls it served and the device
// allocations of its open and of those calls.
template <class Buffers>
void writeCloseLine(const char* stage, const Buffers& set) {
  writeLine(std::string("stage=") + stage + " backend=vulkan calls=" + std::to_string(set.calls) +
            " allocation_calls=" + std::to_string(set.allocation_calls) +
            " in_loop_allocations=" + std::to_string(set.in_loop_allocations) +
            " allocated_bytes=" + std::to_string(set.allocatedBytes()));
}

}  // namespace

VulkanClusterWorkspace::VulkanClusterWorkspace(std::uint64_t points, std::uint64_t cells, std::uint64_t jobs,
                                               bool single_pair) {
  try {
    VulkanMatcherThreadState& state = vulkanMatcherThreadState();
    if (state.cluster) {
      throw std::runtime_error("Nested Vulkan cluster workspace");
    }
    constexpr std::uint64_t kMaximum = std::numeric_limits<std::uint32_t>::max();
    if (points == 0 || cells == 0 || jobs == 0 || points > kMaximum || cells > kMaximum || jobs > kMaximum) {
      throw std::runtime_error("Invalid Vulkan cluster workspace capacity");
    }
    VulkanMatcherContext& vk = usableMatcherContext();
    std::lock_guard<std::recursive_mutex> lock(gpu::currentVulkanContextMutex());
    vk.context->activate();
    auto set = vulkan_matcher::makeClusterWorkspaceBuffers(vk.context, points, cells, jobs, single_pair);
    writeLine("stage=cluster_workspace backend=vulkan buffers=" + std::to_string(set->allocation_calls) +
              " allocated_bytes=" + std::to_string(set->allocatedBytes()) + " points=" + std::to_string(points) +
              " cells=" + std::to_string(cells) + " jobs=" + std::to_string(jobs));
    state.cluster = std::move(set);
    available_ = true;
  } catch (const std::exception& e) {
    error_ = e.what();
  }
}

VulkanClusterWorkspace::~VulkanClusterWorkspace() {
  if (!available_) {
    return;
  }
  try {
    std::unique_ptr<vulkan_matcher::VulkanClusterWorkspaceBuffers> set = std::move(vulkanMatcherThreadState().cluster);
    if (set) {
      writeCloseLine("cluster_workspace", *set);
    }
  } catch (const std::exception& e) {
    writeLine(std::string("stage=cluster_workspace backend=vulkan close_error=") + e.what());
  }
}

VulkanGuidedWorkspace::VulkanGuidedWorkspace(std::uint64_t maximum_rows, std::int32_t bits) {
  try {
    VulkanMatcherThreadState& state = vulkanMatcherThreadState();
    if (state.guided) {
      throw std::runtime_error("Nested Vulkan guided workspace");
    }
    if ((bits != 128 && bits != 256 && bits != 512) || maximum_rows == 0 || maximum_rows > 0x3FFFFFFU) {
      throw std::runtime_error("Invalid Vulkan guided workspace capacity");
    }
    VulkanMatcherContext& vk = usableMatcherContext();
    std::lock_guard<std::recursive_mutex> lock(gpu::currentVulkanContextMutex());
    vk.context->activate();
    auto set = vulkan_matcher::makeGuidedWorkspaceBuffers(vk.context, maximum_rows,
                                                          static_cast<std::uint64_t>(bits) / 32U);
    writeLine("stage=guided_workspace backend=vulkan buffers=" + std::to_string(set->allocation_calls) +
              " allocated_bytes=" + std::to_string(set->allocatedBytes()) +
              " maximum_rows=" + std::to_string(maximum_rows));
    state.guided = std::move(set);
    available_ = true;
  } catch (const std::exception& e) {
    error_ = e.what();
  }
}

VulkanGuidedWorkspace::~VulkanGuidedWorkspace() {
  if (!available_) {
    return;
  }
  try {
    std::unique_ptr<vulkan_matcher::VulkanGuidedWorkspaceBuffers> set = std::move(vulkanMatcherThreadState().guided);
    if (set) {
      writeCloseLine("guided_workspace", *set);
    }
  } catch (const std::exception& e) {
    writeLine(std::string("stage=guided_workspace backend=vulkan close_error=") + e.what());
  }
}

VulkanHammingPairWorkspace::VulkanHammingPairWorkspace(std::uint64_t rows, std::int32_t bits) {
  try {
    VulkanMatcherThreadState& state = vulkanMatcherThreadState();
    const std::unique_ptr<vulkan_matcher::VulkanPairWorkspaceBuffers>& retained_dense_pair = state.retained_dense_pair;
    // The slot must be empty, rows from 1 to 2147483647 and the total size must fit in 64 bits.
    RASSERT(!retained_dense_pair && rows>0 && rows<=static_cast<std::size_t>(std::numeric_limits<int>::max()) &&
                (bits==128 || bits==256 || bits==512) &&
                rows<=std::numeric_limits<std::size_t>::max()/(2*(bits/8)+8*sizeof(std::uint32_t)),
            0x8e42d07b3f19c6a5ULL, rows, bits);
    std::lock_guard<std::recursive_mutex> lock(gpu::currentVulkanContextMutex());
    VulkanMatcherContext& vk = vulkanMatcherContext();
    RASSERT(vk.ok, 0x1a97e3c54b0d62f8ULL, vk.error);
    vk.context->activate();
    const std::uint64_t words = static_cast<std::uint64_t>(bits) / 32U;
    state.retained_dense_pair = vulkan_matcher::makePairWorkspaceBuffers(vk.context, rows, rows, words);
    available_ = true;
  } catch (const std::exception& e) {
    error_ = e.what();
  }
}

VulkanHammingPairWorkspace::~VulkanHammingPairWorkspace() {
  if (!available_) {
    return;
  }
  try {
    std::lock_guard<std::recursive_mutex> lock(gpu::currentVulkanContextMutex());
    vulkanMatcherThreadState().retained_dense_pair.reset();
  } catch (const std::exception& e) {
    writeLine(std::string("stage=pair_workspace backend=vulkan close_error=") + e.what());
  }
}

VulkanMaskedHammingBatchWorkspace::VulkanMaskedHammingBatchWorkspace(
    std::uint64_t maximum_descriptor_bytes, std::uint64_t maximum_descriptor_rows, std::uint64_t maximum_query_rows,
    std::uint64_t maximum_candidate_indices, std::uint64_t maximum_descriptor_sets,
    std::uint64_t maximum_candidate_ranges, std::uint64_t maximum_jobs) {
  vulkan_matcher::VulkanMaskedHammingScratch& scratch = vulkanMatcherThreadState().scratch;
  try {
    RASSERT(maximum_descriptor_bytes > 0U && maximum_descriptor_bytes % sizeof(std::uint32_t) == 0U &&
                maximum_descriptor_rows > 0U && maximum_query_rows > 0U && maximum_candidate_indices > 0U &&
                maximum_descriptor_sets > 0U && maximum_candidate_ranges > 0U && maximum_jobs > 0U &&
                maximum_jobs <= 8192U && maximum_query_rows <= std::numeric_limits<std::size_t>::max() / 4U &&
                maximum_candidate_ranges <= std::numeric_limits<std::size_t>::max() / 2U,
            0x5b0e8d2c47a1f963ULL, maximum_descriptor_bytes, maximum_descriptor_rows, maximum_query_rows,
            maximum_candidate_indices, maximum_descriptor_sets, maximum_candidate_ranges, maximum_jobs);
    std::lock_guard<std::recursive_mutex> lock(gpu::currentVulkanContextMutex());
    VulkanMatcherContext& vk = vulkanMatcherContext();
    RASSERT(vk.ok, 0x9d3f6a10e85c2b74ULL, vk.error);
    vk.context->activate();
    RASSERT(!scratch.active, 0x27c5e9b3d0f84a16ULL);
    owns_scratch_ = true;
    scratch.active = true;
    scratch.maximum_descriptor_words = maximum_descriptor_bytes / 4U;
    scratch.maximum_descriptor_rows = maximum_descriptor_rows;
    scratch.maximum_query_rows = maximum_query_rows;
    scratch.maximum_candidate_indices = maximum_candidate_indices;
    scratch.maximum_descriptor_sets = maximum_descriptor_sets;
    scratch.maximum_candidate_ranges = maximum_candidate_ranges;
    scratch.maximum_jobs = maximum_jobs;
    scratch.context = vk.context;
    const std::array<std::uint64_t, 15> counts = {scratch.maximum_descriptor_words,
                                                  maximum_candidate_indices,
                                                  maximum_descriptor_rows,
                                                  2 * maximum_candidate_ranges,
                                                  12 * maximum_jobs,
                                                  4 * maximum_query_rows,
                                                  maximum_query_rows,
                                                  maximum_query_rows,
                                                  maximum_query_rows,
                                                  6 * maximum_jobs,
                                                  513,
                                                  maximum_jobs,
                                                  maximum_jobs,
                                                  2,
                                                  4 * maximum_query_rows};
    for (std::size_t i = 0; i < counts.size(); ++i) {
      auto buffer = std::make_unique<vulkan_matcher::DeviceWords>();
      vulkan_matcher::allocateWords(*vk.context, *buffer, counts[i], "Vulkan masked Hamming workspace buffer");
      scratch.buffers[i] = std::move(buffer);
    }
    available_ = true;
  } catch (const std::exception& e) {
    error_ = e.what();
    if (owns_scratch_) {
      // A failed open releases what it allocated; an open refused because another workspace is active
      // leaves that one as it is.
      try {
        std::lock_guard<std::recursive_mutex> lock(gpu::currentVulkanContextMutex());
        scratch = vulkan_matcher::VulkanMaskedHammingScratch{};
      } catch (const std::exception&) {
      }
      owns_scratch_ = false;
    }
  }
}

VulkanMaskedHammingBatchWorkspace::~VulkanMaskedHammingBatchWorkspace() {
  if (!owns_scratch_) {
    return;
  }
  try {
    std::lock_guard<std::recursive_mutex> lock(gpu::currentVulkanContextMutex());
    vulkanMatcherThreadState().scratch = vulkan_matcher::VulkanMaskedHammingScratch{};
  } catch (const std::exception& e) {
    writeLine(std::string("stage=masked_batch_workspace backend=vulkan close_error=") + e.what());
  }
}

}  // namespace halvestra::algorithms
