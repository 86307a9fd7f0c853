#include "algorithms/sfm/tracks/track_builder.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "algorithms/sfm/tracks/testing/track_test_support.h"
#include "base/testing/failure_text.h"

namespace halvestra::algorithms::sfm {
namespace {

using halvestra::testing::expectRaise;
using testing::CapturedLog;
using testing::match;
using testing::observationLists;
using testing::observations;
using testing::pair;

// Images A = 0 (rows A1 = 0, A2 = 1), B = 1 (B1 = 0), C = 2 (C1 = 0).
constexpr std::size_t kA = 0;
constexpr std::size_t kB = 1;
constexpr std::size_t kC = 2;
constexpr std::size_t kA1 = 0;
constexpr std::size_t kA2 = 1;
constexpr std::size_t kB1 = 0;
constexpr std::size_t kC1 = 0;

TrackBuildInput abcInput(std::vector<PairwiseMatches> pairs) {
  return TrackBuildInput{{2, 1, 1}, std::move(pairs)};
}

// --- buildTracks --------------------------------------------------------------------------------------

TEST(TrackBuilderTest, NoKeypointsGiveAnEmptyResultAndNoLine) {
  for (const std::vector<std::uint64_t>& counts : {std::vector<std::uint64_t>{}, std::vector<std::uint64_t>{0, 0, 0}}) {
    CapturedLog log;
    const TrackBuildResult result = buildTracks({counts, {pair(0, 1, {match(0, 0)}), pair(7, 9, {}, false)}});
    EXPECT_TRUE(result.tracks.empty());
    EXPECT_EQ(result.report.image_count, counts.size());
    EXPECT_EQ(result.report.pair_count, 2U);
    EXPECT_EQ(result.report.accepted_pair_count + result.report.skipped_pair_count + result.report.edge_count +
                  result.report.output_track_count,
              0U);
    EXPECT_TRUE(log.lines().empty());
  }
}

TEST(TrackBuilderTest, UnmatchedKeypointsAreSingletonsInImageRowOrder) {
  CapturedLog log;
  const TrackBuildResult result = buildTracks({{2, 0, 1}, {}});
  ASSERT_EQ(result.tracks.size(), 3U);
  EXPECT_EQ(observationLists(result.tracks),
            (std::vector<std::vector<Observation>>{observations({{0, 0}}), observations({{0, 1}}),
                                                   observations({{2, 0}})}));
  for (std::uint64_t i = 0; i < 3U; ++i) {
    EXPECT_EQ(result.tracks[i].track_id, i);
    EXPECT_EQ(result.tracks[i].evidence, CorrespondenceEvidence{});
    EXPECT_TRUE(result.tracks[i].fiducial_family.empty());
  }
  EXPECT_EQ(result.report.singleton_count, 3U);
  EXPECT_EQ(log.linesWithoutTimes(),
            (std::vector<std::string>{
                "[sfm-trackbuilder] images=3 pairs=0 accepted=0 skipped=0 edges=0 unions=0 invalid=0 tracks=3 "
                "singletons=3 len>=2=0 len>=3=0 len>=4=0 len>=8=0 median_len=1 mean_len=1 max_len=1 elapsed_ms=T\n",
                "[sfm-trackbuilder] WARN (Zedize \u00a711): only 0.0% of tracks have \u22654 observations (threshold "
                "50%). Network may be low-redundancy. length_ge4=0 total=3\n"}));
}

TEST(TrackBuilderTest, CountsSkippedPairsInvalidAndRepeatedMatches) {
  CapturedLog log;
  const TrackBuildResult result = buildTracks(abcInput({
      pair(kA, kB, {match(kA1, kB1), match(kA1, kB1), match(2, kB1), match(kA2, 1)}),
      pair(5, 9, {match(0, 0)}, false),  // skipped, even with images out of range
  }));
  const TrackBuildReport& report = result.report;
  EXPECT_EQ(report.accepted_pair_count, 1U);
  EXPECT_EQ(report.skipped_pair_count, 1U);
  EXPECT_EQ(report.edge_count, 4U);
  EXPECT_EQ(report.union_count, 2U);  // the repeated match unites again
  EXPECT_EQ(report.invalid_match_count, 2U);  // row 2 of A and row 1 of B do not exist
  EXPECT_EQ(observationLists(result.tracks),
            (std::vector<std::vector<Observation>>{observations({{kA, kA1}, {kB, kB1}}), observations({{kA, kA2}}),
                                                   observations({{kC, kC1}})}));
}

TEST(TrackBuilderTest, MatchesThroughAnotherImageCanJoinTwoKeypointsOfOneImage) {
  CapturedLog log;
  // A1-B1 and B1-A2; and a pair of one image with itself joins its rows directly.
  const TrackBuildResult result =
      buildTracks(abcInput({pair(kA, kB, {match(kA1, kB1)}), pair(kB, kA, {match(kB1, kA2)})}));
  ASSERT_EQ(result.tracks.size(), 2U);
  EXPECT_EQ(result.tracks[0].observations, observations({{kA, kA1}, {kA, kA2}, {kB, kB1}}));

  const TrackBuildResult self = buildTracks({{3}, {pair(0, 0, {match(0, 2)})}});
  EXPECT_EQ(observationLists(self.tracks),
            (std::vector<std::vector<Observation>>{observations({{0, 0}, {0, 2}}), observations({{0, 1}})}));
}

TEST(TrackBuilderTest, TracksAreOrderedByTheirSmallestObservation) {
  CapturedLog log;
  // Track X = {(0,5), (2,0)} and track Y = {(1,0), (2,1)}; X's other observation sorts after Y's first.
  const TrackBuildResult result = buildTracks({{6, 1, 2}, {pair(2, 1, {match(1, 0)}), pair(2, 0, {match(0, 5)})}});
  std::vector<std::vector<Observation>> multi;
  for (const Track& track : result.tracks) {
    if (track.observations.size() > 1U) {
      multi.push_back(track.observations);
    }
  }
  EXPECT_EQ(multi, (std::vector<std::vector<Observation>>{observations({{0, 5}, {2, 0}}),
                                                          observations({{1, 0}, {2, 1}})}));
  for (std::size_t i = 1; i < result.tracks.size(); ++i) {
    EXPECT_LT(result.tracks[i - 1].observations.front(), result.tracks[i].observations.front());
    EXPECT_EQ(result.tracks[i].track_id, i);
  }
}

TEST(TrackBuilderTest, LengthStatisticsAndRedundancyWarning) {
  // Lengths 9, 2, 2, 1: a chain through images 0 to 8 at row 0, two pairs of images 0 and 1, and image 9.
  TrackBuildInput input{{3, 3, 1, 1, 1, 1, 1, 1, 1, 1}, {}};
  for (std::size_t image = 0; image + 1 < 9; ++image) {
    input.fine_matches.push_back(pair(image, image + 1, {match(0, 0)}));
  }
  input.fine_matches.push_back(pair(0, 1, {match(1, 1), match(2, 2)}));
  CapturedLog log;
  const TrackBuildResult result = buildTracks(input);
  const TrackBuildReport& report = result.report;
  EXPECT_EQ(report.output_track_count, 4U);
  EXPECT_EQ(report.median_length, 2U);
  EXPECT_DOUBLE_EQ(report.mean_length, 3.5);
  EXPECT_EQ(report.max_length, 9U);
  EXPECT_EQ(report.singleton_count, 1U);
  EXPECT_EQ(report.length_ge2_count, 3U);
  EXPECT_EQ(report.length_ge3_count, 1U);
  EXPECT_EQ(report.length_ge4_count, 1U);
  EXPECT_EQ(report.length_ge8_count, 1U);
  EXPECT_EQ(log.linesWithoutTimes(),
            (std::vector<std::string>{
                "[sfm-trackbuilder] images=10 pairs=9 accepted=9 skipped=0 edges=10 unions=10 invalid=0 tracks=4 "
                "singletons=1 len>=2=3 len>=3=1 len>=4=1 len>=8=1 median_len=2 mean_len=3.5 max_len=9 "
                "elapsed_ms=T\n",
                "[sfm-trackbuilder] WARN (Zedize \u00a711): only 25.0% of tracks have \u22654 observations (threshold "
                "50%). Network may be low-redundancy. length_ge4=1 total=4\n"}));
}

TEST(TrackBuilderTest, VerifiedPairOutsideTheImagesIsRefused) {
  CapturedLog log;
  expectRaise([] { buildTracks(abcInput({pair(3, kB, {})})); }, "img_a < image_count");
  expectRaise([] { buildTracks(abcInput({pair(kA, 3, {})})); }, "img_b < image_count");
}

// --- Conflict filter ----------------------------------------------------------------------------------

TEST(TrackConflictFilterTest, RemovesOrKeepsTracksThatSeeAnImageTwice) {
  std::vector<Track> tracks(3);
  tracks[0].observations = observations({{3, 7}, {3, 9}});
  tracks[1].observations = observations({{3, 7}, {4, 7}});
  tracks[2].observations = observations({{1, 0}, {2, 0}, {2, 1}, {5, 5}});
  for (std::uint64_t i = 0; i < 3; ++i) {
    tracks[i].track_id = 10 + i;
  }
  CapturedLog log;
  const TrackConflictFilterResult removed = filterConflictedTracks(tracks, false);
  ASSERT_EQ(removed.clean_tracks.size(), 1U);
  EXPECT_EQ(removed.clean_tracks[0], tracks[1]);
  EXPECT_EQ(removed.conflicted_tracks, (std::vector<Track>{tracks[0], tracks[2]}));
  EXPECT_EQ(removed.report.removed_track_count, 2U);
  EXPECT_EQ(removed.report.removed_observation_count, 6U);

  const TrackConflictFilterResult kept = filterConflictedTracks(tracks, true);
  EXPECT_EQ(kept.clean_tracks, (std::vector<Track>{tracks[1], tracks[0], tracks[2]}));
  EXPECT_EQ(kept.report.removed_track_count, 0U);
  EXPECT_EQ(kept.report.removed_observation_count, 0U);
  EXPECT_EQ(kept.report.conflicted_track_count, 2U);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[sfm-conflict] input=3 conflicted=2 removed=2 obs_removed=6 clean=1\n",
                                                   "[sfm-conflict] input=3 conflicted=2 removed=0 obs_removed=0 clean=3\n"}));
}

