#include "algorithms/keypoints_matching/matching_types.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/testing/failure_text.h"

namespace halvestra::algorithms {
namespace {

// Track building writes a skipped pair as a default record with its image indices and verified cleared,
// and the matchers rely on fresh records being verified, unscored and without fiducial support.
TEST(MatchingTypesTest, DefaultRecordsAreVerifiedUnscoredAndNatural) {
  const PairwiseMatches pair;
  EXPECT_EQ(pair.image_index_a, 0U);
  EXPECT_EQ(pair.image_index_b, 0U);
  EXPECT_TRUE(pair.matches.empty());
  EXPECT_EQ(pair.selection_score, -1);
  EXPECT_EQ(pair.fiducial_correspondence_count, 0U);
  EXPECT_EQ(pair.distinct_fiducial_tag_count, 0U);
  EXPECT_EQ(pair.effective_support, 0U);
  EXPECT_TRUE(pair.verified);

  const KeypointMatch match;
  EXPECT_TRUE(validCorrespondenceEvidence(match.evidence));
  EXPECT_EQ(match.evidence.source, CorrespondenceEvidenceSource::NaturalFeature);
  EXPECT_FALSE(hasWeightedCorrespondenceEvidence({{match.evidence}}));

  const PairSupportRow row;
  EXPECT_LT(row.selection_score, 0);
  EXPECT_FALSE(row.verified);
}

ImageMatchingData rows(std::int32_t bits, std::size_t count) {
  ImageMatchingData image;
  image.descriptor_bit_count = bits;
  image.descriptors_binary_packed.assign(count, std::vector<std::uint8_t>(static_cast<std::size_t>(bits > 0 ? bits / 8 : 0), 0));
  return image;
}

// descriptorCount checks the bit count, every row, the masks and the additional rows, in that order,
// and returns the number of rows; it does not compare the keypoints.
TEST(MatchingTypesTest, DescriptorCountValidatesRowsMasksAndAdditionalRows) {
  EXPECT_EQ(rows(256, 0).descriptorCount(), 0U);
  EXPECT_EQ(rows(128, 3).descriptorCount(), 3U);

  struct Case {
    std::string name;
    std::function<void(ImageMatchingData&)> change;
    std::string condition;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"zero bits", [](ImageMatchingData& d) { d.descriptor_bit_count = 0; }, "descriptor_bit_count > 0"},
      {"12 bits", [](ImageMatchingData& d) { d.descriptor_bit_count = 12; }, "descriptor_bit_count % 8 == 0"},
      {"short row", [](ImageMatchingData& d) { d.descriptors_binary_packed[1].pop_back(); },
       "descriptors_binary_packed[i].size() == row_bytes"},
      {"masks", [](ImageMatchingData& d) { d.basic_bucket_membership_masks = {1, 2, 4}; }, ""},
      {"mask count", [](ImageMatchingData& d) { d.basic_bucket_membership_masks = {1, 2}; },
       "basic_bucket_membership_masks.size() == descriptors_binary_packed.size()"},
      {"zero mask", [](ImageMatchingData& d) { d.basic_bucket_membership_masks = {1, 0, 4}; },
       "basic_bucket_membership_masks[i] != 0U"},
      {"additional rows", [](ImageMatchingData& d) {
         d.additional_descriptor_bit_count = 64;
         d.additional_descriptors_binary_packed.assign(3, std::vector<std::uint8_t>(8, 0));
       }, ""},
      {"additional rows unchecked without bits", [](ImageMatchingData& d) {
         d.additional_descriptors_binary_packed.assign(1, std::vector<std::uint8_t>(5, 0));
       }, ""},
      {"additional 12 bits", [](ImageMatchingData& d) { d.additional_descriptor_bit_count = 12; },
       "additional_descriptor_bit_count % 8 == 0"},
      {"additional count", [](ImageMatchingData& d) {
         d.additional_descriptor_bit_count = 64;
         d.additional_descriptors_binary_packed.assign(2, std::vector<std::uint8_t>(8, 0));
       }, "additional_descriptors_binary_packed.size() == descriptors_binary_packed.size()"},
      {"additional short row", [](ImageMatchingData& d) {
         d.additional_descriptor_bit_count = 64;
         d.additional_descriptors_binary_packed.assign(3, std::vector<std::uint8_t>(8, 0));
         d.additional_descriptors_binary_packed[2].resize(7);
       }, "additional_descriptors_binary_packed[i].size() == add_row_bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImageMatchingData image = rows(128, 3);
    c.change(image);
    if (c.condition.empty()) {
      EXPECT_EQ(image.descriptorCount(), 3U);
    } else {
      EXPECT_EQ(halvestra::testing::assertCondition([&] { image.descriptorCount(); }), c.condition);
    }
  }
}

}  // namespace
}  // namespace halvestra::algorithms

