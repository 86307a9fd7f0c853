#include "algorithms/sfm/tracks/ba_control_track_selector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {
namespace {

using base::rassert::RuntimeAssertError;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

BaControlKeypoint keypoint(double x, double y, double scale = 1.0, double response = 1.0) {
  return BaControlKeypoint{x, y, scale, response, true, -1};
}

BaControlImage image(std::int32_t index, std::vector<BaControlKeypoint> keypoints, std::int32_t width = 1000,
                     std::int32_t height = 1000, std::int32_t group = 0) {
  return BaControlImage{index, width, height, group, std::move(keypoints)};
}

Track track(std::uint64_t id, std::vector<Observation> observations, bool fiducial = false) {
  Track t;
  t.track_id = id;
  t.observations = std::move(observations);
  if (fiducial) {
    t.evidence.source = CorrespondenceEvidenceSource::FiducialGeometry;
    t.evidence.weight = 2.0;
    t.evidence.semantic_group = 1;
  }
  return t;
}

std::vector<std::int32_t> sortedIds(const std::unordered_set<std::int32_t>& ids) {
  std::vector<std::int32_t> sorted(ids.begin(), ids.end());
  std::sort(sorted.begin(), sorted.end());
  return sorted;
}

// A random scene: `images` images of `keypoints_per_image` keypoints, tracks of 2 to 5 observations
// naming random keypoints, every seventh track fiducial.
struct RandomSelectionInput {
  std::vector<Track> tracks;
  std::unordered_set<std::int32_t> training;
  std::vector<BaControlImage> images;
};

RandomSelectionInput randomInput(int images, int keypoints_per_image, int tracks, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> x(0.0, 1600.0);
  std::uniform_real_distribution<double> y(0.0, 1200.0);
  std::uniform_real_distribution<double> scale(1.0, 8.0);
  RandomSelectionInput input;
  for (int i = 0; i < images; ++i) {
    std::vector<BaControlKeypoint> keypoints;
    for (int k = 0; k < keypoints_per_image; ++k) {
      keypoints.push_back(keypoint(x(random), y(random), scale(random), scale(random) - 4.0));
    }
    input.images.push_back(image(i, std::move(keypoints), 1600, 1200, i % 2));
  }
  for (int t = 0; t < tracks; ++t) {
    const int length = 2 + static_cast<int>(random() % 4);
    std::vector<Observation> observations;
    for (int o = 0; o < length; ++o) {
      observations.push_back(Observation{random() % static_cast<std::uint32_t>(images),
                                         random() % static_cast<std::uint32_t>(keypoints_per_image)});
    }
    input.tracks.push_back(track(static_cast<std::uint64_t>(t), std::move(observations), t % 7 == 3));
    input.training.insert(t);
  }
  return input;
}

TEST(BaControlGrid, SquareGridsForCommonImageShapes) {
  struct Case {
    std::int32_t width, height, target, columns, rows;
  };
  const Case cases[] = {
      {6000, 4000, 100, 12, 8}, {4000, 6000, 100, 8, 12}, {3000, 3000, 100, 10, 10}, {1920, 1080, 100, 14, 8},
      {100, 50, 2, 2, 1},       {100, 5000, 1, 1, 1},     {5000, 100, 1, 1, 1},
  };
  for (const Case& c : cases) {
    const BaSquareGrid grid = buildBaSquareGrid(c.width, c.height, c.target);
    EXPECT_EQ(grid.columns, c.columns) << c.width << "x" << c.height << " target " << c.target;
    EXPECT_EQ(grid.rows, c.rows) << c.width << "x" << c.height << " target " << c.target;
    EXPECT_EQ(grid.width, c.width);
    EXPECT_EQ(grid.cellCount(), c.columns * c.rows);
  }
  EXPECT_THROW(buildBaSquareGrid(0, 10, 10), RuntimeAssertError);
  EXPECT_THROW(buildBaSquareGrid(10, 10, 0), RuntimeAssertError);
}

TEST(BaControlGrid, CellIndexAtTheEdges) {
  const BaSquareGrid grid = buildBaSquareGrid(1920, 1080, 100);  // 14 x 8
  EXPECT_EQ(grid.cellIndex(0.0, 0.0), 0);
  EXPECT_EQ(grid.cellIndex(1919.5, 1079.5), grid.cellCount() - 1);
  EXPECT_EQ(grid.cellIndex(1920.0, 10.0), -1);
  EXPECT_EQ(grid.cellIndex(10.0, 1080.0), -1);
  EXPECT_EQ(grid.cellIndex(-0.001, 10.0), -1);
  EXPECT_EQ(grid.cellIndex(kNaN, 10.0), -1);
  EXPECT_EQ(grid.cellIndex(10.0, std::numeric_limits<double>::infinity()), -1);
  EXPECT_EQ(grid.cellIndex(1919.0, 0.0), 13);
  EXPECT_EQ(grid.cellIndex(0.0, 1079.0), 7 * 14);
  EXPECT_EQ(BaSquareGrid{}.cellIndex(0.0, 0.0), -1);
  // A grid with more cells than pixels still clamps into the last column and row.
  const BaSquareGrid tiny{2, 1, 3, 2};
  EXPECT_EQ(tiny.cellIndex(1.9, 0.9), 5);
}

TEST(BaControlGrid, SeededKeysAndBudgetSplit) {
  EXPECT_EQ(mix64(0), 0U);
  EXPECT_EQ(mix64(0x9e3779b97f4a7c15ULL), 0xe220a8397b1dcdafULL);
  EXPECT_EQ(keyedMix64(2391, 0, 0), 0xa467f1f830b14304ULL);
  EXPECT_EQ(distributeBudget(10, 4, 0, 2397), (std::vector<std::int32_t>{3, 2, 2, 3}));
  EXPECT_EQ(distributeBudget(0, 5, 3, 2391), (std::vector<std::int32_t>(5, 0)));
  const std::vector<std::int32_t> sparse = distributeBudget(3, 100, 7, 2391);
  EXPECT_EQ(std::count(sparse.begin(), sparse.end(), 1), 3);
  EXPECT_EQ(std::count(sparse.begin(), sparse.end(), 0), 97);
  EXPECT_EQ(sparse, distributeBudget(3, 100, 7, 2391));
  EXPECT_NE(sparse, distributeBudget(3, 100, 8, 2391));
  EXPECT_THROW(distributeBudget(-1, 4, 0, 0), RuntimeAssertError);
  EXPECT_THROW(distributeBudget(4, 0, 0, 0), RuntimeAssertError);
}

TEST(BaControlGrid, CountDistributionPicksTruncatedPercentiles) {
  EXPECT_EQ(countDistribution({5, 1, 3}), (CountDistribution{1, 1, 3, 3, 5, 9}));
  EXPECT_EQ(countDistribution({7}), (CountDistribution{7, 7, 7, 7, 7, 7}));
  EXPECT_EQ(countDistribution({}), CountDistribution{});
  EXPECT_EQ(countDistribution({10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}), (CountDistribution{0, 1, 5, 9, 10, 55}));
}

TEST(BaControlTrackSelection, CameraOrderIsTheSeededShuffle) {
  std::vector<BaControlImage> images;
  for (int i = 0; i < 10; ++i) {
    images.push_back(image(i, {keypoint(10.0, 10.0)}));
  }
  const std::vector<Track> tracks = {track(0, {{0, 0}, {1, 0}})};
  const BaControlTrackSelectionOptions options;
  const BaControlTrackSelection ten = selectBaControlTracks(tracks, {0}, images, options);
  EXPECT_EQ(ten.camera_order, (std::vector<std::int32_t>{3, 8, 6, 1, 9, 0, 4, 5, 7, 2}));
  images.resize(5);
  const BaControlTrackSelection five = selectBaControlTracks(tracks, {0}, images, options);
  EXPECT_EQ(five.camera_order, (std::vector<std::int32_t>{3, 0, 4, 1, 2}));
  EXPECT_EQ(five.camera_order_hash, 8143031791805936879ULL);
}

TEST(BaControlTrackSelection, RefusalsComeInValidationOrder) {
  const std::vector<BaControlImage> images = {image(0, {keypoint(1.0, 1.0)}), image(1, {keypoint(1.0, 1.0)})};
  const std::vector<Track> tracks = {track(0, {{0, 0}, {1, 0}})};
  const std::unordered_set<std::int32_t> training = {0};
  struct Case {
    const char* reason;
    BaControlTrackSelectionOptions options;
    std::vector<BaControlImage> images;
    std::unordered_set<std::int32_t> training;
  };
  BaControlTrackSelectionOptions zero_target;
  zero_target.target_projections_per_camera = 0;
  zero_target.target_grid_cells = 0;  // the target is reported first
  BaControlTrackSelectionOptions zero_cells;
  zero_cells.target_grid_cells = -3;
  BaControlTrackSelectionOptions whole_fraction;
  whole_fraction.first_pass_fraction = 1.0;
  BaControlTrackSelectionOptions nan_fraction;
  nan_fraction.first_pass_fraction = kNaN;
  BaControlTrackSelectionOptions bad_ranking;
  bad_ranking.ranking = static_cast<BaControlTrackRanking>(5);
  std::vector<BaControlImage> bad_group = images;
  bad_group[1].calibration_group = -1;
  std::vector<BaControlImage> duplicate = images;
  duplicate[1].image_index = 0;
  std::vector<BaControlImage> duplicate_then_bad = duplicate;
  duplicate_then_bad.push_back(image(5, {}, 0, 10));
  const Case cases[] = {
      {"NON_POSITIVE_TARGET_PROJECTIONS_PER_CAMERA", zero_target, images, training},
      {"NON_POSITIVE_TARGET_GRID_CELLS", zero_cells, images, training},
      {"INVALID_FIRST_PASS_FRACTION", whole_fraction, images, training},
      {"INVALID_FIRST_PASS_FRACTION", nan_fraction, images, training},
      {"INVALID_TRACK_RANKING", bad_ranking, images, training},
      {"EMPTY_IMAGES_OR_TRAINING_TRACKS", {}, images, {}},
      {"EMPTY_IMAGES_OR_TRAINING_TRACKS", {}, {}, training},
      {"INVALID_IMAGE_INPUT", {}, bad_group, training},
      {"DUPLICATE_VIRTUAL_IMAGE_INPUT", {}, duplicate, training},
      {"DUPLICATE_VIRTUAL_IMAGE_INPUT", {}, duplicate_then_bad, training},
  };
  for (const Case& c : cases) {
    const BaControlTrackSelection result = selectBaControlTracks(tracks, c.training, c.images, c.options);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.reason, c.reason);
    EXPECT_TRUE(result.images.empty() && result.camera_order.empty() && result.selected_track_ids.empty());
    EXPECT_EQ(result.camera_order_hash, 0U);
  }
}

