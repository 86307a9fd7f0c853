#include "algorithms/keypoints_matching/matching/gpu_matching_dispatch.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>

#include "algorithms/keypoints_matching/matching/gpu_matching_dispatch_internal.h"
#include "algorithms/keypoints_matching/matching/hamming_matcher_cuda_routes.h"
#include "algorithms/keypoints_matching/matching/hamming_matcher_vulkan.h"
#include "algorithms/keypoints_matching/matching/matching_backend.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms {

namespace dispatch_detail {

bool vulkanRoute() { return currentMatchingBackend() == base::gpu::GpuExecutionApi::Vulkan; }

std::uint64_t elapsedNanoseconds(Clock::time_point start) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  return elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0U;
}

BasicMatchingProfileCounters& threadProfileCounters() {
  thread_local BasicMatchingProfileCounters counters;
  return counters;
}

}  // namespace dispatch_detail

namespace {

using dispatch_detail::Clock;
using dispatch_detail::elapsedNanoseconds;
using dispatch_detail::kUnguidedMaxAngleDegrees;
using dispatch_detail::threadProfileCounters;
using dispatch_detail::vulkanRoute;

HammingMatchResult matchPairOnCurrentBackend(const DescriptorView& query, const DescriptorView& train,
                                             const HammingMatcherConfig& config) {
  if (vulkanRoute()) {
    return matchBinaryDescriptorsVulkan(query, train, config);
  }
  return cudaHammingMatcherRoutes()->match_pair(query, train, config);
}

DescriptorView denseView(const std::vector<std::uint8_t>& block, std::size_t count, std::int32_t bits) {
  return {block.data(), count, bits, nullptr};
}

// One unguided matcher call on the pair's flattened sets; flattening and the call add to the profile
// counters when profiling.
HammingMatchResult unguidedPairCall(const ImageMatchingData& query, std::size_t query_count,
                                    const ImageMatchingData& train, std::size_t train_count,
                                    const HammingMatcherConfig& config) {
  const bool profiling = basicMatchingProfileEnabled();
  Clock::time_point start = Clock::now();
  const std::vector<std::uint8_t> query_block = flattenDescriptors(query);
  const std::vector<std::uint8_t> train_block = flattenDescriptors(train);
  BasicMatchingProfileCounters& counters = threadProfileCounters();
  if (profiling) {
    counters.flatten_calls += 2;
    counters.flatten_bytes += query_block.size() + train_block.size();
    counters.flatten_nanoseconds += elapsedNanoseconds(start);
  }
  start = Clock::now();
  HammingMatchResult result =
      matchPairOnCurrentBackend(denseView(query_block, query_count, query.descriptor_bit_count),
                                denseView(train_block, train_count, train.descriptor_bit_count), config);
  if (profiling) {
    counters.backend_calls += 1;
    counters.backend_nanoseconds += elapsedNanoseconds(start);
  }
  return result;
}

CudaKeypoint keypointRecord(const SiftKeypoint& keypoint) {
  return {keypoint.x, keypoint.y, keypoint.scale, keypoint.orientation};
}

}  // namespace

std::vector<std::uint8_t> flattenDescriptors(const ImageMatchingData& image) {
  const std::size_t count = image.descriptorCount();
  const auto row_bytes = static_cast<std::size_t>(image.descriptor_bit_count / 8);
  RASSERT(row_bytes > 0U && count <= std::numeric_limits<std::size_t>::max() / row_bytes, 0x41d8e6b3a07c2f95ULL,
          row_bytes, count);
  std::vector<std::uint8_t> flattened(count * row_bytes, 0);
  for (std::size_t i = 0; i < count; ++i) {
    const std::vector<std::uint8_t>& block = image.descriptors_binary_packed[i];
    RASSERT(block.size() == row_bytes, 0xc9073f5d2e8ab146ULL, i, block.size(), row_bytes);
    std::memcpy(flattened.data() + i * row_bytes, block.data(), row_bytes);
  }
  return flattened;
}