namespace halvestra::algorithms {
namespace {

// The accounting counts reserved capacity with fixed element sizes, independent of the host's layout.
TEST(MatchingTypesTest, PayloadSizeCountsReservedCapacity) {
  MatchingSourceImage source;
  source.keypoints.reserve(3);
  source.descriptors.reserve(2);
  source.semantic_flags.reserve(5);
  EXPECT_EQ(PayloadSize{}(source), 3U * 36U + 2U * 256U + 5U * 4U);

  ImageMatchingData image;
  image.keypoints.resize(2);
  image.semantic_flags.resize(2);
  image.basic_bucket_membership_masks.resize(2, 1U);
  image.descriptors_binary_packed.assign(2, std::vector<std::uint8_t>(32, 0));
  image.additional_descriptors_binary_packed.reserve(4);
  image.additional_descriptors_binary_packed.assign(1, std::vector<std::uint8_t>(16, 0));
  const std::uint64_t image_bytes = 2U * 36U + 2U * 4U + 2U * 8U + 2U * 24U + 2U * 32U + 4U * 24U + 16U;
  ASSERT_EQ(image.additional_descriptors_binary_packed.capacity(), 4U);
  EXPECT_EQ(PayloadSize{}(image), image_bytes);

  // A copy holds exactly its rows: 1 additional row slot instead of 4.
  MatchingStageImage stage{image, {0, 1}};
  const std::uint64_t copied_bytes = image_bytes - 3U * 24U;
  EXPECT_EQ(PayloadSize{}(stage), copied_bytes + 2U * 8U);
  std::array<MatchingStageImage, 3> stages{stage, MatchingStageImage{}, stage};
  EXPECT_EQ(PayloadSize{}(stages), 2U * (copied_bytes + 16U));

  std::vector<PairwiseMatches> pairs(2);
  pairs[1].matches.resize(3);
  EXPECT_EQ(PayloadSize{}(pairs), 2U * 80U + 3U * 48U);

  LoadedPairBatch batch;
  batch.endpoints = {4, 7};
  batch.images = {image, image};
  batch.guides = {image};
  batch.detector_rows = {{1, 2, 3}, {}};
  batch.guide_row_maps = {{5}};
  batch.local_pairs = {{0, 1}};
  batch.guide_pairs = pairs;
  EXPECT_EQ(PayloadSize{}(batch), 2U * 8U + 2U * 152U + 1U * 152U + 2U * 24U + 1U * 24U + 16U +
                                      (2U * 80U + 3U * 48U) + 3U * copied_bytes + 3U * 8U + 1U * 8U);
}

TEST(MatchingTypesTest, MatchingConfigDefaults) {
  const MatchingConfig config;
  EXPECT_EQ(config.ratio_test, 0.75);
  EXPECT_EQ(config.min_verified_inliers, 24);
  EXPECT_FALSE(config.same_class);
  EXPECT_EQ(config.guided_neighbor_count, 10);
  EXPECT_EQ(config.guided_scale_tolerance, 2.0);
  EXPECT_EQ(config.guided_max_angle_degrees, 30.0);
  EXPECT_EQ(config.fine_parallel_pairs, 4);
  EXPECT_EQ(config.big_cluster_k, 11);
  EXPECT_EQ(config.big_cluster_threshold, 0.5);
  EXPECT_EQ(config.cluster_cell_target, 0);
  EXPECT_EQ(config.approx_big_cluster_cell_radius, 1);
  EXPECT_EQ(config.gpu_min_support, -1);
  EXPECT_EQ(static_cast<int>(MatchingDataStage::Fine), 2);

  // An empty callback that a run needs is the standard bad call.
  const MatchingSources sources;
  EXPECT_THROW(sources.stage_image(MatchingDataStage::Basic, 0), std::bad_function_call);
}

}  // namespace
}  // namespace halvestra::algorithms