TEST(BaControlTrackSelection, BrokenPreconditionsRaise) {
  const std::vector<BaControlImage> images = {image(0, {keypoint(1.0, 1.0)}), image(1, {keypoint(1.0, 1.0)})};
  EXPECT_THROW(selectBaControlTracks({track(0, {{0, 0}}), track(0, {{1, 0}})}, {0}, images, {}), RuntimeAssertError);
  EXPECT_THROW(selectBaControlTracks({track(0, {{0, 0}})}, {1}, images, {}), RuntimeAssertError);
  EXPECT_THROW(selectBaControlTracks({track(1ULL << 31, {{0, 0}})}, {0}, images, {}), RuntimeAssertError);
  EXPECT_THROW(selectBaControlTracks({track(0, {{1ULL << 31, 0}})}, {0}, images, {}), RuntimeAssertError);
  // Two images claiming virtual image 4.
  std::vector<BaControlImage> claimed = images;
  claimed[0].keypoints[0].virtual_image = 4;
  claimed[1].keypoints[0].virtual_image = 4;
  EXPECT_THROW(selectBaControlTracks({track(0, {{0, 0}})}, {0}, claimed, {}), RuntimeAssertError);
}

TEST(BaControlTrackSelection, BadObservationsAreCountedNotFatal) {
  std::vector<BaControlImage> images = {
      image(0, {keypoint(10.0, 10.0, kNaN, 2.0), keypoint(1000.0, 10.0), keypoint(-1.0, 5.0), keypoint(20.0, 20.0)}),
      image(1, {keypoint(10.0, 10.0, 3.0, kNaN), keypoint(30.0, 30.0)})};
  images[1].keypoints[1].usable = false;
  const std::vector<Track> tracks = {
      track(0, {{0, 0}, {1, 0}}),          // non-finite scale and response: kept
      track(1, {{0, 1}, {0, 2}, {1, 1}}),  // x = width, a second image-0 sighting with negative x (counted as a
                                           // duplicate before its cell is tested), unusable keypoint
      track(2, {{0, 3}, {0, 3}, {9, 0}}),  // seen twice in image 0; image 9 is not an input
      track(3, {{1, 7}}),                  // keypoint index beyond the list
  };
  const BaControlTrackSelection result = selectBaControlTracks(tracks, {0, 1, 2, 3}, images, {});
  ASSERT_TRUE(result.ok);
  EXPECT_EQ(result.invalid_scales, 1);
  EXPECT_EQ(result.invalid_responses, 1);
  EXPECT_EQ(result.invalid_coordinates, 2);
  EXPECT_EQ(result.missing_keypoints, 2);
  EXPECT_EQ(result.duplicate_image_observations, 2);
  EXPECT_EQ(result.eligible_tracks, 2U);
  EXPECT_EQ(sortedIds(result.selected_track_ids), (std::vector<std::int32_t>{0, 2}));
  ASSERT_EQ(result.images.size(), 2U);
  // Track 2 adds both of its observations to image 0 once selected.
  EXPECT_EQ(result.images[0].candidate_projections, 3);
  EXPECT_EQ(result.images[0].selected_projections, 3);
  EXPECT_EQ(result.images[1].selected_projections, 1);
  EXPECT_EQ(result.eligible_projections, 4U);
  EXPECT_EQ(result.selected_projections, 4U);
  EXPECT_EQ(result.selected_track_length_distribution, (CountDistribution{2, 2, 2, 2, 2, 4}));
  EXPECT_EQ(result.selected_projections_by_group.at(0), 4U);
  EXPECT_EQ(result.selected_tracks_by_group.at(0), 2);
}

