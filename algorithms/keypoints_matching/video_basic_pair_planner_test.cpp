#include "algorithms/keypoints_matching/video_basic_pair_planner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "algorithms/keypoints_matching/matching/mst_pairs_preselection.h"
#include "base/testing/failure_text.h"

namespace halvestra::algorithms {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using halvestra::testing::assertCondition;

using Pairs = std::vector<ImageIndexPair>;
using Images = std::vector<std::size_t>;

std::vector<VideoAwareImageMetadata> photos(std::size_t count) {
  return std::vector<VideoAwareImageMetadata>(count);
}

// One stream "s" of `count` frames whose image index equals its rank.
std::vector<VideoAwareImageMetadata> stream(std::size_t count) {
  std::vector<VideoAwareImageMetadata> metadata(count);
  for (std::size_t i = 0; i < count; ++i) {
    metadata[i] = {"s", 100 + 10 * i};
  }
  return metadata;
}

// Every image's neighbourhood, representatives only.
std::vector<Images> neighborhoods(const VideoAwareBasicPlan& plan) {
  std::vector<Images> result;
  for (const Images& members : plan.neighborhood_by_representative) {
    if (!members.empty()) {
      result.push_back(members);
    }
  }
  return result;
}

TEST(VideoBasicPairPlannerTest, PairCountsAndNormalisedPairs) {
  EXPECT_EQ(allPairCount(0), 0U);
  EXPECT_EQ(allPairCount(1), 0U);
  EXPECT_EQ(allPairCount(2), 1U);
  EXPECT_EQ(allPairCount(5), 10U);
  EXPECT_EQ(allPairCount(std::size_t{1} << 32), (std::size_t{1} << 31) * ((std::size_t{1} << 32) - 1));
  EXPECT_EQ(assertCondition([] { allPairCount((std::size_t{1} << 32) + 1); }),
            "count - 1U <= std::numeric_limits<std::size_t>::max() / count");
  EXPECT_EQ(normalizedPair(7, 2), (ImageIndexPair{2, 7}));
  EXPECT_EQ(assertCondition([] { normalizedPair(3, 3); }), "a != b");

  EXPECT_EQ(completePairCountWithinPartitions(std::vector<std::uint32_t>{0, 0, 0, 1, 1}), 4U);
  EXPECT_EQ(completePairCountWithinPartitions(std::vector<std::uint32_t>{}), 0U);
  EXPECT_EQ(completePairCountWithinPartitions(std::vector<std::uint32_t>(6, 0)), allPairCount(6));
  // Without partition ids every image is in one partition (an empty id list alone would count none).
  EXPECT_EQ(fullAllPairCount({}, 6), allPairCount(6));
  EXPECT_EQ(fullAllPairCount(std::vector<std::uint32_t>{0, 0, 0, 1, 1}, 5), 4U);
  EXPECT_EQ(fullAllPairCount({}, 1), 0U);
}

// Photos only, or a coverage below 8 (stride 1): never thinned, all pairs in the first round, the
// video counts still filled in, and the supplement empty whatever the seeds.
TEST(VideoBasicPairPlannerTest, UnthinnedPlansMatchEverything) {
  const VideoAwareBasicPlan only_photos = planVideoAwareBasicInitialPairs(photos(4), 16);
  EXPECT_FALSE(only_photos.thinning_applied);
  EXPECT_EQ(only_photos.stride, 4U);
  EXPECT_EQ(only_photos.first_round_images, (Images{0, 1, 2, 3}));
  EXPECT_EQ(only_photos.first_round_pairs, (Pairs{{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}}));
  EXPECT_THAT(only_photos.local_pairs, IsEmpty());
  EXPECT_THAT(neighborhoods(only_photos), IsEmpty());

  std::vector<VideoAwareImageMetadata> mixed = stream(5);
  mixed.push_back({"t", 1});
  mixed.push_back({});
  for (const std::uint64_t coverage : {0U, 4U, 7U}) {
    const VideoAwareBasicPlan plan = planVideoAwareBasicInitialPairs(mixed, coverage);
    EXPECT_FALSE(plan.thinning_applied);
    EXPECT_EQ(plan.stride, 1U);
    EXPECT_EQ(plan.video_frame_count, 6U);
    EXPECT_EQ(plan.video_stream_count, 2U);
    EXPECT_EQ(plan.first_round_pairs.size(), allPairCount(7));
    const VideoAwareBasicSupplement supplement = planVideoAwareBasicSupplementalPairs(plan, Pairs{{0, 1}, {2, 6}});
    EXPECT_THAT(supplement.pairs, IsEmpty());
    EXPECT_EQ(supplement.seed_pair_count, 0U);
    EXPECT_EQ(supplement.duplicate_or_first_round, 0U);
    EXPECT_EQ(supplement.cartesian_candidates, 0U);
  }
  EXPECT_EQ(planVideoAwareBasicInitialPairs(mixed, 8).stride, 2U);
  EXPECT_EQ(planVideoAwareBasicInitialPairs(mixed, 11).stride, 2U);
  EXPECT_EQ(planVideoAwareBasicInitialPairs(mixed, 12).stride, 3U);
}

struct StreamCase {
  std::size_t frames;
  std::uint64_t coverage;
  std::vector<Images> neighborhoods;  // by rank = image index
};

// Representatives every stride frames; a frame goes to the nearer representative, a tie to the
// earlier one, the frames after the last representative to it.
TEST(VideoBasicPairPlannerTest, RepresentativesAndNeighbourhoods) {
  const StreamCase cases[] = {
      {5, 8, {{0, 1}, {2, 3}, {4}}},
      {10, 16, {{0, 1, 2}, {3, 4, 5, 6}, {7, 8, 9}}},
      {1, 16, {{0}}},
      {7, 12, {{0, 1}, {2, 3, 4}, {5, 6}}},
  };
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.frames);
    const VideoAwareBasicPlan plan = planVideoAwareBasicInitialPairs(stream(c.frames), c.coverage);
    EXPECT_TRUE(plan.thinning_applied);
    EXPECT_EQ(neighborhoods(plan), c.neighborhoods);
    Images representatives;
    for (std::size_t rank = 0; rank < c.frames; rank += plan.stride) {
      representatives.push_back(rank);
    }
    EXPECT_EQ(plan.first_round_images, representatives);
  }
}

