#pragma once

// Matched-only quality tracks: the tracks of the standalone-quality policy without holding the detector
// rows that no match touches.
//
// The raw builder makes a node of every detector row, so on large projects most of its memory goes to
// rows that can only become singleton tracks. buildMatchedOnlyQualityTracks keeps, per image, only the
// rows named by a valid match of a verified pair, renumbers them densely in ascending order, runs the
// standalone-quality policy on that compact input and maps the result back to detector rows and to the
// track ids the policy gives on the full input. Its tracks are exactly the clean tracks of two or more
// observations of buildStandaloneQualityTracks on the full input (same ids, observations and order); the
// unmatched singletons are counted, not materialized.

#include <cstdint>
#include <vector>

#include "algorithms/sfm/tracks/track_builder.h"

namespace halvestra::algorithms::sfm {

struct MatchedOnlyTrackResult {
  std::vector<Track> tracks;                // clean tracks of two or more observations, full-run ids and rows
  TrackBuildReport track_report;            // as if every unmatched row were a singleton track
  TrackConflictFilterReport conflict_report;  // of the compact run, input and clean raised by the singletons
  BridgeFreeRecoveryCounters recovery;      // of the compact run
  std::uint64_t original_detector_rows = 0;  // keypoint rows of the full input
  std::uint64_t resident_observed_nodes = 0;  // keypoint rows of the compact input
  std::uint64_t resident_raw_tracks = 0;     // raw plus recovered tracks of the compact run
  std::uint64_t implicit_unmatched_singletons = 0;  // original_detector_rows - resident_observed_nodes
  std::uint64_t omitted_clean_singletons = 0;  // clean one-observation tracks left out of tracks
};

// The offsets of keypointOffsets, asserting that the running total never overflows.
std::vector<std::uint64_t> checkedOffsets(const TrackBuildInput& input);

// Writes the "[sfm-matched-topology]" compact-input line, the policy's own lines for the compact run and
// the restored-output line. An input without keypoints runs the policy on the full input and writes no
// matched-topology line.
MatchedOnlyTrackResult buildMatchedOnlyQualityTracks(const TrackBuildInput& input, bool bridge_free_recovery);

}  // namespace halvestra::algorithms::sfm
