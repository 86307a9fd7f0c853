// Guided Hamming matching on Vulkan: each query row meets only the train keypoints inside its
// predicted window.

#include <algorithm>
#include <array>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "algorithms/keypoints_matching/matching/guided_window.h"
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
using vulkan_matcher::VulkanGuidedWorkspaceBuffers;

constexpr std::int32_t kNoDistance = std::numeric_limits<std::int32_t>::max();

// The top-2 of one query row of a guided direction.
struct GuidedTop2 {
  std::int32_t nearest_row = -1;              // train row, -1 for none
  std::int32_t nearest_distance = kNoDistance;  // 2147483647 for none
  std::int32_t second_distance = kNoDistance;   // 2147483647 for none
};

struct GuidedParameters {
  std::uint32_t query_rows;
  std::uint32_t train_rows;
  std::uint32_t block_count;
  std::uint32_t words;
  float max_angle_degrees;
  std::uint32_t block_size;
  std::uint32_t query_row_words;
  std::uint32_t train_row_words;
  std::uint32_t block_begin;
  std::uint32_t block_end;
};

bool passesGuidedRatioTest(const GuidedTop2& row, double ratio_test) {
  return row.nearest_row >= 0 &&
         base::gpu::passesHammingRatioTest(static_cast<std::uint32_t>(row.nearest_distance),
                                           static_cast<std::uint32_t>(row.second_distance), ratio_test);
}

// One direction on the GPU: the top-2 of every query row over the train keypoints in its window, and
// the number of comparisons. False (after a line on standard error when the GPU work failed) when it
// could not run.
bool tryGpuGuidedDirection(const std::uint8_t* query_bytes, std::uint64_t query_count, const std::uint8_t* train_bytes,
                           std::uint64_t train_count, std::uint32_t desc_words,
                           const CudaGuidedHammingPrediction* predictions, const CudaKeypoint* train_keypoints,
                           float max_angle_degrees, std::vector<GuidedTop2>& output, std::uint64_t& candidate_count) {
  vulkan_matcher::VulkanMatcherContext& vk = vulkan_matcher::vulkanMatcherContext();
  if (!vk.ok) {
    return false;
  }
  try {
    const std::vector<float> boxes = buildGuidedTileBounds(train_keypoints, train_count);
    const auto bit_count = static_cast<std::int32_t>(desc_words * 32);
    const std::vector<std::uint32_t> query_words = packDescriptorWords(query_bytes, query_count, bit_count);
    const std::vector<std::uint32_t> train_words = packDescriptorWords(train_bytes, train_count, bit_count);

    std::lock_guard<std::recursive_mutex> lock(gpu::currentVulkanContextMutex());
    vk.context->activate();
    vulkan_matcher::VulkanMatcherThreadState& state = vulkan_matcher::vulkanMatcherThreadState();
    std::unique_ptr<VulkanGuidedWorkspaceBuffers> temporary;
    VulkanGuidedWorkspaceBuffers* workspace = state.guided.get();
    if (workspace == nullptr) {
      temporary = vulkan_matcher::makeGuidedWorkspaceBuffers(vk.context, std::max(query_count, train_count), desc_words);
      workspace = temporary.get();
    }
    VulkanGuidedWorkspaceBuffers& scratch = *workspace;
    RASSERT(scratch.context == vk.context && query_count <= scratch.rows && train_count <= scratch.rows &&
                desc_words <= scratch.words,
            0xc9e1a4f6027b3d85ULL, query_count, train_count, desc_words, scratch.rows, scratch.words);
    ++scratch.calls;
    const vulkan_matcher::AllocationWatch watch(temporary ? nullptr : &scratch.in_loop_allocations);
    std::array<DeviceWords, 9>& buffers = scratch.buffers;
    vulkan_matcher::uploadWords(buffers[0], query_words.data(), query_words.size());
    vulkan_matcher::uploadWords(buffers[1], &predictions[0].x, 6 * query_count);
    vulkan_matcher::uploadWords(buffers[2], train_words.data(), train_words.size());
    vulkan_matcher::uploadWords(buffers[3], &train_keypoints[0].x, 4 * train_count);
    vulkan_matcher::uploadWords(buffers[4], boxes.data(), boxes.size());
    vk.context->vk()->waitInflightComputeLaunches();

    const auto block_count = static_cast<std::uint32_t>(boxes.size() / 4);
    const gpu::WorkSize work = gpu::WorkSize1DTo2D(1, query_count);
    // Many blocks run as consecutive windows; the first one also initialises every row.
    std::uint32_t block_begin = 0;
    do {
      const std::uint32_t block_end =
          block_begin + std::min(block_count - block_begin, vulkan_matcher::kGuidedBlocksPerDispatch);
      vk.match_guided.exec(
          avk2::PushConstant(GuidedParameters{static_cast<std::uint32_t>(query_count),
                                              static_cast<std::uint32_t>(train_count), block_count, desc_words,
                                              max_angle_degrees, kGuidedBlockSize, desc_words, desc_words,
                                              block_begin, block_end}),
          work, buffers[0], buffers[1], buffers[2], buffers[3], buffers[4], buffers[5], buffers[6], buffers[7],
          buffers[8]);
      block_begin = block_end;
    } while (block_begin < block_count);
    vk.context->vk()->waitInflightComputeLaunches();
    const std::vector<std::uint32_t> nearest_row = buffers[5].readVector(query_count);
    const std::vector<std::uint32_t> nearest_distance = buffers[6].readVector(query_count);
    const std::vector<std::uint32_t> second_distance = buffers[7].readVector(query_count);
    const std::vector<std::uint32_t> candidates = buffers[8].readVector(query_count);

    output.resize(query_count);
    candidate_count = 0;
    for (std::size_t q = 0; q < query_count; ++q) {
      output[q] = {static_cast<std::int32_t>(nearest_row[q]), static_cast<std::int32_t>(nearest_distance[q]),
                   static_cast<std::int32_t>(second_distance[q])};
      candidate_count += candidates[q];
    }
    return true;
  } catch (const std::exception& e) {
    std::cerr << std::string("[vulkan_guided] GPU dispatch failed: ") + e.what() + "; selected backend will fail\n"
              << std::flush;
    return false;
  }
}

}  // namespace

