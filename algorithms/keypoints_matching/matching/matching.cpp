#include "algorithms/keypoints_matching/matching/matching.h"

#include "algorithms/keypoints_detector/keypoint_semantics.h"
#include "algorithms/keypoints_detector/spatial_keypoint_selection.h"
#include "algorithms/keypoints_matching/matching/coarse_matching.h"
#include "algorithms/keypoints_matching/matching/matching_backend.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms {

std::vector<std::size_t> selectMatchingStageKeypointIndices(std::span<const SiftKeypoint> keypoints,
                                                            std::int32_t image_width, std::int32_t image_height,
                                                            std::int32_t maximum_keypoints,
                                                            std::span<const std::uint32_t> semantic_flags,
                                                            std::uint32_t priority_required_flags) {
  RASSERT(image_width > 0 && image_height > 0, 0x3a7d0f95e2c6b184ULL, image_width, image_height);
  validateKeypointPriorityFlags(semantic_flags, keypoints.size(), priority_required_flags);
  std::vector<std::uint8_t> priority;
  if (priority_required_flags != 0U) {
    priority.reserve(keypoints.size());
    for (const std::uint32_t flags : semantic_flags) {
      priority.push_back((flags & priority_required_flags) == priority_required_flags ? 1U : 0U);
    }
  }
  const std::vector<std::uint64_t> selected =
      selectSpatiallyBalancedKeypointIndices(keypoints, image_width, image_height, maximum_keypoints, priority);
  return std::vector<std::size_t>(selected.begin(), selected.end());
}

std::vector<ImageMatchingData> buildMatchingStageFromQuantized(
    const std::vector<QuantizedDescriptorSet>& quantized_all, const std::vector<std::vector<SiftKeypoint>>& keypoints,
    const std::vector<std::pair<std::int32_t, std::int32_t>>& image_sizes, std::int32_t maximum_keypoints,
    std::int32_t expected_bit_count, bool use_additional_descriptors,
    const std::vector<std::vector<std::uint64_t>>& bucket_masks,
    const std::vector<std::vector<std::uint32_t>>& semantic_flags, std::uint32_t priority_required_flags) {
  const std::size_t image_count = keypoints.size();
  RASSERT(quantized_all.size() == image_count, 0x0d6e3b19f7a4c528ULL, quantized_all.size(), image_count);
  RASSERT(image_sizes.size() == image_count, 0x84c2f06a1e9d5b37ULL, image_sizes.size(), image_count);
  RASSERT(expected_bit_count > 0, 0x6a19d4e8b30f7c52ULL, expected_bit_count);
  RASSERT(expected_bit_count % 8 == 0, 0xf3b5071c9e6a2d84ULL, expected_bit_count);
  if (!bucket_masks.empty()) {
    RASSERT(bucket_masks.size() == image_count, 0x29e7a5c3d81f064bULL, bucket_masks.size(), image_count);
  }
  RASSERT((semantic_flags.empty() || semantic_flags.size() == image_count) && (priority_required_flags == 0U || semantic_flags.size() == image_count),
          0xb7401f6e25c9d8a3ULL, semantic_flags.size(), image_count, priority_required_flags);

  std::vector<ImageMatchingData> output;
  output.reserve(image_count);
  for (std::size_t i = 0; i < image_count; ++i) {
    const std::vector<SiftKeypoint>& kp = keypoints[i];
    const std::span<const std::uint32_t> flags =
        semantic_flags.empty() ? std::span<const std::uint32_t>() : std::span<const std::uint32_t>(semantic_flags[i]);
    const auto [width, height] = image_sizes[i];
    const std::vector<std::size_t> selected = selectMatchingStageKeypointIndices(
        kp, width, height, maximum_keypoints, flags, priority_required_flags);
    ImageMatchingData record;
    record.image_index = i;
    record.width = width;
    record.height = height;
    record.keypoints.reserve(selected.size());
    for (const std::size_t idx : selected) {
      record.keypoints.push_back(kp.at(idx));
    }
    if (!semantic_flags.empty() && !semantic_flags[i].empty()) {
      RASSERT(semantic_flags[i].size() == kp.size(), 0x5e83c0a7f4d2b169ULL, i, semantic_flags[i].size(), kp.size());
      record.semantic_flags.reserve(selected.size());
      for (const std::size_t idx : selected) {
        record.semantic_flags.push_back(semantic_flags[i].at(idx));
      }
    }
    if (!bucket_masks.empty()) {
      const std::vector<std::uint64_t>& source_masks = bucket_masks[i];
      RASSERT(source_masks.size() == kp.size(), 0x1c47e9b2d06a3f85ULL, i, source_masks.size(), kp.size());
      record.basic_bucket_membership_masks.reserve(selected.size());
      for (const std::size_t idx : selected) {
        RASSERT(idx < source_masks.size() && source_masks.at(idx) != 0U, 0xa2f8d6035be7c491ULL, i, idx);
        record.basic_bucket_membership_masks.push_back(source_masks[idx]);
      }
    }
    const QuantizedDescriptorSet& quantized = quantized_all[i];
    const std::int32_t source_bit_count =
        use_additional_descriptors ? quantized.additional_bits : quantized.primary_bits;
    const std::vector<std::vector<std::uint8_t>>& source_packed =
        use_additional_descriptors ? quantized.additional_codes : quantized.primary_codes;
    RASSERT(source_bit_count == expected_bit_count, 0x73d0b9e41c5fa628ULL, i, source_bit_count, expected_bit_count);
    RASSERT(source_packed.size() == kp.size(), 0xe96a2c58f1b03d47ULL, i, source_packed.size(), kp.size());
    record.descriptor_bit_count = source_bit_count;
    record.descriptors_binary_packed.reserve(selected.size());
    for (const std::size_t idx : selected) {
      record.descriptors_binary_packed.push_back(source_packed[idx]);
    }
    output.push_back(std::move(record));
  }
  return output;
}