// The local window pairs every frame with its next stride frames; a single frame has none.
TEST(VideoBasicPairPlannerTest, LocalWindowPairs) {
  EXPECT_EQ(planVideoAwareBasicInitialPairs(stream(6), 8).local_pairs,
            (Pairs{{0, 1}, {0, 2}, {1, 2}, {1, 3}, {2, 3}, {2, 4}, {3, 4}, {3, 5}, {4, 5}}));
  EXPECT_THAT(planVideoAwareBasicInitialPairs(stream(1), 8).local_pairs, IsEmpty());
}

// Frames are ordered by capture ordinal, not by image index; streams are grouped by id in byte order,
// photos are first-round images with empty neighbourhoods.
TEST(VideoBasicPairPlannerTest, CaptureOrderAndStreamsAndPhotos) {
  const std::vector<VideoAwareImageMetadata> metadata = {
      {"b", 30}, {}, {"b", 10}, {"a", 5}, {"b", 20}, {"a", 1}, {"b", 40},
  };
  const VideoAwareBasicPlan plan = planVideoAwareBasicInitialPairs(metadata, 8);
  EXPECT_EQ(plan.video_frame_count, 6U);
  EXPECT_EQ(plan.video_stream_count, 2U);
  // Stream "a" by capture order: 5, 3 -> representative 5. Stream "b": 2, 4, 0, 6 -> 2 and 0.
  EXPECT_EQ(plan.first_round_images, (Images{0, 1, 2, 5}));
  EXPECT_EQ(plan.neighborhood_by_representative[5], (Images{5, 3}));
  EXPECT_EQ(plan.neighborhood_by_representative[2], (Images{2, 4}));
  EXPECT_EQ(plan.neighborhood_by_representative[0], (Images{0, 6}));
  EXPECT_THAT(plan.neighborhood_by_representative[1], IsEmpty());
  EXPECT_EQ(plan.local_pairs, (Pairs{{0, 2}, {0, 4}, {0, 6}, {2, 4}, {3, 5}, {4, 6}}));
  EXPECT_EQ(plan.first_round_pairs, (Pairs{{0, 1}, {0, 2}, {0, 5}, {1, 2}, {1, 5}, {2, 5}}));
}

