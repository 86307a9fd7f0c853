#include "algorithms/keypoints_matching/streamed_pair_stage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "algorithms/keypoints_detector/testing/vulkan_sift_test_support.h"
#include "algorithms/keypoints_matching/matching/testing/matching_scene.h"
#include "base/parallel/exception_dispatcher.h"
#include "base/testing/failure_text.h"

namespace halvestra::algorithms {
namespace {

using ::testing::HasSubstr;
using halvestra::testing::assertCondition;
using halvestra::testing::thrownText;

constexpr std::size_t kViews = 6;

// The scene's images as stored stage images of every stage: detector row of stage row k is 3k + 1
// (so renumbering is visible), the detector count 3 x rows + 2.
struct StoredScene {
  std::vector<ImageMatchingData> images = testing::matchingScene({kViews, 120, 40, 256, 640, 480, 5});
  std::array<std::vector<std::size_t>, 3> stage_counts;
  std::vector<std::size_t> counts;
  std::vector<std::pair<std::int32_t, std::int32_t>> sizes;

  StoredScene() {
    for (const ImageMatchingData& image : images) {
      for (auto& stage : stage_counts) {
        stage.push_back(image.keypoints.size());
      }
      counts.push_back(3U * image.keypoints.size() + 2U);
      sizes.emplace_back(image.width, image.height);
    }
  }

  MatchingStageImage stageImage(std::size_t id) const {
    MatchingStageImage stored{images.at(id), {}};
    for (std::size_t k = 0; k < stored.features.keypoints.size(); ++k) {
      stored.detector_rows.push_back(3U * k + 1U);
    }
    return stored;
  }
};

struct Recorded {
  std::vector<std::pair<MatchingDataStage, PairwiseMatches>> sunk;
  std::array<std::vector<PairSupportRow>, 3> rows;
  std::vector<MatchingDataStage> done;
};

class StreamedPairStageOnVulkanTest : public testing::VulkanSiftTest {
 protected:
  // Basic, coarse and fine stages over every pair; the fine stage is guided by the stored coarse pairs.
  Recorded runStages(int workers_per_device, std::size_t io_threads, std::size_t pairs_per_batch = 4) {
    Recorded recorded;
    std::mutex coarse_mutex;
    std::map<std::pair<std::size_t, std::size_t>, PairwiseMatches> coarse;
    MatchingSources sources;
    sources.stage_image = [&](MatchingDataStage, std::size_t id) { return scene_.stageImage(id); };
    sources.pair_sink = [&](MatchingDataStage stage, PairwiseMatches&& pair) {
      if (stage == MatchingDataStage::Coarse) {
        const std::lock_guard lock(coarse_mutex);
        coarse[{pair.image_index_a, pair.image_index_b}] = pair;
      }
      recorded.sunk.emplace_back(stage, std::move(pair));
    };
    sources.coarse_pair = [&](std::size_t a, std::size_t b) {
      const std::lock_guard lock(coarse_mutex);
      const auto found = coarse.find({a, b});
      if (found == coarse.end()) {
        PairwiseMatches none;
        none.image_index_a = a;
        none.image_index_b = b;
        return none;
      }
      return found->second;
    };
    sources.stage_done = [&](MatchingDataStage stage) { recorded.done.push_back(stage); };
    GpuWorkerExecutionConfig workers = testing::workerDevices(1, workers_per_device, deviceIndex());
    StreamedMatchingOptions options;
    options.pairs_per_batch = pairs_per_batch;
    options.maximum_in_flight_batches = 3;
    options.io_threads = io_threads;
    MatchingPipelineConfig config;
    config.basic_min_verified_inliers = 8;
    config.matching.min_verified_inliers = 16;
    std::vector<GpuStageWorkerTelemetry> telemetry;
    const StreamedPairStageRun run{sources, workers, scene_.stage_counts, {256, 256, 256}, options,
                                   scene_.sizes, config, scene_.counts, false, &telemetry};
    const std::vector<ImageIndexPair> pairs = testing::allPairs(kViews);
    recorded.rows[0] = runStreamedPairStage(run, MatchingDataStage::Basic, pairs, GpuWorkerProgressStage::BasicFirstMatching);
    recorded.rows[1] = runStreamedPairStage(run, MatchingDataStage::Coarse, pairs, GpuWorkerProgressStage::CoarseMatching);
    recorded.rows[2] = runStreamedPairStage(run, MatchingDataStage::Fine, pairs, GpuWorkerProgressStage::FineMatching);
    EXPECT_EQ(telemetry.size(), 3U * static_cast<std::size_t>(workers_per_device));
    return recorded;
  }