TEST(BaControlTrackSelection, FiducialTracksAreAlwaysSelectedAndSpendNoQuota) {
  std::vector<BaControlImage> images = {image(0, {keypoint(10.0, 10.0), keypoint(20.0, 20.0), keypoint(900, 900)}),
                                        image(1, {keypoint(10.0, 10.0), keypoint(20.0, 20.0), keypoint(900, 900)})};
  const std::vector<Track> fiducial_only = {track(4, {{0, 0}, {1, 0}}, true), track(5, {{0, 1}, {1, 1}}, true)};
  BaControlTrackSelectionOptions options;
  options.target_projections_per_camera = 1;
  const BaControlTrackSelection only = selectBaControlTracks(fiducial_only, {4, 5}, images, options);
  ASSERT_TRUE(only.ok);
  EXPECT_EQ(sortedIds(only.selected_track_ids), (std::vector<std::int32_t>{4, 5}));
  EXPECT_EQ(only.first_pass_selected_tracks, 0);
  EXPECT_EQ(only.second_pass_selected_tracks, 0);
  EXPECT_EQ(only.selected_projections, 0U);
  EXPECT_EQ(only.mandatory_fiducial_tracks, 2);
  EXPECT_EQ(only.mandatory_fiducial_projections, 4U);

  // Without usable observations even a fiducial track is not eligible.
  images[0].keypoints[2].usable = false;
  images[1].keypoints[2].usable = false;
  const BaControlTrackSelection none = selectBaControlTracks({track(6, {{0, 2}, {1, 2}}, true)}, {6}, images, options);
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.reason, "NO_CONTROL_TRACKS_SELECTED");
  EXPECT_EQ(none.missing_keypoints, 2);
  EXPECT_EQ(none.images.size(), 2U);
  EXPECT_EQ(none.camera_order.size(), 2U);
}

