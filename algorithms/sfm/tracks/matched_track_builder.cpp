#include "algorithms/sfm/tracks/matched_track_builder.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <iostream>
#include <limits>

#include "algorithms/sfm/core/sfm_log_line.h"
#include "algorithms/sfm/tracks/track_builder_internal.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {
namespace {

// Per image, the ascending detector rows that a valid match of a verified pair names, with the scan's
// pair and match counters.
struct ObservedRows {
  std::vector<std::vector<std::uint64_t>> ids;
  std::uint64_t accepted_pair_count = 0;
  std::uint64_t skipped_pair_count = 0;
  std::uint64_t edge_count = 0;
  std::uint64_t valid_match_count = 0;
  std::uint64_t invalid_match_count = 0;
};

ObservedRows scanObservedRows(const TrackBuildInput& input, const std::vector<std::uint64_t>& offsets) {
  ObservedRows observed;
  std::vector<std::vector<std::uint64_t>>& ids = observed.ids;
  ids.resize(input.keypoint_counts_per_image.size());
  // One bit per detector row: marking costs no memory per match, and the lists come out sorted and
  // without repeats.
  std::vector<std::uint64_t> marks((offsets.back() + 63U) / 64U, 0U);
  for (const PairwiseMatches& pair : input.fine_matches) {
    if (!pair.verified) {
      ++observed.skipped_pair_count;
      continue;
    }
    ++observed.accepted_pair_count;
    RASSERT(pair.image_index_a<ids.size() && pair.image_index_b<ids.size(), 0x1c6cf4a284b1beddULL, pair.image_index_a,
            pair.image_index_b, ids.size());
    const std::uint64_t keypoints_a = input.keypoint_counts_per_image[pair.image_index_a];
    const std::uint64_t keypoints_b = input.keypoint_counts_per_image[pair.image_index_b];
    for (const KeypointMatch& match : pair.matches) {
      ++observed.edge_count;
      if (match.keypoint_index_a >= keypoints_a || match.keypoint_index_b >= keypoints_b) {
        ++observed.invalid_match_count;
        continue;
      }
      ++observed.valid_match_count;
      const std::uint64_t flat_a = offsets[pair.image_index_a] + match.keypoint_index_a;
      const std::uint64_t flat_b = offsets[pair.image_index_b] + match.keypoint_index_b;
      marks[flat_a / 64U] |= std::uint64_t{1} << (flat_a % 64U);
      marks[flat_b / 64U] |= std::uint64_t{1} << (flat_b % 64U);
    }
  }
  // Visits the marked flat ids in [begin, end) in ascending order, skipping empty words.
  const auto forEachMarked = [&marks](std::uint64_t begin, std::uint64_t end, auto&& visit) {
    for (std::uint64_t flat = begin; flat < end;) {
      const std::uint64_t word = marks[flat / 64U] >> (flat % 64U);
      if (word == 0U) {
        flat += 64U - flat % 64U;
        continue;
      }
      flat += static_cast<std::uint64_t>(std::countr_zero(word));
      if (flat >= end) {
        break;
      }
      visit(flat);
      ++flat;
    }
  };
  for (std::uint64_t image = 0; image < ids.size(); ++image) {
    const std::uint64_t begin = offsets[image];
    const std::uint64_t end = offsets[image + 1U];
    std::uint64_t count = 0;
    forEachMarked(begin, end, [&count](std::uint64_t) { ++count; });
    std::vector<std::uint64_t>& rows = ids[image];
    rows.reserve(count);
    forEachMarked(begin, end, [&rows, begin](std::uint64_t flat) { rows.push_back(flat - begin); });
  }
  return observed;
}

}  // namespace

std::vector<std::uint64_t> checkedOffsets(const TrackBuildInput& input) {
  std::vector<std::uint64_t> offsets;
  offsets.reserve(input.keypoint_counts_per_image.size() + 1U);
  offsets.push_back(0);
  for (const std::uint64_t count : input.keypoint_counts_per_image) {
    RASSERT(count<=std::numeric_limits<std::size_t>::max()-offsets.back(), 0xb311d142a9a7dadeULL, count, offsets.back());
    offsets.push_back(offsets.back() + count);
  }
  return offsets;
}

