#include "algorithms/keypoints_matching/weighted_pair_support.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/testing/failure_text.h"

namespace halvestra::algorithms {
namespace {

using halvestra::testing::assertCondition;
using Pairs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

PairSupportRow row(std::uint64_t a, std::uint64_t b, std::uint64_t matches, std::int32_t score = -1,
                   bool verified = false) {
  PairSupportRow r;
  r.image_index_a = a;
  r.image_index_b = b;
  r.match_count = matches;
  r.selection_score = score;
  r.verified = verified;
  return r;
}

ExternalPairSupport item(std::uint64_t a, std::uint64_t b, std::uint64_t correspondences, std::uint64_t tags,
                         std::uint64_t weighted) {
  return ExternalPairSupport{a, b, correspondences, tags, weighted};
}

// 120 natural matches plus fiducial support 30 against a minimum of 100: 150, verified; an existing
// score 200 becomes 230 while the support stays 150.
TEST(WeightedPairSupportTest, FiducialSupportAddsToTheNaturalCount) {
  std::vector<PairSupportRow> graph{row(0, 1, 120)};
  const std::vector<ExternalPairSupport> support{item(0, 1, 12, 3, 30)};
  const WeightedSupportSummary summary = mergeSupport(graph, support, 4, 100, {});
  EXPECT_EQ(summary, (WeightedSupportSummary{1, 1, 0, 1, 120, 12, 30}));
  ASSERT_EQ(graph.size(), 1U);
  EXPECT_EQ(graph[0].effective_support, 150U);
  EXPECT_EQ(graph[0].selection_score, 150);
  EXPECT_EQ(graph[0].fiducial_correspondence_count, 12U);
  EXPECT_EQ(graph[0].distinct_fiducial_tag_count, 3U);
  EXPECT_TRUE(graph[0].verified);

  std::vector<PairSupportRow> scored{row(0, 1, 120, 200, true)};
  scored[0].effective_support = 999;  // recomputed from the natural count, not added to
  const WeightedSupportSummary again = mergeSupport(scored, support, 4, 100, {});
  EXPECT_EQ(scored[0].selection_score, 230);
  EXPECT_EQ(scored[0].effective_support, 150U);
  EXPECT_EQ(again.newly_verified_pair_count, 0U);
}

TEST(WeightedPairSupportTest, FiducialOnlyPairsAreAppendedAndTheGraphSorted) {
  std::vector<PairSupportRow> graph{row(2, 3, 5, 4, true), row(0, 2, 40, -1, true)};
  const std::vector<ExternalPairSupport> support{item(1, 0, 4, 2, 30), item(3, 2, 2, 1, 100)};
  const WeightedSupportSummary summary = mergeSupport(graph, support, 4, 100, {});
  EXPECT_EQ(summary, (WeightedSupportSummary{2, 2, 1, 0, 45, 6, 130}));
  ASSERT_EQ(graph.size(), 3U);
  // Sorted by pair; (0, 1) appended with natural count 0, score 30, unverified.
  EXPECT_EQ(graph[0], (PairSupportRow{0, 1, 0, 30, 4, 2, 30, false}));
  EXPECT_EQ(graph[1], row(0, 2, 40, -1, true));
  // (3, 2) merged into the row (2, 3), which keeps its order: 5 + 100 = 105, score 4 + 100.
  EXPECT_EQ(graph[2], (PairSupportRow{2, 3, 5, 104, 2, 1, 105, true}));
}

// A verified row whose natural count plus fiducial support falls below the minimum becomes unverified,
// and no counter says so.
TEST(WeightedPairSupportTest, VerificationIsDecidedAgain) {
  std::vector<PairSupportRow> graph{row(0, 1, 10, -1, true)};
  const WeightedSupportSummary summary = mergeSupport(graph, std::vector<ExternalPairSupport>{item(0, 1, 1, 1, 5)}, 2, 24, {});
  EXPECT_FALSE(graph[0].verified);
  EXPECT_EQ(summary.newly_verified_pair_count, 0U);
}

TEST(WeightedPairSupportTest, AllowedPairsFilterTheEvidence) {
  const std::vector<ExternalPairSupport> support{item(2, 3, 5, 1, 50)};
  std::vector<PairSupportRow> graph;
  EXPECT_EQ(mergeSupport(graph, support, 4, 10, Pairs{{1, 0}}), (WeightedSupportSummary{0, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(graph.empty());
  EXPECT_EQ(mergeSupport(graph, support, 4, 10, {}).inserted_pair_count, 1U);
  EXPECT_EQ(assertCondition([&] { mergeSupport(graph, support, 4, 10, Pairs{{1, 1}}); }),
            "pair.first < image_count && pair.second < image_count && pair.first != pair.second");
}

// Without evidence the graph is left exactly as it was, invalid rows included.
TEST(WeightedPairSupportTest, EmptySupportLeavesTheGraphUntouched) {
  std::vector<PairSupportRow> graph{row(9, 9, 7), row(1, 0, 3)};
  const std::vector<PairSupportRow> before = graph;
  EXPECT_EQ(mergeSupport(graph, {}, 2, 0, {}), (WeightedSupportSummary{2, 0, 0, 0, 10, 0, 0}));
  EXPECT_EQ(graph, before);
}

TEST(WeightedPairSupportTest, InvalidInputFails) {
  struct Case {
    std::string name;
    std::vector<PairSupportRow> graph;
    std::vector<ExternalPairSupport> support;
    std::uint64_t image_count;
    int minimum;
    std::string condition;
  };
  const std::string item_rule =
      "item.image_index_a < image_count && item.image_index_b < image_count && item.image_index_a != item.image_index_b && item.fiducial_correspondence_count > 0";
  const std::string count_rule =
      "item.distinct_fiducial_tag_count > 0U && item.fiducial_correspondence_count >= item.distinct_fiducial_tag_count && item.effective_support > 0U";
  const std::vector<Case> cases = {
      {"no images", {}, {item(0, 1, 1, 1, 1)}, 0, 1, "image_count > 0U && minimum_effective_support >= 0"},
      {"negative minimum", {}, {}, 2, -1, "image_count > 0U && minimum_effective_support >= 0"},
      {"item outside", {}, {item(0, 5, 1, 1, 1)}, 2, 1, item_rule},
      {"same image", {}, {item(1, 1, 1, 1, 1)}, 2, 1, item_rule},
      {"no correspondences", {}, {item(0, 1, 0, 0, 1)}, 2, 1, item_rule},
      {"no tags", {}, {item(0, 1, 2, 0, 1)}, 2, 1, count_rule},
      {"more tags than correspondences", {}, {item(0, 1, 2, 3, 1)}, 2, 1, count_rule},
      {"no weight", {}, {item(0, 1, 2, 1, 0)}, 2, 1, count_rule},
      {"repeated pair", {}, {item(1, 4, 1, 1, 1), item(4, 1, 1, 1, 1)}, 5, 1, "inserted"},
      {"repeated row", {row(0, 1, 1), row(1, 0, 1)}, {item(0, 1, 1, 1, 1)}, 2, 1, "inserted"},
      {"row outside", {row(0, 3, 1)}, {item(0, 1, 1, 1, 1)}, 2, 1,
       "pair.image_index_a < image_count && pair.image_index_b < image_count && pair.image_index_a != pair.image_index_b"},
      {"weight above int", {}, {item(0, 1, 1, 1, 2147483648ULL)}, 2, 1,
       "summary.fiducial_correspondence_count <= std::numeric_limits<std::size_t>::max() - correspondences && summary.effective_support <= std::numeric_limits<std::size_t>::max() - weighted && weighted <= static_cast<std::size_t>( std::numeric_limits<int>::max())"},
      {"score above int", {row(0, 1, 10, 2147483000)}, {item(0, 1, 1, 1, 1000)}, 2, 1,
       "weighted <= static_cast<std::size_t>( std::numeric_limits<int>::max()) && natural_score <= static_cast<std::size_t>(std::numeric_limits<int>::max()) - weighted"},
  };
  for (const Case& c : cases) {
    std::vector<PairSupportRow> graph = c.graph;
    EXPECT_EQ(assertCondition([&] { mergeSupport(graph, c.support, c.image_count, c.minimum, {}); }), c.condition)
        << c.name;
  }
}

}  // namespace
}  // namespace halvestra::algorithms