  StoredScene scene_;
};

// Rows and pair_sink calls come in the same order with the same contents whatever the number of pair
// workers and loader threads; pairs are in global images and detector rows.
TEST_F(StreamedPairStageOnVulkanTest, SameRowsAndSinkOrderWhateverTheWorkersAndThreads) {
  const Recorded reference = runStages(1, 1);
  for (std::size_t s = 0; s < 3; ++s) {
    SCOPED_TRACE(s);
    EXPECT_FALSE(reference.rows[s].empty());
  }
  EXPECT_EQ(reference.done,
            (std::vector<MatchingDataStage>{MatchingDataStage::Basic, MatchingDataStage::Coarse, MatchingDataStage::Fine}));
  ASSERT_EQ(reference.sunk.size(), reference.rows[0].size() + reference.rows[1].size() + reference.rows[2].size());
  for (const auto& [stage, pair] : reference.sunk) {
    EXPECT_LT(pair.image_index_a, kViews);
    EXPECT_LT(pair.image_index_b, kViews);
    for (const KeypointMatch& match : pair.matches) {
      EXPECT_EQ(match.keypoint_index_a % 3U, 1U);
      EXPECT_EQ(match.keypoint_index_b % 3U, 1U);
    }
  }
  for (const auto& [per_device, io_threads] : std::vector<std::pair<int, std::size_t>>{{2, 1}, {1, 4}, {2, 4}}) {
    SCOPED_TRACE(per_device * 10 + static_cast<int>(io_threads));
    const Recorded other = runStages(per_device, io_threads);
    EXPECT_EQ(other.rows, reference.rows);
    ASSERT_EQ(other.sunk.size(), reference.sunk.size());
    for (std::size_t k = 0; k < other.sunk.size(); ++k) {
      EXPECT_EQ(other.sunk[k].first, reference.sunk[k].first);
      EXPECT_EQ(other.sunk[k].second, reference.sunk[k].second);
    }
  }
}

// A stop request after the first batch ends the stage with the cancellation error, threads joined.
TEST_F(StreamedPairStageOnVulkanTest, StopMidStageEndsWithTheCancellationError) {
  std::stop_source stop;
  GpuWorkerExecutionConfig workers = testing::workerDevices(1, 2, deviceIndex());
  workers.stop = stop.get_token();
  workers.progress = [&](GpuWorkerProgressStage, std::size_t, std::size_t) { stop.request_stop(); };
  MatchingSources sources;
  sources.stage_image = [&](MatchingDataStage, std::size_t id) { return scene_.stageImage(id); };
  std::size_t sunk = 0;
  sources.pair_sink = [&](MatchingDataStage, PairwiseMatches&&) { ++sunk; };
  StreamedMatchingOptions options;
  options.pairs_per_batch = 2;
  const MatchingPipelineConfig config;
  const StreamedPairStageRun run{sources, workers, scene_.stage_counts, {256, 256, 256}, options,
                                 scene_.sizes, config, scene_.counts, false, nullptr};
  EXPECT_EQ(thrownText<base::parallel::CooperativeCancellationError>([&] {
              runStreamedPairStage(run, MatchingDataStage::Coarse, testing::allPairs(kViews),
                                   GpuWorkerProgressStage::CoarseMatching);
            }),
            "processing canceled");
  EXPECT_LE(sunk, 2U);
}

// A worker whose resources hold no workspace for the batch's matcher makes the matcher allocate inside
// the batch, which fails the batch.
TEST_F(StreamedPairStageOnVulkanTest, MatcherThatAllocatesInsideABatchFails) {
  MatchingSources sources;
  sources.stage_image = [&](MatchingDataStage, std::size_t id) { return scene_.stageImage(id); };
  const GpuWorkerExecutionConfig workers = testing::workerDevices(1, 1, deviceIndex());
  const StreamedMatchingOptions options;
  const MatchingPipelineConfig config;
  const StreamedPairStageRun run{sources, workers, scene_.stage_counts, {256, 256, 256}, options,
                                 scene_.sizes, config, scene_.counts, false, nullptr};
  const std::vector<ImageIndexPair> pairs = {{0, 1}, {1, 2}};
  std::string error;
  std::size_t matched = 0;
  std::thread worker([&] {
    {
      const PairWorkerResources sized(workers.devices[0], pairStageWorkspaceBounds(run, MatchingDataStage::Coarse, 2));
      matched = matchLoadedPairBatch(sized, config, MatchingDataStage::Coarse, loadPairBatch(run, MatchingDataStage::Coarse, pairs)).size();
    }
    const PairWorkerResources empty(workers.devices[0], PairWorkerWorkspaceBounds{});
    error = thrownText<std::runtime_error>([&] {
      matchLoadedPairBatch(empty, config, MatchingDataStage::Coarse, loadPairBatch(run, MatchingDataStage::Coarse, pairs));
    });
  });
  worker.join();
  EXPECT_EQ(matched, 2U);
  EXPECT_EQ(error, "Pair worker allocated libgpu buffers inside the outer processing loop");
}

TEST(StreamedPairStageTest, LoadingChecksAndRenumbering) {
  StoredScene scene;
  MatchingSources sources;
  sources.stage_image = [&](MatchingDataStage, std::size_t id) { return scene.stageImage(id); };
  const GpuWorkerExecutionConfig workers;
  const StreamedMatchingOptions options;
  const MatchingPipelineConfig config;
  std::array<std::vector<std::size_t>, 3> wrong_counts = scene.stage_counts;
  wrong_counts[1][2] += 1;
  const StreamedPairStageRun run{sources, workers, wrong_counts, {256, 256, 256}, options,
                                 scene.sizes, config, scene.counts, true, nullptr};
  EXPECT_NO_THROW(loadCheckedStageImage(run, MatchingDataStage::Coarse, 1));
  EXPECT_THAT(assertCondition([&] { loadCheckedStageImage(run, MatchingDataStage::Coarse, 2); }),
              HasSubstr("image.features.keypoints.size()==stage_counts.at(index).at(id)"));
  // Key-cached: a repeated detector row is refused.
  sources.stage_image = [&](MatchingDataStage, std::size_t id) {
    MatchingStageImage image = scene.stageImage(id);
    image.detector_rows[1] = image.detector_rows[0];
    return image;
  };
  EXPECT_THAT(assertCondition([&] { loadCheckedStageImage(run, MatchingDataStage::Coarse, 1); }),
              HasSubstr("std::adjacent_find"));

  // Batch-local rows and images back to detector rows and global images; out of range throws.
  LoadedPairBatch batch;
  batch.endpoints = {3, 7};
  batch.detector_rows = {{10, 11}, {20, 21, 22}};
  std::vector<PairwiseMatches> pairs(1);
  pairs[0].image_index_a = 1;
  pairs[0].image_index_b = 0;
  pairs[0].matches.push_back(KeypointMatch{2, 1, 0.0F, {}});
  renumberBatchPairs(batch, pairs);
  EXPECT_EQ(pairs[0].image_index_a, 7U);
  EXPECT_EQ(pairs[0].image_index_b, 3U);
  EXPECT_EQ(pairs[0].matches[0].keypoint_index_a, 22U);
  EXPECT_EQ(pairs[0].matches[0].keypoint_index_b, 11U);
  std::vector<PairwiseMatches> bad(1);
  bad[0].image_index_a = 2;
  EXPECT_THROW(renumberBatchPairs(batch, bad), std::out_of_range);

  // Bounds: the fine stage has one cluster job and no dense workspace; the basic stage sizes its dense upload.
  const StreamedPairStageRun plain{sources, workers, scene.stage_counts, {256, 256, 256}, options,
                                   scene.sizes, config, scene.counts, false, nullptr};
  const PairWorkerWorkspaceBounds fine = pairStageWorkspaceBounds(plain, MatchingDataStage::Fine, 100);
  EXPECT_EQ(fine.cluster_jobs, 1U);
  EXPECT_EQ(fine.dense_rows, 0U);
  EXPECT_EQ(fine.guided_rows, 160U);
  const PairWorkerWorkspaceBounds basic = pairStageWorkspaceBounds(plain, MatchingDataStage::Basic, 100);
  EXPECT_EQ(basic.cluster_jobs, 64U);
  EXPECT_EQ(basic.query_rows, 160U * 64U * 2U);
  EXPECT_EQ(basic.descriptor_bytes, 160U * (6U + 64U) * 32U);
  const PairWorkerWorkspaceBounds none = pairStageWorkspaceBounds(plain, MatchingDataStage::Coarse, 0);
  EXPECT_EQ(none.cluster_rows, 0U);
  EXPECT_EQ(none.dense_rows, 160U);
}

}  // namespace
}  // namespace halvestra::algorithms