MatchedOnlyTrackResult buildMatchedOnlyQualityTracks(const TrackBuildInput& input, bool bridge_free_recovery) {
  const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  MatchedOnlyTrackResult result;
  const std::vector<std::uint64_t> full_offsets = checkedOffsets(input);
  result.original_detector_rows = full_offsets.back();
  if (result.original_detector_rows == 0U) {
    const QualityTrackResult quality = buildStandaloneQualityTracks(input, bridge_free_recovery);
    result.track_report = quality.track_build.report;
    result.conflict_report = quality.conflict_filter.report;
    result.recovery = quality.recovery;
    return result;
  }

  ObservedRows observed = scanObservedRows(input, full_offsets);
  const std::vector<std::vector<std::uint64_t>>& ids = observed.ids;
  // The compact input: the observed list lengths as keypoint counts and every match renumbered to
  // observed-list positions. It is read through the original pairs rather than copied (a skipped pair is
  // skipped whatever it holds, an invalid match stays invalid), so the run holds no second match list.
  const detail::MatchRows compact(input, ids);
  const std::vector<std::uint64_t> compact_offsets = checkedOffsets({compact.keypointCounts(), {}});
  result.resident_observed_nodes = compact_offsets.back();
  RASSERT(result.resident_observed_nodes<=result.original_detector_rows, 0x51201febd9ceb828ULL, result.resident_observed_nodes,
          result.original_detector_rows);
  result.implicit_unmatched_singletons = result.original_detector_rows - result.resident_observed_nodes;
  const std::uint64_t implicit = result.implicit_unmatched_singletons;

  sfmLogLine(std::cout) << "[sfm-matched-topology] stage=compact_input seed=2391 backend=cpu"
                        << " original_detector_rows=" << result.original_detector_rows
                        << " observed_nodes=" << result.resident_observed_nodes
                        << " implicit_unmatched_singletons=" << implicit
                        << " compact_input_ids=private_monotone output_ids=original policy=unchanged_quality_v2\n";

  QualityTrackResult quality = detail::buildStandaloneQualityTracks(compact, bridge_free_recovery);
  result.resident_raw_tracks = quality.track_build.tracks.size();

  // Raw lengths of the compact run, for the logical statistics below.
  std::vector<std::uint64_t> lengths;
  lengths.reserve(quality.track_build.tracks.size());
  std::uint64_t observations = implicit;
  for (const Track& track : quality.track_build.tracks) {
    const std::uint64_t size = track.observations.size();
    RASSERT(size>0U && size<=std::numeric_limits<std::size_t>::max()-observations, 0x0a9068c61ab946b9ULL, size, observations);
    observations += size;
    lengths.push_back(size);
  }
  quality.track_build.tracks = {};

  // Restore full-run ids and detector rows. A clean raw track's id grows by the unmatched rows that sort
  // before it (the singletons the full run places before it); a recovered track follows every singleton.
  const std::uint64_t recovered = quality.recovery.selected_tracks;
  std::vector<Track>& clean_tracks = quality.conflict_filter.clean_tracks;
  RASSERT(recovered<=quality.conflict_filter.clean_tracks.size(), 0x81d1d1b3ea4b246dULL, recovered, clean_tracks.size());
  const std::uint64_t first_recovered = clean_tracks.size() - recovered;
  constexpr std::uint64_t kMax = std::numeric_limits<std::size_t>::max();
  for (std::uint64_t i = 0; i < clean_tracks.size(); ++i) {
    Track& track = clean_tracks[i];
    RASSERT(!track.observations.empty(), 0x12bd5cd1661e5eb2ULL, i);
    if (i >= first_recovered) {
      RASSERT(i<=std::numeric_limits<std::size_t>::max()-result.implicit_unmatched_singletons, 0x0b7693a03b28da4bULL, i, implicit);
      track.track_id = i + implicit;
    } else {
      const Observation& first = track.observations.front();
      RASSERT(first.image_index < ids.size() && first.keypoint_index < ids[first.image_index].size(), 0xfb378c085f1ea3baULL,
              first.image_index, first.keypoint_index);
      const std::uint64_t originalFlat = full_offsets[first.image_index] + ids[first.image_index][first.keypoint_index];
      const std::uint64_t observedFlat = compact_offsets[first.image_index] + first.keypoint_index;
      RASSERT(originalFlat>=observedFlat && i<=std::numeric_limits<std::size_t>::max()-(originalFlat-observedFlat),
              0x08e793075f1fd28fULL, originalFlat, observedFlat, i);
      track.track_id = i + (originalFlat - observedFlat);
    }
    for (Observation& observation : track.observations) {
      RASSERT(observation.image_index < ids.size() && observation.keypoint_index < ids[observation.image_index].size(),
              0xe317de9b93d5bbc7ULL, observation.image_index, observation.keypoint_index);
      observation.keypoint_index = ids[observation.image_index][observation.keypoint_index];
    }
    if (track.observations.size() >= 2U) {
      result.tracks.push_back(std::move(track));
    } else {
      ++result.omitted_clean_singletons;
    }
  }
  clean_tracks = {};
  observed.ids = {};

  // Logical counters: every unmatched row is a clean singleton of the full run.
  const TrackConflictFilterReport& filter = quality.conflict_filter.report;
  const TrackBuildReport& compact_report = quality.track_build.report;
  const std::uint64_t logicalLimit = kMax - implicit;
  RASSERT(result.omitted_clean_singletons <= logicalLimit && filter.input_track_count <= logicalLimit &&
              filter.clean_track_count <= logicalLimit && compact_report.output_track_count <= logicalLimit,
          0x644df02881c41be3ULL, implicit, result.omitted_clean_singletons, filter.input_track_count, filter.clean_track_count,
          compact_report.output_track_count);
  result.omitted_clean_singletons += implicit;
  result.conflict_report = filter;
  result.conflict_report.input_track_count += implicit;
  result.conflict_report.clean_track_count += implicit;
  result.recovery = quality.recovery;

  TrackBuildReport& report = result.track_report;
  report = compact_report;
  report.accepted_pair_count = observed.accepted_pair_count;
  report.skipped_pair_count = observed.skipped_pair_count;
  report.edge_count = observed.edge_count;
  report.union_count = observed.valid_match_count;
  report.invalid_match_count = observed.invalid_match_count;
  report.output_track_count += implicit;
  report.singleton_count += implicit;

  // Logical length statistics: the compact raw lengths plus `implicit` lengths of 1.
  std::sort(lengths.begin(), lengths.end());
  const std::uint64_t logical_tracks = report.output_track_count;
  report.median_length = 0;
  report.mean_length = 0.0;
  report.max_length = 0;
  if (logical_tracks != 0U) {
    const std::uint64_t short_tracks =
        static_cast<std::uint64_t>(std::upper_bound(lengths.begin(), lengths.end(), std::uint64_t{1}) - lengths.begin());
    const std::uint64_t middle = logical_tracks / 2U;
    report.median_length = middle < short_tracks + implicit ? 1U : lengths[middle - implicit];
    report.max_length = lengths.empty() ? 1U : lengths.back();
    report.mean_length = static_cast<double>(observations) / static_cast<double>(logical_tracks);
  }
  report.elapsed_ms = detail::elapsedMilliseconds(start);

  sfmLogLine(std::cout) << "[sfm-matched-topology] stage=restored_output seed=2391 backend=cpu"
                        << " multiview_tracks=" << result.tracks.size()
                        << " omitted_clean_singletons=" << result.omitted_clean_singletons
                        << " logical_clean_tracks=" << result.conflict_report.clean_track_count
                        << " logical_raw_tracks=" << report.output_track_count
                        << " track_ids=legacy_clean_indices_with_gaps source_ids=original"
                        << " elapsed_ms=" << report.elapsed_ms << '\n';
  return result;
}

}  // namespace halvestra::algorithms::sfm