std::vector<KeypointMatch> toKeypointMatches(const std::vector<GpuHammingMatch>& matches) {
  std::vector<KeypointMatch> result;
  result.reserve(matches.size());
  for (const GpuHammingMatch& match : matches) {
    KeypointMatch converted;
    converted.keypoint_index_a = static_cast<std::size_t>(static_cast<std::int64_t>(match.query_index));
    converted.keypoint_index_b = static_cast<std::size_t>(static_cast<std::int64_t>(match.train_index));
    converted.distance = static_cast<float>(match.distance);
    result.push_back(converted);
  }
  return result;
}

std::vector<KeypointMatch> matchUnguidedHamming(const ImageMatchingData& query, const ImageMatchingData& train,
                                                double ratio_test, bool bidirectional) {
  const std::size_t query_count = query.descriptorCount();
  const std::size_t train_count = train.descriptorCount();
  RASSERT(query_count > 0U, 0x8e61b0d49c2f7a53ULL, query.image_index);
  RASSERT(train_count > 0U, 0x2a7d5c08f1e39b64ULL, train.image_index);
  RASSERT(query.descriptor_bit_count == train.descriptor_bit_count, 0xf35e92a1b06cd874ULL, query.descriptor_bit_count,
          train.descriptor_bit_count);
  const HammingMatchResult gpu_result = unguidedPairCall(
      query, query_count, train, train_count, {ratio_test, bidirectional, kUnguidedMaxAngleDegrees, false});
  RASSERT(gpu_result.executed, 0x6b0f2e9d47a1c358ULL, gpu_result.error);
  return toKeypointMatches(gpu_result.matches);
}

BasicMatchSets matchUnguidedHammingBasicSets(const ImageMatchingData& query, const ImageMatchingData& train,
                                             double ratio_test) {
  const std::size_t query_count = query.descriptorCount();
  const std::size_t train_count = train.descriptorCount();
  RASSERT(query_count > 0U && train_count > 0U && query.descriptor_bit_count == train.descriptor_bit_count,
          0x17c4a9e02b5fd683ULL, query_count, train_count, query.descriptor_bit_count, train.descriptor_bit_count);
  const HammingMatchResult gpu_result =
      unguidedPairCall(query, query_count, train, train_count, {ratio_test, true, kUnguidedMaxAngleDegrees, false});
  RASSERT(gpu_result.executed, 0x93a5f17c0e2d4b68ULL, gpu_result.error);
  RASSERT(train_count <= std::numeric_limits<std::uint64_t>::max() / 2U &&
              query_count <= std::numeric_limits<std::uint64_t>::max() / (2U * train_count),
          0x5de0c83b9a4f1726ULL, query_count, train_count);
  BasicMatchSets sets;
  sets.ratio_matches = toKeypointMatches(gpu_result.ratio_matches);
  sets.reciprocal_matches = toKeypointMatches(gpu_result.matches);
  sets.directional_candidate_count = 2U * query_count * train_count;
  return sets;
}