TEST(BaControlTrackSelection, ATinyFirstPassBudgetLeavesTheWorkToTheSecondPass) {
  const std::vector<BaControlImage> images = {image(0, {keypoint(10.0, 10.0, 2.0), keypoint(12.0, 12.0, 1.0)}),
                                              image(1, {keypoint(10.0, 10.0, 2.0), keypoint(12.0, 12.0, 1.0)})};
  const std::vector<Track> tracks = {track(0, {{0, 0}, {1, 0}}), track(1, {{0, 1}, {1, 1}})};
  BaControlTrackSelectionOptions options;
  options.target_projections_per_camera = 1;
  options.first_pass_fraction = 0.4;  // llround(0.4) = 0
  options.target_grid_cells = 1;
  const BaControlTrackSelection result = selectBaControlTracks(tracks, {0, 1}, images, options);
  ASSERT_TRUE(result.ok);
  EXPECT_EQ(result.first_pass_selected_tracks, 0);
  EXPECT_EQ(result.second_pass_selected_tracks, 1);
  EXPECT_EQ(result.projection_distribution_after_first_pass.max, 0);
  // The larger scale wins the single quota.
  EXPECT_EQ(sortedIds(result.selected_track_ids), (std::vector<std::int32_t>{0}));
  for (const BaControlImageReport& report : result.images) {
    EXPECT_EQ(report.selected_projections, 1);
    ASSERT_EQ(report.cells.size(), 1U);
    EXPECT_EQ(report.cells[0].quota, 1);
    EXPECT_EQ(report.cells[0].candidates, 2);
    EXPECT_EQ(report.cells_under_quota, 0);
  }
}

