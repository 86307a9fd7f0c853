// Basic matching of every pair of an image set through the GPU matching dispatch on the first usable
// Vulkan device (lavapipe here), beside OpenCV's brute-force Hamming kNN matcher (cv::BFMatcher,
// NORM_HAMMING, k = 2, both directions, ratio test and mutual check on the host) on the same codes in
// the same run:
//   - batched: matchUnguidedHammingBasicBatch with one bucket for every row (so every row meets every
//     row, as the peer does), each image flattened and uploaded once;
//   - single pairs: matchUnguidedHammingBasicSets pair by pair, both sets uploaded per pair;
//   - OpenCV: both kNN directions per pair;
//   - bucketed: the batch with rows spread over 8 buckets, as the basic stage runs it.
// Prints the median time of each, the ratios, and the mutual matches of each (batched and single
// pairs must agree exactly).
//
//   halvestra_matching_dispatch_bench [RUNS] [IMAGES] [ROWS]    (defaults 3, 16, 800)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <random>
#include <sstream>
#include <vector>

#include "algorithms/keypoints_matching/matching/gpu_matching_dispatch.h"
#include "algorithms/keypoints_matching/matching/matching_backend.h"
#include "base/gpu/libgpu/shared_vulkan_context.h"
#include "bench/median_time.h"
#include "bench/quiet_stdout.h"
#include "bench/vulkan_bench_device.h"

