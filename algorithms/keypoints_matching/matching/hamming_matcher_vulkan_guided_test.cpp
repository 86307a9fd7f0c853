#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "algorithms/keypoints_detector/testing/vulkan_sift_test_support.h"
#include "algorithms/keypoints_matching/matching/hamming_matcher_vulkan.h"
#include "algorithms/keypoints_matching/matching/hamming_matcher_vulkan_internal.h"
#include "algorithms/keypoints_matching/matching/hamming_reference.h"
#include "algorithms/keypoints_matching/matching/testing/hamming_test_codes.h"

namespace halvestra::algorithms {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::SizeIs;
using testing::CodeSet;
using testing::capturedStderr;
using testing::copyWithFlips;
using testing::randomCodes;

// One side of a guided pair: codes, their keypoints and the predictions of their rows in the other
// image.
struct GuidedSide {
  CodeSet codes;
  std::vector<CudaKeypoint> keypoints;
  std::vector<CudaGuidedHammingPrediction> predictions;

  KeypointView keypointView() const { return {keypoints.data(), keypoints.size()}; }
  PredictionView predictionView() const { return {predictions.data(), predictions.size()}; }
};

std::vector<CudaKeypoint> randomKeypoints(std::size_t count, float width, float height, std::mt19937& random) {
  std::uniform_real_distribution<float> x(0.0F, width);
  std::uniform_real_distribution<float> y(0.0F, height);
  std::uniform_real_distribution<float> scale(1.0F, 8.0F);
  std::uniform_real_distribution<float> angle(-180.0F, 180.0F);
  std::vector<CudaKeypoint> keypoints(count);
  for (CudaKeypoint& k : keypoints) {
    k = {x(random), y(random), scale(random), angle(random)};
  }
  return keypoints;
}

// Predictions of `from`'s rows in the image of `to`: most near the keypoint of the row they copy
// (for the rows that copy one), with mixed radii (some 0), scale windows and orientations.
std::vector<CudaGuidedHammingPrediction> predictionsFor(std::size_t rows, const std::vector<CudaKeypoint>& to,
                                                        const std::vector<std::size_t>& partner,
                                                        std::mt19937& random) {
  std::uniform_real_distribution<float> jitter(-6.0F, 6.0F);
  std::uniform_real_distribution<float> radius(4.0F, 60.0F);
  std::vector<CudaGuidedHammingPrediction> predictions(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    const CudaKeypoint& target = to[partner[r] % to.size()];
    const float predicted_radius = r % 17 == 0 ? 0.0F : radius(random);
    predictions[r] = {target.x + jitter(random), target.y + jitter(random), predicted_radius,
                      target.orientation + jitter(random) * 3.0F, target.scale * 0.5F, target.scale * 2.0F};
  }
  return predictions;
}

// A guided pair: query rows copy train rows (with a few flipped bits), each side predicted near its
// partner's keypoint in the other image.
std::pair<GuidedSide, GuidedSide> guidedPair(std::size_t query_rows, std::size_t train_rows, std::int32_t bits,
                                             std::uint32_t seed) {
  std::mt19937 random(seed);
  GuidedSide query;
  GuidedSide train;
  train.codes = randomCodes(train_rows, bits, seed + 1);
  query.codes = randomCodes(query_rows, bits, seed + 2);
  std::vector<std::size_t> query_partner(query_rows);
  std::vector<std::size_t> train_partner(train_rows);
  for (std::size_t t = 0; t < train_rows; ++t) {
    train_partner[t] = random() % query_rows;
  }
  for (std::size_t q = 0; q < query_rows; ++q) {
    query_partner[q] = random() % train_rows;
    if (q % 4 != 3) {
      copyWithFlips(train.codes, query_partner[q], query.codes, q, static_cast<unsigned>(q % 9),
                    static_cast<std::uint32_t>(random()));
      train_partner[query_partner[q]] = q;
    }
  }
  train.keypoints = randomKeypoints(train_rows, 640, 480, random);
  query.keypoints = randomKeypoints(query_rows, 640, 480, random);
  query.predictions = predictionsFor(query_rows, train.keypoints, query_partner, random);
  train.predictions = predictionsFor(train_rows, query.keypoints, train_partner, random);
  return {query, train};
}

HammingMatchResult guided(const GuidedSide& query, const GuidedSide& train, const HammingMatcherConfig& config) {
  const PredictionView reverse = train.predictionView();
  const KeypointView query_keypoints = query.keypointView();
  return matchBinaryDescriptorsGuidedTilesVulkan(query.codes.view(), train.codes.view(), query.predictionView(),
                                                 train.keypointView(), &reverse, &query_keypoints, config);
}

ReferenceMatches guidedReference(const GuidedSide& query, const GuidedSide& train, const HammingMatcherConfig& config) {
  return referenceGuidedMatchCpu(query.codes.view(), train.codes.view(), query.predictions.data(),
                                 train.keypoints.data(), train.predictions.data(), query.keypoints.data(), config);
}

void expectSameGuided(const HammingMatchResult& gpu, const ReferenceMatches& cpu) {
  ASSERT_TRUE(gpu.executed) << gpu.error;
  EXPECT_EQ(gpu.backend, "vulkan_guided_shader");
  EXPECT_EQ(gpu.matches, cpu.matches);
  EXPECT_EQ(gpu.directional_candidate_count, cpu.candidates);
  EXPECT_THAT(gpu.ratio_matches, IsEmpty());
  EXPECT_THAT(gpu.nearest, IsEmpty());
}

class HammingGuidedOnVulkanTest : public testing::VulkanSiftTest {};

// Guided matching equals a brute-force search of each row's window, one-way and both ways, at every
// bit count: the same matches and the same number of comparisons.
TEST_F(HammingGuidedOnVulkanTest, MatchesEqualBruteForceWindowedSearch) {
  for (const std::int32_t bits : {128, 256, 512}) {
    SCOPED_TRACE(bits);
    const auto [query, train] = guidedPair(700, 900, bits, 5U + static_cast<std::uint32_t>(bits));
    for (const HammingMatcherConfig& config :
         {HammingMatcherConfig{0.8, false, 30.0F, false}, HammingMatcherConfig{0.9, true, 20.0F, false}}) {
      const HammingMatchResult gpu = guided(query, train, config);
      expectSameGuided(gpu, guidedReference(query, train, config));
      EXPECT_GT(gpu.matches.size(), 20U);
    }
  }
}

// A train image with more blocks than one dispatch covers: the search runs in windows of blocks.
TEST_F(HammingGuidedOnVulkanTest, ManyTrainBlocksRunInWindows) {
  auto [query, train] = guidedPair(40, 70000, 128, 9);
  for (CudaGuidedHammingPrediction& p : query.predictions) {
    p.radius = 2000.0F;
    p.min_scale = 0.0F;
    p.max_scale = 100.0F;
  }
  const HammingMatcherConfig config{0.95, false, 180.0F, false};
  const HammingMatchResult gpu = guided(query, train, config);
  expectSameGuided(gpu, guidedReference(query, train, config));
  EXPECT_GT(gpu.matches.size(), 10U);
}

TEST_F(HammingGuidedOnVulkanTest, WindowEdgesAndSingleCandidates) {
  // Train keypoints: 0 at the predicted position, 1 wrapped in angle, 2 at the lowest scale; one
  // query row for each window below.
  GuidedSide train;
  train.codes = randomCodes(3, 256, 1);
  train.keypoints = {{100, 100, 2, 0}, {300, 300, 2, 179}, {500, 100, 1, 0}};
  GuidedSide query;
  query.codes = randomCodes(4, 256, 2);
  copyWithFlips(train.codes, 0, query.codes, 0, 1, 3);
  copyWithFlips(train.codes, 1, query.codes, 1, 1, 4);
  copyWithFlips(train.codes, 2, query.codes, 2, 1, 5);
  query.predictions = {{100, 100, 0, 0, 1, 4},        // radius 0: nothing
                       {300, 300, 10, -179, 1, 4},    // 179 against -179 with tolerance 5: a candidate
                       {500, 100, 10, 0, 1, 4},       // scale equal to the lowest: a candidate
                       {100, 100, std::nanf(""), 0, 1, 4}};
  const HammingMatcherConfig config{1.0, false, 5.0F, false};
  const HammingMatchResult gpu = matchBinaryDescriptorsGuidedTilesVulkan(
      query.codes.view(), train.codes.view(), query.predictionView(), train.keypointView(), nullptr, nullptr, config);
  ASSERT_TRUE(gpu.executed) << gpu.error;
  // One candidate each for rows 1 and 2, and a window with a single candidate has no second distance:
  // no match (as on every other path).
  EXPECT_EQ(gpu.directional_candidate_count, 2U);
  EXPECT_THAT(gpu.matches, IsEmpty());
  expectSameGuided(gpu, guidedReference(query, train, config));

  // A second keypoint in row 1's window makes a proper top-2.
  train.codes = randomCodes(4, 256, 1);
  copyWithFlips(train.codes, 1, query.codes, 1, 1, 4);
  train.keypoints.push_back({302, 301, 2, 178});
  const HammingMatchResult two = matchBinaryDescriptorsGuidedTilesVulkan(
      query.codes.view(), train.codes.view(), query.predictionView(), train.keypointView(), nullptr, nullptr, config);
  ASSERT_TRUE(two.executed) << two.error;
  ASSERT_THAT(two.matches, SizeIs(1));
  EXPECT_EQ(two.matches[0].query_index, 1);
  EXPECT_EQ(two.matches[0].train_index, 1);
  EXPECT_EQ(two.matches[0].distance, 1);
}

TEST_F(HammingGuidedOnVulkanTest, RefusedInputs) {
  const auto [query, train] = guidedPair(8, 6, 256, 1);
  const HammingMatcherConfig both{0.8, true, 30.0F, false};
  const auto error = [](const HammingMatchResult& result) {
    EXPECT_FALSE(result.executed);
    return result.error;
  };
  EXPECT_EQ(error(matchBinaryDescriptorsGuidedTilesVulkan(query.codes.view(), train.codes.view(),
                                                          query.predictionView(), train.keypointView(), nullptr,
                                                          nullptr, both)),
            "Vulkan guided tile: bidirectional requires reverse inputs");
  const PredictionView short_predictions{query.predictions.data(), 7};
  EXPECT_EQ(error(matchBinaryDescriptorsGuidedTilesVulkan(query.codes.view(), train.codes.view(), short_predictions,
                                                          train.keypointView(), nullptr, nullptr, HammingMatcherConfig{})),
            "Vulkan guided tile: forward metadata count mismatch");
  const PredictionView reverse_short{train.predictions.data(), 5};
  const KeypointView query_keypoints = query.keypointView();
  EXPECT_EQ(error(matchBinaryDescriptorsGuidedTilesVulkan(query.codes.view(), train.codes.view(),
                                                          query.predictionView(), train.keypointView(), &reverse_short,
                                                          &query_keypoints, both)),
            "Vulkan guided tile: reverse metadata count mismatch");
  const CodeSet narrow = randomCodes(6, 128, 3);
  EXPECT_EQ(error(matchBinaryDescriptorsGuidedTilesVulkan(query.codes.view(), narrow.view(), query.predictionView(),
                                                          train.keypointView(), nullptr, nullptr, HammingMatcherConfig{})),
            "Vulkan guided tile: query/train bit count mismatch");
  const CodeSet odd_query = randomCodes(8, 192, 4);
  const CodeSet odd_train = randomCodes(6, 192, 5);
  EXPECT_EQ(error(matchBinaryDescriptorsGuidedTilesVulkan(odd_query.view(), odd_train.view(), query.predictionView(),
                                                          train.keypointView(), nullptr, nullptr, HammingMatcherConfig{})),
            "Vulkan guided tile: unsupported bit count 192");
  EXPECT_EQ(error(matchBinaryDescriptorsGuidedTilesVulkan(query.codes.view(), train.codes.view(), PredictionView{},
                                                          train.keypointView(), nullptr, nullptr, HammingMatcherConfig{})),
            "Vulkan guided tile: null input pointer(s)");
  // An empty train set is a success whatever the other pointers are.
  const HammingMatchResult empty = matchBinaryDescriptorsGuidedTilesVulkan(
      query.codes.view(), DescriptorView{nullptr, 0, 256, nullptr}, PredictionView{}, KeypointView{}, nullptr, nullptr,
      both);
  EXPECT_TRUE(empty.executed);
  EXPECT_EQ(empty.error, "");
}

// The guided workspace: its open and close lines, capacity checks and refusal of a larger pair (the
// direction fails with a line on standard error, no temporary workspace stands in).
TEST_F(HammingGuidedOnVulkanTest, WorkspaceLinesCapacitiesAndRefusal) {
  const std::string lines = capturedStderr([] {
    const VulkanGuidedWorkspace small(1, 128);
    EXPECT_TRUE(small.available()) << small.error();
  });
  EXPECT_EQ(lines,
            "stage=guided_workspace backend=vulkan buffers=9 allocated_bytes=104 maximum_rows=1\n"
            "stage=guided_workspace backend=vulkan calls=0 allocation_calls=9 in_loop_allocations=0 "
            "allocated_bytes=104\n");
  for (const auto& [rows, bits] : {std::pair<std::uint64_t, int>{10, 384}, std::pair<std::uint64_t, int>{67108864, 256},
                                   std::pair<std::uint64_t, int>{0, 256}}) {
    const VulkanGuidedWorkspace refused(rows, bits);
    EXPECT_FALSE(refused.available());
    EXPECT_EQ(refused.error(), "Invalid Vulkan guided workspace capacity");
  }

  const auto [query, train] = guidedPair(300, 200, 256, 7);
  const HammingMatcherConfig config{0.8, true, 30.0F, false};
  std::string closing;
  {
    auto workspace = std::make_unique<VulkanGuidedWorkspace>(300, 256);
    ASSERT_TRUE(workspace->available());
    const VulkanGuidedWorkspace nested(10, 256);
    EXPECT_EQ(nested.error(), "Nested Vulkan guided workspace");
    for (int call = 0; call < 2; ++call) {
      expectSameGuided(guided(query, train, config), guidedReference(query, train, config));
    }
    const auto [big_query, big_train] = guidedPair(301, 10, 256, 8);
    HammingMatchResult refused;
    const std::string failure = capturedStderr([&] { refused = guided(big_query, big_train, config); });
    EXPECT_FALSE(refused.executed);
    EXPECT_EQ(refused.error, "Vulkan guided Hamming forward dispatch failed");
    EXPECT_THAT(failure, HasSubstr("[vulkan_guided] GPU dispatch failed: "));
    EXPECT_THAT(failure, HasSubstr("query_count <= scratch.rows"));
    EXPECT_THAT(failure, HasSubstr("; selected backend will fail\n"));
    closing = capturedStderr([&] { workspace.reset(); });
  }
  // Two pairs of two directions each: four calls, none of which allocated.
  EXPECT_THAT(closing, MatchesRegex("stage=guided_workspace backend=vulkan calls=4 allocation_calls=9 "
                                    "in_loop_allocations=0 allocated_bytes=[0-9]+\n"));
}

}  // namespace
}  // namespace halvestra::algorithms
