#pragma once

// Feature tracks from pairwise matches.
//
// A track is the set of keypoints, ideally at most one per image, that the pairwise matches say show one
// scene point. buildTracks is the raw stage: every detector row of every image is a node, every valid
// match of a verified pair joins two nodes, and every connected component becomes a track (unmatched
// rows become singletons). buildStandaloneQualityTracks ("standalone_quality_v2") is the policy that
// SfM uses: it runs buildTracks, salvages conflicted components (tracks that see one image twice) by
// re-joining their matches best distance first without ever putting two keypoints of one image into
// one set, keeps a salvaged track only when no single match holds it together (no bridge), and drops
// every track that still sees an image twice.
//
// Keypoints are addressed by flat ids: offsets[i] + row, where offsets[0] = 0 and offsets[i + 1] =
// offsets[i] + keypoint count of image i, so flat ids run in (image, row) order.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "algorithms/keypoints_matching/matching_types.h"
#include "algorithms/weighted_evidence.h"

namespace halvestra::algorithms::sfm {

// One sighting of a track.
struct Observation {
  std::uint64_t image_index = 0;     // image position
  std::uint64_t keypoint_index = 0;  // keypoint row within that image

  friend auto operator<=>(const Observation&, const Observation&) = default;
};

// The track record every SfM stage shares. The track builders make natural tracks only; fiducial tracks
// are appended after them by the markers subsystem, and builders carry the fiducial fields through
// unchanged when they move a track.
struct Track {
  std::uint64_t track_id = 0;               // identifier; the builders set it to the output position
  std::vector<Observation> observations;    // sightings, ascending
  CorrespondenceEvidence evidence;          // natural tracks: weight 1, no group
  std::string fiducial_family;              // marker family of a fiducial track; empty for natural tracks
  std::int32_t fiducial_tag_id = 0;         // tag identity of a fiducial track
  std::uint8_t fiducial_semantic_index = 0;  // semantic point index within the tag
  bool fiducial_center = false;             // the track of a tag's centre point
  bool has_canonical_position = false;      // canonical_x and canonical_y hold the marker-frame position
  double canonical_x = 0.0;                 // position in the marker's canonical frame
  double canonical_y = 0.0;                 // position in the marker's canonical frame