std::vector<KeypointMatch> matchGuidedHamming(const ImageMatchingData& query_fine, const ImageMatchingData& train_fine,
                                              const std::vector<CudaGuidedHammingPrediction>& forward_predictions,
                                              const std::vector<CudaGuidedHammingPrediction>* reverse_predictions,
                                              double ratio_test, bool bidirectional, double max_angle_degrees,
                                              GuidedMatchDiagnostics* diagnostics) {
  const std::size_t query_count = query_fine.descriptorCount();
  const std::size_t train_count = train_fine.descriptorCount();
  RASSERT(query_count > 0U, 0xa2c61e4f70db9835ULL, query_fine.image_index);
  RASSERT(train_count > 0U, 0x3f8b07d5c21ae964ULL, train_fine.image_index);
  RASSERT(query_fine.descriptor_bit_count == train_fine.descriptor_bit_count, 0xd46a93e0b5c27f18ULL,
          query_fine.descriptor_bit_count, train_fine.descriptor_bit_count);
  RASSERT(forward_predictions.size() == query_count, 0x7c15f2a8e903d6b4ULL, forward_predictions.size(), query_count);
  const std::vector<std::uint8_t> query_block = flattenDescriptors(query_fine);
  const std::vector<std::uint8_t> train_block = flattenDescriptors(train_fine);

  // The keypoint rows must cover the descriptor rows (the stages keep them one to one).
  RASSERT(train_fine.keypoints.size() >= train_count, 0x0b9e4d71a6c3f528ULL, train_fine.keypoints.size(), train_count);
  std::vector<CudaKeypoint> train_keypoints;
  train_keypoints.reserve(train_count);
  for (std::size_t i = 0; i < train_count; ++i) {
    train_keypoints.push_back(keypointRecord(train_fine.keypoints[i]));
  }
  std::vector<CudaGuidedHammingPrediction> default_reverse;
  std::vector<CudaKeypoint> query_keypoints;
  const std::vector<CudaGuidedHammingPrediction>* reverse = nullptr;
  if (bidirectional) {
    if (reverse_predictions != nullptr) {
      RASSERT(reverse_predictions->size() == train_count, 0xe8207b3c5f14ad96ULL, reverse_predictions->size(),
              train_count);
      reverse = reverse_predictions;
    } else {
      default_reverse.assign(train_count, CudaGuidedHammingPrediction{0.0F, 0.0F, 1e9F, 0.0F, 0.0F, 1e9F});
      reverse = &default_reverse;
    }
    RASSERT(query_fine.keypoints.size() >= query_count, 0x59d3a0e8c7b1264fULL, query_fine.keypoints.size(),
            query_count);
    query_keypoints.reserve(query_count);
    for (std::size_t i = 0; i < query_count; ++i) {
      query_keypoints.push_back(keypointRecord(query_fine.keypoints[i]));
    }
  }
  const HammingMatcherConfig config{ratio_test, bidirectional, static_cast<float>(max_angle_degrees), false};
  const DescriptorView query_view = denseView(query_block, query_count, query_fine.descriptor_bit_count);
  const DescriptorView train_view = denseView(train_block, train_count, train_fine.descriptor_bit_count);
  const PredictionView forward_view{forward_predictions.data(), query_count};
  const KeypointView train_keypoint_view{train_keypoints.data(), train_count};
  const PredictionView reverse_view{reverse != nullptr ? reverse->data() : nullptr, train_count};
  const KeypointView query_keypoint_view{query_keypoints.data(), query_count};
  const PredictionView* reverse_argument = bidirectional ? &reverse_view : nullptr;
  const KeypointView* query_keypoint_argument = bidirectional ? &query_keypoint_view : nullptr;

  const Clock::time_point start = Clock::now();
  const HammingMatchResult gpu_result =
      vulkanRoute() ? matchBinaryDescriptorsGuidedTilesVulkan(query_view, train_view, forward_view, train_keypoint_view,
                                                              reverse_argument, query_keypoint_argument, config)
                    : cudaHammingMatcherRoutes()->match_guided(query_view, train_view, forward_view,
                                                               train_keypoint_view, reverse_argument,
                                                               query_keypoint_argument, config);
  const std::uint64_t nanoseconds = elapsedNanoseconds(start);
  if (diagnostics != nullptr) {
    *diagnostics = {gpu_result.directional_candidate_count, nanoseconds, 1};
  }
  RASSERT(gpu_result.executed, 0x2c9f6b18e0a7d453ULL, gpu_result.error, query_count, train_count);
  return toKeypointMatches(gpu_result.matches);
}

bool basicMatchingProfileEnabled() {
  static const bool enabled = [] {
    const char* value = std::getenv("HALVESTRA_BASIC_MATCHING_PROFILE");
    return value != nullptr && std::string_view(value) == "1";
  }();
  return enabled;
}

void resetBasicMatchingProfile() { threadProfileCounters() = {}; }

BasicMatchingProfileCounters basicMatchingProfileSnapshot() { return threadProfileCounters(); }

}  // namespace halvestra::algorithms
