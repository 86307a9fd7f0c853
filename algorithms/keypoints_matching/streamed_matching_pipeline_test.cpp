#include "algorithms/keypoints_matching/streamed_matching_pipeline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <vector>

#include "algorithms/keypoints_detector/testing/vulkan_sift_test_support.h"
#include "algorithms/keypoints_matching/matching/testing/hamming_test_codes.h"
#include "algorithms/keypoints_matching/matching/testing/matching_scene.h"
#include "algorithms/keypoints_matching/matching/testing/surveyed_matching_data.h"
#include "algorithms/keypoints_matching/stage_image_quantization.h"
#include "algorithms/keypoints_matching/testing/in_memory_matching_store.h"
#include "base/parallel/exception_dispatcher.h"
#include "base/testing/failure_text.h"
#include "base/testing/scoped_environment.h"

namespace halvestra::algorithms {
namespace {

using ::testing::HasSubstr;
using testing::InMemoryMatchingStore;
using testing::SunkPair;
using testing::SurveyedMatchingView;

constexpr double kEpipolarThreshold = 2.0;
constexpr auto kVulkan = base::gpu::GpuExecutionApi::Vulkan;

std::vector<MatchingSourceImage> rawImages(const std::vector<SurveyedMatchingView>& views) {
  std::vector<MatchingSourceImage> raw;
  for (const SurveyedMatchingView& view : views) {
    raw.push_back(testing::sourceImage(view));
  }
  return raw;
}

std::vector<std::pair<std::int32_t, std::int32_t>> viewSizes(const std::vector<SurveyedMatchingView>& views) {
  std::vector<std::pair<std::int32_t, std::int32_t>> sizes;
  for (const SurveyedMatchingView& view : views) {
    sizes.emplace_back(view.view.gray.cols, view.view.gray.rows);
  }
  return sizes;
}

// 30 images: the 19 surveyed photos and 11 warped copies, downscaled 8 times, 300 features each.
const std::vector<SurveyedMatchingView>& thirtyViews() {
  static const std::vector<SurveyedMatchingView> views = testing::loadSurveyedViewsWithWarpedCopies(30, 8, 300);
  return views;
}

// A few stage images small enough for quick runs: 8 of the thirty.
const std::vector<SurveyedMatchingView>& eightViews() {
  static const std::vector<SurveyedMatchingView> views(thirtyViews().begin() + 2, thirtyViews().begin() + 10);
  return views;
}

struct RunOutput {
  StreamedMatchingResult result;
  std::vector<SunkPair> sunk;
  std::vector<MatchingDataStage> done;
  std::vector<MatchingPipelineProgressEvent> events;
  std::string log;
};

MatchingPipelineConfig smallConfig() {
  MatchingPipelineConfig config;
  config.coarse_spanning_trees = 4;
  config.fine_spanning_trees = 2;
  config.matching.min_verified_inliers = 16;
  return config;
}

class StreamedMatchingPipelineOnVulkanTest : public testing::VulkanSiftTest {
 protected:
  RunOutput run(InMemoryMatchingStore& store, int workers_per_device, std::size_t io_threads,
                const MatchingPipelineConfig& config = smallConfig(), StreamedMatchingOptions options = {},
                std::span<const ExternalPairSupport> support = {}, bool training_rows = true,
                std::stop_source* stop = nullptr) {
    store.clearRecords();
    GpuWorkerExecutionConfig workers = testing::workerDevices(1, workers_per_device, deviceIndex());
    if (stop != nullptr) {
      workers.stop = stop->get_token();
    }
    options.io_threads = io_threads;
    options.pairs_per_batch = 16;
    options.maximum_in_flight_batches = 3;
    options.maximum_in_flight_images = 4;
    RunOutput output;
    const MatchingSources sources = store.sources(training_rows);
    const auto body = [&] {
      output.result = runMatchingPipelineFromSource(
          store.counts(), store.sizes(), sources, config, kVulkan, workers, support,
          [&](const MatchingPipelineProgressEvent& event) {
            output.events.push_back(event);
            if (stop != nullptr && event.stage == 3 && !event.done) {
              stop->request_stop();
            }
          },
          options);
    };
    output.log = testing::capturedStdout(body);
    const StreamedMatchingResult& r = output.result;
    std::printf("run: images=%zu workers=%d io_threads=%zu quantization_ms=%llu basic_ms=%llu coarse_ms=%llu fine_ms=%llu "
                "total_ms=%llu pairs=%zu/%zu/%zu\n",
                store.counts().size(), workers_per_device, io_threads, static_cast<unsigned long long>(r.quantization_ms),
                static_cast<unsigned long long>(r.basic_ms), static_cast<unsigned long long>(r.coarse_ms),
                static_cast<unsigned long long>(r.fine_ms), static_cast<unsigned long long>(r.total_ms),
                r.basic_rows.size(), r.coarse_rows.size(), r.fine_rows.size());
    output.sunk = store.sunk();
    output.done = store.doneStages();
    return output;
  }
};

// Runs that train the descriptor model: the ITQ correlation on lavapipe takes about 20 s per thousand
// training rows, so these run in the slow suite and the default suite covers the same routes on
// stored stage images or small corpora.
class StreamedMatchingPipelineSlowOnVulkanTest : public StreamedMatchingPipelineOnVulkanTest {
 protected:
  // Every fourth eligible row: still thousands of training rows, a quarter of the ITQ time.
  halvestra::testing::ScopedEnvironment stride_{"HALVESTRA_ITQ_TRAINING_STRIDE", "4"};
};

// Stores the stage images a run would have made (with a model trained on the CPU route) and returns
// their per-stage keypoint counts.
std::array<std::vector<std::size_t>, 3> storeStageImages(InMemoryMatchingStore& store,
                                                         const std::vector<SurveyedMatchingView>& views,
                                                         const MatchingPipelineConfig& config) {
  std::array<std::vector<std::size_t>, 3> counts;
  testing::capturedStdout([&] {
    const DescriptorQuantizationModel model = testing::trainSurveyedModel(views);
    StageImageQuantizationContext context;
    context.model = &model;
    context.keypoint_counts = store.counts();
    context.image_sizes = store.sizes();
    context.config = config;
    for (std::size_t image = 0; image < views.size(); ++image) {
      context.apply_images.push_back(image);
    }
    const DescriptorQuantizationApplyWorkspace workspace(model, largestApplyKeypointCount(context), model.config.gpu_api);
    const MatchingSources sources = store.sources();
    for (std::size_t image = 0; image < views.size(); ++image) {
      std::array<MatchingStageImage, 3> stages =
          quantizeMatchingStageImages(context, image, store.raw().at(image), &workspace);
      for (std::size_t s = 0; s < 3; ++s) {
        counts[s].push_back(stages[s].features.keypoints.size());
      }
      sources.stage_image_sink(image, std::move(stages));
    }
  });
  return counts;
}

void expectSameRun(const RunOutput& reference, const RunOutput& other) {
  EXPECT_EQ(other.result.basic_rows, reference.result.basic_rows);
  EXPECT_EQ(other.result.coarse_rows, reference.result.coarse_rows);
  EXPECT_EQ(other.result.fine_rows, reference.result.fine_rows);
  EXPECT_EQ(other.result.coarse_pairs, reference.result.coarse_pairs);
  EXPECT_EQ(other.result.fine_pairs, reference.result.fine_pairs);
  ASSERT_EQ(other.sunk.size(), reference.sunk.size());
  for (std::size_t i = 0; i < reference.sunk.size(); ++i) {
    ASSERT_EQ(other.sunk[i], reference.sunk[i]) << "pair_sink call " << i;
  }
  EXPECT_EQ(other.done, reference.done);
}

// 30 real and warped photos through every stage: basic, coarse and fine rows and the pair_sink calls
// come out the same, in the same order, whatever the number of pair workers and loader threads.
TEST_F(StreamedMatchingPipelineSlowOnVulkanTest, ThirtyPhotosGiveTheSameRowsAndSinkOrderWhateverTheWorkersAndThreads) {
  InMemoryMatchingStore store(rawImages(thirtyViews()), viewSizes(thirtyViews()));
  const RunOutput reference = run(store, 1, 1);
  const StreamedMatchingResult& result = reference.result;
  EXPECT_EQ(result.basic_rows.size(), 30U * 29U / 2U);
  EXPECT_EQ(result.full_all_pairs, 30U * 29U / 2U);
  EXPECT_EQ(result.avoided_pairs, 0U);
  EXPECT_FALSE(result.coarse_rows.empty());
  EXPECT_FALSE(result.fine_rows.empty());
  EXPECT_EQ(result.coarse_rows.size(), result.coarse_pairs.size());
  EXPECT_LE(result.fine_rows.size(), result.fine_pairs.size());
  EXPECT_EQ(reference.sunk.size(), result.basic_rows.size() + result.coarse_rows.size() + result.fine_rows.size());
  EXPECT_EQ(reference.done, (std::vector<MatchingDataStage>{MatchingDataStage::Basic, MatchingDataStage::Coarse,
                                                            MatchingDataStage::Fine}));
  EXPECT_EQ(store.rawReads(), 30U);
  EXPECT_GT(store.trainingReads(), 0U);
  // Progress: start and end of each of the four stages, in order.
  ASSERT_EQ(reference.events.size(), 8U);
  for (std::size_t i = 0; i < 8U; ++i) {
    EXPECT_EQ(reference.events[i].stage, static_cast<int>(i / 2U));
    EXPECT_EQ(reference.events[i].done, i % 2U == 1U);
    EXPECT_EQ(reference.events[i].median_pairs_per_image, -1);
  }
  EXPECT_EQ(reference.events[3].items, result.basic_rows.size());
  EXPECT_EQ(testing::linesStartingWith(reference.log, "stage=streamed_weighted_support natural=").size(), 3U);
  EXPECT_EQ(testing::linesStartingWith(reference.log, "stage_gate quantization_training_sample policy=exact_selected_original_rows").size(), 1U);
  EXPECT_EQ(testing::linesStartingWith(reference.log, "stage=video_aware_basic_plan source_backed=1 enabled=0").size(), 1U);

  expectSameRun(reference, run(store, 2, 1));
  expectSameRun(reference, run(store, 1, 4));
}

// The fountain's 11 photos through the whole pipeline: the stored coarse and fine matches (in detector
// rows) follow the surveyed cameras' epipolar geometry, and the guided fine stage adds correct matches.
TEST_F(StreamedMatchingPipelineSlowOnVulkanTest, FountainMatchesFollowTheEpipolarGeometry) {
  std::vector<SurveyedMatchingView> views;
  for (int photo = 0; photo < 11; ++photo) {
    char name[8];
    std::snprintf(name, sizeof(name), "%04d", photo);
    views.push_back(testing::loadSurveyedMatchingView("fountain-p11", name, 4, 1500));
  }
  InMemoryMatchingStore store(rawImages(views), viewSizes(views));
  MatchingPipelineConfig config;
  config.basic_keypoint_limit = 500;
  config.coarse_keypoint_limit = 800;
  config.coarse_spanning_trees = 3;
  config.fine_spanning_trees = 2;
  const RunOutput output = run(store, 2, 2, config);
  const auto score = [&](const PairwiseMatches& pair) {
    return testing::scoreAgainstCameras(views.at(pair.image_index_a).view.camera,
                                        views.at(pair.image_index_b).view.camera,
                                        views.at(pair.image_index_a).keypoints, views.at(pair.image_index_b).keypoints,
                                        pair.matches, kEpipolarThreshold);
  };
  const auto add = [](testing::EpipolarScore& total, const testing::EpipolarScore& part) {
    total.matches += part.matches;
    total.correct += part.correct;
  };
  std::map<std::pair<std::size_t, std::size_t>, testing::EpipolarScore> coarse_by_pair;
  testing::EpipolarScore basic_verified;
  testing::EpipolarScore coarse;
  testing::EpipolarScore fine;
  testing::EpipolarScore coarse_on_fine_pairs;
  for (const SunkPair& sunk : output.sunk) {
    const testing::EpipolarScore pair_score = score(sunk.pair);
    if (sunk.stage == MatchingDataStage::Basic && sunk.pair.verified) {
      add(basic_verified, pair_score);
    } else if (sunk.stage == MatchingDataStage::Coarse) {
      add(coarse, pair_score);
      coarse_by_pair[{sunk.pair.image_index_a, sunk.pair.image_index_b}] = pair_score;
    } else if (sunk.stage == MatchingDataStage::Fine) {
      add(fine, pair_score);
      add(coarse_on_fine_pairs, coarse_by_pair.at({sunk.pair.image_index_a, sunk.pair.image_index_b}));
    }
  }
  for (const auto& [label, s] : {std::pair<const char*, testing::EpipolarScore>{"basic (verified pairs)", basic_verified},
                                 {"coarse", coarse}, {"fine", fine}, {"coarse on the fine pairs", coarse_on_fine_pairs}}) {
    std::printf("%-26s matches=%zu correct=%zu precision=%.4f\n", label, s.matches, s.correct, s.precision());
  }
  // Basic matches only score pairs (no mutual check, no geometric filter); the stored coarse and fine
  // matches are the ones tracks are built from.
  EXPECT_GE(basic_verified.precision(), 0.7);
  EXPECT_GE(coarse.precision(), 0.9);
  EXPECT_GE(fine.precision(), 0.9);
  EXPECT_GT(coarse.correct, 1000U);
  // The guided stage searches all fine keypoints where the coarse matches point: more correct matches
  // on the same pairs.
  EXPECT_GT(fine.correct, coarse_on_fine_pairs.correct);
}

// A key-cached run over the stored stage images of 30 real and warped photos: coarse and fine rows and
// the pair_sink calls come out the same, in the same order, whatever the number of pair workers and
// loader threads, and no raw feature or training row is read.
TEST_F(StreamedMatchingPipelineOnVulkanTest, KeyCachedRunReadsNoRawFeaturesAndKeepsItsOrder) {
  InMemoryMatchingStore store(rawImages(thirtyViews()), viewSizes(thirtyViews()));
  const std::array<std::vector<std::size_t>, 3> prepared = storeStageImages(store, thirtyViews(), smallConfig());
  std::vector<ImageIndexPair> coarse;
  for (std::size_t a = 0; a < 30; ++a) {
    for (std::size_t b = a + 1; b < std::min<std::size_t>(30, a + 4); ++b) {
      coarse.emplace_back(a, b);
    }
  }
  StreamedMatchingOptions cached;
  cached.fixed_coarse_pairs = true;
  cached.coarse_pairs = coarse;
  cached.prepared_stage_counts = &prepared;
  const RunOutput reference = run(store, 1, 1, smallConfig(), cached);
  EXPECT_EQ(store.rawReads(), 0U);
  EXPECT_EQ(store.trainingReads(), 0U);
  EXPECT_EQ(reference.result.coarse_pairs, coarse);
  EXPECT_EQ(reference.result.coarse_rows.size(), coarse.size());
  EXPECT_FALSE(reference.result.fine_rows.empty());
  EXPECT_LE(reference.result.fine_rows.size(), reference.result.fine_pairs.size());
  EXPECT_TRUE(reference.result.basic_rows.empty());
  EXPECT_EQ(reference.sunk.size(), reference.result.coarse_rows.size() + reference.result.fine_rows.size());
  EXPECT_EQ(reference.done, (std::vector<MatchingDataStage>{MatchingDataStage::Coarse, MatchingDataStage::Fine}));
  EXPECT_EQ(testing::linesStartingWith(reference.log, "stage=key_cached_matching quantization=skipped").size(), 1U);
  EXPECT_EQ(testing::linesStartingWith(reference.log, "stage=fixed_domain_coarse done pairs=" + std::to_string(coarse.size()) + " ").size(), 1U);
  EXPECT_EQ(testing::linesStartingWith(reference.log, "stage=streamed_weighted_support natural=").size(), 1U);
  ASSERT_EQ(reference.events.size(), 4U);
  EXPECT_EQ(reference.events.front().stage, 2);
  EXPECT_EQ(reference.result.coarse_median_keypoints, [&] {
    std::vector<std::size_t> sorted = prepared[1];
    std::sort(sorted.begin(), sorted.end());
    return sorted[(sorted.size() - 1U) / 2U];
  }());

  expectSameRun(reference, run(store, 2, 1, smallConfig(), cached));
  expectSameRun(reference, run(store, 1, 4, smallConfig(), cached));
  EXPECT_EQ(store.rawReads(), 0U);
}

// An ordinary run of a few small photos goes through every stage: training on the sampled rows, the
// stage images, basic matching of every pair, then the coarse and fine stages on the pairs it selects.
TEST_F(StreamedMatchingPipelineOnVulkanTest, OrdinaryRunGoesThroughEveryStage) {
  const halvestra::testing::ScopedEnvironment stride("HALVESTRA_ITQ_TRAINING_STRIDE", "4");
  const std::vector<SurveyedMatchingView> views(thirtyViews().begin() + 3, thirtyViews().begin() + 8);
  InMemoryMatchingStore store(rawImages(views), viewSizes(views));
  MatchingPipelineConfig config = smallConfig();
  config.matching.guided_neighbor_count = 4;
  const RunOutput output = run(store, 2, 2, config);
  const StreamedMatchingResult& result = output.result;
  EXPECT_EQ(result.basic_rows.size(), 10U);
  EXPECT_EQ(result.full_all_pairs, 10U);
  EXPECT_EQ(result.avoided_pairs, 0U);
  EXPECT_GT(result.final_accepted, 0U);
  EXPECT_FALSE(result.coarse_rows.empty());
  EXPECT_FALSE(result.fine_rows.empty());
  EXPECT_EQ(result.coarse_rows.size(), result.coarse_pairs.size());
  EXPECT_EQ(output.sunk.size(), result.basic_rows.size() + result.coarse_rows.size() + result.fine_rows.size());
  EXPECT_EQ(output.done, (std::vector<MatchingDataStage>{MatchingDataStage::Basic, MatchingDataStage::Coarse,
                                                         MatchingDataStage::Fine}));
  EXPECT_EQ(store.rawReads(), 5U);
  EXPECT_EQ(store.storedImages(), 5U);
  EXPECT_GT(store.trainingReads(), 0U);
  EXPECT_EQ(result.gpu_worker_telemetry.size(), 4U * 2U);  // apply and three pair stages, two workers
  // Progress: start and end of each of the four stages, in order.
  ASSERT_EQ(output.events.size(), 8U);
  for (std::size_t i = 0; i < 8U; ++i) {
    EXPECT_EQ(output.events[i].stage, static_cast<int>(i / 2U));
    EXPECT_EQ(output.events[i].done, i % 2U == 1U);
    EXPECT_EQ(output.events[i].median_pairs_per_image, -1);
  }
  EXPECT_EQ(output.events[1].items, 5U);
  EXPECT_EQ(output.events[2].items, 10U);
  EXPECT_EQ(output.events[3].items, result.basic_rows.size());
  EXPECT_EQ(output.events[4].items, result.coarse_pairs.size());
  for (const char* line : {"stage=streamed_matching start images=5 pairs_per_batch=16 maximum_in_flight_batches=3 "
                           "class_policy=ordinary",
                           "stage_gate quantization_training_sample policy=exact_selected_original_rows",
                           "stage=quantization_sample_io policy=exact_selected_original_rows encoded_source_read_bytes=",
                           "stage=quantization_apply_io images=5 io_threads_hint=2",
                           "stage=video_aware_basic_plan source_backed=1 enabled=0 thinning_applied=0 coverage=0 "
                           "stride=1 video_frames=0 video_streams=0 first_round_images=5 first_round_candidates=10 "}) {
    EXPECT_EQ(testing::linesStartingWith(output.log, line).size(), 1U) << line;
  }
  EXPECT_EQ(testing::linesStartingWith(output.log, "stage=streamed_weighted_support natural=").size(), 3U);
}

// A fixed-coarse run quantizes only coarse images and matches exactly the given pairs; the fiducial
// support of a given pair is merged, the support of pairs outside the list is not.
TEST_F(StreamedMatchingPipelineSlowOnVulkanTest, FixedCoarseRunMatchesExactlyTheGivenPairs) {
  InMemoryMatchingStore store(rawImages(eightViews()), viewSizes(eightViews()));
  const std::vector<ImageIndexPair> coarse = {{0, 1}, {0, 5}, {2, 7}};
  StreamedMatchingOptions options;
  options.fixed_coarse_pairs = true;
  options.coarse_pairs = coarse;
  const std::vector<ExternalPairSupport> support = {{0, 5, 4, 1, 40}, {3, 4, 4, 1, 40}};
  const RunOutput output = run(store, 1, 1, smallConfig(), options, support, false);
  EXPECT_EQ(output.result.coarse_pairs, coarse);
  ASSERT_EQ(output.result.coarse_rows.size(), 3U);
  EXPECT_EQ(output.result.coarse_rows[1].fiducial_correspondence_count, 4U);
  EXPECT_TRUE(output.result.fine_rows.empty());
  EXPECT_EQ(output.done, std::vector<MatchingDataStage>{MatchingDataStage::Coarse});
  EXPECT_TRUE(store.stageImage(MatchingDataStage::Basic, 0).features.keypoints.empty());
  EXPECT_FALSE(store.stageImage(MatchingDataStage::Coarse, 0).features.keypoints.empty());
  EXPECT_EQ(testing::linesStartingWith(output.log, "stage=fixed_domain_coarse done pairs=3 supported=1 ").size(), 1U);
  EXPECT_EQ(testing::linesStartingWith(output.log, "stage_gate quantization_training_sample policy=legacy_raw_image").size(), 1U);
}

// Five frames of one video: the first round matches only the representatives, the supplemental round
// adds the local windows and the expanded seeds, and the basic graph comes out sorted by pair.
TEST_F(StreamedMatchingPipelineOnVulkanTest, VideoFramesGetASupplementalBasicRound) {
  const halvestra::testing::ScopedEnvironment stride("HALVESTRA_ITQ_TRAINING_STRIDE", "4");
  const std::vector<SurveyedMatchingView> views(thirtyViews().begin() + 3, thirtyViews().begin() + 8);
  InMemoryMatchingStore store(rawImages(views), viewSizes(views));
  MatchingPipelineConfig config = smallConfig();
  for (std::uint64_t frame = 0; frame < 5; ++frame) {
    config.video_frame_metadata.push_back({"stream", frame});
  }
  config.video_coverage = 8;
  StreamedMatchingOptions basic_only;
  basic_only.basic_only = true;
  const RunOutput output = run(store, 1, 2, config, basic_only);
  const StreamedMatchingResult& result = output.result;
  EXPECT_TRUE(result.enabled);
  EXPECT_TRUE(result.thinning_applied);
  EXPECT_EQ(result.stride, 2U);
  EXPECT_EQ(result.first_round_candidates, 3U);
  EXPECT_EQ(result.first_round_evaluated, 3U);
  EXPECT_GT(result.supplemental_candidates, 0U);
  EXPECT_EQ(result.supplemental_evaluated, result.supplemental_candidates);
  EXPECT_EQ(result.basic_rows.size(), result.first_round_evaluated + result.supplemental_evaluated);
  EXPECT_EQ(result.avoided_pairs, 10U - result.basic_rows.size());
  for (std::size_t row = 1; row < result.basic_rows.size(); ++row) {
    EXPECT_LT(std::pair(result.basic_rows[row - 1].image_index_a, result.basic_rows[row - 1].image_index_b),
              std::pair(result.basic_rows[row].image_index_a, result.basic_rows[row].image_index_b));
  }
  EXPECT_EQ(testing::linesStartingWith(output.log, "stage=video_aware_basic_plan source_backed=1 enabled=1 "
                                                   "thinning_applied=1 coverage=8 stride=2 video_frames=5 "
                                                   "video_streams=1 first_round_images=3 first_round_candidates=3 ")
                .size(),
            1U);
  EXPECT_EQ(output.done, (std::vector<MatchingDataStage>{MatchingDataStage::Basic, MatchingDataStage::Basic}));
  EXPECT_TRUE(result.coarse_rows.empty());
}

// A corpus without keypoints trains no model and still runs the pair stages over empty images.
TEST_F(StreamedMatchingPipelineOnVulkanTest, EmptyCorpusSkipsTrainingAndMatchesEmptyImages) {
  InMemoryMatchingStore store(std::vector<MatchingSourceImage>(3), {{64, 48}, {64, 48}, {64, 48}});
  const RunOutput output = run(store, 1, 1);
  EXPECT_EQ(testing::linesStartingWith(output.log, "stage=quantization model_training=skipped_empty_corpus images=3 ").size(), 1U);
  EXPECT_EQ(output.result.first_round_candidates, 3U);
  EXPECT_TRUE(output.result.basic_rows.empty());  // pairs of empty images give no pair result
  EXPECT_EQ(output.result.avoided_pairs, 3U);
  EXPECT_TRUE(output.result.coarse_pairs.empty());
  EXPECT_EQ(output.result.basic_median_keypoints, 0U);
}

// A stop request at the start of the fine stage ends the run with the cancellation error, with every
// worker joined; nothing of the fine stage reaches the store.
TEST_F(StreamedMatchingPipelineOnVulkanTest, StopRequestEndsTheRunWithTheCancellationError) {
  InMemoryMatchingStore store(rawImages(eightViews()), viewSizes(eightViews()));
  const std::array<std::vector<std::size_t>, 3> prepared = storeStageImages(store, eightViews(), smallConfig());
  const std::vector<ImageIndexPair> coarse = testing::allPairs(8);
  StreamedMatchingOptions cached;
  cached.fixed_coarse_pairs = true;
  cached.coarse_pairs = coarse;
  cached.prepared_stage_counts = &prepared;
  std::stop_source stop;
  EXPECT_THROW(run(store, 2, 2, smallConfig(), cached, {}, true, &stop), base::parallel::CooperativeCancellationError);
  const std::vector<SunkPair> sunk = store.sunk();
  EXPECT_EQ(sunk.size(), coarse.size());
  for (const SunkPair& pair : sunk) {
    EXPECT_EQ(pair.stage, MatchingDataStage::Coarse);
  }
  EXPECT_EQ(store.doneStages(), std::vector<MatchingDataStage>{MatchingDataStage::Coarse});
}

// A temporal key run over 4 moments of 3 cameras: basic pairs only inside sampled moments, coarse pairs
// split into key and deferred ones, the model kept; the deferred run then matches the deferred pairs
// with that model, quantizing only their endpoints.
TEST_F(StreamedMatchingPipelineSlowOnVulkanTest, TemporalKeyRunThenDeferredRun) {
  const std::vector<SurveyedMatchingView> views(thirtyViews().begin(), thirtyViews().begin() + 12);
  InMemoryMatchingStore store(rawImages(views), viewSizes(views));
  MatchingPipelineConfig config = smallConfig();
  config.temporal_key_moment_cap = 2;
  for (std::uint32_t image = 0; image < 12; ++image) {
    config.image_pair_partition_ids.push_back(image / 3U);
    config.temporal_physical_camera_ids.push_back(image % 3U);
  }
  config.matching.guided_neighbor_count = 1;
  const RunOutput key = run(store, 1, 2, config);
  EXPECT_EQ(key.result.basic_rows.size(), 6U);  // moments 0 and 3, three camera pairs each
  ASSERT_NE(key.result.temporal_quantization_model, nullptr);
  EXPECT_EQ(testing::linesStartingWith(key.log, "stage=temporal_basic_plan moments=4 cameras=3 sampled_moments=0,3, ").size(), 1U);
  for (const auto& [a, b] : key.result.coarse_pairs) {
    EXPECT_TRUE(a / 3U == 0U || a / 3U == 3U) << a << "-" << b;
  }
  ASSERT_FALSE(key.result.temporal_deferred_coarse_pairs.empty());
  EXPECT_EQ(key.result.temporal_deferred_coarse_pairs.size(), key.result.coarse_pairs.size());

  const std::size_t raw_reads = store.rawReads();
  StreamedMatchingOptions deferred;
  deferred.deferred_model = key.result.temporal_quantization_model.get();
  deferred.deferred_coarse_pairs = key.result.temporal_deferred_coarse_pairs;
  const RunOutput later = run(store, 2, 2, config, deferred);
  EXPECT_EQ(later.result.coarse_pairs, key.result.temporal_deferred_coarse_pairs);
  EXPECT_EQ(later.result.coarse_rows.size(), later.result.coarse_pairs.size());
  EXPECT_EQ(store.rawReads() - raw_reads, 6U);  // the images of moments 1 and 2
  EXPECT_EQ(testing::linesStartingWith(later.log, "stage=temporal_deferred_coarse done pairs=").size(), 1U);
  EXPECT_TRUE(testing::linesStartingWith(later.log, "stage_gate quantization_training_sample").empty());
}

// Refused inputs name their condition before anything is read or written.
TEST(StreamedMatchingPipelineTest, RefusedInputs) {
  const std::vector<std::size_t> counts = {10, 10, 10};
  const std::vector<std::pair<std::int32_t, std::int32_t>> sizes = {{64, 48}, {64, 48}, {64, 48}};
  const DescriptorQuantizationModel model;
  const std::vector<ImageIndexPair> repeated = {{0, 1}, {0, 1}};
  const std::vector<ImageIndexPair> unordered = {{1, 2}, {0, 2}};
  const std::array<std::vector<std::size_t>, 3> too_many = {std::vector<std::size_t>{10, 11, 10}, {0, 0, 0}, {0, 0, 0}};
  struct Case {
    const char* name;
    std::function<void(std::vector<std::size_t>&, MatchingPipelineConfig&, StreamedMatchingOptions&,
                       GpuWorkerExecutionConfig&)>
        change;
    std::string condition;
  };
  const std::vector<Case> cases = {
      {"no images", [](auto& c, auto&, auto&, auto&) { c.clear(); }, "!counts.empty() && counts.size()==sizes.size()"},
      {"no pairs per batch", [](auto&, auto&, auto& o, auto&) { o.pairs_per_batch = 0; }, "options.pairs_per_batch>0"},
      {"deferred model with cap 1",
       [&](auto&, auto& k, auto& o, auto&) {
         o.deferred_model = &model;
         o.deferred_coarse_pairs = repeated;
         k.temporal_key_moment_cap = 1;
       },
       "options.deferred_model==nullptr ?"},
      {"deferred pairs without a model", [&](auto&, auto&, auto& o, auto&) { o.deferred_coarse_pairs = repeated; },
       "options.deferred_model==nullptr ?"},
      {"basic only and fixed",
       [](auto&, auto&, auto& o, auto&) {
         o.basic_only = true;
         o.fixed_coarse_pairs = true;
       },
       "!(options.basic_only && options.fixed_coarse_pairs)"},
      {"prepared without fixed", [&](auto&, auto&, auto& o, auto&) { o.prepared_stage_counts = &too_many; },
       "!prepared || (options.fixed_coarse_pairs"},
      {"prepared count above the detector count",
       [&](auto&, auto&, auto& o, auto&) {
         o.prepared_stage_counts = &too_many;
         o.fixed_coarse_pairs = true;
       },
       "stage.at(image)<=counts.at(image)"},
      {"repeated fixed pair",
       [&](auto&, auto&, auto& o, auto&) {
         o.fixed_coarse_pairs = true;
         o.coarse_pairs = repeated;
       },
       "(row==0U || pairs[row-1U]<pairs[row])"},
      {"fixed pairs out of order",
       [&](auto&, auto&, auto& o, auto&) {
         o.fixed_coarse_pairs = true;
         o.coarse_pairs = unordered;
       },
       "(row==0U || pairs[row-1U]<pairs[row])"},
      {"diagnostic configuration", [](auto&, auto& k, auto&, auto&) { k.stop_after_basic_pair_selection = true; },
       "!config.compare_basic_search_policies"},
      {"device of another API", [](auto&, auto&, auto&, auto& w) { w.devices.front().gpu_api = base::gpu::GpuExecutionApi::Cuda; },
       "workers.devices.front().gpu_api==api"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::size_t> case_counts = counts;
    MatchingPipelineConfig config;
    StreamedMatchingOptions options;
    GpuWorkerExecutionConfig workers = testing::workerDevices(1, 1, 0);
    c.change(case_counts, config, options, workers);
    std::size_t calls = 0;
    MatchingSources sources;
    sources.raw_image = [&](std::size_t) {
      ++calls;
      return MatchingSourceImage{};
    };
    sources.stage_image = [&](MatchingDataStage, std::size_t) {
      ++calls;
      return MatchingStageImage{};
    };
    sources.coarse_pair = [&](std::size_t, std::size_t) {
      ++calls;
      return PairwiseMatches{};
    };
    sources.pair_sink = [&](MatchingDataStage, PairwiseMatches&&) { ++calls; };
    const std::string condition = halvestra::testing::assertCondition([&] {
      runMatchingPipelineFromSource(case_counts, case_counts.empty() ? decltype(sizes){} : sizes, sources, config,
                                    kVulkan, workers, {}, {}, options);
    });
    EXPECT_THAT(condition, HasSubstr(c.condition));
    EXPECT_EQ(calls, 0U);
  }
}

}  // namespace
}  // namespace halvestra::algorithms
