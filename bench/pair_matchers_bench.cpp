// Basic, coarse and fine matching of real photos (fountain-p11 of the shared test data, OpenCV SIFT
// keypoints as RootSIFT, a 256-bit PCA plus ITQ model trained on them) on the first usable Vulkan device
// (lavapipe here): one neighbouring pair and every pair of the set. Beside each stage, OpenCV's
// brute-force Hamming matcher (cv::BFMatcher, NORM_HAMMING: k = 2 forward with the ratio test, k = 1
// backward for the mutual check) on the same codes of the same stage images in the same run; for the
// fine stage that is exhaustive matching of all fine keypoints, which guided matching replaces.
// Prints pairs per second and matches per pair of each, and the speed ratio ours / OpenCV.
//
//   halvestra_pair_matchers_bench [RUNS] [DOWNSCALE] [FEATURES]    (defaults 3, 2, 4000)
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "algorithms/keypoints_matching/matching/basic_matching.h"
#include "algorithms/keypoints_matching/matching/coarse_matching.h"
#include "algorithms/keypoints_matching/matching/fine_matching.h"
#include "algorithms/keypoints_matching/matching/gpu_matching_dispatch.h"
#include "algorithms/keypoints_matching/matching/matching_backend.h"
#include "algorithms/keypoints_matching/matching/testing/surveyed_matching_data.h"
#include "base/gpu/libgpu/shared_vulkan_context.h"
#include "bench/median_time.h"
#include "bench/quiet_stdout.h"
#include "bench/vulkan_bench_device.h"