TEST(BaControlTrackSelection, RankingsOrderTheCandidatesOfACell) {
  // Track 0: small scale, large response, 2 observations; track 1: large scale, small response, 3
  // observations (two in image 1); tracks 2 and 3 are equal in everything, so the seeded tie-break decides
  // between them.
  std::vector<BaControlImage> images;
  for (int i = 0; i < 2; ++i) {
    images.push_back(image(i, {keypoint(10.0, 10.0, 1.0, -9.0), keypoint(11.0, 11.0, 5.0, 0.5),
                               keypoint(12.0, 12.0, 0.5, 0.1), keypoint(13.0, 13.0, 0.5, 0.1),
                               keypoint(14.0, 14.0, 5.0, 0.5)}));
  }
  const std::vector<Track> tracks = {track(0, {{0, 0}, {1, 0}}), track(1, {{0, 1}, {1, 1}, {1, 4}}),
                                     track(2, {{0, 2}, {1, 2}}), track(3, {{0, 3}, {1, 3}})};
  BaControlTrackSelectionOptions options;
  options.target_projections_per_camera = 1;
  options.target_grid_cells = 1;
  options.first_pass_fraction = 0.9;
  struct Case {
    BaControlTrackRanking ranking;
    std::int32_t winner;
  };
  for (const Case& c : {Case{BaControlTrackRanking::Scale, 1}, Case{BaControlTrackRanking::Response, 0},
                        Case{BaControlTrackRanking::ThreeViewResponse, 1}, Case{BaControlTrackRanking::TrackLength, 1}}) {
    options.ranking = c.ranking;
    const BaControlTrackSelection result = selectBaControlTracks(tracks, {0, 1, 2, 3}, images, options);
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(sortedIds(result.selected_track_ids), (std::vector<std::int32_t>{c.winner}))
        << baControlTrackRankingName(c.ranking);
  }
  // Only the two tied tracks: the smaller keyedMix64 of (seed, id, 0) wins, whatever the seed.
  for (const std::uint64_t seed : {2391ULL, 1ULL, 77ULL}) {
    options.seed = seed;
    options.ranking = BaControlTrackRanking::Scale;
    const BaControlTrackSelection tied = selectBaControlTracks(tracks, {2, 3}, images, options);
    ASSERT_TRUE(tied.ok);
    const std::int32_t expected = keyedMix64(seed, 2, 0) < keyedMix64(seed, 3, 0) ? 2 : 3;
    EXPECT_EQ(sortedIds(tied.selected_track_ids), (std::vector<std::int32_t>{expected})) << seed;
  }
  EXPECT_STREQ(baControlTrackRankingName(BaControlTrackRanking::ThreeViewScale), "three_view_scale");
  EXPECT_STREQ(baControlTrackRankingName(static_cast<BaControlTrackRanking>(-1)), "invalid");
}