  friend bool operator==(const Track&, const Track&) = default;
};

struct TrackBuildInput {
  std::vector<std::uint64_t> keypoint_counts_per_image;  // keypoint rows of each image
  std::vector<PairwiseMatches> fine_matches;             // one record per matched pair, in caller order
};

// Counters of one build; the key each is logged under is given after it.
struct TrackBuildReport {
  std::uint64_t image_count = 0;          // images: length of keypoint_counts_per_image
  std::uint64_t pair_count = 0;           // pairs: length of fine_matches
  std::uint64_t accepted_pair_count = 0;  // accepted: pairs with verified set
  std::uint64_t skipped_pair_count = 0;   // skipped: pairs with verified clear
  std::uint64_t edge_count = 0;           // edges: matches of verified pairs, valid or not
  std::uint64_t union_count = 0;          // unions: valid matches (one union each)
  std::uint64_t invalid_match_count = 0;  // invalid: matches with a keypoint index out of range
  std::uint64_t output_track_count = 0;   // tracks
  std::uint64_t singleton_count = 0;      // singletons: tracks of one observation
  std::uint64_t length_ge2_count = 0;     // len>=2
  std::uint64_t length_ge3_count = 0;     // len>=3
  std::uint64_t length_ge4_count = 0;     // len>=4
  std::uint64_t length_ge8_count = 0;     // len>=8
  std::uint64_t median_length = 0;        // median_len: element n/2 of the ascending lengths
  double mean_length = 0.0;               // mean_len
  std::uint64_t max_length = 0;           // max_len
  std::int64_t elapsed_ms = 0;            // elapsed_ms: steady-clock milliseconds of the call
};

struct TrackBuildResult {
  std::vector<Track> tracks;  // ordered by smallest observation; track_id = position
  TrackBuildReport report;
};

// offsets of the input: image count plus one entries, the last being the total keypoint count.
std::vector<std::uint64_t> keypointOffsets(const TrackBuildInput& input);

// Joins matched keypoints into connected components; every detector row ends in exactly one track.
// Writes the "[sfm-trackbuilder]" statistics line (and a redundancy warning on standard error when fewer
// than half of the tracks have four observations), unless the input has no keypoints.
TrackBuildResult buildTracks(const TrackBuildInput& input);

// --- Conflict filtering -------------------------------------------------------------------------------

// Counters of the conflict filter; log keys after each.
struct TrackConflictFilterReport {
  std::uint64_t input_track_count = 0;          // input
  std::uint64_t conflicted_track_count = 0;     // conflicted: tracks that see an image twice
  std::uint64_t removed_track_count = 0;        // removed
  std::uint64_t removed_observation_count = 0;  // obs_removed
  std::uint64_t clean_track_count = 0;          // clean
};

struct TrackConflictFilterResult {
  std::vector<Track> clean_tracks;       // tracks that see no image twice (then the kept conflicted ones)
  std::vector<Track> conflicted_tracks;  // copies of every conflicted input track
  TrackConflictFilterReport report;
};

// Splits tracks into clean and conflicted ones; with keep_conflicted the conflicted tracks are appended
// to the clean list after the clean ones. Writes the "[sfm-conflict]" line.
TrackConflictFilterResult filterConflictedTracks(const std::vector<Track>& tracks, bool keep_conflicted);

// --- Bridge-free recovery -----------------------------------------------------------------------------

// Counters of the recovery, named after their log keys.
struct BridgeFreeRecoveryCounters {
  std::uint64_t valid_edges = 0;                       // valid matches of verified pairs
  std::uint64_t merged_edges = 0;                      // edges whose union joined two sets
  std::uint64_t already_connected_edges = 0;           // edges inside one set already
  std::uint64_t image_conflict_edges = 0;              // edges refused: the two sets share an image
  std::uint64_t conflict_aware_tracks = 0;             // recovered_candidates + existing_clean_tracks
  std::uint64_t existing_clean_tracks = 0;             // raw tracks of two or more images, none twice
  std::uint64_t recovered_candidates = 0;              // candidates that are not an existing clean track
  std::uint64_t recovered_candidate_observations = 0;  // observations of those candidates
  std::uint64_t selected_tracks = 0;                   // candidates without a bridge
  std::uint64_t selected_observations = 0;             // observations of the selected tracks
  std::int64_t elapsed_ms = 0;                         // steady-clock milliseconds of the recovery
};

struct BridgeFreeRecoveryResult : BridgeFreeRecoveryCounters {
  std::vector<Track> tracks;  // the selected recovered tracks, ids 0, 1, 2, ...
};

// Re-joins the valid matches best distance first, refusing every join that would put one image twice
// into a set, and returns the sets of conflicted raw tracks that have no bridge. raw is the result of
// buildTracks on the same input. Writes the "[sfm-track-recovery]" line.
BridgeFreeRecoveryResult recoverBridgeFreeConflictTracks(const TrackBuildInput& input, const TrackBuildResult& raw);

// True when the graph is connected, has at least three vertices and no bridge (no edge whose removal
// disconnects it). Parallel edges count separately. The search uses an explicit stack, so graphs of any
// length are safe.
bool isConnectedWithoutBridge(std::uint64_t vertex_count,
                              const std::vector<std::pair<std::uint64_t, std::uint64_t>>& edges);

// The order of recovered candidates: by first observation, then shorter first, then lexicographically.
bool recoveredTrackLess(const Track& first, const Track& second);

// --- The standalone-quality policy --------------------------------------------------------------------

struct QualityTrackResult {
  TrackBuildResult track_build;          // raw tracks with the recovered ones appended; statistics over both
  bool bridge_free_recovery = false;     // the flag the call was given
  BridgeFreeRecoveryCounters recovery;   // all 0 when recovery was off
  TrackConflictFilterResult conflict_filter;  // clean_tracks are the SfM tracks, ids 0 to n - 1
};

// The "standalone_quality_v2" policy. Writes, in order, the raw builder's lines, the recovery line (when
// recovery is on), the conflict line and the "[sfm-track-policy]" line.
QualityTrackResult buildStandaloneQualityTracks(const TrackBuildInput& input, bool bridge_free_recovery);

}  // namespace halvestra::algorithms::sfm
