#pragma once

// A matching stage from quantized descriptors: which keypoint rows of one image a stage keeps (a
// spatially balanced subset up to a budget, keypoints that carry the required semantic flags first),
// the stage images built from keypoints and quantized descriptor sets, and a small coarse-matching
// session over descriptors quantized with a trained model, for callers that compare a few images
// without the streamed matching pipeline:
//
//   ExplicitCoarseMatchingSession session = prepareExplicitCoarseMatchingWithModel(
//       keypoints, descriptors, sizes, 4000, model, MatchingConfig{});
//   for (const PairwiseMatches& pair : matchExplicitCoarsePairs(session, {{0, 1}, {1, 2}})) { ... }

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "algorithms/keypoints_detector/sift_features.h"
#include "algorithms/keypoints_matching/matching_types.h"
#include "algorithms/keypoints_matching/quantization/descriptors_quantization.h"
#include "base/gpu/gpu_execution_api.h"

namespace halvestra::algorithms {

// The kept keypoint indices. With required flags the flags must be valid, one per keypoint; a keypoint
// is a priority keypoint when all required bits are set. With 0 < maximum_keypoints < keypoint count
// the spatially balanced subset of that size (priority keypoints first), otherwise every index in order.
std::vector<std::size_t> selectMatchingStageKeypointIndices(std::span<const SiftKeypoint> keypoints,
                                                            std::int32_t image_width, std::int32_t image_height,
                                                            std::int32_t maximum_keypoints,
                                                            std::span<const std::uint32_t> semantic_flags,
                                                            std::uint32_t priority_required_flags);

// One stage image per image (image_index = its position): the selected keypoints of each image (up to
// maximum_keypoints, see selectMatchingStageKeypointIndices) with their codes of expected_bit_count bits
// from quantized_all (the additional codes when use_additional_descriptors), and, when given, their
// bucket masks (each non-zero) and semantic flags. bucket_masks and semantic_flags: empty, or one list
// per image; priority_required_flags needs the flags.
std::vector<ImageMatchingData> buildMatchingStageFromQuantized(
    const std::vector<QuantizedDescriptorSet>& quantized_all, const std::vector<std::vector<SiftKeypoint>>& keypoints,
    const std::vector<std::pair<std::int32_t, std::int32_t>>& image_sizes, std::int32_t maximum_keypoints,
    std::int32_t expected_bit_count, bool use_additional_descriptors,
    const std::vector<std::vector<std::uint64_t>>& bucket_masks,
    const std::vector<std::vector<std::uint32_t>>& semantic_flags, std::uint32_t priority_required_flags);

// A coarse matching session: the stage images of a fixed image set, quantized with one model.
struct ExplicitCoarseMatchingSession {
  base::gpu::GpuExecutionApi gpu_api = base::gpu::GpuExecutionApi::Cuda;  // back end the model was built for
  MatchingConfig config;                                                    // configuration of every match call
  std::vector<ImageMatchingData> features;                                  // one per image, in input order
};

// Quantizes every image's descriptors with the model (256 bits) and builds its 256-bit stage images of
// at most maximum_keypoints keypoints (> 0).
ExplicitCoarseMatchingSession prepareExplicitCoarseMatchingWithModel(
    const std::vector<std::vector<SiftKeypoint>>& keypoints,
    const std::vector<std::vector<SiftDescriptor>>& per_image_descriptors,
    const std::vector<std::pair<std::int32_t, std::int32_t>>& image_sizes, std::int32_t maximum_keypoints,
    const DescriptorQuantizationModel& model, const MatchingConfig& config);

// Coarse matching of the given pairs of session images (distinct, inside the session) on the calling
// thread's device, with the session's back end for the duration of the call.
std::vector<PairwiseMatches> matchExplicitCoarsePairs(const ExplicitCoarseMatchingSession& session,
                                                      const std::vector<ImageIndexPair>& pairs);

}  // namespace halvestra::algorithms