TEST(VideoBasicPairPlannerTest, InvalidInitialInputIsAnAssertion) {
  EXPECT_EQ(assertCondition([] { planVideoAwareBasicInitialPairs({}, 8); }), "!metadata.empty()");
  const std::vector<VideoAwareImageMetadata> repeated = {{"s", 3}, {"s", 4}, {"s", 3}};
  EXPECT_EQ(assertCondition([&] { planVideoAwareBasicInitialPairs(repeated, 8); }),
            "metadata.at(previous).capture_ordinal != metadata.at(current).capture_ordinal");
  // Unthinned plans do not look at ordinals.
  EXPECT_NO_THROW(planVideoAwareBasicInitialPairs(repeated, 4));
}

// A seed between a photo and a representative expands to the photo with every frame of the
// neighbourhood; the pair with the representative itself is a first-round pair. A seed between two
// photos is skipped without counting.
TEST(VideoBasicPairPlannerTest, SupplementExpandsSeedsAndAddsLocalPairs) {
  // Photo 0, stream frames 1..5 (ranks 0..4), stride 2: representatives 1, 3, 5 with neighbourhoods
  // {1, 2}, {3, 4}, {5}. Photo 6.
  std::vector<VideoAwareImageMetadata> metadata = {{}, {"s", 1}, {"s", 2}, {"s", 3}, {"s", 4}, {"s", 5}, {}};
  const VideoAwareBasicPlan plan = planVideoAwareBasicInitialPairs(metadata, 8);
  ASSERT_EQ(plan.first_round_images, (Images{0, 1, 3, 5, 6}));
  ASSERT_EQ(plan.local_pairs, (Pairs{{1, 2}, {1, 3}, {2, 3}, {2, 4}, {3, 4}, {3, 5}, {4, 5}}));

  const VideoAwareBasicSupplement supplement = planVideoAwareBasicSupplementalPairs(plan, Pairs{{0, 3}, {0, 6}, {1, 3}});
  EXPECT_EQ(supplement.seed_pair_count, 3U);
  // Local: (1,3) and (3,5) are first-round pairs, five enter.
  EXPECT_EQ(supplement.local_unique_pairs, 5U);
  // Seed (0,3): {0} x {3,4}: (0,3) first round, (0,4) new. Seed (0,6): skipped. Seed (1,3):
  // {1,2} x {3,4}: (1,3) first round, (1,4) new, (2,3) and (2,4) already local.
  EXPECT_EQ(supplement.expanded_unique_pairs, 2U);
  EXPECT_EQ(supplement.cartesian_candidates, 2U + 4U);
  EXPECT_EQ(supplement.duplicate_or_first_round, 2U + 1U + 3U);
  EXPECT_EQ(supplement.pairs, (Pairs{{0, 4}, {1, 2}, {1, 4}, {2, 3}, {2, 4}, {3, 4}, {4, 5}}));

  // Every candidate of a seed may already be known: (3,5) is a first-round pair, (4,5) a local one.
  const VideoAwareBasicSupplement same = planVideoAwareBasicSupplementalPairs(plan, Pairs{{5, 3}});
  EXPECT_EQ(same.cartesian_candidates, 2U);
  EXPECT_EQ(same.expanded_unique_pairs, 0U);
  EXPECT_EQ(same.duplicate_or_first_round, 2U + 2U);
  // A seed of a representative with a frame of its own neighbourhood meets that frame on both sides.
  const VideoAwareBasicSupplement inner = planVideoAwareBasicSupplementalPairs(plan, Pairs{{1, 2}});
  EXPECT_EQ(inner.cartesian_candidates, 2U);
  EXPECT_EQ(inner.expanded_unique_pairs, 0U);
  EXPECT_EQ(inner.duplicate_or_first_round, 2U + 2U);  // (1,2) already local, (2,2) itself
}