namespace {

using halvestra::bench::quietly;

using halvestra::algorithms::BasicMatchSets;
using halvestra::algorithms::ImageIndexPair;
using halvestra::algorithms::ImageMatchingData;

constexpr int kBits = 256;
constexpr std::size_t kRowBytes = kBits / 8;
constexpr double kRatio = 0.8;

// Images whose rows are mostly near copies of rows of a shared pool, as overlapping photos are.
std::vector<ImageMatchingData> images(std::size_t count, std::size_t rows, std::mt19937& random) {
  std::vector<std::vector<std::uint8_t>> pool(4 * rows, std::vector<std::uint8_t>(kRowBytes));
  for (auto& row : pool) {
    for (std::uint8_t& byte : row) {
      byte = static_cast<std::uint8_t>(random() & 0xFFU);
    }
  }
  std::vector<ImageMatchingData> result(count);
  for (std::size_t i = 0; i < count; ++i) {
    ImageMatchingData& image = result[i];
    image.image_index = i;
    image.width = 1024;
    image.height = 768;
    image.descriptor_bit_count = kBits;
    for (std::size_t r = 0; r < rows; ++r) {
      std::vector<std::uint8_t> row = pool[random() % pool.size()];
      for (int flip = 0; flip < 12; ++flip) {
        row[random() % kRowBytes] ^= static_cast<std::uint8_t>(1U << (random() % 8));
      }
      image.descriptors_binary_packed.push_back(row);
      image.keypoints.emplace_back();
      image.basic_bucket_membership_masks.push_back(std::uint64_t{1} << (random() % 8));
    }
  }
  return result;
}

std::size_t mutualMatches(const std::vector<BasicMatchSets>& sets) {
  std::size_t total = 0;
  for (const BasicMatchSets& pair : sets) {
    total += pair.reciprocal_matches.size();
  }
  return total;
}

// Ratio test both ways and the mutual check, from the two kNN lists of a pair.
std::size_t opencvMutualMatches(const cv::Mat& query, const cv::Mat& train) {
  cv::BFMatcher matcher(cv::NORM_HAMMING);
  std::vector<std::vector<cv::DMatch>> forward;
  std::vector<std::vector<cv::DMatch>> reverse;
  matcher.knnMatch(query, train, forward, 2);
  matcher.knnMatch(train, query, reverse, 2);
  std::size_t mutual = 0;
  for (const auto& knn : forward) {
    if (knn.size() == 2 && knn[0].distance < static_cast<float>(kRatio) * knn[1].distance &&
        reverse[static_cast<std::size_t>(knn[0].trainIdx)][0].trainIdx == knn[0].queryIdx) {
      ++mutual;
    }
  }
  return mutual;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::size_t image_count = argc > 2 ? static_cast<std::size_t>(std::max(2, std::atoi(argv[2]))) : 16;
  const std::size_t rows = argc > 3 ? static_cast<std::size_t>(std::max(2, std::atoi(argv[3]))) : 800;
  const auto device = halvestra::bench::firstUsableVulkanDevice();
  if (!device) {
    std::fprintf(stderr, "no usable Vulkan device (set HALVESTRA_VK_ALLOW_SOFTWARE_DEVICE=1 for lavapipe)\n");
    return 1;
  }
  gpu::VulkanWorkerContextScope scope(*device);
  halvestra::algorithms::ScopedMatchingBackend backend(halvestra::base::gpu::GpuExecutionApi::Vulkan);

  std::mt19937 random(2391);
  std::vector<ImageMatchingData> bucketed = images(image_count, rows, random);
  std::vector<ImageMatchingData> one_bucket = bucketed;
  for (ImageMatchingData& image : one_bucket) {
    std::fill(image.basic_bucket_membership_masks.begin(), image.basic_bucket_membership_masks.end(), 1U);
  }
  std::vector<ImageIndexPair> pairs;
  for (std::size_t a = 0; a < image_count; ++a) {
    for (std::size_t b = a + 1; b < image_count; ++b) {
      pairs.emplace_back(a, b);
    }
  }

  using halvestra::bench::medianTimed;
  // Warm-up: kernel compilation and first touches.
  quietly([&] { halvestra::algorithms::matchUnguidedHammingBasicBatch(one_bucket, pairs, kRatio, true); });
  std::vector<BasicMatchSets> batched_sets;
  const auto batched = medianTimed<std::size_t>("batched", runs, [&] {
    quietly([&] { batched_sets = halvestra::algorithms::matchUnguidedHammingBasicBatch(one_bucket, pairs, kRatio, true); });
    return mutualMatches(batched_sets);
  });
  std::vector<BasicMatchSets> single_sets(pairs.size());
  const auto single = medianTimed<std::size_t>("single pairs", runs, [&] {
    for (std::size_t p = 0; p < pairs.size(); ++p) {
      single_sets[p] = halvestra::algorithms::matchUnguidedHammingBasicSets(one_bucket[pairs[p].first],
                                                                            one_bucket[pairs[p].second], kRatio);
    }
    return mutualMatches(single_sets);
  });
  std::vector<std::vector<std::uint8_t>> blocks;
  std::vector<cv::Mat> mats;
  for (const ImageMatchingData& image : one_bucket) {
    blocks.push_back(halvestra::algorithms::flattenDescriptors(image));
  }
  for (std::vector<std::uint8_t>& block : blocks) {
    mats.emplace_back(static_cast<int>(rows), static_cast<int>(kRowBytes), CV_8U, block.data());
  }
  const auto opencv = medianTimed<std::size_t>("opencv BFMatcher", runs, [&] {
    std::size_t mutual = 0;
    for (const ImageIndexPair& pair : pairs) {
      mutual += opencvMutualMatches(mats[pair.first], mats[pair.second]);
    }
    return mutual;
  });
  quietly([&] { halvestra::algorithms::matchUnguidedHammingBasicBatch(bucketed, pairs, kRatio, true); });
  const auto masked = medianTimed<std::size_t>("bucketed batch", runs, [&] {
    std::vector<BasicMatchSets> sets;
    quietly([&] { sets = halvestra::algorithms::matchUnguidedHammingBasicBatch(bucketed, pairs, kRatio, true); });
    return mutualMatches(sets);
  });

  bool same = true;
  for (std::size_t p = 0; p < pairs.size(); ++p) {
    same = same && batched_sets[p].reciprocal_matches == single_sets[p].reciprocal_matches &&
           batched_sets[p].ratio_matches == single_sets[p].ratio_matches;
  }
  std::printf("basic matching of %zu pairs (%zu images x %zu codes of %d bits), median of %d runs:\n", pairs.size(),
              image_count, rows, kBits, runs);
  for (const auto* row : {&batched, &single, &opencv, &masked}) {
    std::printf("  %-18s %9.1f ms  %8zu mutual matches\n", row->name.c_str(), row->median_ms, row->outcome);
  }
  std::printf("  speed ratio batched/opencv %.2f, single pairs/opencv %.2f, batched/single pairs %.2f\n",
              opencv.median_ms / batched.median_ms, opencv.median_ms / single.median_ms,
              single.median_ms / batched.median_ms);
  std::printf("  batched equals single pairs: %s\n", same ? "yes" : "NO");
  return same ? 0 : 1;
}