HammingMatchResult matchBinaryDescriptorsGuidedTilesVulkan(const DescriptorView& query, const DescriptorView& train,
                                                           const PredictionView& forward_predictions,
                                                           const KeypointView& train_keypoints,
                                                           const PredictionView* reverse_predictions,
                                                           const KeypointView* query_keypoints,
                                                           const HammingMatcherConfig& config) {
  HammingMatchResult result;
  result.backend = "vulkan_guided_shader";
  try {
    const std::uint64_t query_rows = query.descriptor_count;
    const std::uint64_t train_rows = train.descriptor_count;
    if (query_rows == 0 || train_rows == 0) {
      result.executed = true;
      return result;
    }
    if (query.packed_bytes == nullptr || train.packed_bytes == nullptr || forward_predictions.predictions == nullptr ||
        train_keypoints.keypoints == nullptr) {
      result.error = "Vulkan guided tile: null input pointer(s)";
      return result;
    }
    if (query.bit_count != train.bit_count) {
      result.error = "Vulkan guided tile: query/train bit count mismatch";
      return result;
    }
    if (!isSupportedHammingBitCount(query.bit_count)) {
      result.error = "Vulkan guided tile: unsupported bit count " + std::to_string(query.bit_count);
      return result;
    }
    if (query_rows != forward_predictions.query_count || train_rows != train_keypoints.count) {
      result.error = "Vulkan guided tile: forward metadata count mismatch";
      return result;
    }
    if (query_rows > 2147483647U || train_rows > 2147483647U) {
      result.error = "Vulkan guided tile: descriptor count exceeds index range";
      return result;
    }
    if (config.bidirectional) {
      if (reverse_predictions == nullptr || query_keypoints == nullptr || reverse_predictions->predictions == nullptr ||
          query_keypoints->keypoints == nullptr) {
        result.error = "Vulkan guided tile: bidirectional requires reverse inputs";
        return result;
      }
      if (train_rows != reverse_predictions->query_count || query_rows != query_keypoints->count) {
        result.error = "Vulkan guided tile: reverse metadata count mismatch";
        return result;
      }
    }
    const auto words = static_cast<std::uint32_t>((query.bit_count + 31) / 32);
    std::vector<GuidedTop2> forward;
    std::uint64_t forward_candidates = 0;
    if (!tryGpuGuidedDirection(query.packed_bytes, query_rows, train.packed_bytes, train_rows, words,
                               forward_predictions.predictions, train_keypoints.keypoints, config.max_angle_degrees,
                               forward, forward_candidates)) {
      result.error = "Vulkan guided Hamming forward dispatch failed";
      return result;
    }
    result.directional_candidate_count = forward_candidates;
    std::vector<GuidedTop2> reverse;
    if (config.bidirectional) {
      std::uint64_t reverse_candidates = 0;
      if (!tryGpuGuidedDirection(train.packed_bytes, train_rows, query.packed_bytes, query_rows, words,
                                 reverse_predictions->predictions, query_keypoints->keypoints,
                                 config.max_angle_degrees, reverse, reverse_candidates)) {
        result.error = "Vulkan guided Hamming reverse dispatch failed";
        return result;
      }
      result.directional_candidate_count += reverse_candidates;
    }
    result.executed = true;
    for (std::size_t q = 0; q < forward.size(); ++q) {
      const GuidedTop2& row = forward[q];
      if (!passesGuidedRatioTest(row, config.ratio_test)) {
        continue;
      }
      if (config.bidirectional) {
        const std::int32_t n = row.nearest_row;
        if (n < 0 || static_cast<std::uint64_t>(n) >= train_rows) {
          continue;
        }
        const GuidedTop2& back = reverse[static_cast<std::size_t>(n)];
        if (!passesGuidedRatioTest(back, config.ratio_test) || back.nearest_row != static_cast<std::int32_t>(q)) {
          continue;
        }
      }
      result.matches.push_back({static_cast<std::int32_t>(q), row.nearest_row, row.nearest_distance});
    }
  } catch (const std::exception& e) {
    result.executed = false;
    result.error = e.what();
    result.matches.clear();
  }
  return result;
}

}  // namespace halvestra::algorithms