TEST(BaControlTrackSelection, TheSameSeedGivesTheSameSelectionAndKeepsEveryFiducialTrack) {
  const RandomSelectionInput input = randomInput(12, 400, 1500, 5);
  BaControlTrackSelectionOptions options;
  options.target_projections_per_camera = 120;
  options.target_grid_cells = 16;
  const BaControlTrackSelection first = selectBaControlTracks(input.tracks, input.training, input.images, options);
  const BaControlTrackSelection again = selectBaControlTracks(input.tracks, input.training, input.images, options);
  ASSERT_TRUE(first.ok);
  EXPECT_EQ(sortedIds(first.selected_track_ids), sortedIds(again.selected_track_ids));
  EXPECT_EQ(first.camera_order, again.camera_order);
  EXPECT_EQ(first.camera_order_hash, again.camera_order_hash);
  EXPECT_LT(first.selected_tracks, first.eligible_tracks);
  EXPECT_GT(first.first_pass_selected_tracks, 0);
  EXPECT_GT(first.second_pass_selected_tracks, 0);
  for (const Track& t : input.tracks) {
    if (t.evidence.source == CorrespondenceEvidenceSource::FiducialGeometry) {
      EXPECT_TRUE(first.selected_track_ids.contains(static_cast<std::int32_t>(t.track_id))) << t.track_id;
    }
  }
  EXPECT_EQ(first.mandatory_fiducial_tracks, static_cast<std::int32_t>((1500 + 3) / 7));
  EXPECT_EQ(first.selected_tracks, first.first_pass_selected_tracks + first.second_pass_selected_tracks +
                                       static_cast<std::uint32_t>(first.mandatory_fiducial_tracks));
  // Reports add up.
  std::int64_t selected = 0;
  for (const BaControlImageReport& report : first.images) {
    std::int32_t cells = 0;
    for (const BaControlCellReport& cell : report.cells) {
      cells += cell.selected;
    }
    EXPECT_EQ(cells, report.selected_projections);
    selected += report.selected_projections;
  }
  EXPECT_EQ(static_cast<std::uint64_t>(selected), first.selected_projections);

  // Another seed reorders the cameras and, in general, the selection.
  options.seed = 2392;
  const BaControlTrackSelection other = selectBaControlTracks(input.tracks, input.training, input.images, options);
  EXPECT_NE(other.camera_order_hash, first.camera_order_hash);
}

TEST(BaControlTrackSelection, VirtualImagesSplitAnImage) {
  // Image 0's keypoints belong to virtual images 10 and 11; image 1 stands for itself.
  std::vector<BaControlImage> images = {image(0, {keypoint(10.0, 10.0), keypoint(20.0, 20.0)}),
                                        image(1, {keypoint(10.0, 10.0), keypoint(20.0, 20.0)})};
  images[0].keypoints[0].virtual_image = 10;
  images[0].keypoints[1].virtual_image = 11;
  const std::vector<Track> tracks = {track(0, {{0, 0}, {1, 0}}), track(1, {{0, 1}, {1, 1}})};
  const BaControlTrackSelection result = selectBaControlTracks(tracks, {0, 1}, images, {});
  ASSERT_TRUE(result.ok);
  ASSERT_EQ(result.images.size(), 3U);
  EXPECT_EQ(result.images[0].virtual_image, 1);
  EXPECT_EQ(result.images[1].virtual_image, 10);
  EXPECT_EQ(result.images[2].virtual_image, 11);
  EXPECT_EQ(result.images[1].candidate_projections, 1);
  EXPECT_EQ(result.images[0].candidate_projections, 2);
}

}  // namespace
}  // namespace halvestra::algorithms::sfm
