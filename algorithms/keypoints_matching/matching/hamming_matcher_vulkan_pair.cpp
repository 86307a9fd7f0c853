// Unguided top-2 matching of one image pair on Vulkan.

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "algorithms/keypoints_matching/matching/hamming_codes.h"
#include "algorithms/keypoints_matching/matching/hamming_matcher_vulkan.h"
#include "algorithms/keypoints_matching/matching/hamming_matcher_vulkan_internal.h"
#include "base/core/rassert.h"
#include "base/gpu/hamming_ratio_policy.h"
#include "base/gpu/libgpu/shared_vulkan_context.h"
#include "base/gpu/libgpu/vulkan/engine.h"
#include "base/gpu/libgpu/work_size.h"

namespace halvestra::algorithms {
namespace {

using vulkan_matcher::DeviceWords;
using vulkan_matcher::VulkanPairWorkspaceBuffers;

struct UnguidedParameters {
  std::uint32_t query_rows;
  std::uint32_t train_rows;
  std::uint32_t words;
  std::uint32_t train_begin;
  std::uint32_t train_end;
};

// One direction: the top-2 of every query row over the train rows, into the four buffers from `first`.
void dispatchTop2(avk2::KernelSource& kernel, const DeviceWords& query_words, const DeviceWords& train_words,
                  std::array<DeviceWords, 10>& buffers, std::size_t first, std::uint32_t query_rows,
                  std::uint32_t train_rows, std::uint32_t words) {
  const gpu::WorkSize work = gpu::WorkSize1DTo2D(64, query_rows);
  for (std::uint32_t begin = 0; begin < train_rows;) {
    const std::uint32_t end = begin + std::min(train_rows - begin, vulkan_matcher::kTrainRowsPerDispatch);
    kernel.exec(avk2::PushConstant(UnguidedParameters{query_rows, train_rows, words, begin, end}), work, query_words,
                train_words, buffers[first], buffers[first + 1], buffers[first + 2], buffers[first + 3]);
    begin = end;
  }
}

bool traceEnabled() {
  const char* value = std::getenv("HALVESTRA_MATCHING_BACKEND_TRACE");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

}  // namespace

HammingMatchResult matchBinaryDescriptorsVulkan(const DescriptorView& query, const DescriptorView& train,
                                                const HammingMatcherConfig& config) {
  HammingMatchResult result;
  try {
    const std::string bit_counts =
        "(query=" + std::to_string(query.bit_count) + " train=" + std::to_string(train.bit_count) + ")";
    if (query.bit_count != train.bit_count) {
      result.error = "Vulkan Hamming matcher requires matching bit counts " + bit_counts;
      return result;
    }
    if (!isSupportedHammingBitCount(query.bit_count)) {
      result.error = "Vulkan Hamming matcher only supports 128-bit, 256-bit, or 512-bit descriptors " + bit_counts;
      return result;
    }
    result.backend = "vulkan_hamming_" + std::to_string(query.bit_count);
    const std::uint32_t words = static_cast<std::uint32_t>(query.bit_count) / 32U;
    vulkan_matcher::VulkanMatcherContext& vk = vulkan_matcher::vulkanMatcherContext();
    if (!vk.ok) {
      result.error = vulkan_matcher::matcherContextError(vk);
      return result;
    }
    const std::uint64_t n_q = query.descriptor_count;
    const std::uint64_t n_t = train.descriptor_count;
    if (n_q == 0 || n_t == 0) {
      result.executed = true;
      return result;
    }
    if (query.packed_bytes == nullptr || train.packed_bytes == nullptr) {
      result.error = "Vulkan Hamming matcher descriptor bytes are null";
      return result;
    }
    // Row indices are 32-bit signed in the results and word offsets 32-bit in the kernel.
    constexpr std::uint64_t kMaximumRows = std::numeric_limits<std::int32_t>::max() / 16;
    if (n_q > kMaximumRows || n_t > kMaximumRows) {
      result.error = "Vulkan Hamming matcher rows exceed " + std::to_string(kMaximumRows) + " (query=" +
                     std::to_string(n_q) + " train=" + std::to_string(n_t) + ")";
      return result;
    }
    if (traceEnabled()) {
      std::cout << "[vulkan_matcher] matchBinaryDescriptorsVulkan: q=" + std::to_string(n_q) +
                       " t=" + std::to_string(n_t) + " bits=" + std::to_string(query.bit_count) +
                       " bidir=" + (config.bidirectional ? "1" : "0") + "\n"
                << std::flush;
    }
    const std::vector<std::uint32_t> query_words = packDescriptorWords(query.packed_bytes, n_q, query.bit_count);
    const std::vector<std::uint32_t> train_words = packDescriptorWords(train.packed_bytes, n_t, train.bit_count);

    std::lock_guard<std::recursive_mutex> lock(gpu::currentVulkanContextMutex());
    vk.context->activate();
    vulkan_matcher::VulkanMatcherThreadState& state = vulkan_matcher::vulkanMatcherThreadState();
    std::unique_ptr<VulkanPairWorkspaceBuffers> temporary;
    VulkanPairWorkspaceBuffers* workspace = state.retained_dense_pair.get();
    if (workspace == nullptr) {
      temporary = vulkan_matcher::makePairWorkspaceBuffers(vk.context, n_q, n_t, words);
      workspace = temporary.get();
    }
    const VulkanPairWorkspaceBuffers& scratch = *workspace;
    const std::uint64_t desc_words = words;
    RASSERT(scratch.context==vk.context && n_q<=scratch.query_rows && n_t<=scratch.train_rows &&
                desc_words<=scratch.words,
            0x6a2d95c0f3e7b184ULL, n_q, n_t, desc_words, scratch.query_rows, scratch.train_rows, scratch.words);
    const vulkan_matcher::AllocationWatch watch(temporary ? nullptr : &workspace->in_loop_allocations);
    ++workspace->calls;
    std::array<DeviceWords, 10>& buffers = workspace->buffers;
    vulkan_matcher::uploadWords(buffers[0], query_words.data(), query_words.size());
    vulkan_matcher::uploadWords(buffers[1], train_words.data(), train_words.size());
    vk.context->vk()->waitInflightComputeLaunches();

    const auto q_rows = static_cast<std::uint32_t>(n_q);
    const auto t_rows = static_cast<std::uint32_t>(n_t);
    dispatchTop2(vk.match_unguided, buffers[0], buffers[1], buffers, 2, q_rows, t_rows, words);
    if (config.bidirectional) {
      dispatchTop2(vk.match_unguided, buffers[1], buffers[0], buffers, 6, t_rows, q_rows, words);
    }
    vk.context->vk()->waitInflightComputeLaunches();
    const std::vector<std::uint32_t> nearest_row = buffers[2].readVector(n_q);
    const std::vector<std::uint32_t> nearest_distance = buffers[3].readVector(n_q);
    const std::vector<std::uint32_t> second_distance = buffers[5].readVector(n_q);
    std::vector<std::uint32_t> reverse_nearest_row;
    if (config.bidirectional) {
      reverse_nearest_row = buffers[6].readVector(n_t);
    }

    result.executed = true;
    result.matches.reserve(n_q);
    if (config.bidirectional) {
      result.ratio_matches.reserve(n_q);
    }
    if (config.collect_nearest) {
      result.nearest.reserve(n_q);
    }
    for (std::uint32_t q = 0; q < q_rows; ++q) {
      const std::uint32_t t = nearest_row[q];
      const GpuHammingMatch match{static_cast<std::int32_t>(q), static_cast<std::int32_t>(t),
                                  static_cast<std::int32_t>(nearest_distance[q])};
      if (config.collect_nearest) {
        result.nearest.push_back(match);
      }
      // No second candidate (a single train row) is no match, as on every other path.
      if (!base::gpu::passesHammingRatioTest(nearest_distance[q], second_distance[q], config.ratio_test)) {
        continue;
      }
      if (config.bidirectional) {
        result.ratio_matches.push_back(match);
        if (t >= t_rows || reverse_nearest_row[t] != q) {
          continue;
        }
      }
      result.matches.push_back(match);
    }
  } catch (const std::exception& e) {
    result.executed = false;
    result.error = e.what();
    result.matches.clear();
    result.ratio_matches.clear();
    result.nearest.clear();
  }
  return result;
}

}  // namespace halvestra::algorithms
