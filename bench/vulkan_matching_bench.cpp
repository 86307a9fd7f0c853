// The Vulkan Hamming matcher on the first usable Vulkan device (lavapipe here) beside OpenCV's
// brute-force Hamming kNN matcher (cv::BFMatcher, NORM_HAMMING, k = 2) on the same codes in the same
// run:
//   - top-2 of 5000 x 5000 codes of 256 bits: descriptor comparisons per second of each, their ratio,
//     and how many query rows get the same nearest and second-nearest distances from both;
//   - masked batches over a retained plan (64 sets of 1000 codes, 8 membership bits, 256 jobs per
//     batch): jobs and comparisons per second.
//
//   halvestra_vulkan_matching_bench [RUNS]     (RUNS timed runs after a warm-up, default 5)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "algorithms/keypoints_matching/matching/hamming_matcher_vulkan.h"
#include "base/gpu/libgpu/shared_vulkan_context.h"
#include "bench/quiet_stdout.h"
#include "bench/vulkan_bench_device.h"

namespace {

using halvestra::bench::quietly;

using halvestra::algorithms::DescriptorView;
using halvestra::algorithms::HammingBatchResult;
using halvestra::algorithms::HammingMatcherConfig;
using halvestra::algorithms::HammingMatchResult;
using halvestra::algorithms::MaskedHammingJob;
using halvestra::algorithms::matchBinaryDescriptorMaskedBatchVulkan;
using halvestra::algorithms::matchBinaryDescriptorsVulkan;

constexpr int kBits = 256;
constexpr std::size_t kRowBytes = kBits / 8;

// Random codes; every second query row is a train row with a few bits flipped, so that about half of
// the queries have a clear nearest neighbour, as real image pairs do.
std::vector<std::uint8_t> randomCodes(std::size_t rows, std::mt19937& random) {
  std::vector<std::uint8_t> codes(rows * kRowBytes);
  for (std::uint8_t& byte : codes) {
    byte = static_cast<std::uint8_t>(random() & 0xFFU);
  }
  return codes;
}

void plantNeighbours(std::vector<std::uint8_t>& query, const std::vector<std::uint8_t>& train, std::mt19937& random) {
  const std::size_t query_rows = query.size() / kRowBytes;
  const std::size_t train_rows = train.size() / kRowBytes;
  for (std::size_t q = 0; q < query_rows; q += 2) {
    const std::size_t t = random() % train_rows;
    std::copy_n(train.data() + t * kRowBytes, kRowBytes, query.data() + q * kRowBytes);
    for (int flip = 0; flip < 20; ++flip) {
      query[q * kRowBytes + random() % kRowBytes] ^= static_cast<std::uint8_t>(1U << (random() % 8));
    }
  }
}

template <class Body>
double secondsPerRun(int runs, const Body& body) {
  body();  // warm-up: kernel compilation, first touches
  const auto started = std::chrono::steady_clock::now();
  for (int run = 0; run < runs; ++run) {
    body();
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() / runs;
}

int denseTop2(int runs) {
  constexpr std::size_t kRows = 5000;
  std::mt19937 random(2391);
  const std::vector<std::uint8_t> train = randomCodes(kRows, random);
  std::vector<std::uint8_t> query = randomCodes(kRows, random);
  plantNeighbours(query, train, random);
  const DescriptorView query_view{query.data(), kRows, kBits, nullptr};
  const DescriptorView train_view{train.data(), kRows, kBits, nullptr};

  const HammingMatcherConfig config{0.8, false, 30.0F, true};
  HammingMatchResult ours;
  double vulkan_seconds = 0.0;
  {
    const halvestra::algorithms::VulkanHammingPairWorkspace workspace(kRows, kBits);
    if (!workspace.available()) {
      std::fprintf(stderr, "pair workspace: %s\n", workspace.error().c_str());
      return 1;
    }
    vulkan_seconds = secondsPerRun(runs, [&] { ours = matchBinaryDescriptorsVulkan(query_view, train_view, config); });
  }
  if (!ours.executed) {
    std::fprintf(stderr, "Vulkan matcher failed: %s\n", ours.error.c_str());
    return 1;
  }

  const cv::Mat query_mat(static_cast<int>(kRows), static_cast<int>(kRowBytes), CV_8U, query.data());
  const cv::Mat train_mat(static_cast<int>(kRows), static_cast<int>(kRowBytes), CV_8U, const_cast<std::uint8_t*>(train.data()));
  cv::BFMatcher matcher(cv::NORM_HAMMING);
  std::vector<std::vector<cv::DMatch>> knn;
  const double opencv_seconds = secondsPerRun(runs, [&] { matcher.knnMatch(query_mat, train_mat, knn, 2); });

  // Same top-2 distances; the ratio test of both sides on them.
  std::size_t same_distances = 0;
  std::size_t opencv_ratio_matches = 0;
  for (std::size_t q = 0; q < kRows; ++q) {
    const auto& pair = knn[q];
    same_distances += pair.size() == 2 && static_cast<int>(pair[0].distance) == ours.nearest[q].distance ? 1U : 0U;
    opencv_ratio_matches += pair.size() == 2 && pair[0].distance < 0.8F * pair[1].distance ? 1U : 0U;
  }
  const double comparisons = static_cast<double>(kRows) * static_cast<double>(kRows);
  std::printf("top-2 of %zu x %zu codes of %d bits, %d runs:\n", kRows, kRows, kBits, runs);
  std::printf("  vulkan matcher   %8.1f ms  %7.1f M comparisons/s  %zu ratio matches\n", vulkan_seconds * 1e3,
              comparisons / vulkan_seconds / 1e6, ours.matches.size());
  std::printf("  opencv BFMatcher %8.1f ms  %7.1f M comparisons/s  %zu ratio matches\n", opencv_seconds * 1e3,
              comparisons / opencv_seconds / 1e6, opencv_ratio_matches);
  std::printf("  speed ratio vulkan/opencv %.2f; nearest distances equal on %zu of %zu query rows\n",
              opencv_seconds / vulkan_seconds, same_distances, kRows);
  return 0;
}

int maskedBatches(int runs) {
  constexpr std::size_t kSets = 64;
  constexpr std::size_t kRowsPerSet = 1000;
  constexpr std::size_t kJobs = 256;
  std::mt19937 random(2391);
  std::vector<std::vector<std::uint8_t>> codes(kSets);
  std::vector<std::vector<std::uint64_t>> masks(kSets);
  std::vector<DescriptorView> sets(kSets);
  for (std::size_t s = 0; s < kSets; ++s) {
    codes[s] = randomCodes(kRowsPerSet, random);
    if (s > 0) {
      plantNeighbours(codes[s], codes[s - 1], random);
    }
    masks[s].resize(kRowsPerSet);
    for (std::uint64_t& mask : masks[s]) {
      // One or two of eight buckets.
      mask = (std::uint64_t{1} << (random() % 8)) | (random() % 2 == 0 ? std::uint64_t{1} << (random() % 8) : 0U);
    }
    sets[s] = {codes[s].data(), kRowsPerSet, kBits, masks[s].data()};
  }
  std::vector<MaskedHammingJob> jobs;
  for (std::size_t j = 0; j < kJobs; ++j) {
    const std::size_t a = j % kSets;
    const std::size_t b = (a + 1 + j / kSets) % kSets;
    jobs.push_back({a, b});
  }
  const std::uint64_t total_rows = kSets * kRowsPerSet;
  halvestra::algorithms::VulkanMaskedHammingBatchWorkspace workspace(
      total_rows * kRowBytes, total_rows, 2 * kJobs * kRowsPerSet, total_rows * 40, kSets, kSets * 128, kJobs);
  if (!workspace.available()) {
    std::fprintf(stderr, "masked workspace: %s\n", workspace.error().c_str());
    return 1;
  }
  bool planned = false;
  quietly([&] { planned = workspace.prepareDescriptorPlan(sets.data(), sets.size()); });
  if (!planned) {
    std::fprintf(stderr, "descriptor plan: %s\n", workspace.error().c_str());
    return 1;
  }
  HammingBatchResult batch;
  double seconds = 0.0;
  quietly([&] {
    seconds = secondsPerRun(runs, [&] {
      batch = matchBinaryDescriptorMaskedBatchVulkan(sets.data(), sets.size(), jobs.data(), jobs.size(),
                                                     HammingMatcherConfig{0.8, true, 30.0F, false});
    });
  });
  if (!batch.executed) {
    std::fprintf(stderr, "masked batch failed: %s\n", batch.error.c_str());
    return 1;
  }
  std::uint64_t comparisons = 0;
  std::uint64_t matches = 0;
  for (const auto& job : batch.jobs) {
    comparisons += job.candidate_count;
    matches += job.matches.size();
  }
  std::printf("masked batches: %zu jobs of %zu x %zu codes over %zu sets, both directions, %d runs:\n", kJobs,
              kRowsPerSet, kRowsPerSet, kSets, runs);
  std::printf("  %8.1f ms per batch  %8.1f jobs/s  %7.1f M comparisons/s  %llu mutual matches\n", seconds * 1e3,
              static_cast<double>(kJobs) / seconds, static_cast<double>(comparisons) / seconds / 1e6,
              static_cast<unsigned long long>(matches));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const auto device = halvestra::bench::firstUsableVulkanDevice();
  if (!device) {
    std::fprintf(stderr, "no usable Vulkan device (set HALVESTRA_VK_ALLOW_SOFTWARE_DEVICE=1 for lavapipe)\n");
    return 1;
  }
  gpu::VulkanWorkerContextScope scope(*device);
  const int dense = denseTop2(runs);
  if (dense != 0) {
    return dense;
  }
  return maskedBatches(runs);
}