// --- Bridge test --------------------------------------------------------------------------------------

TEST(BridgeFreeTest, ConnectedWithoutBridge) {
  using Edges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  struct Case {
    std::uint64_t vertices;
    Edges edges;
    bool expected;
    const char* what;
  };
  const Case cases[] = {
      {3, {{0, 1}, {1, 2}, {0, 2}}, true, "triangle"},
      {4, {{0, 1}, {1, 2}, {2, 3}, {0, 3}, {0, 2}}, true, "square with a diagonal"},
      {5, {{0, 1}, {1, 2}, {2, 3}, {0, 3}, {0, 2}, {3, 4}}, false, "square with a pendant vertex"},
      {6, {{0, 1}, {1, 2}, {0, 2}, {3, 4}, {4, 5}, {3, 5}, {2, 3}}, false, "two triangles joined by one edge"},
      {6, {{0, 1}, {1, 2}, {0, 2}, {3, 4}, {4, 5}, {3, 5}}, false, "two separate triangles"},
      {3, {{0, 1}, {0, 1}, {1, 2}, {1, 2}}, true, "doubled path: parallel edges are no bridges"},
      {3, {{0, 1}, {1, 2}}, false, "fewer edges than vertices"},
      {2, {{0, 1}, {0, 1}, {0, 1}}, false, "fewer than three vertices"},
      {4, {{1, 2}, {2, 3}, {1, 3}, {1, 2}}, false, "vertex 0 never reached"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isConnectedWithoutBridge(c.vertices, c.edges), c.expected) << c.what;
  }
  expectRaise([] { isConnectedWithoutBridge(3, {{0, 1}, {1, 1}, {0, 2}}); },
              "first < vertex_count && second < vertex_count && first != second");
  expectRaise([] { isConnectedWithoutBridge(3, {{0, 1}, {1, 3}, {0, 2}}); },
              "first < vertex_count && second < vertex_count && first != second");
}