// Seeds chosen by the spanning forest over first-round results drive the supplement end to end.
TEST(VideoBasicPairPlannerTest, SupplementFromForestSeeds) {
  const VideoAwareBasicPlan plan = planVideoAwareBasicInitialPairs(stream(9), 12);  // stride 3
  ASSERT_EQ(plan.first_round_images, (Images{0, 3, 6}));
  std::vector<PairSupportRow> rows;
  for (const ImageIndexPair& pair : plan.first_round_pairs) {
    PairSupportRow row;
    row.image_index_a = pair.first;
    row.image_index_b = pair.second;
    row.match_count = pair.second - pair.first == 3 ? 50 : 5;
    rows.push_back(row);
  }
  const Pairs seeds = selectForest(rows, plan.image_count, 1, 1, nullptr);
  ASSERT_EQ(seeds, (Pairs{{0, 3}, {3, 6}}));
  const VideoAwareBasicSupplement supplement = planVideoAwareBasicSupplementalPairs(plan, seeds);
  EXPECT_EQ(supplement.local_unique_pairs + supplement.expanded_unique_pairs, supplement.pairs.size());
  EXPECT_TRUE(std::is_sorted(supplement.pairs.begin(), supplement.pairs.end()));
  for (const ImageIndexPair& pair : supplement.pairs) {
    EXPECT_LT(pair.first, pair.second);
    EXPECT_FALSE(std::binary_search(plan.first_round_pairs.begin(), plan.first_round_pairs.end(), pair));
  }
  // Neighbourhoods {0,1}, {2,3,4}, {5,6,7,8}: seed (0,3) gives 2 x 3 candidates, (3,6) 3 x 4.
  EXPECT_EQ(supplement.cartesian_candidates, 6U + 12U);
}

TEST(VideoBasicPairPlannerTest, InvalidSupplementInputIsAnAssertion) {
  const VideoAwareBasicPlan plan = planVideoAwareBasicInitialPairs(stream(5), 8);
  EXPECT_EQ(assertCondition([&] { planVideoAwareBasicSupplementalPairs(plan, Pairs{{0, 5}}); }),
            "seed.first < initial.image_count && seed.second < initial.image_count && seed.first != seed.second");
  EXPECT_EQ(assertCondition([&] { planVideoAwareBasicSupplementalPairs(plan, Pairs{{2, 2}}); }),
            "seed.first < initial.image_count && seed.second < initial.image_count && seed.first != seed.second");
  VideoAwareBasicPlan broken = plan;
  broken.local_pairs.push_back({3, 1});
  EXPECT_EQ(assertCondition([&] { planVideoAwareBasicSupplementalPairs(broken, {}); }),
            "pair.first < initial.image_count && pair.second < initial.image_count && pair.first < pair.second");
  EXPECT_EQ(assertCondition([] { planVideoAwareBasicSupplementalPairs(VideoAwareBasicPlan{}, {}); }),
            "initial.image_count > 0U && initial.neighborhood_by_representative.size() == initial.image_count");
}

// After the partitions no first-round or local pair crosses them and every neighbourhood keeps only
// frames of its representative's partition; the first-round images stay.
TEST(VideoBasicPairPlannerTest, ExactPartitionsNarrowThePlan) {
  VideoAwareBasicPlan plan = planVideoAwareBasicInitialPairs(stream(6), 8);
  const Images images_before = plan.first_round_images;
  const std::vector<std::uint32_t> ids = {0, 0, 0, 1, 1, 1};
  applyExactPairPartitions(&plan, ids);
  EXPECT_EQ(plan.first_round_images, images_before);
  EXPECT_EQ(plan.first_round_pairs, (Pairs{{0, 2}}));
  EXPECT_EQ(plan.local_pairs, (Pairs{{0, 1}, {0, 2}, {1, 2}, {3, 4}, {3, 5}, {4, 5}}));
  // Representatives 0, 2, 4 with {0, 1}, {2, 3}, {4, 5}: frame 3 leaves 2's neighbourhood.
  EXPECT_EQ(neighborhoods(plan), (std::vector<Images>{{0, 1}, {2}, {4, 5}}));

  EXPECT_EQ(assertCondition([&] { applyExactPairPartitions(&plan, std::vector<std::uint32_t>{0, 1}); }),
            "plan != nullptr && partitionIds.size() == plan->image_count");
  EXPECT_EQ(assertCondition([&] { applyExactPairPartitions(nullptr, ids); }),
            "plan != nullptr && partitionIds.size() == plan->image_count");
}

}  // namespace
}  // namespace halvestra::algorithms
