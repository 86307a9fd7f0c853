#pragma once

// What the track builders share inside the library: the rows through which they read the matches, the
// elapsed time of a call and the length statistics of a track list.

#include <chrono>
#include <cstdint>
#include <vector>

#include "algorithms/sfm/tracks/track_builder.h"

namespace halvestra::algorithms::sfm::detail {

// The pairs of an input as the builders read them. Either rows as stored, against the images' keypoint
// counts; or rows renumbered to their positions in per-image ascending row lists (the matched-only
// builder's compact rows), without copying the matches: a match is valid when both stored rows are
// below the stored counts, and then maps to the positions of its rows in the lists, which must hold them.
class MatchRows {
 public:
  explicit MatchRows(const TrackBuildInput& input);
  // ids[i] is the ascending list of rows of image i that the builder sees; every row of a valid match
  // must be in its image's list.
  MatchRows(const TrackBuildInput& input, const std::vector<std::vector<std::uint64_t>>& ids);

  const std::vector<PairwiseMatches>& pairs() const { return input_.fine_matches; }
  // The keypoint count of each image as the builder sees it.
  const std::vector<std::uint64_t>& keypointCounts() const { return counts_; }

  // The match's rows as the builder sees them; false for a match with a stored row out of range.
  bool rows(const PairwiseMatches& pair, const KeypointMatch& match, std::uint64_t* row_a,
            std::uint64_t* row_b) const;

 private:
  const TrackBuildInput& input_;
  const std::vector<std::vector<std::uint64_t>>* ids_ = nullptr;
  std::vector<std::uint64_t> counts_;
};

// The builders over MatchRows; the public functions read the rows as stored.
TrackBuildResult buildTracks(const MatchRows& rows);
BridgeFreeRecoveryResult recoverBridgeFreeConflictTracks(const MatchRows& rows, const TrackBuildResult& raw);
QualityTrackResult buildStandaloneQualityTracks(const MatchRows& rows, bool bridge_free_recovery);

// Whole steady-clock milliseconds since start, truncated.
std::int64_t elapsedMilliseconds(std::chrono::steady_clock::time_point start);

// Recomputes the singleton and length-threshold counters, the median (element n/2 of the ascending
// lengths), the mean and the maximum length over the tracks; all 0 for an empty list. An empty track is
// an assertion failure.
void fillTrackLengthStatistics(const std::vector<Track>& tracks, TrackBuildReport& report);

}  // namespace halvestra::algorithms::sfm::detail