TEST(BridgeFreeTest, LongCyclesNeedNoCallStack) {
  // 200,000 vertices deep: a recursive search would overflow an 8 MiB thread stack.
  constexpr std::uint64_t kVertices = 200000;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> cycle;
  for (std::uint64_t v = 0; v + 1 < kVertices; ++v) {
    cycle.emplace_back(v, v + 1);
  }
  cycle.emplace_back(0, kVertices - 1);
  EXPECT_TRUE(isConnectedWithoutBridge(kVertices, cycle));
  cycle.back() = {kVertices / 2, kVertices - 1};  // the far half hangs on bridges now
  cycle.emplace_back(0, 2);
  EXPECT_FALSE(isConnectedWithoutBridge(kVertices, cycle));
}

TEST(BridgeFreeTest, RecoveredCandidateOrder) {
  const auto track = [](std::initializer_list<std::pair<std::uint64_t, std::uint64_t>> list) {
    Track result;
    result.observations = observations(list);
    return result;
  };
  EXPECT_TRUE(recoveredTrackLess(track({{0, 5}, {3, 0}}), track({{1, 0}, {2, 0}})));
  EXPECT_TRUE(recoveredTrackLess(track({{1, 0}, {9, 9}}), track({{1, 1}, {2, 0}})));
  EXPECT_TRUE(recoveredTrackLess(track({{1, 0}, {9, 9}}), track({{1, 0}, {2, 0}, {3, 0}})));
  EXPECT_TRUE(recoveredTrackLess(track({{1, 0}, {2, 0}}), track({{1, 0}, {3, 0}})));
  EXPECT_FALSE(recoveredTrackLess(track({{1, 0}, {3, 0}}), track({{1, 0}, {3, 0}})));
  expectRaise([&] { recoveredTrackLess(track({}), track({{0, 0}})); },
              "!first.observations.empty() && !second.observations.empty()");
}

