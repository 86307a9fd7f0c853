#include "algorithms/keypoints_matching/matching/parallel_pair_executor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <vector>

#include "algorithms/keypoints_detector/testing/vulkan_sift_test_support.h"
#include "algorithms/keypoints_matching/matching/matching_backend.h"
#include "algorithms/keypoints_matching/matching/testing/matching_scene.h"
#include "base/parallel/exception_dispatcher.h"
#include "base/testing/failure_text.h"

namespace halvestra::algorithms {
namespace {

using detail::PairBatchRange;
using ::testing::ElementsAre;
using halvestra::testing::assertCondition;

// Two images of 2 and 5 rows: every pair (0, 1) weighs 10.
std::vector<ImageMatchingData> imagesOfRows(const std::vector<std::size_t>& rows) {
  std::vector<ImageMatchingData> images(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    images[i].descriptor_bit_count = 128;
    images[i].descriptors_binary_packed.assign(rows[i], std::vector<std::uint8_t>(16, 0));
  }
  return images;
}

GpuWorkerExecutionConfig weightedDevices(const std::vector<std::uint64_t>& weights) {
  GpuWorkerExecutionConfig config = testing::workerDevices(weights.size(), 1, 0);
  for (std::size_t i = 0; i < weights.size(); ++i) {
    config.devices[i].weight = weights[i];
  }
  return config;
}

TEST(ParallelPairExecutorTest, RangesAreContiguousAndDifferByAtMostOne) {
  EXPECT_THAT(detail::planParallelPairBatchRanges(10, 4),
              ElementsAre(PairBatchRange{0, 3}, PairBatchRange{3, 6}, PairBatchRange{6, 8}, PairBatchRange{8, 10}));
  EXPECT_THAT(detail::planParallelPairBatchRanges(3, 4),
              ElementsAre(PairBatchRange{0, 1}, PairBatchRange{1, 2}, PairBatchRange{2, 3}));
  EXPECT_THAT(detail::planParallelPairBatchRanges(1, 1), ElementsAre(PairBatchRange{0, 1}));
  EXPECT_TRUE(detail::planParallelPairBatchRanges(0, 2).empty());
  EXPECT_THAT(assertCondition([] { detail::planParallelPairBatchRanges(5, 0); }), ::testing::HasSubstr("worker_count > 0U"));
}

TEST(ParallelPairExecutorTest, PairWorkIsTheRowProductAndMustFit64Bits) {
  EXPECT_EQ(detail::checkedPairWorkUnits(1000, 2000), 2000000U);
  EXPECT_EQ(detail::checkedPairWorkUnits(0, std::numeric_limits<std::uint64_t>::max()), 0U);
  EXPECT_EQ(detail::checkedPairWorkUnits(1ULL << 32, (1ULL << 32) - 1), (1ULL << 32) * ((1ULL << 32) - 1));
  EXPECT_THAT(assertCondition([] { detail::checkedPairWorkUnits(1ULL << 32, 1ULL << 32); }),
              ::testing::HasSubstr("second_bytes <= std::numeric_limits<std::uint64_t>::max() / first_bytes"));
}

// Ten pairs on workers of weights 1, 1, 3, 1; the ranges weigh 30, 30, 20, 20: the heaviest range goes
// to the strongest worker, the rest by rank with ties to the lower index.
TEST(ParallelPairExecutorTest, HeaviestRangeGoesToTheStrongestWorker) {
  const std::vector<ImageMatchingData> images = imagesOfRows({2, 5});
  const std::vector<ImageIndexPair> pairs(10, ImageIndexPair{0, 1});
  const detail::PairBatchPlan plan = detail::planParallelPairBatches(10, weightedDevices({1, 1, 3, 1}), pairs, images);
  EXPECT_THAT(plan.ranges,
              ElementsAre(PairBatchRange{0, 3}, PairBatchRange{3, 6}, PairBatchRange{6, 8}, PairBatchRange{8, 10}));
  EXPECT_THAT(plan.range_work_units, ElementsAre(30U, 30U, 20U, 20U));
  EXPECT_THAT(plan.owners, ElementsAre(2U, 0U, 1U, 3U));

  // Equal work and weights: range r to worker r. Fewer pairs than workers: the weakest get nothing.
  EXPECT_THAT(detail::planParallelPairBatches(4, weightedDevices({1, 1, 1, 1}), std::vector<ImageIndexPair>(4, {0, 1}), images).owners,
              ElementsAre(0U, 1U, 2U, 3U));
  const std::vector<ImageMatchingData> uneven = imagesOfRows({2, 5, 50});
  const detail::PairBatchPlan two = detail::planParallelPairBatches(
      2, weightedDevices({1, 4, 1, 2}), std::vector<ImageIndexPair>{{0, 1}, {1, 2}}, uneven);
  EXPECT_THAT(two.range_work_units, ElementsAre(10U, 250U));
  EXPECT_THAT(two.owners, ElementsAre(3U, 1U));
}

TEST(ParallelPairExecutorTest, PlanningFailuresComeBeforeAnyWorker) {
  const std::vector<ImageMatchingData> images = imagesOfRows({2, 5});
  EXPECT_THAT(assertCondition([&] {
                detail::planParallelPairBatches(1, GpuWorkerExecutionConfig{}, {{0, 1}}, images);
              }),
              ::testing::HasSubstr("!config.devices.empty()"));
  EXPECT_THROW(detail::planParallelPairBatches(1, weightedDevices({1}), {{0, 7}}, images), std::out_of_range);
  ImageMatchingData huge;
  huge.descriptors_binary_packed.resize(1U << 20);
  const std::vector<ImageMatchingData> big{huge, huge};
  // 2^40 per pair; a range of 2^24 such pairs passes 2^64.
  EXPECT_THAT(assertCondition([&] {
                detail::planParallelPairBatches(std::size_t{1} << 24, weightedDevices({1}),
                                                std::vector<ImageIndexPair>(std::size_t{1} << 24, {0, 1}), big);
              }),
              ::testing::HasSubstr("pair_work <= std::numeric_limits<std::uint64_t>::max() - plan.range_work_units.at(range_index)"));
  EXPECT_THAT(assertCondition([&] {
                detail::runParallelGpuPairJobs("x", GpuWorkerProgressStage::FineMatching, 0, GpuWorkerExecutionConfig{},
                                               [](std::size_t) { return 0; }, [](std::size_t) { return 1U; }, nullptr);
              }),
              ::testing::HasSubstr("!config.devices.empty()"));
}

class ParallelPairExecutorOnVulkanTest : public testing::VulkanSiftTest {};

// The worked example run for real: every range on its planned worker, in its own slot, progress and
// per-worker counts in pairs, and every worker thread on its device's matching back end.
TEST_F(ParallelPairExecutorOnVulkanTest, BatchesRunOnTheirPlannedWorkersAndComeBackInOrder) {
  const std::vector<ImageMatchingData> images = imagesOfRows({2, 5});
  const std::vector<ImageIndexPair> pairs(10, ImageIndexPair{0, 1});
  GpuWorkerExecutionConfig config = weightedDevices({1, 1, 3, 1});
  std::mutex mutex;
  std::vector<std::size_t> progress;
  config.progress = [&](GpuWorkerProgressStage stage, std::size_t done, std::size_t total) {
    std::lock_guard lock(mutex);
    EXPECT_EQ(stage, GpuWorkerProgressStage::CoarseMatching);
    EXPECT_EQ(total, 10U);
    progress.push_back(done);
  };
  std::atomic<int> wrong_backend{0};
  const auto run = detail::runParallelGpuPairBatches(
      "coarse_matching", GpuWorkerProgressStage::CoarseMatching, pairs.size(), config,
      [&](PairBatchRange range) {
        if (currentMatchingBackend() != base::gpu::GpuExecutionApi::Vulkan) {
          wrong_backend.fetch_add(1);
        }
        return range;
      },
      pairs, images);
  EXPECT_EQ(wrong_backend.load(), 0);
  ASSERT_EQ(run.ordered_results.size(), 4U);
  EXPECT_EQ(*run.ordered_results[0], (PairBatchRange{0, 3}));
  EXPECT_EQ(*run.ordered_results[3], (PairBatchRange{8, 10}));
  ASSERT_EQ(run.worker_telemetry.size(), 4U);
  std::vector<std::size_t> completed;
  std::vector<std::uint64_t> units;
  for (const GpuStageWorkerTelemetry& worker : run.worker_telemetry) {
    EXPECT_EQ(worker.stage, "coarse_matching");
    completed.push_back(worker.completed_items);
    units.push_back(worker.completed_work_units);
  }
  EXPECT_THAT(completed, ElementsAre(3U, 2U, 3U, 2U));
  EXPECT_THAT(units, ElementsAre(30U, 20U, 30U, 20U));
  ASSERT_EQ(progress.size(), 4U);
  EXPECT_EQ(*std::max_element(progress.begin(), progress.end()), 10U);
  // The calling thread's back end is not touched.
  EXPECT_EQ(currentMatchingBackend(), base::gpu::GpuExecutionApi::Cuda);
}

TEST_F(ParallelPairExecutorOnVulkanTest, JobsWithoutPairsAndWithPlannedOrFixedOwners) {
  const GpuWorkerExecutionConfig config = testing::workerDevices(1, 2, 0);
  const auto none = detail::runParallelGpuPairBatches("basic_matching", GpuWorkerProgressStage::BasicMatching, 0,
                                                      config, [](PairBatchRange) { return 1; }, {}, {});
  EXPECT_TRUE(none.ordered_results.empty());
  ASSERT_EQ(none.worker_telemetry.size(), 2U);
  EXPECT_EQ(none.worker_telemetry[0].completed_items + none.worker_telemetry[1].completed_items, 0U);

  std::vector<std::thread::id> thread_of(6);
  const auto jobs = detail::runParallelGpuPairJobs(
      "fine_matching", GpuWorkerProgressStage::FineMatching, 6, config,
      [&](std::size_t item) {
        thread_of[item] = std::this_thread::get_id();
        return item * item;
      },
      [](std::size_t item) { return static_cast<std::uint64_t>(item + 1); }, nullptr);
  for (std::size_t item = 0; item < 6; ++item) {
    EXPECT_EQ(*jobs.ordered_results[item], item * item);
  }
  const std::vector<std::uint64_t> owners{1, 1, 1, 1, 1, 1};
  const auto fixed = detail::runParallelGpuPairJobs(
      "fine_matching", GpuWorkerProgressStage::FineMatching, 6, config,
      [&](std::size_t item) {
        thread_of[item] = std::this_thread::get_id();
        return item;
      },
      [](std::size_t) { return std::uint64_t{1}; }, &owners);
  EXPECT_EQ(fixed.worker_telemetry[0].completed_items, 0U);
  EXPECT_EQ(fixed.worker_telemetry[1].completed_items, 6U);
  EXPECT_EQ(std::count(thread_of.begin(), thread_of.end(), thread_of[0]), 6);

  const std::vector<std::uint64_t> short_list{0, 1};
  EXPECT_THAT(assertCondition([&] {
                detail::runParallelGpuPairJobs("x", GpuWorkerProgressStage::FineMatching, 6, config,
                                               [](std::size_t) { return 0; }, [](std::size_t) { return 1U; },
                                               &short_list);
              }),
              ::testing::HasSubstr("fixed_owners->size() == item_count"));
  const std::vector<std::uint64_t> missing_worker(6, 2);
  EXPECT_THAT(assertCondition([&] {
                detail::runParallelGpuPairJobs("x", GpuWorkerProgressStage::FineMatching, 6, config,
                                               [](std::size_t) { return 0; }, [](std::size_t) { return 1U; },
                                               &missing_worker);
              }),
              ::testing::HasSubstr("owners.at(item) < worker_specs.size()"));
}

TEST_F(ParallelPairExecutorOnVulkanTest, AFailingJobOrAStopEndsTheRunAfterEveryWorkerJoined) {
  GpuWorkerExecutionConfig config = testing::workerDevices(2, 1, 0);
  EXPECT_THROW(detail::runParallelGpuPairJobs(
                   "fine_matching", GpuWorkerProgressStage::FineMatching, 8, config,
                   [](std::size_t item) {
                     if (item == 5) {
                       throw std::runtime_error("pair 5 failed");
                     }
                     return item;
                   },
                   [](std::size_t) { return std::uint64_t{1}; }, nullptr),
               std::runtime_error);

  std::stop_source stop;
  config.stop = stop.get_token();
  EXPECT_THROW(detail::runParallelGpuPairJobs(
                   "fine_matching", GpuWorkerProgressStage::FineMatching, 8, config,
                   [&](std::size_t item) {
                     if (item == 2) {
                       stop.request_stop();
                     }
                     return item;
                   },
                   [](std::size_t) { return std::uint64_t{1}; }, nullptr),
               base::parallel::CooperativeCancellationError);
}

}  // namespace
}  // namespace halvestra::algorithms