namespace {

using halvestra::algorithms::GpuWorkerExecutionConfig;
using halvestra::algorithms::ImageIndexPair;
using halvestra::algorithms::ImageMatchingData;
using halvestra::algorithms::MatchingConfig;
using halvestra::algorithms::PairwiseMatches;
using halvestra::bench::medianTimed;
using halvestra::bench::quietly;

std::size_t matchCount(const std::vector<PairwiseMatches>& pairs) {
  std::size_t total = 0;
  for (const PairwiseMatches& pair : pairs) {
    total += pair.matches.size();
  }
  return total;
}

// Forward ratio test and mutual check of two code blocks.
std::size_t opencvRatioMutual(const cv::Mat& query, const cv::Mat& train, float ratio) {
  const cv::BFMatcher matcher(cv::NORM_HAMMING);
  std::vector<std::vector<cv::DMatch>> forward;
  std::vector<std::vector<cv::DMatch>> reverse;
  matcher.knnMatch(query, train, forward, 2);
  matcher.knnMatch(train, query, reverse, 1);
  std::size_t kept = 0;
  for (const auto& knn : forward) {
    if (knn.size() == 2 && knn[0].distance < ratio * knn[1].distance &&
        reverse[static_cast<std::size_t>(knn[0].trainIdx)][0].trainIdx == knn[0].queryIdx) {
      ++kept;
    }
  }
  return kept;
}

struct StageRow {
  std::string name;
  double ours_ms = 0.0;
  std::size_t ours_matches = 0;
  double opencv_ms = 0.0;
  std::size_t opencv_matches = 0;
};

void printRows(const std::string& title, std::size_t pair_count, const std::vector<StageRow>& rows) {
  std::printf("%s: %zu pairs\n", title.c_str(), pair_count);
  const double pairs = static_cast<double>(pair_count);
  for (const StageRow& row : rows) {
    std::printf("  %-7s ours %9.2f pairs/s %8.1f matches/pair | opencv BFMatcher %9.2f pairs/s %8.1f matches/pair"
                " | speed ratio ours/opencv %.2f\n",
                row.name.c_str(), pairs * 1000.0 / row.ours_ms, static_cast<double>(row.ours_matches) / pairs,
                pairs * 1000.0 / row.opencv_ms, static_cast<double>(row.opencv_matches) / pairs,
                row.opencv_ms / row.ours_ms);
  }
}

std::vector<StageRow> measure(int runs, const halvestra::algorithms::testing::SurveyedStages& stages,
                              const std::vector<ImageIndexPair>& pairs) {
  MatchingConfig basic_config;
  basic_config.min_verified_inliers = 8;
  MatchingConfig config;
  config.fine_parallel_pairs = 1;
  const GpuWorkerExecutionConfig no_workers;
  std::vector<PairwiseMatches> coarse;
  quietly([&] { coarse = halvestra::algorithms::matchCoarse(stages.coarse, pairs, config, false, no_workers, nullptr); });

  const auto blocks_of = [](const std::vector<ImageMatchingData>& images) {
    std::vector<std::vector<std::uint8_t>> blocks;
    for (const ImageMatchingData& image : images) {
      blocks.push_back(halvestra::algorithms::flattenDescriptors(image));
    }
    return blocks;
  };
  const auto opencv_stage = [&](const std::string& name, std::vector<std::vector<std::uint8_t>>& blocks,
                                const std::vector<ImageMatchingData>& images, float ratio) {
    std::vector<cv::Mat> mats;
    for (std::size_t i = 0; i < images.size(); ++i) {
      mats.emplace_back(static_cast<int>(images[i].descriptors_binary_packed.size()),
                        images[i].descriptor_bit_count / 8, CV_8U, blocks[i].data());
    }
    return medianTimed<std::size_t>(name, runs, [&] {
      std::size_t total = 0;
      for (const ImageIndexPair& pair : pairs) {
        total += opencvRatioMutual(mats[pair.first], mats[pair.second], ratio);
      }
      return total;
    });
  };
  auto basic_blocks = blocks_of(stages.basic);
  auto coarse_blocks = blocks_of(stages.coarse);
  auto fine_blocks = blocks_of(stages.fine);

  std::vector<StageRow> rows;
  const auto basic = medianTimed<std::size_t>("basic", runs, [&] {
    std::vector<PairwiseMatches> result;
    quietly([&] {
      result = halvestra::algorithms::matchBasicPairs(
          stages.basic, pairs, basic_config, halvestra::algorithms::BasicMatchingSearchPolicy::BatchedForwardReverse,
          halvestra::algorithms::BasicMatchingCandidatePolicy::Dense, nullptr, no_workers, nullptr);
    });
    return matchCount(result);
  });
  const auto basic_peer = opencv_stage("basic peer", basic_blocks, stages.basic, 0.75F);
  rows.push_back({"basic", basic.median_ms, basic.outcome, basic_peer.median_ms, basic_peer.outcome});
  const auto coarse_run = medianTimed<std::size_t>("coarse", runs, [&] {
    std::vector<PairwiseMatches> result;
    quietly([&] { result = halvestra::algorithms::matchCoarse(stages.coarse, pairs, config, false, no_workers, nullptr); });
    return matchCount(result);
  });
  const auto coarse_peer = opencv_stage("coarse peer", coarse_blocks, stages.coarse, 0.75F);
  rows.push_back({"coarse", coarse_run.median_ms, coarse_run.outcome, coarse_peer.median_ms, coarse_peer.outcome});
  const auto fine = medianTimed<std::size_t>("fine", runs, [&] {
    std::vector<PairwiseMatches> result;
    quietly([&] {
      result = halvestra::algorithms::matchFine(stages.fine, stages.coarse, coarse, pairs, config, false, no_workers,
                                                nullptr, halvestra::algorithms::FinePairAcceptance::Immediate);
    });
    return matchCount(result);
  });
  const auto fine_peer = opencv_stage("fine peer", fine_blocks, stages.fine, 0.75F);
  rows.push_back({"fine", fine.median_ms, fine.outcome, fine_peer.median_ms, fine_peer.outcome});
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const int downscale = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2;
  const int features = argc > 3 ? std::max(100, std::atoi(argv[3])) : 4000;
  const auto device = halvestra::bench::firstUsableVulkanDevice();
  if (!device) {
    std::fprintf(stderr, "no usable Vulkan device (set HALVESTRA_VK_ALLOW_SOFTWARE_DEVICE=1 for lavapipe)\n");
    return 1;
  }
  gpu::VulkanWorkerContextScope scope(*device);
  halvestra::algorithms::ScopedMatchingBackend backend(halvestra::base::gpu::GpuExecutionApi::Vulkan);

  std::vector<halvestra::algorithms::testing::SurveyedMatchingView> views;
  for (int photo = 0; photo < 11; ++photo) {
    char name[8];
    std::snprintf(name, sizeof(name), "%04d", photo);
    views.push_back(halvestra::algorithms::testing::loadSurveyedMatchingView("fountain-p11", name, downscale, features));
  }
  halvestra::algorithms::DescriptorQuantizationModel model;
  quietly([&] { model = halvestra::algorithms::testing::trainSurveyedModel(views); });
  // The stages' budgets in the proportions of the defaults (3000 / 10000 / 100000 at full size).
  const halvestra::algorithms::testing::SurveyedStageLimits limits{features / 4, features / 4, 100000};
  const halvestra::algorithms::testing::SurveyedStages stages =
      halvestra::algorithms::testing::buildSurveyedStages(views, model, limits);
  std::printf("fountain-p11 at 1/%d size (%dx%d), %zu / %zu / %zu keypoints per basic / coarse / fine image of "
              "photo 0004, median of %d runs\n",
              downscale, views[0].view.gray.cols, views[0].view.gray.rows, stages.basic[4].keypoints.size(),
              stages.coarse[4].keypoints.size(), stages.fine[4].keypoints.size(), runs);

  // Warm-up: kernel compilation and the retained workspaces' first use.
  measure(1, stages, {{4, 5}});
  printRows("one pair 0004-0005", 1, measure(runs, stages, {{4, 5}}));
  std::vector<ImageIndexPair> all;
  for (std::size_t a = 0; a < views.size(); ++a) {
    for (std::size_t b = a + 1; b < views.size(); ++b) {
      all.emplace_back(a, b);
    }
  }
  printRows("all pairs", all.size(), measure(runs, stages, all));
  return 0;
}