// --- The standalone-quality policy --------------------------------------------------------------------

TEST(StandaloneQualityTracksTest, ConflictedFixtureLogsEveryStage) {
  // A1-B1, B1-A2, A2-C1, A1-C1 in ascending distance: one conflicted raw track; the recovery merges
  // A1-B1 and A2-C1 and refuses the rest, and both sets are too small to keep.
  const TrackBuildInput input = abcInput({pair(kA, kB, {match(kA1, kB1, 1.0F)}), pair(kB, kA, {match(kB1, kA2, 2.0F)}),
                                          pair(kA, kC, {match(kA2, kC1, 3.0F), match(kA1, kC1, 4.0F)})});
  CapturedLog log;
  const QualityTrackResult result = buildStandaloneQualityTracks(input, true);
  EXPECT_TRUE(result.conflict_filter.clean_tracks.empty());
  EXPECT_EQ(result.recovery.merged_edges, 2U);
  EXPECT_EQ(result.recovery.image_conflict_edges, 2U);
  EXPECT_EQ(result.recovery.recovered_candidates, 2U);
  EXPECT_EQ(result.recovery.selected_tracks, 0U);
  EXPECT_EQ(log.linesWithoutTimes(),
            (std::vector<std::string>{
                "[sfm-trackbuilder] images=3 pairs=3 accepted=3 skipped=0 edges=4 unions=4 invalid=0 tracks=1 "
                "singletons=0 len>=2=1 len>=3=1 len>=4=1 len>=8=0 median_len=4 mean_len=4 max_len=4 elapsed_ms=T\n",
                "[sfm-track-recovery] policy=bridge_free_conflict_subtracks valid_edges=4 merged_edges=2 "
                "already_connected_edges=0 image_conflict_edges=2 conflict_aware_tracks=2 existing_clean_tracks=0 "
                "recovered_candidates=2 recovered_candidate_observations=4 selected_tracks=0 selected_observations=0 "
                "elapsed_ms=T external_reference_evidence=0 "
                "detected_fiducial_evidence=caller_appended_after_natural_track_policy\n",
                "[sfm-conflict] input=1 conflicted=1 removed=1 obs_removed=4 clean=0\n",
                "[sfm-track-policy] profile=standalone_quality_v2 bridge_free_recovery=1 legacy_tracks=1 "
                "recovered_tracks=0 raw_tracks=1 clean_tracks=0 conflicted_tracks=1 seed=2391 "
                "external_reference_evidence=0 detected_fiducial_evidence=caller_appended_after_natural_track_policy\n"}));
}

