#include "algorithms/sfm/tracks/matched_track_builder.h"

#include <gtest/gtest.h>

#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "algorithms/sfm/tracks/testing/track_test_support.h"
#include "base/testing/failure_text.h"

namespace halvestra::algorithms::sfm {
namespace {

using halvestra::testing::expectRaise;
using testing::CapturedLog;
using testing::match;
using testing::observations;
using testing::pair;

// The clean tracks of two or more observations of the standalone policy on the full input: what the
// matched-only builder must return.
std::vector<Track> multiViewCleanTracks(const QualityTrackResult& standalone) {
  std::vector<Track> result;
  for (const Track& track : standalone.conflict_filter.clean_tracks) {
    if (track.observations.size() >= 2U) {
      result.push_back(track);
    }
  }
  return result;
}

// Every counter of the matched-only result against the standalone policy on the full input (times
// excepted).
void expectSameLogicalCounts(const MatchedOnlyTrackResult& matched, const QualityTrackResult& standalone,
                             const std::string& context) {
  const TrackBuildReport& a = matched.track_report;
  const TrackBuildReport& b = standalone.track_build.report;
  EXPECT_EQ(a.image_count, b.image_count) << context;
  EXPECT_EQ(a.pair_count, b.pair_count) << context;
  EXPECT_EQ(a.accepted_pair_count, b.accepted_pair_count) << context;
  EXPECT_EQ(a.skipped_pair_count, b.skipped_pair_count) << context;
  EXPECT_EQ(a.edge_count, b.edge_count) << context;
  EXPECT_EQ(a.union_count, b.union_count) << context;
  EXPECT_EQ(a.invalid_match_count, b.invalid_match_count) << context;
  EXPECT_EQ(a.output_track_count, b.output_track_count) << context;
  EXPECT_EQ(a.singleton_count, b.singleton_count) << context;
  EXPECT_EQ(a.length_ge2_count, b.length_ge2_count) << context;
  EXPECT_EQ(a.length_ge3_count, b.length_ge3_count) << context;
  EXPECT_EQ(a.length_ge4_count, b.length_ge4_count) << context;
  EXPECT_EQ(a.length_ge8_count, b.length_ge8_count) << context;
  EXPECT_EQ(a.median_length, b.median_length) << context;
  EXPECT_EQ(a.mean_length, b.mean_length) << context;
  EXPECT_EQ(a.max_length, b.max_length) << context;

  const TrackConflictFilterReport& fa = matched.conflict_report;
  const TrackConflictFilterReport& fb = standalone.conflict_filter.report;
  EXPECT_EQ(fa.input_track_count, fb.input_track_count) << context;
  EXPECT_EQ(fa.conflicted_track_count, fb.conflicted_track_count) << context;
  EXPECT_EQ(fa.removed_track_count, fb.removed_track_count) << context;
  EXPECT_EQ(fa.removed_observation_count, fb.removed_observation_count) << context;
  EXPECT_EQ(fa.clean_track_count, fb.clean_track_count) << context;

  const BridgeFreeRecoveryCounters& ra = matched.recovery;
  const BridgeFreeRecoveryCounters& rb = standalone.recovery;
  EXPECT_EQ(ra.valid_edges, rb.valid_edges) << context;
  EXPECT_EQ(ra.merged_edges, rb.merged_edges) << context;
  EXPECT_EQ(ra.already_connected_edges, rb.already_connected_edges) << context;
  EXPECT_EQ(ra.image_conflict_edges, rb.image_conflict_edges) << context;
  EXPECT_EQ(ra.existing_clean_tracks, rb.existing_clean_tracks) << context;
  EXPECT_EQ(ra.recovered_candidates, rb.recovered_candidates) << context;
  EXPECT_EQ(ra.selected_tracks, rb.selected_tracks) << context;
  EXPECT_EQ(ra.selected_observations, rb.selected_observations) << context;

  EXPECT_EQ(matched.omitted_clean_singletons + matched.tracks.size(), fb.clean_track_count) << context;
  EXPECT_EQ(matched.original_detector_rows,
            matched.resident_observed_nodes + matched.implicit_unmatched_singletons)
      << context;
}

// A small random match graph: few images and rows, so that components collide, repeat images and tie on
// distance; with invalid rows, repeated matches and skipped pairs (some naming images that do not exist).
// Every other graph also plants scene points matched in every pair of the images that see them, so that
// noise matches make conflicted components out of good tracks and the recovery has cycles to find.
TrackBuildInput randomMatchGraph(std::uint32_t seed) {
  std::mt19937 random(seed);
  const auto uniform = [&random](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
  TrackBuildInput input;
  const int images = uniform(0, 7);
  for (int i = 0; i < images; ++i) {
    input.keypoint_counts_per_image.push_back(static_cast<std::uint64_t>(uniform(0, i % 3 == 2 ? 2 : 9)));
  }
  const auto rowIn = [&](int image) {
    // Up to the keypoint count, so some matches are invalid.
    return static_cast<std::size_t>(uniform(0, static_cast<int>(input.keypoint_counts_per_image[image])));
  };
  const auto distance = [&] { return static_cast<float>(uniform(0, 4)); };
  if (seed % 2U == 0U && images >= 3) {
    std::vector<int> order(static_cast<std::size_t>(images));
    std::iota(order.begin(), order.end(), 0);
    for (int point = uniform(1, 4); point > 0; --point) {
      std::shuffle(order.begin(), order.end(), random);
      const int seen_by = uniform(3, images);
      std::vector<std::size_t> rows;
      for (int i = 0; i < seen_by; ++i) {
        rows.push_back(rowIn(order[i]));
      }
      for (int i = 0; i < seen_by; ++i) {
        for (int j = i + 1; j < seen_by; ++j) {
          input.fine_matches.push_back(pair(static_cast<std::size_t>(order[i]), static_cast<std::size_t>(order[j]),
                                            {match(rows[i], rows[j], distance())}));
        }
      }
    }
  }
  for (int p = uniform(0, 12); p > 0; --p) {
    const bool verified = images >= 2 && uniform(0, 9) != 0;
    if (!verified) {
      input.fine_matches.push_back(pair(static_cast<std::size_t>(uniform(0, images + 2)),
                                        static_cast<std::size_t>(uniform(0, images + 2)), {match(0, 0)}, false));
      continue;
    }
    const int a = uniform(0, images - 1);
    int b = uniform(0, images - 2);
    b += b >= a ? 1 : 0;
    PairwiseMatches& record =
        input.fine_matches.emplace_back(pair(static_cast<std::size_t>(a), static_cast<std::size_t>(b), {}));
    for (int m = uniform(0, 9); m > 0; --m) {
      record.matches.push_back(match(rowIn(a), rowIn(b), distance()));
      if (uniform(0, 12) == 0) {
        record.matches.push_back(record.matches.back());
      }
    }
  }
  std::shuffle(input.fine_matches.begin(), input.fine_matches.end(), random);
  return input;
}

TEST(MatchedOnlyTracksTest, EqualStandaloneTracksOnRandomGraphs) {
  testing::SilencedConsole silence;
  int with_recovered = 0;
  int with_gaps = 0;
  for (std::uint32_t seed = 0; seed < 1000; ++seed) {
    const TrackBuildInput input = randomMatchGraph(seed);
    for (const bool recovery : {true, false}) {
      const std::string context = "seed " + std::to_string(seed) + (recovery ? " with" : " without") + " recovery";
      const QualityTrackResult standalone = buildStandaloneQualityTracks(input, recovery);
      const MatchedOnlyTrackResult matched = buildMatchedOnlyQualityTracks(input, recovery);
      ASSERT_EQ(matched.tracks, multiViewCleanTracks(standalone)) << context;
      expectSameLogicalCounts(matched, standalone, context);
      with_recovered += standalone.recovery.selected_tracks > 0U ? 1 : 0;
      with_gaps += matched.implicit_unmatched_singletons > 0U && !matched.tracks.empty() ? 1 : 0;
    }
  }
  // The graphs exercise what the mapping has to get right: recovered tracks and unmatched rows.
  EXPECT_GT(with_recovered, 50);
  EXPECT_GT(with_gaps, 400);
}

TEST(MatchedOnlyTracksTest, NoKeypointsRunTheStandalonePolicyOnly) {
  CapturedLog log;
  const MatchedOnlyTrackResult result = buildMatchedOnlyQualityTracks({{0, 0}, {pair(0, 1, {match(0, 0)})}}, true);
  EXPECT_TRUE(result.tracks.empty());
  EXPECT_EQ(result.original_detector_rows + result.resident_observed_nodes + result.omitted_clean_singletons, 0U);
  EXPECT_EQ(result.track_report.pair_count, 1U);
  EXPECT_TRUE(log.linesStartingWith("[sfm-matched-topology]").empty());
  EXPECT_EQ(log.linesStartingWith("[sfm-track-policy]").size(), 1U);
}

TEST(MatchedOnlyTracksTest, WithoutVerifiedPairsEveryRowIsAnImplicitSingleton) {
  CapturedLog log;
  const MatchedOnlyTrackResult result = buildMatchedOnlyQualityTracks({{4, 3}, {pair(0, 1, {match(0, 0)}, false)}}, true);
  EXPECT_TRUE(result.tracks.empty());
  EXPECT_EQ(result.resident_observed_nodes, 0U);
  EXPECT_EQ(result.implicit_unmatched_singletons, 7U);
  EXPECT_EQ(result.omitted_clean_singletons, 7U);
  EXPECT_EQ(result.track_report.output_track_count, 7U);
  EXPECT_EQ(result.conflict_report.clean_track_count, 7U);
  EXPECT_EQ(result.track_report.median_length, 1U);
  EXPECT_EQ(result.track_report.max_length, 1U);
  EXPECT_EQ(result.track_report.mean_length, 1.0);
  EXPECT_EQ(result.track_report.skipped_pair_count, 1U);
}

TEST(MatchedOnlyTracksTest, TrackIdsCountTheUnmatchedRowsBeforeThem) {
  // Image 0 has rows 0 to 9, image 1 rows 0 to 4; only 0/7 - 1/3 is matched, plus an invalid match.
  CapturedLog log;
  const MatchedOnlyTrackResult result =
      buildMatchedOnlyQualityTracks({{10, 5}, {pair(0, 1, {match(7, 3), match(10, 0)})}}, true);
  ASSERT_EQ(result.tracks.size(), 1U);
  EXPECT_EQ(result.tracks[0].track_id, 7U);
  EXPECT_EQ(result.tracks[0].observations, observations({{0, 7}, {1, 3}}));
  EXPECT_EQ(result.track_report.invalid_match_count, 1U);
  EXPECT_EQ(result.track_report.union_count, 1U);
  EXPECT_EQ(result.omitted_clean_singletons, 13U);
  const std::vector<std::string> lines = log.linesWithoutTimes();
  ASSERT_GE(lines.size(), 2U);
  EXPECT_EQ(lines.front(),
            "[sfm-matched-topology] stage=compact_input seed=2391 backend=cpu original_detector_rows=15 "
            "observed_nodes=2 implicit_unmatched_singletons=13 compact_input_ids=private_monotone output_ids=original "
            "policy=unchanged_quality_v2\n");
  EXPECT_EQ(lines.back(),
            "[sfm-matched-topology] stage=restored_output seed=2391 backend=cpu multiview_tracks=1 "
            "omitted_clean_singletons=13 logical_clean_tracks=14 logical_raw_tracks=14 "
            "track_ids=legacy_clean_indices_with_gaps source_ids=original elapsed_ms=T\n");
  // The compact run's own lines come in between, with the compact counts.
  EXPECT_EQ(log.linesStartingWith("[sfm-trackbuilder] images=2 pairs=1 accepted=1 skipped=0 edges=2 unions=1 "
                                  "invalid=1 tracks=1 ")
                .size(),
            1U);
}

TEST(MatchedOnlyTracksTest, RecoveredTracksFollowEverySingleton) {
  // A triangle A1 B1 C1 closed before B1-A2 arrives (A = image 0 with rows A1 = 1, A2 = 3 and unmatched
  // rows 0, 2, 4; B and C with one unmatched row after their matched one).
  const TrackBuildInput input{{5, 2, 2},
                              {pair(0, 1, {match(1, 0, 1.0F)}), pair(1, 2, {match(0, 0, 2.0F)}),
                               pair(0, 2, {match(1, 0, 3.0F)}), pair(1, 0, {match(0, 3, 4.0F)})}};
  CapturedLog log;
  const MatchedOnlyTrackResult result = buildMatchedOnlyQualityTracks(input, true);
  ASSERT_EQ(result.tracks.size(), 1U);
  EXPECT_EQ(result.tracks[0].observations, observations({{0, 1}, {1, 0}, {2, 0}}));
  // The full run's clean tracks: the 5 unmatched singletons, then the recovered track.
  EXPECT_EQ(result.implicit_unmatched_singletons, 5U);
  EXPECT_EQ(result.tracks[0].track_id, 5U);
}

TEST(MatchedOnlyTracksTest, LogicalMedianCountsTheImplicitSingletons) {
  // Compact raw tracks of lengths 2, 2, 3, 3, 3, 4, 5, 9 (chains through images 0, 1, 2, ... at one row
  // per image each) and F unmatched rows appended to the last image.
  const std::vector<std::uint64_t> lengths = {2, 2, 3, 3, 3, 4, 5, 9};
  struct Case {
    std::uint64_t unmatched;
    std::uint64_t median;
  };
  for (const Case c : {Case{10, 1}, Case{2, 3}}) {
    TrackBuildInput input;
    input.keypoint_counts_per_image.assign(9, 0);
    std::vector<std::vector<std::uint64_t>> row_of_track(lengths.size());
    for (std::size_t t = 0; t < lengths.size(); ++t) {
      for (std::size_t image = 0; image < lengths[t]; ++image) {
        row_of_track[t].push_back(input.keypoint_counts_per_image[image]++);
      }
      for (std::size_t image = 0; image + 1 < lengths[t]; ++image) {
        input.fine_matches.push_back(pair(image, image + 1, {match(row_of_track[t][image], row_of_track[t][image + 1])}));
      }
    }
    input.keypoint_counts_per_image.back() += c.unmatched;
    CapturedLog log;
    const MatchedOnlyTrackResult result = buildMatchedOnlyQualityTracks(input, true);
    EXPECT_EQ(result.track_report.output_track_count, lengths.size() + c.unmatched);
    EXPECT_EQ(result.track_report.median_length, c.median);
    EXPECT_EQ(result.track_report.max_length, 9U);
    EXPECT_DOUBLE_EQ(result.track_report.mean_length,
                     static_cast<double>(31 + c.unmatched) / static_cast<double>(lengths.size() + c.unmatched));
    const QualityTrackResult standalone = buildStandaloneQualityTracks(input, true);
    EXPECT_EQ(standalone.track_build.report.median_length, c.median);
  }
}

TEST(MatchedOnlyTracksTest, RefusesPairsOutsideTheImagesAndOffsetOverflow) {
  CapturedLog log;
  expectRaise([] { buildMatchedOnlyQualityTracks({{2, 2}, {pair(0, 2, {match(0, 0)})}}, true); },
              "pair.image_index_a<ids.size() && pair.image_index_b<ids.size()");
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  expectRaise([&] { checkedOffsets({{max - 1U, 1U, 1U}, {}}); },
              "count<=std::numeric_limits<std::size_t>::max()-offsets.back()");
  EXPECT_EQ(checkedOffsets({{max - 1U, 1U}, {}}), (std::vector<std::uint64_t>{0, max - 1U, max}));
}

}  // namespace
}  // namespace halvestra::algorithms::sfm
