// The feature filters before matching, the matching stage's keypoint selection and the keypoint
// semantic flag helpers they rest on.

#include "algorithms/keypoints_matching/feature_matching_pipeline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "algorithms/keypoints_detector/keypoint_semantics.h"
#include "algorithms/keypoints_matching/matching/matching.h"
#include "base/testing/failure_text.h"

namespace halvestra::algorithms {
namespace {

using base::image::Image;
using base::image::PixelFormat;
using halvestra::testing::assertCondition;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

SiftKeypoint at(float x, float y) {
  SiftKeypoint keypoint;
  keypoint.x = x;
  keypoint.y = y;
  keypoint.scale = 2.0F;
  keypoint.response = 1.0F;
  return keypoint;
}

SiftDescriptor named(std::uint16_t name) {
  SiftDescriptor descriptor{};
  descriptor[0] = name;
  return descriptor;
}

TEST(FeatureFilters, IgnoredMaskDropsRowsInOrder) {
  Image mask(20, 10, PixelFormat::Gray8);
  std::vector<SiftKeypoint> keypoints{at(1.5F, 1.5F), at(12.7F, 3.2F), at(19.9F, 9.9F)};
  std::vector<SiftDescriptor> descriptors{named(0), named(1), named(2)};
  EXPECT_EQ(filterSiftFeaturesByIgnoredMask(keypoints, descriptors, mask), 0U);
  mask.data()[3 * 20 + 12] = 255;  // (12.7, 3.2) is looked up at (12, 3)
  EXPECT_EQ(filterSiftFeaturesByIgnoredMask(keypoints, descriptors, mask), 1U);
  ASSERT_EQ(descriptors.size(), 2U);
  EXPECT_EQ(descriptors[1][0], 2U);
  mask.data()[1 * 20 + 1] = 128;
  EXPECT_EQ(assertCondition([&] { filterSiftFeaturesByIgnoredMask(keypoints, descriptors, mask); }),
            "maskValue == 0U || maskValue == 255U");
  std::vector<SiftKeypoint> outside{at(-0.5F, 2.0F)};
  std::vector<SiftDescriptor> one{named(0)};
  EXPECT_THAT(assertCondition([&] { filterSiftFeaturesByIgnoredMask(outside, one, mask); }), HasSubstr("x >= 0 && y >= 0"));
  std::vector<SiftKeypoint> none;
  std::vector<SiftDescriptor> no_rows;
  EXPECT_EQ(filterSiftFeaturesByIgnoredMask(none, no_rows, mask), 0U);
}

TEST(FeatureFilters, RowRetentionKeepsRowsAligned) {
  DetectedImageFeatures image;
  for (int i = 0; i < 5000; ++i) {
    image.keypoints.push_back(at(static_cast<float>((i * 37) % 1000) + 0.5F, static_cast<float>((i * 91) % 800) + 0.5F));
    image.descriptors.push_back(named(static_cast<std::uint16_t>(i)));
    image.semantic_flags.push_back(i % 3 == 0 ? 3U : 1U);
  }
  for (const std::int32_t cap : {0, -1, 5000, 6000}) {
    EXPECT_EQ(retainSpatialDetectorRows(image, 1000, 800, cap, 0).keypoints.size(), 5000U) << cap;
  }
  const DetectedImageFeatures kept = retainSpatialDetectorRows(image, 1000, 800, 3000, base::kKeypointPerson | 1U);
  ASSERT_EQ(kept.keypoints.size(), 3000U);
  ASSERT_EQ(kept.descriptors.size(), 3000U);
  ASSERT_EQ(kept.semantic_flags.size(), 3000U);
  std::size_t people = 0;
  for (std::size_t r = 0; r < kept.keypoints.size(); ++r) {
    const std::uint16_t source = kept.descriptors[r][0];
    EXPECT_EQ(kept.keypoints[r].x, image.keypoints[source].x);
    EXPECT_EQ(kept.semantic_flags[r], image.semantic_flags[source]);
    people += kept.semantic_flags[r] == 3U ? 1U : 0U;
  }
  EXPECT_EQ(people, 1667U);  // every priority row fits the cap
  DetectedImageFeatures unflagged = image;
  unflagged.semantic_flags.clear();
  EXPECT_THAT(assertCondition([&] { retainSpatialDetectorRows(unflagged, 1000, 800, 3000, 1U); }),
              HasSubstr("flags.size() == row_count"));
}

TEST(FeatureFilters, StageSelectionMasksPriorityRows) {
  const std::vector<SiftKeypoint> keypoints{at(1, 1), at(50, 50), at(90, 10), at(10, 90)};
  EXPECT_THAT(selectMatchingStageKeypointIndices(keypoints, 100, 100, 10, {}, 0), ElementsAre(0, 1, 2, 3));
  const std::vector<std::uint32_t> flags{0, 1, 3, 1};
  // Required 3: only keypoint 2 is a priority row and comes first.
  EXPECT_EQ(selectMatchingStageKeypointIndices(keypoints, 100, 100, 1, flags, 3).front(), 2U);
  const std::vector<std::uint32_t> bad{0, 2, 3, 1};
  EXPECT_EQ(assertCondition([&] { selectMatchingStageKeypointIndices(keypoints, 100, 100, 2, bad, 1); }),
            "validKeypointSemanticFlags(value)");
  EXPECT_EQ(assertCondition([&] { selectMatchingStageKeypointIndices(keypoints, 0, 100, 2, {}, 0); }),
            "image_width > 0 && image_height > 0");
}

TEST(KeypointSemantics, ClassifiesCentresAndChecksFlags) {
  Image people(10, 10, PixelFormat::Gray8);
  people.data()[3 * 10 + 4] = 255;
  EXPECT_THAT(classifyPersonKeypointCenters(std::vector<SiftKeypoint>{at(4.9F, 3.1F), at(0.0F, 0.0F)}, people),
              ElementsAre(3U, 1U));
  people.data()[0] = 7;
  EXPECT_EQ(assertCondition([&] { classifyPersonKeypointCenters(std::vector<SiftKeypoint>{at(0.5F, 0.5F)}, people); }),
            "value==0 || value==255");
  EXPECT_THAT(assertCondition([&] { classifyPersonKeypointCenters(std::vector<SiftKeypoint>{at(10.0F, 0.5F)}, people); }),
              HasSubstr("point.x<membership.width()"));
  EXPECT_NO_THROW(validateKeypointPriorityFlags({}, 5, 0));
  EXPECT_THAT(assertCondition([&] { validateKeypointPriorityFlags(std::vector<std::uint32_t>{1U}, 1, 4U); }),
              HasSubstr("(required_flags & ~kKnownKeypointSemanticFlags) == 0U"));
  EXPECT_EQ(assertCondition([] { validateClassifiedKeypointFlags(0U); }), "(value & kKeypointPersonClassified) != 0U");
}

}  // namespace
}  // namespace halvestra::algorithms
