// Basic, coarse and fine matching of real photos with surveyed cameras on lavapipe: the matches must
// agree with the true epipolar geometry, and the guided fine stage must find correct matches that the
// coarse stage did not. OpenCV's SIFT with an L2 ratio test and a mutual check on the same keypoints is
// printed beside them as the yardstick.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "algorithms/keypoints_detector/testing/vulkan_sift_test_support.h"
#include "algorithms/keypoints_matching/matching/basic_matching.h"
#include "algorithms/keypoints_matching/matching/coarse_matching.h"
#include "algorithms/keypoints_matching/matching/fine_matching.h"
#include "algorithms/keypoints_matching/matching/matching_backend.h"
#include "algorithms/keypoints_matching/matching/testing/hamming_test_codes.h"
#include "algorithms/keypoints_matching/matching/testing/surveyed_matching_data.h"

namespace halvestra::algorithms {
namespace {

using testing::EpipolarScore;
using testing::SurveyedMatchingView;

constexpr double kEpipolarThreshold = 2.0;

struct StageScores {
  EpipolarScore basic;
  EpipolarScore coarse;
  EpipolarScore fine;
  EpipolarScore opencv;
};

void add(EpipolarScore& total, const EpipolarScore& part) {
  total.matches += part.matches;
  total.correct += part.correct;
}

void print(const std::string& label, const EpipolarScore& score) {
  std::printf("  %-26s matches=%6zu correct=%6zu precision=%.4f\n", label.c_str(), score.matches, score.correct,
              score.precision());
}

// Three neighbouring photos of a set, every pair of them through the three stages.
StageScores matchThreeViews(const std::string& set, const std::vector<std::string>& photos, int downscale,
                            int feature_count, const testing::SurveyedStageLimits& limits) {
  std::vector<SurveyedMatchingView> views;
  for (const std::string& photo : photos) {
    views.push_back(testing::loadSurveyedMatchingView(set, photo, downscale, feature_count));
  }
  const DescriptorQuantizationModel model = testing::trainSurveyedModel(views);
  const testing::SurveyedStages stages = testing::buildSurveyedStages(views, model, limits);
  std::vector<ImageIndexPair> pairs;
  for (std::size_t a = 0; a < views.size(); ++a) {
    for (std::size_t b = a + 1; b < views.size(); ++b) {
      pairs.emplace_back(a, b);
    }
  }
  MatchingConfig basic_config;
  basic_config.min_verified_inliers = 8;
  MatchingConfig config;
  config.fine_parallel_pairs = 1;

  std::vector<PairwiseMatches> basic;
  std::vector<PairwiseMatches> coarse;
  std::vector<PairwiseMatches> fine;
  testing::capturedStdout([&] {
    basic = matchBasicPairs(stages.basic, pairs, basic_config, BasicMatchingSearchPolicy::BatchedForwardReverse,
                            BasicMatchingCandidatePolicy::Dense, nullptr, GpuWorkerExecutionConfig{}, nullptr);
    coarse = matchCoarse(stages.coarse, pairs, config, false, GpuWorkerExecutionConfig{}, nullptr);
    fine = matchFine(stages.fine, stages.coarse, coarse, pairs, config, false, GpuWorkerExecutionConfig{}, nullptr,
                     FinePairAcceptance::Immediate);
  });
  EXPECT_EQ(basic.size(), pairs.size());
  EXPECT_EQ(coarse.size(), pairs.size());
  EXPECT_EQ(fine.size(), pairs.size());

  StageScores scores;
  std::printf("%s (%dx%d, %zu/%zu/%zu keypoints per stage)\n", set.c_str(), views[0].view.gray.cols,
              views[0].view.gray.rows, stages.basic[0].keypoints.size(), stages.coarse[0].keypoints.size(),
              stages.fine[0].keypoints.size());
  for (std::size_t p = 0; p < pairs.size(); ++p) {
    const std::string pair_name = photos[pairs[p].first] + "-" + photos[pairs[p].second];
    const EpipolarScore basic_score = testing::scoreStagePair(views, stages.basic, basic.at(p), kEpipolarThreshold);
    const EpipolarScore coarse_score = testing::scoreStagePair(views, stages.coarse, coarse.at(p), kEpipolarThreshold);
    const EpipolarScore fine_score = testing::scoreStagePair(views, stages.fine, fine.at(p), kEpipolarThreshold);
    const EpipolarScore opencv_score =
        testing::scoreOpenCvYardstick(views[pairs[p].first], views[pairs[p].second], kEpipolarThreshold);
    print(pair_name + " basic", basic_score);
    print(pair_name + " coarse", coarse_score);
    print(pair_name + " fine", fine_score);
    print(pair_name + " opencv_l2_ratio_mutual", opencv_score);
    add(scores.basic, basic_score);
    add(scores.coarse, coarse_score);
    add(scores.fine, fine_score);
    add(scores.opencv, opencv_score);
  }
  return scores;
}

class SurveyedPairsMatchingOnVulkanTest : public testing::VulkanSiftTest {
 protected:
  ScopedMatchingBackend backend_{base::gpu::GpuExecutionApi::Vulkan};

  // fine_gain: how many times the coarse stage's correct matches the fine stage must find at least.
  static void expectAccurate(const StageScores& scores, double fine_gain) {
    // Basic matches are the forward ratio-test survivors of 128-bit codes, without a mutual check or a
    // geometric filter: the stage only scores pairs. They measure 0.82 to 0.88 on these pairs.
    EXPECT_GE(scores.basic.precision(), 0.8);
    EXPECT_GE(scores.coarse.precision(), 0.9);
    EXPECT_GE(scores.fine.precision(), 0.9);
    EXPECT_GT(scores.coarse.correct, 100U);
    // The guided stage searches all fine keypoints where the coarse matches point: more correct matches.
    EXPECT_GT(static_cast<double>(scores.fine.correct), fine_gain * static_cast<double>(scores.coarse.correct));
  }
};

TEST_F(SurveyedPairsMatchingOnVulkanTest, FountainMatchesFollowTheEpipolarGeometry) {
  const testing::SurveyedStageLimits limits{1000, 1000, 100000};
  expectAccurate(matchThreeViews("fountain-p11", {"0004", "0005", "0006"}, 2, 4000, limits), 1.5);
}

TEST_F(SurveyedPairsMatchingOnVulkanTest, HerzJesuMatchesFollowTheEpipolarGeometry) {
  const testing::SurveyedStageLimits limits{1000, 1000, 100000};
  expectAccurate(matchThreeViews("herzjesu-p8", {"0002", "0003", "0004"}, 2, 4000, limits), 1.5);
}

// Full-size photos at the stages' default keypoint budgets. OpenCV finds fewer than 10000 keypoints
// here, so the coarse and fine images hold the same keypoints and the fine stage gains less.
class SurveyedPairsMatchingSlowOnVulkanTest : public SurveyedPairsMatchingOnVulkanTest {};

TEST_F(SurveyedPairsMatchingSlowOnVulkanTest, FullSizeMatchesFollowTheEpipolarGeometry) {
  const testing::SurveyedStageLimits limits;
  expectAccurate(matchThreeViews("fountain-p11", {"0004", "0005", "0006"}, 1, 12000, limits), 1.0);
  expectAccurate(matchThreeViews("herzjesu-p8", {"0002", "0003", "0004"}, 1, 12000, limits), 1.0);
}

}  // namespace
}  // namespace halvestra::algorithms