ExplicitCoarseMatchingSession prepareExplicitCoarseMatchingWithModel(
    const std::vector<std::vector<SiftKeypoint>>& keypoints,
    const std::vector<std::vector<SiftDescriptor>>& per_image_descriptors,
    const std::vector<std::pair<std::int32_t, std::int32_t>>& image_sizes, std::int32_t maximum_keypoints,
    const DescriptorQuantizationModel& model, const MatchingConfig& config) {
  const std::size_t imageCount = keypoints.size();
  RASSERT(imageCount > 0U && per_image_descriptors.size() == imageCount && image_sizes.size() == imageCount && maximum_keypoints > 0 && model.config.bit_count == 256,
          0x4f21c8d7a06be359ULL, imageCount, per_image_descriptors.size(), image_sizes.size(), maximum_keypoints,
          model.config.bit_count);
  std::vector<QuantizedDescriptorSet> quantized;
  quantized.reserve(imageCount);
  for (const std::vector<SiftDescriptor>& descriptors : per_image_descriptors) {
    quantized.push_back(applyDescriptorQuantizationModel(descriptors, model));
  }
  ExplicitCoarseMatchingSession session;
  session.gpu_api = model.config.gpu_api;
  session.config = config;
  session.features = buildMatchingStageFromQuantized(quantized, keypoints, image_sizes, maximum_keypoints, 256, false,
                                                     {}, {}, 0U);
  return session;
}

std::vector<PairwiseMatches> matchExplicitCoarsePairs(const ExplicitCoarseMatchingSession& session,
                                                      const std::vector<ImageIndexPair>& pairs) {
  RASSERT(!session.features.empty(), 0x98b3e0f25d7c14a6ULL, pairs.size());
  for (const ImageIndexPair& pair : pairs) {
    RASSERT(pair.first < session.features.size() && pair.second < session.features.size() && pair.first != pair.second,
            0x3a6c9f1e08d5b274ULL, pair.first, pair.second, session.features.size());
  }
  const ScopedMatchingBackend backend(session.gpu_api);
  return matchCoarse(session.features, pairs, session.config, false, GpuWorkerExecutionConfig{}, nullptr);
}

}  // namespace halvestra::algorithms
