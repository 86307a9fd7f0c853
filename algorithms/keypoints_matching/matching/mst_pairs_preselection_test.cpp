#include "algorithms/keypoints_matching/matching/mst_pairs_preselection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "base/testing/failure_text.h"

namespace halvestra::algorithms {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using halvestra::testing::assertError;

PairSupportRow row(std::uint64_t a, std::uint64_t b, std::uint64_t matches, std::uint64_t effective = 0) {
  PairSupportRow pair;
  pair.image_index_a = a;
  pair.image_index_b = b;
  pair.match_count = matches;
  pair.effective_support = effective;
  return pair;
}

using Pairs = std::vector<ImageIndexPair>;

// The triangle (0,1):10, (1,2):8, (0,2):5: one forest is its maximum spanning tree, two forests take
// the weakest edge too, and further forests stop once every edge is taken.
TEST(SelectForestTest, TriangleGivesTheSpanningTreeThenEveryEdge) {
  const std::vector<PairSupportRow> pairs = {row(0, 1, 10), row(1, 2, 8), row(0, 2, 5)};
  EXPECT_EQ(selectForest(pairs, 3, 1, 0, nullptr), (Pairs{{0, 1}, {1, 2}}));
  EXPECT_EQ(selectForest(pairs, 3, 2, 0, nullptr), (Pairs{{0, 1}, {0, 2}, {1, 2}}));
  EXPECT_EQ(selectForest(pairs, 3, 50, 0, nullptr), (Pairs{{0, 1}, {0, 2}, {1, 2}}));
  // Forest counts of 0 and below build one forest.
  EXPECT_EQ(selectForest(pairs, 3, 0, 0, nullptr), (Pairs{{0, 1}, {1, 2}}));
  EXPECT_EQ(selectForest(pairs, 3, -4, 0, nullptr), (Pairs{{0, 1}, {1, 2}}));
}

// k images in one group give k - 1 pairs, those of the maximum spanning tree; two groups give one
// tree each. Endpoints given in either order come out normalised and sorted.
TEST(SelectForestTest, OneTreePerConnectedGroupNormalisedAndSorted) {
  const std::vector<PairSupportRow> pairs = {
      row(3, 0, 7), row(2, 1, 30), row(0, 1, 3), row(3, 2, 9), row(1, 3, 12), row(0, 2, 1),  // group {0..3}
      row(6, 5, 4), row(5, 4, 40), row(4, 6, 6),                                             // group {4, 5, 6}
  };
  EXPECT_EQ(selectForest(pairs, 8, 1, 0, nullptr), (Pairs{{0, 3}, {1, 2}, {1, 3}, {4, 5}, {4, 6}}));
}

// The effective support replaces the match count when set; the threshold drops weaker pairs, and a
// negative minimum support behaves as 0 (zero-support pairs take part with weight 0).
TEST(SelectForestTest, SupportThresholdUsesEffectiveSupportWhenSet) {
  const std::vector<PairSupportRow> pairs = {row(0, 1, 10, 2), row(1, 2, 3), row(0, 2, 1, 9), row(2, 3, 0)};
  EXPECT_EQ(pairEffectiveSupport(pairs[0]), 2U);
  EXPECT_EQ(pairEffectiveSupport(pairs[1]), 3U);
  // Weights 2, 3, 9, 0: the tree takes (0,2), (1,2), (2,3).
  EXPECT_EQ(selectForest(pairs, 4, 1, 0, nullptr), (Pairs{{0, 2}, {1, 2}, {2, 3}}));
  EXPECT_EQ(selectForest(pairs, 4, 1, -5, nullptr), selectForest(pairs, 4, 1, 0, nullptr));
  EXPECT_EQ(selectForest(pairs, 4, 3, 3, nullptr), (Pairs{{0, 2}, {1, 2}}));
  EXPECT_THAT(selectForest(pairs, 4, 3, 10, nullptr), IsEmpty());
  EXPECT_THAT(selectForest({}, 4, 3, 0, nullptr), IsEmpty());
}

// Overrides replace the weight of the unordered pair (the last entry of a key wins) and can lift a
// weak pair or sink a strong one below all others, but never bring back a pair under the threshold.
TEST(SelectForestTest, OverridesReweightButDoNotBypassTheThreshold) {
  const std::vector<PairSupportRow> pairs = {row(0, 1, 10), row(1, 2, 8), row(0, 2, 5), row(2, 3, 1)};
  const std::vector<ForestWeightOverride> lift_weak = {{2, 0, 50}, {1, 0, 3}, {0, 1, -7}};
  EXPECT_EQ(selectForest(pairs, 4, 1, 0, &lift_weak), (Pairs{{0, 2}, {1, 2}, {2, 3}}));
  const std::vector<ForestWeightOverride> revive = {{3, 2, 1000}};
  EXPECT_EQ(selectForest(pairs, 4, 1, 2, &revive), (Pairs{{0, 1}, {1, 2}}));
  const std::vector<ForestWeightOverride> none;
  EXPECT_EQ(selectForest(pairs, 4, 1, 0, &none), selectForest(pairs, 4, 1, 0, nullptr));
}

// A repeated pair is one result entry; its second copy is rejected by the forest that took the first
// and may be taken by a later forest. A pair of one image with itself is never taken.
TEST(SelectForestTest, RepeatedAndSelfPairs) {
  const std::vector<PairSupportRow> pairs = {row(0, 1, 10), row(1, 0, 9), row(1, 1, 50), row(1, 2, 2)};
  EXPECT_EQ(selectForest(pairs, 3, 1, 0, nullptr), (Pairs{{0, 1}, {1, 2}}));
  EXPECT_EQ(selectForest(pairs, 3, 5, 0, nullptr), (Pairs{{0, 1}, {1, 2}}));
  EXPECT_THAT(selectForest(std::vector<PairSupportRow>{row(2, 2, 5)}, 3, 3, 0, nullptr), IsEmpty());
}

// Equal weights keep the input order: the earlier of two equal edges is the one a forest takes.
TEST(SelectForestTest, EqualWeightsKeepInputOrder) {
  EXPECT_EQ(selectForest(std::vector<PairSupportRow>{row(0, 2, 5), row(1, 2, 5), row(0, 1, 5)}, 3, 1, 0, nullptr),
            (Pairs{{0, 2}, {1, 2}}));
  EXPECT_EQ(selectForest(std::vector<PairSupportRow>{row(0, 1, 5), row(1, 2, 5), row(0, 2, 5)}, 3, 1, 0, nullptr),
            (Pairs{{0, 1}, {1, 2}}));
}

// The largest int32 support is accepted; one more stops the call naming the support and the pair.
TEST(SelectForestTest, SupportAboveInt32IsAnAssertion) {
  const std::uint64_t largest = std::numeric_limits<std::int32_t>::max();
  EXPECT_EQ(selectForest(std::vector<PairSupportRow>{row(0, 1, largest)}, 2, 1, 0, nullptr), (Pairs{{0, 1}}));
  const auto error =
      assertError([&] { selectForest(std::vector<PairSupportRow>{row(0, 1, 1, largest + 1)}, 2, 1, 0, nullptr); });
  EXPECT_EQ(error.condition(),
            "pairEffectiveSupport(pm) <= static_cast<std::size_t>(std::numeric_limits<int>::max())");
  EXPECT_EQ(error.function(), "selectForest");
  EXPECT_EQ(error.message(), "2147483648 0 1");
}

// An endpoint at or above the image count is refused before it can index the disjoint sets; a pair
// under the threshold is not an edge and is not checked.
TEST(SelectForestTest, EndpointOutsideTheImagesIsAnAssertion) {
  const std::vector<PairSupportRow> pairs = {row(0, 1, 10), row(1, 3, 8)};
  const auto error = assertError([&] { selectForest(pairs, 3, 1, 0, nullptr); });
  EXPECT_EQ(error.condition(), "pm.image_index_a < image_count && pm.image_index_b < image_count");
  EXPECT_EQ(error.message(), "1 3 3");
  EXPECT_EQ(assertError([&] { selectForest(std::vector<PairSupportRow>{row(7, 0, 1)}, 0, 1, 0, nullptr); }).message(),
            "7 0 0");
  EXPECT_EQ(selectForest(pairs, 3, 1, 9, nullptr), (Pairs{{0, 1}}));
}

}  // namespace
}  // namespace halvestra::algorithms