TEST(StandaloneQualityTracksTest, RecoversACycleAndDropsTheKeypointThatBreaksIt) {
  struct Case {
    float closing_distance;  // distance of B1-A2
    std::vector<std::vector<Observation>> recovered;
  };
  const Case cases[] = {
      {4.0F, {observations({{kA, kA1}, {kB, kB1}, {kC, kC1}})}},  // the triangle forms first
      {0.5F, {}},  // {A2, B1, C1} forms first, joined by two matches only: bridges
  };
  for (const Case& c : cases) {
    // Rows: image A has A1, A2 and an unmatched row; C has an unmatched row before C1.
    const TrackBuildInput input{{3, 1, 2},
                                {pair(kA, kB, {match(kA1, kB1, 1.0F)}), pair(kB, kC, {match(kB1, 1, 2.0F)}),
                                 pair(kA, kC, {match(kA1, 1, 3.0F)}), pair(kB, kA, {match(kB1, kA2, c.closing_distance)})}};
    CapturedLog log;
    const QualityTrackResult result = buildStandaloneQualityTracks(input, true);
    const std::vector<Track>& clean = result.conflict_filter.clean_tracks;
    // Clean raw singletons (A's row 2, C's row 0) first, recovered tracks after them.
    std::vector<std::vector<Observation>> expected{observations({{kA, 2}}), observations({{kC, 0}})};
    for (const std::vector<Observation>& recovered : c.recovered) {
      expected.push_back(recovered);
      expected.back()[2].keypoint_index = 1;  // C1 is row 1 here
    }
    EXPECT_EQ(observationLists(clean), expected) << c.closing_distance;
    for (std::uint64_t i = 0; i < clean.size(); ++i) {
      EXPECT_EQ(clean[i].track_id, i);
    }
    EXPECT_EQ(result.track_build.tracks.size(), 3U + c.recovered.size());
    EXPECT_EQ(result.track_build.report.output_track_count, 3U + c.recovered.size());
    EXPECT_EQ(result.conflict_filter.report.removed_observation_count, 4U);
    EXPECT_EQ(result.recovery.already_connected_edges, c.recovered.empty() ? 0U : 1U);
  }
}

TEST(StandaloneQualityTracksTest, CleanRawTracksAreNotDuplicated) {
  // A path A1-B1-C1 is clean already; the recovery forms the same set and drops it as existing.
  const TrackBuildInput input = abcInput({pair(kA, kB, {match(kA1, kB1)}), pair(kB, kC, {match(kB1, kC1)})});
  CapturedLog log;
  const QualityTrackResult result = buildStandaloneQualityTracks(input, true);
  EXPECT_EQ(result.recovery.existing_clean_tracks, 1U);
  EXPECT_EQ(result.recovery.recovered_candidates, 0U);
  EXPECT_EQ(observationLists(result.conflict_filter.clean_tracks),
            (std::vector<std::vector<Observation>>{observations({{kA, kA1}, {kB, kB1}, {kC, kC1}}),
                                                   observations({{kA, kA2}})}));
}

TEST(StandaloneQualityTracksTest, RepeatedMatchesDoNotHideABridge) {
  // The path A1-B1-C1 given twice over, plus B1-A2 last: the recovered set {A1, B1, C1} has each edge
  // twice, which counts once, so it still hangs on bridges.
  const TrackBuildInput input = abcInput({pair(kA, kB, {match(kA1, kB1, 1.0F), match(kA1, kB1, 1.0F)}),
                                          pair(kB, kC, {match(kB1, kC1, 2.0F), match(kB1, kC1, 2.0F)}),
                                          pair(kB, kA, {match(kB1, kA2, 9.0F)})});
  CapturedLog log;
  const QualityTrackResult result = buildStandaloneQualityTracks(input, true);
  EXPECT_EQ(result.recovery.recovered_candidates, 1U);
  EXPECT_EQ(result.recovery.already_connected_edges, 2U);
  EXPECT_EQ(result.recovery.selected_tracks, 0U);
  EXPECT_TRUE(result.conflict_filter.clean_tracks.empty());
}

