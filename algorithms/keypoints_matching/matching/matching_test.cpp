#include "algorithms/keypoints_matching/matching/matching.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <Eigen/Core>

#include <random>
#include <string>
#include <vector>

#include "algorithms/keypoints_matching/feature_matching_pipeline.h"
#include "algorithms/keypoints_matching/matching/matching_pipeline_config.h"
#include "algorithms/keypoints_matching/matching/testing/hamming_test_codes.h"
#include "algorithms/keypoints_matching/matching/testing/reference_cuda_routes.h"
#include "algorithms/keypoints_matching/testing/stage_image_inputs.h"
#include "base/testing/failure_text.h"

namespace halvestra::algorithms {
namespace {

using ::testing::ElementsAre;
using halvestra::testing::assertCondition;

std::vector<SiftKeypoint> keypointsAlongX(std::size_t count) {
  std::vector<SiftKeypoint> keypoints(count);
  for (std::size_t i = 0; i < count; ++i) {
    keypoints[i].x = 10.0F + 20.0F * static_cast<float>(i);
    keypoints[i].y = 5.0F;
    keypoints[i].response = 1.0F;
  }
  return keypoints;
}

// Row r of every code set is r repeated; the additional rows are 100 + r.
QuantizedDescriptorSet codesOf(std::size_t rows) {
  QuantizedDescriptorSet set;
  set.primary_bits = 256;
  set.additional_bits = 128;
  for (std::size_t r = 0; r < rows; ++r) {
    set.primary_codes.emplace_back(32, static_cast<std::uint8_t>(r));
    set.additional_codes.emplace_back(16, static_cast<std::uint8_t>(100 + r));
  }
  return set;
}

TEST(MatchingStageTest, StageImagesKeepTheSelectedRowsInSelectionOrder) {
  const std::vector<std::vector<SiftKeypoint>> keypoints{keypointsAlongX(4), keypointsAlongX(2)};
  const std::vector<QuantizedDescriptorSet> codes{codesOf(4), codesOf(2)};
  const std::vector<std::pair<std::int32_t, std::int32_t>> sizes{{100, 20}, {60, 30}};
  const std::vector<std::vector<std::uint64_t>> masks{{1, 2, 4, 8}, {3, 5}};
  const std::vector<std::vector<std::uint32_t>> flags{{0, 1, 3, 1}, {}};
  for (const std::int32_t maximum : {0, -1, 4, 9}) {
    const std::vector<ImageMatchingData> stage =
        buildMatchingStageFromQuantized(codes, keypoints, sizes, maximum, 256, false, masks, flags, 0U);
    ASSERT_EQ(stage.size(), 2U);
    EXPECT_EQ(stage[1].image_index, 1U);
    EXPECT_EQ(stage[1].width, 60);
    EXPECT_EQ(stage[0].keypoints.size(), 4U);
    EXPECT_EQ(stage[0].descriptors_binary_packed[2], std::vector<std::uint8_t>(32, 2));
    EXPECT_THAT(stage[0].basic_bucket_membership_masks, ElementsAre(1U, 2U, 4U, 8U));
    EXPECT_THAT(stage[0].semantic_flags, ElementsAre(0U, 1U, 3U, 1U));
    EXPECT_TRUE(stage[1].semantic_flags.empty());
    EXPECT_EQ(stage[0].additional_descriptor_bit_count, 0);
  }
  // The 128-bit additional rows of a 256-bit set.
  const std::vector<ImageMatchingData> basic =
      buildMatchingStageFromQuantized(codes, keypoints, sizes, 0, 128, true, {}, {}, 0U);
  EXPECT_EQ(basic[0].descriptor_bit_count, 128);
  EXPECT_EQ(basic[0].descriptors_binary_packed[3], std::vector<std::uint8_t>(16, 103));
  // Two of four with the person keypoint first: the selected rows' codes follow the selection.
  const std::vector<std::vector<std::uint32_t>> all_flags{{0, 1, 3, 1}, {1, 1}};
  const std::vector<ImageMatchingData> two =
      buildMatchingStageFromQuantized(codes, keypoints, sizes, 2, 256, false, masks, all_flags, 3U);
  ASSERT_EQ(two[0].keypoints.size(), 2U);
  for (std::size_t k = 0; k < 2; ++k) {
    const auto row = static_cast<std::size_t>(two[0].descriptors_binary_packed[k][0]);
    EXPECT_EQ(two[0].keypoints[k].x, keypoints[0][row].x);
    EXPECT_EQ(two[0].basic_bucket_membership_masks[k], masks[0][row]);
  }
  EXPECT_EQ(two[0].descriptors_binary_packed[0][0], 2U);
}

TEST(MatchingStageTest, StagePreconditions) {
  const std::vector<std::vector<SiftKeypoint>> keypoints{keypointsAlongX(2)};
  const std::vector<QuantizedDescriptorSet> codes{codesOf(2)};
  const std::vector<std::pair<std::int32_t, std::int32_t>> sizes{{100, 20}};
  const auto build = [&](std::int32_t bits, const std::vector<std::vector<std::uint64_t>>& masks,
                         const std::vector<std::vector<std::uint32_t>>& flags, std::uint32_t required,
                         const std::vector<QuantizedDescriptorSet>& sets) {
    return buildMatchingStageFromQuantized(sets, keypoints, sizes, 0, bits, false, masks, flags, required);
  };
  EXPECT_EQ(assertCondition([&] { build(256, {}, {}, 0U, {}); }), "quantized_all.size() == image_count");
  EXPECT_EQ(assertCondition([&] { build(0, {}, {}, 0U, codes); }), "expected_bit_count > 0");
  EXPECT_EQ(assertCondition([&] { build(12, {}, {}, 0U, codes); }), "expected_bit_count % 8 == 0");
  EXPECT_EQ(assertCondition([&] { build(128, {}, {}, 0U, codes); }), "source_bit_count == expected_bit_count");
  EXPECT_EQ(assertCondition([&] { build(256, {{1, 0}}, {}, 0U, codes); }),
            "idx < source_masks.size() && source_masks.at(idx) != 0U");
  EXPECT_EQ(assertCondition([&] { build(256, {}, {}, 1U, codes); }),
            "(semantic_flags.empty() || semantic_flags.size() == image_count) && (priority_required_flags == 0U || semantic_flags.size() == image_count)");
  EXPECT_EQ(assertCondition([&] { build(256, {}, {{1, 2}}, 1U, codes); }), "validKeypointSemanticFlags(value)");
  std::vector<QuantizedDescriptorSet> short_set{codesOf(1)};
  EXPECT_EQ(assertCondition([&] { build(256, {}, {}, 0U, short_set); }), "source_packed.size() == kp.size()");
}

// A model whose rotated values are the descriptor values minus one half: identity components and
// rotations, applied on the CPU.
DescriptorQuantizationModel identityModel(std::int32_t bits) { return testing::identityQuantizationModel(bits); }

std::vector<SiftDescriptor> randomHalfRows(std::size_t rows, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> value(0.0F, 1.0F);
  std::vector<SiftDescriptor> out(rows);
  for (SiftDescriptor& row : out) {
    for (std::uint16_t& half : row) {
      half = Eigen::numext::bit_cast<std::uint16_t>(Eigen::half(value(random)));
    }
  }
  return out;
}

// Two frames that share 40 descriptors at the same positions: the session matches them on the calling
// thread with its model's back end.
TEST(MatchingStageTest, ExplicitCoarseSessionMatchesListedPairs) {
  testing::ScopedReferenceCudaRoutes cuda;
  std::vector<SiftDescriptor> first = randomHalfRows(60, 1);
  std::vector<SiftDescriptor> second = randomHalfRows(60, 2);
  std::copy_n(first.begin(), 40, second.begin());
  std::vector<SiftKeypoint> keypoints(60);
  std::mt19937 random(3);
  for (SiftKeypoint& keypoint : keypoints) {
    keypoint.x = static_cast<float>(random() % 300);
    keypoint.y = static_cast<float>(random() % 200);
    keypoint.response = 1.0F;
  }
  MatchingConfig config;
  config.min_verified_inliers = 10;
  const ExplicitCoarseMatchingSession session = prepareExplicitCoarseMatchingWithModel(
      {keypoints, keypoints, keypoints}, {first, second, randomHalfRows(60, 4)}, {{320, 240}, {320, 240}, {320, 240}},
      4000, identityModel(256), config);
  ASSERT_EQ(session.features.size(), 3U);
  EXPECT_EQ(session.features[2].image_index, 2U);
  EXPECT_EQ(session.features[0].descriptor_bit_count, 256);
  std::vector<PairwiseMatches> result;
  testing::capturedStdout([&] { result = matchExplicitCoarsePairs(session, {{1, 0}, {0, 2}}); });
  ASSERT_FALSE(result.empty());
  EXPECT_EQ(result[0].image_index_a, 1U);
  EXPECT_EQ(result[0].image_index_b, 0U);
  EXPECT_GE(result[0].matches.size(), 35U);
  EXPECT_TRUE(result[0].verified);
  for (const KeypointMatch& match : result[0].matches) {
    EXPECT_EQ(match.keypoint_index_a, match.keypoint_index_b);
  }

  EXPECT_EQ(assertCondition([&] { matchExplicitCoarsePairs(session, {{0, 1}, {2, 2}}); }),
            "pair.first < session.features.size() && pair.second < session.features.size() && pair.first != pair.second");
  EXPECT_EQ(assertCondition([&] { matchExplicitCoarsePairs(session, {{0, 3}}); }),
            "pair.first < session.features.size() && pair.second < session.features.size() && pair.first != pair.second");
  EXPECT_EQ(cuda.log().pair_calls, 2);
  const std::string prepare =
      "imageCount > 0U && per_image_descriptors.size() == imageCount && image_sizes.size() == imageCount && maximum_keypoints > 0 && model.config.bit_count == 256";
  EXPECT_EQ(assertCondition([&] { prepareExplicitCoarseMatchingWithModel({}, {}, {}, 10, identityModel(256), config); }), prepare);
  EXPECT_EQ(assertCondition([&] { prepareExplicitCoarseMatchingWithModel({keypoints}, {first}, {{320, 240}}, 0, identityModel(256), config); }), prepare);
  EXPECT_EQ(assertCondition([&] { prepareExplicitCoarseMatchingWithModel({keypoints}, {first}, {{320, 240}}, 10, identityModel(128), config); }), prepare);
}

TEST(MatchingPipelineConfigTest, DefaultsAreAValidStreamedConfiguration) {
  const MatchingPipelineConfig config;
  EXPECT_EQ(config.basic_keypoint_limit, 3000);
  EXPECT_EQ(config.coarse_keypoint_limit, 10000);
  EXPECT_EQ(config.fine_keypoint_limit, 100000);
  EXPECT_EQ(config.basic_descriptor_bits, 128);
  EXPECT_EQ(config.coarse_descriptor_bits, 256);
  EXPECT_EQ(config.fine_descriptor_bits, 256);
  EXPECT_EQ(config.coarse_spanning_trees, 20);
  EXPECT_EQ(config.fine_spanning_trees, 18);
  EXPECT_EQ(config.matching.min_verified_inliers, 24);
  EXPECT_EQ(config.basic_min_verified_inliers, 8);
  EXPECT_EQ(config.basic_ratio_test, 0.75);
  EXPECT_EQ(config.basic_search_policy, BasicMatchingSearchPolicy::BatchedForwardReverse);
  EXPECT_EQ(config.basic_candidate_policy, BasicMatchingCandidatePolicy::Dense);
  EXPECT_FALSE(config.coarse_bucket_candidate_admission || config.fine_bucket_match_filter ||
               config.compare_basic_search_policies || config.run_full_basic_policy_comparison ||
               config.stop_after_basic_pair_selection);
  EXPECT_TRUE(config.basic_ratio_test_sweep.empty() && config.video_frame_metadata.empty() &&
              config.image_pair_partition_ids.empty() && config.temporal_physical_camera_ids.empty());
  EXPECT_EQ(config.video_coverage, 0U);
  EXPECT_EQ(config.temporal_key_moment_cap, 0U);
  EXPECT_EQ(config.priority_required_flags, 0U);

  const FeatureMatchingPipelineConfig pipeline;
  EXPECT_EQ(pipeline.gpu_api, base::gpu::GpuExecutionApi::Cuda);
  EXPECT_EQ(pipeline.detector.max_keypoints, 100000);
  EXPECT_EQ(pipeline.detector.keypoints_per_megapixel, 2000);
  EXPECT_EQ(pipeline.detector.peak_threshold, SiftKeypointsDetectorConfig{}.peak_threshold);
  EXPECT_EQ(pipeline.matching.fine_keypoint_limit, 100000);
  EXPECT_TRUE(pipeline.gpu_workers.devices.empty());
  EXPECT_EQ(pipeline.gpu_workers.gpu_workers_per_device, 1);
  EXPECT_EQ(pipeline.gpu_workers.queue_capacity_per_worker, 4U);
  EXPECT_EQ(pipeline.matching_gpu_workers_per_device, 2);
  EXPECT_EQ(pipeline.deterministic_seed, 2391U);
}

}  // namespace
}  // namespace halvestra::algorithms
