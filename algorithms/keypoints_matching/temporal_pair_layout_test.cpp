#include "algorithms/keypoints_matching/temporal_pair_layout.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace halvestra::algorithms {
namespace {

using ::testing::ElementsAre;

// moments x cameras images listed camera-major (image = camera x moments + moment), so that image
// order and cell order differ.
struct Capture {
  std::vector<std::uint32_t> moments;
  std::vector<std::uint32_t> cameras;

  Capture(std::uint32_t moment_count, std::uint32_t camera_count) {
    for (std::uint32_t c = 0; c < camera_count; ++c) {
      for (std::uint32_t m = 0; m < moment_count; ++m) {
        moments.push_back(m);
        cameras.push_back(c);
      }
    }
  }
  std::uint64_t image(std::uint32_t moment, std::uint32_t camera) const {
    return static_cast<std::uint64_t>(camera) * (moments.size() / (cameras.back() + 1U)) + moment;
  }
};

// The reason code an action throws, checked against its table entry's exception type.
std::string reasonOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    const std::string code = error.what();
    for (const TemporalReasonCode& entry : temporalPairLayoutReasonCodes()) {
      if (entry.code == code) {
        const bool overflow = dynamic_cast<const std::overflow_error*>(&error) != nullptr;
        const bool invalid = dynamic_cast<const std::invalid_argument*>(&error) != nullptr;
        EXPECT_TRUE(entry.kind == TemporalReasonKind::Overflow ? overflow : invalid) << code;
        return code;
      }
    }
    ADD_FAILURE() << "not a reason code: " << code;
    return code;
  }
  ADD_FAILURE() << "nothing thrown";
  return {};
}

PairSupportRow row(std::uint64_t a, std::uint64_t b, std::uint64_t matches, bool verified = true) {
  PairSupportRow out;
  out.image_index_a = a;
  out.image_index_b = b;
  out.match_count = matches;
  out.verified = verified;
  return out;
}

TEST(TemporalPairLayoutTest, SampledMomentsSpreadEvenly) {
  struct Case {
    std::uint32_t moments;
    std::uint64_t limit;
    std::vector<std::uint64_t> sampled;
  };
  for (const Case& c : std::vector<Case>{{100, 10, {0, 11, 22, 33, 44, 55, 66, 77, 88, 99}},
                                          {7, 3, {0, 3, 6}},
                                          {5, 4, {0, 1, 3, 4}},
                                          {3, 10, {0, 1, 2}}}) {
    SCOPED_TRACE(c.moments);
    const Capture capture(c.moments, 2);
    const TemporalBasicGrid grid = buildTemporalBasicGrid(capture.moments, capture.cameras, c.limit);
    EXPECT_EQ(grid.sampleMoments, c.sampled);
    EXPECT_EQ(grid.basicPairs.size(), c.sampled.size());
    EXPECT_TRUE(grid.sampled(static_cast<std::uint32_t>(c.sampled.back())));
  }
  const Capture two(2, 2);
  const TemporalBasicGrid grid = buildTemporalBasicGrid(two.moments, two.cameras, 10);
  EXPECT_THAT(grid.basicPairs, ElementsAre(TemporalImagePair{0, 2}, TemporalImagePair{1, 3}));
  EXPECT_EQ(grid.imageByCell, (std::vector<std::uint64_t>{0, 2, 1, 3}));
  EXPECT_FALSE(buildTemporalBasicGrid(Capture(5, 3).moments, Capture(5, 3).cameras, 3).sampled(1));
}

TEST(TemporalPairLayoutTest, GridReasonCodes) {
  const Capture capture(3, 2);
  EXPECT_EQ(reasonOf([&] { buildTemporalBasicGrid(capture.moments, capture.cameras, 1); }),
            "TEMPORAL_BASIC_PARALLEL_IMAGE_IDS_OR_SAMPLE_LIMIT_INVALID");
  EXPECT_EQ(reasonOf([&] { buildTemporalBasicGrid(capture.moments, capture.cameras, 11); }),
            "TEMPORAL_BASIC_PARALLEL_IMAGE_IDS_OR_SAMPLE_LIMIT_INVALID");
  EXPECT_EQ(reasonOf([&] { buildTemporalBasicGrid({}, {}, 4); }), "TEMPORAL_BASIC_PARALLEL_IMAGE_IDS_OR_SAMPLE_LIMIT_INVALID");
  const std::vector<std::uint32_t> one_camera = {0, 0, 0};
  const std::vector<std::uint32_t> three_moments = {0, 1, 2};
  EXPECT_EQ(reasonOf([&] { buildTemporalBasicGrid(three_moments, one_camera, 4); }), "TEMPORAL_BASIC_GRID_NOT_RECTANGULAR");
  const std::vector<std::uint32_t> five_moments = {0, 1, 0, 1, 0};
  const std::vector<std::uint32_t> five_cameras = {0, 0, 1, 1, 2};
  EXPECT_EQ(reasonOf([&] { buildTemporalBasicGrid(five_moments, five_cameras, 4); }), "TEMPORAL_BASIC_GRID_NOT_RECTANGULAR");
  const std::vector<std::uint32_t> repeated_moments = {0, 0, 1, 1};
  const std::vector<std::uint32_t> repeated_cameras = {0, 0, 1, 1};
  EXPECT_EQ(reasonOf([&] { buildTemporalBasicGrid(repeated_moments, repeated_cameras, 4); }), "TEMPORAL_BASIC_DUPLICATE_CELL");
  EXPECT_EQ(temporalPairLayoutReasonCodes().size(), 11U);
}