TEST(StandaloneQualityTracksTest, WithoutRecoveryOnlyTheFilterRuns) {
  const TrackBuildInput input = abcInput({pair(kA, kB, {match(kA1, kB1, 1.0F)}), pair(kB, kC, {match(kB1, kC1, 2.0F)}),
                                          pair(kA, kC, {match(kA1, kC1, 3.0F)}), pair(kB, kA, {match(kB1, kA2, 4.0F)})});
  CapturedLog log;
  const QualityTrackResult result = buildStandaloneQualityTracks(input, false);
  EXPECT_FALSE(result.bridge_free_recovery);
  EXPECT_EQ(result.recovery.valid_edges + result.recovery.merged_edges + result.recovery.selected_tracks, 0U);
  EXPECT_TRUE(result.conflict_filter.clean_tracks.empty());
  EXPECT_TRUE(log.linesStartingWith("[sfm-track-recovery]").empty());
  EXPECT_EQ(log.linesStartingWith("[sfm-track-policy]"),
            std::vector<std::string>{"[sfm-track-policy] profile=standalone_quality_v2 bridge_free_recovery=0 "
                                     "legacy_tracks=1 recovered_tracks=0 raw_tracks=1 clean_tracks=0 "
                                     "conflicted_tracks=1 seed=2391 external_reference_evidence=0 "
                                     "detected_fiducial_evidence=caller_appended_after_natural_track_policy\n"});
}

TEST(StandaloneQualityTracksTest, RecoveryRefusesMalformedPairs) {
  CapturedLog log;
  expectRaise([] { buildStandaloneQualityTracks(abcInput({pair(kA, kA, {match(kA1, kA2)})}), true); },
              "pair.image_index_a != pair.image_index_b");
  expectRaise(
      [] {
        buildStandaloneQualityTracks(
            abcInput({pair(kA, kB, {match(kA1, kB1, std::numeric_limits<float>::quiet_NaN())})}), true);
      },
      "std::isfinite(static_cast<double>(match.distance))");
  // A skipped pair is never looked at.
  EXPECT_NO_THROW(buildStandaloneQualityTracks(abcInput({pair(kA, kA, {match(kA1, kA2)}, false)}), true));
}

TEST(StandaloneQualityTracksTest, LongConflictedTrackIsRecoveredWithoutDeepRecursion) {
  // One keypoint in each of 200,000 images joined in a ring, plus a second keypoint of image 0 matched
  // last. The ring's matches are ordered so that sets merge pairwise (balanced), and the recovered ring is
  // 200,000 observations deep for the bridge search.
  constexpr std::size_t kImages = 200000;
  TrackBuildInput input;
  input.keypoint_counts_per_image.assign(kImages, 1);
  input.keypoint_counts_per_image[0] = 2;
  for (std::size_t image = 0; image < kImages; ++image) {
    const std::size_t next = (image + 1) % kImages;
    const float distance = next == 0 ? 64.0F : static_cast<float>(std::countr_zero(next));
    input.fine_matches.push_back(pair(image, next, {match(0, 0, distance)}));
  }
  input.fine_matches.push_back(pair(1, 0, {match(0, 1, 100.0F)}));
  testing::SilencedConsole silence;
  CapturedLog log;
  const QualityTrackResult result = buildStandaloneQualityTracks(input, true);
  ASSERT_EQ(result.recovery.selected_tracks, 1U);
  const std::vector<Track>& clean = result.conflict_filter.clean_tracks;
  ASSERT_EQ(clean.size(), 1U);
  EXPECT_EQ(clean[0].observations.size(), kImages);
  EXPECT_EQ(clean[0].observations.front(), (Observation{0, 0}));
}

}  // namespace
}  // namespace halvestra::algorithms::sfm
