#include "algorithms/keypoints_matching/moment_matching.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "algorithms/keypoints_detector/testing/vulkan_sift_test_support.h"
#include "algorithms/keypoints_matching/matching/testing/hamming_test_codes.h"
#include "algorithms/keypoints_matching/matching/testing/matching_scene.h"
#include "algorithms/keypoints_matching/matching/testing/surveyed_matching_data.h"
#include "algorithms/keypoints_matching/testing/in_memory_matching_store.h"
#include "base/testing/failure_text.h"
#include "base/testing/scoped_environment.h"

namespace halvestra::algorithms {
namespace {

using ::testing::HasSubstr;
using testing::InMemoryMatchingStore;

constexpr auto kVulkan = base::gpu::GpuExecutionApi::Vulkan;
constexpr std::uint64_t kGlobal[] = {100, 103, 107, 110, 115};

// A caller's store keyed by global image, recording what it was handed.
struct MomentStore {
  std::mutex mutex;
  std::map<std::uint64_t, std::array<MomentMatchingStageImage, 3>> stages;
  std::map<std::pair<std::uint64_t, std::uint64_t>, MomentMatchingPair> coarse;
  std::vector<std::pair<MatchingDataStage, MomentMatchingPair>> sunk;

  MomentMatchingStorage storage() {
    MomentMatchingStorage storage;
    storage.stage_image_sink = [this](std::uint64_t image, std::array<MomentMatchingStageImage, 3>&& images) {
      const std::lock_guard lock(mutex);
      stages[image] = std::move(images);
    };
    storage.stage_image = [this](MatchingDataStage stage, std::uint64_t image) {
      const std::lock_guard lock(mutex);
      return stages.at(image).at(static_cast<std::size_t>(stage));
    };
    storage.pair_sink = [this](MatchingDataStage stage, MomentMatchingPair&& pair) {
      const std::lock_guard lock(mutex);
      if (stage == MatchingDataStage::Coarse) {
        coarse[{pair.pair.image_index_a, pair.pair.image_index_b}] = pair;
      }
      sunk.emplace_back(stage, std::move(pair));
    };
    storage.coarse_pair = [this](std::uint64_t a, std::uint64_t b) {
      const std::lock_guard lock(mutex);
      return coarse.at({a, b});
    };
    return storage;
  }
};

// The first five photos of the fountain, downscaled 8 times, 300 features each.
const std::vector<testing::SurveyedMatchingView>& fiveViews() {
  static const std::vector<testing::SurveyedMatchingView> views =
      testing::loadSurveyedViewsWithWarpedCopies(5, 8, 300);
  return views;
}

struct Moment {
  std::vector<MomentMatchingImage> images;
  InMemoryMatchingStore raw;
};

Moment fountainMoment(std::uint32_t ordinal) {
  std::vector<MatchingSourceImage> raw;
  std::vector<std::pair<std::int32_t, std::int32_t>> sizes;
  std::vector<MomentMatchingImage> images;
  for (std::size_t row = 0; row < fiveViews().size(); ++row) {
    const testing::SurveyedMatchingView& view = fiveViews()[row];
    raw.push_back(testing::sourceImage(view));
    sizes.emplace_back(view.view.gray.cols, view.view.gray.rows);
    images.push_back({kGlobal[row], ordinal, static_cast<std::uint32_t>(4U - row), sizes.back(), view.keypoints.size()});
  }
  return {images, InMemoryMatchingStore(std::move(raw), std::move(sizes))};
}

MatchingPipelineConfig smallConfig() {
  MatchingPipelineConfig config;
  config.coarse_spanning_trees = 3;
  config.fine_spanning_trees = 2;
  config.matching.min_verified_inliers = 16;
  return config;
}

StreamedMatchingOptions smallOptions() {
  StreamedMatchingOptions options;
  options.pairs_per_batch = 4;
  options.maximum_in_flight_images = 2;
  return options;
}

bool isGlobal(std::uint64_t image) { return std::find(std::begin(kGlobal), std::end(kGlobal), image) != std::end(kGlobal); }

// Every run here trains its moment's model: a sparse training sample keeps the ITQ on lavapipe short.
class MomentMatchingOnVulkanTest : public testing::VulkanSiftTest {
 protected:
  halvestra::testing::ScopedEnvironment stride_{"HALVESTRA_ITQ_TRAINING_STRIDE", "4"};
};

// A key moment: the basic run stores global stage images tagged with its domain and keeps the
// continuation's data; the continuation matches coarse and fine pairs from the stored images alone.
TEST_F(MomentMatchingOnVulkanTest, KeyBasicThenContinuationReadsNoRawImages) {
  Moment moment = fountainMoment(7);
  MomentStore store;
  const MomentMatchingStorage storage = store.storage();
  const GpuWorkerExecutionConfig workers = testing::workerDevices(1, 2, deviceIndex());
  const MomentMatchingRequest request{7, MomentMatchingPhase::KeyBasic, 5, 64U << 20U, {}};
  MomentMatchingResult key;
  const std::string log = testing::capturedStdout([&] {
    key = runMomentMatchingFromSource(moment.images, moment.raw.sources(), request, storage, smallConfig(), kVulkan,
                                      workers, {}, {}, smallOptions());
  });
  ASSERT_NE(key.prepared_key, nullptr);
  ASSERT_NE(key.domain, nullptr);
  EXPECT_EQ(key.domain->moment_ordinal, 7U);
  EXPECT_EQ(key.matching.basic_rows.size(), 10U);
  EXPECT_TRUE(key.matching.coarse_rows.empty());
  for (const PairSupportRow& row : key.matching.basic_rows) {
    EXPECT_TRUE(isGlobal(row.image_index_a) && isGlobal(row.image_index_b));
  }
  std::uint64_t largest = 0;
  for (const MatchingSourceImage& raw : moment.raw.raw()) {
    largest = std::max(largest, momentRawPayloadBytes(raw.keypoints.size(), raw.descriptors.size(), 0));
  }
  EXPECT_EQ(key.raw_capacity_upper_bound_bytes, 2U * largest);
  ASSERT_EQ(store.stages.size(), 5U);
  for (const auto& [image, stages] : store.stages) {
    for (const MomentMatchingStageImage& stage : stages) {
      EXPECT_EQ(stage.domain, key.domain);
      EXPECT_EQ(stage.image.features.image_index, image);
    }
  }
  EXPECT_EQ(key.prepared_key->stage_counts[1].size(), 5U);
  EXPECT_EQ(key.prepared_key->config.image_pair_partition_ids, std::vector<std::uint32_t>(5, 7U));
  EXPECT_EQ(testing::linesStartingWith(log, "stage=moment_matching start moment=7 phase=key_basic images=5 ").size(), 1U);
  EXPECT_EQ(testing::linesStartingWith(log, "stage=moment_matching done moment=7 basic_pairs=10 coarse_pairs=0 ").size(), 1U);

  const std::size_t raw_reads = moment.raw.rawReads();
  const std::size_t training_reads = moment.raw.trainingReads();
  store.sunk.clear();
  const std::vector<GlobalImagePair> coarse = {{100, 103}, {100, 107}, {103, 107}, {103, 110}, {107, 110}, {110, 115}};
  StreamedMatchingResult rest;
  const std::string continuation_log = testing::capturedStdout([&] {
    rest = runPreparedMomentKeyMatching(*key.prepared_key, coarse, storage, workers, {}, {}, smallOptions());
  });
  EXPECT_EQ(moment.raw.rawReads(), raw_reads);
  EXPECT_EQ(moment.raw.trainingReads(), training_reads);
  EXPECT_EQ(rest.coarse_pairs, (std::vector<ImageIndexPair>(coarse.begin(), coarse.end())));
  EXPECT_EQ(rest.coarse_rows.size(), coarse.size());
  EXPECT_FALSE(rest.fine_rows.empty());
  for (const ImageIndexPair& pair : rest.fine_pairs) {
    EXPECT_TRUE(isGlobal(pair.first) && isGlobal(pair.second));
  }
  ASSERT_EQ(store.sunk.size(), rest.coarse_rows.size() + rest.fine_rows.size());
  for (const auto& [stage, pair] : store.sunk) {
    EXPECT_EQ(pair.domain, key.domain);
    EXPECT_TRUE(isGlobal(pair.pair.image_index_a) && isGlobal(pair.pair.image_index_b));
  }
  EXPECT_EQ(testing::linesStartingWith(continuation_log,
                                       "stage=moment_key_continuation moment=7 images=5 coarse_candidates=6 "
                                       "source=prepared_binary_cache raw_rows=0")
                .size(),
            1U);
  EXPECT_EQ(testing::linesStartingWith(continuation_log, "stage=key_cached_matching").size(), 1U);
}

// A secondary moment matches exactly the request's coarse pairs, in global images, and keeps nothing.
TEST_F(MomentMatchingOnVulkanTest, SecondaryCoarseMatchesTheRequestedPairs) {
  Moment moment = fountainMoment(3);
  MomentStore store;
  const std::vector<GlobalImagePair> coarse = {{100, 110}, {103, 115}};
  const MomentMatchingRequest request{3, MomentMatchingPhase::SecondaryCoarse, 8, 64U << 20U, coarse};
  const std::vector<ExternalPairSupport> support = {{103, 115, 4, 1, 30}};
  MomentMatchingResult result;
  testing::capturedStdout([&] {
    result = runMomentMatchingFromSource(moment.images, moment.raw.sources(), request, store.storage(), smallConfig(),
                                         kVulkan, testing::workerDevices(1, 1, deviceIndex()), support, {},
                                         smallOptions());
  });
  EXPECT_EQ(result.prepared_key, nullptr);
  EXPECT_EQ(result.matching.coarse_pairs, (std::vector<ImageIndexPair>{{100, 110}, {103, 115}}));
  ASSERT_EQ(result.matching.coarse_rows.size(), 2U);
  EXPECT_EQ(result.matching.coarse_rows[1].fiducial_correspondence_count, 4U);
  EXPECT_TRUE(result.matching.fine_rows.empty());
  ASSERT_EQ(store.sunk.size(), 2U);
  EXPECT_EQ(store.sunk[0].second.pair.image_index_b, 110U);
}

TEST(MomentMatchingTest, RawPayloadBytes) {
  EXPECT_EQ(momentRawPayloadBytes(0, 0, 0), 72U);
  EXPECT_EQ(momentRawPayloadBytes(10, 10, 0), 72U + 2920U);
  EXPECT_EQ(momentRawPayloadBytes(1, 2, 3), 72U + 36U + 512U + 12U);
  EXPECT_EQ(momentRawPayloadBytes(0, (std::numeric_limits<std::uint64_t>::max() - 72U) / 256U, 0),
            72U + 256U * ((std::numeric_limits<std::uint64_t>::max() - 72U) / 256U));
  const std::uint64_t maximum = std::numeric_limits<std::uint64_t>::max();
  EXPECT_THAT(halvestra::testing::assertCondition([&] { momentRawPayloadBytes(0, maximum / 256U + 1U, 0); }),
              HasSubstr("count<=(std::numeric_limits<std::uint64_t>::max()-bytes)/size"));
  EXPECT_THAT(halvestra::testing::assertCondition([&] { momentRawPayloadBytes(0, 0, maximum / 4U + 1U); }),
              HasSubstr("count<=(std::numeric_limits<std::uint64_t>::max()-bytes)/size"));
}

// Refused requests fail before anything is read.
TEST(MomentMatchingTest, RefusedRequests) {
  struct Case {
    const char* name;
    std::function<void(std::vector<MomentMatchingImage>&, MomentMatchingRequest&, MomentMatchingStorage&,
                       StreamedMatchingOptions&)>
        change;
    std::string condition;
  };
  const std::vector<GlobalImagePair> increasing = {{10, 11}, {10, 12}};
  const std::vector<GlobalImagePair> repeated = {{10, 11}, {10, 11}};
  const std::vector<GlobalImagePair> reversed = {{11, 10}};
  const std::vector<GlobalImagePair> outside = {{10, 13}};
  const std::string image_check = "image.moment_ordinal==request.moment_ordinal";
  const std::vector<Case> cases = {
      {"same camera twice", [](auto& i, auto&, auto&, auto&) { i[2].physical_camera_id = i[0].physical_camera_id; }, image_check},
      {"unsorted identities", [](auto& i, auto&, auto&, auto&) { i[1].source_image_index = 9; }, image_check},
      {"zero width", [](auto& i, auto&, auto&, auto&) { i[1].original_size.first = 0; }, image_check},
      {"another moment", [](auto& i, auto&, auto&, auto&) { i[2].moment_ordinal = 5; }, image_check},
      {"too many images", [](auto&, auto& r, auto&, auto&) { r.maximum_images = 2; }, "!images.empty() && request.maximum_images>0U"},
      {"key basic with coarse pairs", [&](auto&, auto& r, auto&, auto&) { r.coarse_pairs = increasing; },
       "execution.deferred_model==nullptr"},
      {"full reference without coarse_pair",
       [](auto&, auto& r, auto& s, auto&) {
         r.phase = MomentMatchingPhase::FullReference;
         s.coarse_pair = nullptr;
       },
       "(request.phase!=MomentMatchingPhase::FullReference || storage.coarse_pair)"},
      {"basic only options", [](auto&, auto&, auto&, auto& o) { o.basic_only = true; }, "execution.deferred_model==nullptr"},
      {"repeated coarse pair",
       [&](auto&, auto& r, auto&, auto&) {
         r.phase = MomentMatchingPhase::SecondaryCoarse;
         r.coarse_pairs = repeated;
       },
       "a<b && (row==0U || request.coarse_pairs[row-1U]<request.coarse_pairs[row])"},
      {"reversed coarse pair",
       [&](auto&, auto& r, auto&, auto&) {
         r.phase = MomentMatchingPhase::SecondaryCoarse;
         r.coarse_pairs = reversed;
       },
       "a<b && (row==0U || request.coarse_pairs[row-1U]<request.coarse_pairs[row])"},
      {"coarse pair outside the moment",
       [&](auto&, auto& r, auto&, auto&) {
         r.phase = MomentMatchingPhase::SecondaryCoarse;
         r.coarse_pairs = outside;
       },
       "found!=localByGlobal.end()"},
      {"budget below one image", [](auto&, auto& r, auto&, auto&) { r.maximum_raw_payload_bytes = 3U * (72U + 292U * 50U) - 1U; },
       "bytes<=perImageBudget"},
      {"no budget", [](auto&, auto& r, auto&, auto&) { r.maximum_raw_payload_bytes = 0; }, "bytes<=perImageBudget"},
      {"no images", [](auto& i, auto&, auto&, auto&) { i.clear(); }, "window>0U"},
      {"no window", [](auto&, auto&, auto&, auto& o) { o.maximum_in_flight_images = 0; },
       "raw.raw_image && raw.training_rows && execution.maximum_in_flight_images>0U"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<MomentMatchingImage> images = {
        {10, 2, 0, {64, 48}, 50}, {11, 2, 1, {64, 48}, 50}, {12, 2, 2, {64, 48}, 50}};
    MomentMatchingRequest request{2, MomentMatchingPhase::KeyBasic, 3, 1U << 20U, {}};
    MomentStore store;
    MomentMatchingStorage storage = store.storage();
    StreamedMatchingOptions options;
    options.maximum_in_flight_images = 8;
    c.change(images, request, storage, options);
    std::size_t reads = 0;
    MatchingSources raw;
    raw.raw_image = [&](std::size_t) {
      ++reads;
      return MatchingSourceImage{};
    };
    raw.training_rows = [&](std::size_t, std::span<const std::uint64_t>) {
      ++reads;
      return std::vector<StoredDescriptorTrainingRow>{};
    };
    const std::string condition = halvestra::testing::assertCondition([&] {
      runMomentMatchingFromSource(images, raw, request, storage, MatchingPipelineConfig{}, kVulkan,
                                  testing::workerDevices(1, 1, 0), {}, {}, options);
    });
    EXPECT_THAT(condition, HasSubstr(c.condition));
    EXPECT_EQ(reads, 0U);
  }
}

// The storage adapters check the domain and the global identity of what the store returns, and refuse
// local rows outside the moment.
TEST(MomentMatchingTest, CachedSourcesCheckWhatTheStoreReturns) {
  const auto domain = std::make_shared<const MomentMatchingDomain>(MomentMatchingDomain{4});
  const auto other = std::make_shared<const MomentMatchingDomain>(MomentMatchingDomain{4});
  const auto ids = std::make_shared<const std::vector<std::uint64_t>>(std::vector<std::uint64_t>{20, 30});
  MomentMatchingStageImage stored{domain, {}};
  stored.image.features.image_index = 30;
  MomentMatchingPair pair{domain, {}};
  pair.pair.image_index_a = 20;
  pair.pair.image_index_b = 30;
  std::vector<std::pair<MatchingDataStage, MomentMatchingPair>> sunk;
  MomentMatchingStorage storage;
  storage.stage_image = [&](MatchingDataStage, std::uint64_t) { return stored; };
  storage.coarse_pair = [&](std::uint64_t, std::uint64_t) { return pair; };
  storage.pair_sink = [&](MatchingDataStage stage, MomentMatchingPair&& p) { sunk.emplace_back(stage, std::move(p)); };
  const MatchingSources sources = cachedMomentSources(domain, ids, storage);
  EXPECT_FALSE(sources.raw_image);
  EXPECT_FALSE(sources.training_rows);
  EXPECT_FALSE(sources.stage_image_sink);

  EXPECT_EQ(sources.stage_image(MatchingDataStage::Fine, 1).features.image_index, 1U);
  const PairwiseMatches local = sources.coarse_pair(0, 1);
  EXPECT_EQ(local.image_index_a, 0U);
  EXPECT_EQ(local.image_index_b, 1U);
  PairwiseMatches result;
  result.image_index_a = 0;
  result.image_index_b = 1;
  sources.pair_sink(MatchingDataStage::Coarse, std::move(result));
  ASSERT_EQ(sunk.size(), 1U);
  EXPECT_EQ(sunk[0].second.domain, domain);
  EXPECT_EQ(sunk[0].second.pair.image_index_b, 30U);

  const std::string stage_check = "loaded.domain==domain && loaded.image.features.image_index==globalIds.at(id)";
  EXPECT_EQ(halvestra::testing::assertCondition([&] { sources.stage_image(MatchingDataStage::Fine, 0); }), stage_check);
  stored.domain = other;
  EXPECT_EQ(halvestra::testing::assertCondition([&] { sources.stage_image(MatchingDataStage::Fine, 1); }), stage_check);
  pair.domain = other;
  EXPECT_EQ(halvestra::testing::assertCondition([&] { sources.coarse_pair(0, 1); }),
            "loaded.domain==domain && pair.image_index_a==globalIds.at(a) && pair.image_index_b==globalIds.at(b)");
  EXPECT_THROW(sources.stage_image(MatchingDataStage::Fine, 2), std::out_of_range);
  PairwiseMatches outside;
  outside.image_index_b = 2;
  EXPECT_THROW(sources.pair_sink(MatchingDataStage::Fine, std::move(outside)), std::out_of_range);
}

}  // namespace
}  // namespace halvestra::algorithms