// The forest is chosen once over camera pairs from the summed support of the sampled moments and
// repeated in every moment.
TEST(TemporalPairLayoutTest, SharedCoarsePlanRepeatsTheCameraPairsInEveryMoment) {
  const Capture capture(5, 3);
  const TemporalBasicGrid grid = buildTemporalBasicGrid(capture.moments, capture.cameras, 2);  // moments 0 and 4
  ASSERT_EQ(grid.sampleMoments, (std::vector<std::uint64_t>{0, 4}));
  std::vector<PairSupportRow> graph;
  for (const std::uint32_t m : {0U, 4U}) {
    graph.push_back(row(capture.image(m, 0), capture.image(m, 1), 30));
    graph.push_back(row(capture.image(m, 1), capture.image(m, 2), 20));
    graph.push_back(row(capture.image(m, 0), capture.image(m, 2), 500, m == 0));  // verified once only
  }
  // Minimum 11 per moment: threshold 22; camera pair (0, 2) has 500, (0, 1) 60, (1, 2) 40.
  const std::vector<TemporalImagePair> pairs =
      planTemporalSharedCoarsePairs(grid, capture.moments, capture.cameras, graph, 1, 11);
  ASSERT_EQ(pairs.size(), 2U * 5U);
  for (std::uint32_t m = 0; m < 5; ++m) {
    EXPECT_NE(std::find(pairs.begin(), pairs.end(), TemporalImagePair{capture.image(m, 0), capture.image(m, 2)}), pairs.end());
    EXPECT_NE(std::find(pairs.begin(), pairs.end(), TemporalImagePair{capture.image(m, 0), capture.image(m, 1)}), pairs.end());
  }
  EXPECT_TRUE(std::is_sorted(pairs.begin(), pairs.end()));

  // With minimum 300 per moment only a pair reaching 600 would be eligible: none is.
  EXPECT_TRUE(planTemporalSharedCoarsePairs(grid, capture.moments, capture.cameras, graph, 1, 300).empty());

  std::vector<PairSupportRow> outside = graph;
  outside.push_back(row(capture.image(2, 0), capture.image(2, 1), 5));
  EXPECT_EQ(reasonOf([&] { planTemporalSharedCoarsePairs(grid, capture.moments, capture.cameras, outside, 1, 1); }),
            "TEMPORAL_BASIC_GRAPH_OUTSIDE_SAMPLE");
  std::vector<PairSupportRow> twice = graph;
  twice.push_back(row(capture.image(4, 2), capture.image(4, 0), 5, false));
  EXPECT_EQ(reasonOf([&] { planTemporalSharedCoarsePairs(grid, capture.moments, capture.cameras, twice, 1, 1); }),
            "TEMPORAL_BASIC_DUPLICATE_CAMERA_PAIR");
  EXPECT_EQ(reasonOf([&] { planTemporalSharedCoarsePairs(grid, capture.moments, capture.cameras, graph, 1, -1); }),
            "TEMPORAL_SHARED_BASIC_GUIDANCE_OVERFLOW");
  std::vector<PairSupportRow> huge = graph;
  huge[0].selection_score = std::numeric_limits<std::int32_t>::max();
  huge[3].selection_score = 1;
  EXPECT_EQ(reasonOf([&] { planTemporalSharedCoarsePairs(grid, capture.moments, capture.cameras, huge, 1, 1); }),
            "TEMPORAL_SHARED_BASIC_SUM_OVERFLOW");
  EXPECT_EQ(reasonOf([&] { planTemporalSharedCoarsePairs(grid, capture.moments, {}, graph, 1, 1); }),
            "TEMPORAL_SHARED_BASIC_LAYOUT_INVALID");
}

TEST(TemporalPairLayoutTest, SplitKeepsOrderAndRefusesCrossMomentPairs) {
  const Capture capture(5, 2);
  const TemporalBasicGrid grid = buildTemporalBasicGrid(capture.moments, capture.cameras, 2);
  const std::vector<TemporalImagePair> pairs = {{capture.image(3, 0), capture.image(3, 1)},
                                                {capture.image(4, 0), capture.image(4, 1)},
                                                {capture.image(0, 0), capture.image(0, 1)},
                                                {capture.image(1, 0), capture.image(1, 1)}};
  const TemporalCoarseSplit split = splitTemporalCoarsePairs(grid, capture.moments, pairs);
  EXPECT_THAT(split.key_pairs, ElementsAre(pairs[1], pairs[2]));
  EXPECT_THAT(split.deferred_pairs, ElementsAre(pairs[0], pairs[3]));
  const std::vector<TemporalImagePair> reversed = {{pairs[0].second, pairs[0].first}};
  EXPECT_EQ(reasonOf([&] { splitTemporalCoarsePairs(grid, capture.moments, reversed); }),
            "TEMPORAL_COARSE_SPLIT_CROSS_MOMENT_PAIR");
  const std::vector<TemporalImagePair> across = {{capture.image(0, 0), capture.image(1, 1)}};
  EXPECT_EQ(reasonOf([&] { splitTemporalCoarsePairs(grid, capture.moments, across); }),
            "TEMPORAL_COARSE_SPLIT_CROSS_MOMENT_PAIR");
  EXPECT_EQ(reasonOf([&] { splitTemporalCoarsePairs(TemporalBasicGrid{}, capture.moments, pairs); }),
            "TEMPORAL_COARSE_SPLIT_INVALID_LAYOUT");
}

}  // namespace
}  // namespace halvestra::algorithms
