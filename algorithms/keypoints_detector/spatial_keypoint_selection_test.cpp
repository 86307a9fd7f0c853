#include "algorithms/keypoints_detector/spatial_keypoint_selection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "base/testing/failure_text.h"

namespace halvestra::algorithms {
namespace {

using Rows = std::vector<std::uint64_t>;

SiftKeypoint at(float x, float y, float scale = 1.0F, float response = 0.1F) {
  SiftKeypoint keypoint;
  keypoint.x = x;
  keypoint.y = y;
  keypoint.scale = scale;
  keypoint.response = response;
  return keypoint;
}

TEST(SpatialKeypointSelection, WithoutAUsefulLimitEveryIndexComesBackInOrder) {
  const std::vector<SiftKeypoint> keypoints = {at(5, 5), at(-3, 1), at(1e9F, 2)};  // outside: never examined
  for (const std::int32_t limit : {0, -4, 3, 10}) {
    EXPECT_EQ(selectSpatiallyBalancedKeypointIndices(keypoints, 100, 100, limit, {}), (Rows{0, 1, 2})) << limit;
  }
  const std::vector<std::uint8_t> bad = {0, 2, 1};
  halvestra::testing::expectRaise([&] { selectSpatiallyBalancedKeypointIndices(keypoints, 100, 100, 0, bad); },
                                  "value <= 1U");
  halvestra::testing::expectRaise([&] { selectSpatiallyBalancedKeypointIndices(keypoints, 0, 100, 0, {}); },
                                  "image_width > 0 && image_height > 0");
}

TEST(SpatialKeypointSelection, DealsTheBudgetOverCellsAndOrdersACellByScaleThenResponse) {
  // A 23 x 23 grid over 230 x 230: cells are 10 pixels wide. Left cell (0, 0): four keypoints;
  // right neighbour (1, 0): one.
  const std::vector<SiftKeypoint> keypoints = {at(1, 1, 1.0F), at(2, 2, 3.0F), at(3, 3, 2.0F), at(4, 4, 2.0F, -0.5F),
                                               at(15, 5, 1.0F)};
  // Cell 0 gets a quota of 2, cell 1 of 1: the two largest scales of cell 0, then cell 1's keypoint.
  EXPECT_EQ(selectSpatiallyBalancedKeypointIndices(keypoints, 230, 230, 3, {}), (Rows{1, 3, 4}));
}

TEST(SpatialKeypointSelection, TiesGoToTheSmallerIndexAndOddGridRowsRunRightToLeft) {
  const std::vector<SiftKeypoint> ties = {at(5, 5, 2.0F, 0.3F), at(6, 6, 2.0F, -0.3F), at(7, 7, 2.0F, 0.3F)};
  EXPECT_EQ(selectSpatialRows(ties, 230, 230, Rows{0, 1, 2}, 2), (Rows{0, 1}));
  // Grid row 1 (y 10 .. 20) is emitted from its right edge; with a budget of 3 the quotas go to the
  // cells in cell order, so the right-edge cell (the last one) gets none.
  const std::vector<SiftKeypoint> row_one = {at(5, 15), at(225, 15), at(115, 15), at(5, 5), at(6, 6)};
  EXPECT_EQ(selectSpatialRows(row_one, 230, 230, Rows{0, 1, 2, 3, 4}, 4), (Rows{3, 1, 2, 0}));
  EXPECT_EQ(selectSpatialRows(row_one, 230, 230, Rows{0, 1, 2, 3, 4}, 3), (Rows{3, 2, 0}));
}

TEST(SpatialKeypointSelection, PriorityKeypointsAreNeverDisplaced) {
  std::vector<SiftKeypoint> keypoints;
  std::vector<std::uint8_t> membership;
  for (int i = 0; i < 40; ++i) {
    keypoints.push_back(at(static_cast<float>(i * 5 % 200), static_cast<float>(i * 7 % 150), 1.0F + (i % 3)));
    membership.push_back(i % 2 == 0 ? 1 : 0);
  }
  const Rows few = selectSpatiallyBalancedKeypointIndices(keypoints, 200, 150, 10, membership);
  ASSERT_EQ(few.size(), 10U);
  for (const std::uint64_t row : few) {
    EXPECT_EQ(membership[row], 1U);
  }
  const Rows many = selectSpatiallyBalancedKeypointIndices(keypoints, 200, 150, 30, membership);
  ASSERT_EQ(many.size(), 30U);
  for (std::size_t i = 0; i < many.size(); ++i) {
    EXPECT_EQ(membership[many[i]], i < 20 ? 1U : 0U) << i;
  }
  EXPECT_EQ(selectSpatiallyBalancedKeypointIndices(keypoints, 200, 150, 30, {}),
            selectSpatialRows(keypoints, 200, 150,
                              [] {
                                Rows all(40);
                                for (std::uint64_t i = 0; i < 40; ++i) {
                                  all[i] = i;
                                }
                                return all;
                              }(),
                              30));
  const std::vector<std::uint8_t> short_membership(39, 0);
  halvestra::testing::expectRaise(
      [&] { selectSpatiallyBalancedKeypointIndices(keypoints, 200, 150, 10, short_membership); },
      "membership.empty() || membership.size() == count");
}

TEST(SpatialKeypointSelection, KeypointsAtTheRightEdgeLandInTheLastColumnAndOutsideOnesFail) {
  const std::vector<SiftKeypoint> keypoints = {at(229.999F, 0.5F), at(0.5F, 0.5F), at(1.5F, 0.5F)};
  // The edge keypoint sits alone in the last column of grid row 0, so it is picked in the first round.
  EXPECT_EQ(selectSpatialRows(keypoints, 230, 230, Rows{0, 1, 2}, 2), (Rows{1, 0}));
  const char* const kCondition =
      "std::isfinite(keypoint.x) && std::isfinite(keypoint.y) && std::isfinite(keypoint.scale) && "
      "std::isfinite(keypoint.response) && keypoint.x >= 0.0F && keypoint.y >= 0.0F && "
      "keypoint.x < static_cast<float>(image_width) && keypoint.y < static_cast<float>(image_height)";
  for (const SiftKeypoint& bad : {at(230.0F, 1.0F), at(-0.1F, 1.0F), at(1.0F, 1.0F, std::numeric_limits<float>::infinity())}) {
    const std::vector<SiftKeypoint> with_bad = {at(1, 1), bad, at(2, 2)};
    halvestra::testing::expectRaise([&] { selectSpatiallyBalancedKeypointIndices(with_bad, 230, 230, 2, {}); }, kCondition);
  }
}

}  // namespace
}  // namespace halvestra::algorithms
