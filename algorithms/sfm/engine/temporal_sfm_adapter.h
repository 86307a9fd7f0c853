#pragma once

// The temporal SfM adapter: lets the incremental SfM engine solve a multi-camera time series (a grid of
// moments by fixed physical cameras, one source image per cell) with one pose and one calibration per
// physical camera. Each physical camera becomes one virtual SfM image whose keypoint ids are the
// keypoints of that camera's source images, moment after moment, each source image owning one
// contiguous block; every track stays inside one moment and matching never crosses moments.
//
//   if (const std::string code = validateTemporalSfmLayout(layout); !code.empty()) { stop(code); }
//   const TemporalKeyPhaseSelection admitted = selectTemporalKeyPhase(layout, declared, keys, full_input);
//   TemporalVirtualObservations virtual_input = buildTemporalVirtualObservations(
//       layout, keypoints, tracks, kTemporalNamespaceRanges, kTemporalSortedTrackMoments);
//   std::string error;
//   const SfmCalibrationState cameras = buildTemporalVirtualCalibrationState(layout, source_state, &error);
//   const std::vector<PairwiseMatches> pooled = poolTemporalPairs(virtual_input, source_pairs);
//
// Expected failures come back as TEMPORAL_ reason codes and change nothing: in particular a failed
// buildTemporalVirtualObservations leaves the caller's keypoint map and tracks exactly as they were. The
// pair and track mappings assert on input that the earlier steps guarantee.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "algorithms/keypoints_matching/matching_types.h"
#include "algorithms/sfm/dataset/sfm_dataset.h"
#include "algorithms/sfm/dataset/sfm_keypoint_map.h"
#include "algorithms/sfm/registration/incremental_triangulation_growth.h"
#include "algorithms/sfm/tracks/matched_track_builder.h"
#include "algorithms/sfm/tracks/track_moment_directory.h"

namespace halvestra::algorithms::sfm {

// The moments-by-cameras grid. Source image i sits at (moment_by_source_image[i], camera_by_source_image[i]);
// its virtual image id is its camera.
struct TemporalSfmLayout {
  std::uint64_t moment_count = 0;                   // M
  std::uint64_t camera_count = 0;                   // C
  std::vector<std::int32_t> moment_by_source_image;  // moment of each source image
  std::vector<std::int32_t> camera_by_source_image;  // physical camera of each source image

  friend bool operator==(const TemporalSfmLayout&, const TemporalSfmLayout&) = default;
};

// "" for a rectangular grid with exactly one source image per (moment, camera) cell, else the first
// failing code ("TEMPORAL_LAYOUT_FEWER_THAN_TWO_MOMENTS" ... "TEMPORAL_LAYOUT_DUPLICATE_CELL").
std::string validateTemporalSfmLayout(const TemporalSfmLayout& layout);

struct TemporalKeyPhaseSelection {
  bool success = false;                     // false when error holds a code
  bool key_phase_only = false;              // only the key moments are admitted
  std::string error;                        // "" or the reason code
  std::vector<bool> selected_source_images;  // one flag per source image
  std::uint64_t admitted_moment_count = 0;  // admitted moments
};

// Which source images the key-moment pass admits. A declared count of 0 with no keys and no full input
// admits everything; otherwise the keys (2 to 10, from 0 to M - 1, strictly increasing) select their
// moments unless full_input is set.
TemporalKeyPhaseSelection selectTemporalKeyPhase(const TemporalSfmLayout& layout, std::int32_t declared_moment_count,
                                                 std::span<const std::uint32_t> key_moments, bool full_input);

// The calibration state keyed by physical camera: each camera takes the owner group and extent its source
// images agree on; groups owning no camera are dropped. On failure *error holds the code and the state is
// empty; on success *error is emptied. error must not be null.
SfmCalibrationState buildTemporalVirtualCalibrationState(const TemporalSfmLayout& layout,
                                                         const SfmCalibrationState& source, std::string* error);

// How the virtual images record the source view of each keypoint.
inline constexpr std::int32_t kTemporalPerKeypointSourceViews = 0;  // sparse per keypoint (compact map) or dense
inline constexpr std::int32_t kTemporalNamespaceRanges = 1;         // one id range per source image
// How the track-moment directory is stored.
inline constexpr std::int32_t kTemporalDenseTrackMoments = 0;
inline constexpr std::int32_t kTemporalSortedTrackMoments = 1;

struct TemporalVirtualObservations {
  bool success = false;                                    // every step passed
  std::string error;                                       // "" or the reason code
  TemporalSfmLayout layout;                                // copy of the input layout
  SfmKeypointMap keypoints;                                // the virtual map, keyed by physical camera
  std::vector<FeatureTrack> tracks;                        // the input tracks in virtual ids
  std::vector<std::size_t> keypoint_offset_by_source_image;  // first virtual id of each source image
  TrackMomentDirectory track_moments;                      // moment of every track
};

// The coordinates a temporal keypoint address is translated with.
using TemporalSfmCoordinates = TemporalVirtualObservations;

// Moves the source keypoint map (keyed by source image) into virtual images and rewrites the tracks to
// (camera, offset + keypoint). On success keypoints is left empty and tracks moved out; on failure both
// are untouched (every check runs before anything moves) and the result carries the code.
TemporalVirtualObservations buildTemporalVirtualObservations(const TemporalSfmLayout& layout, SfmKeypointMap& keypoints,
                                                             std::vector<FeatureTrack>& tracks,
                                                             std::int32_t source_view_storage,
                                                             std::int32_t track_moment_policy);

// The source image that owns a virtual keypoint, -1 when none does.
std::int32_t keypointSourceViewId(const SfmKeypointMap& keypoints, std::size_t camera, std::size_t keypoint_id);

// One past the largest keypoint id of an image (dense row or sparse entry); the largest size_t value
// when the sparse entry holds that value as an id.
std::size_t sourceKeypointExtent(const SfmKeypointMap& keypoints, std::size_t image_id);

// --- Tracks and pairs -------------------------------------------------------------------------------------

struct CompactNaturalTracks {
  std::vector<FeatureTrack> tracks;         // ids 0 .. n - 1 in input order
  std::size_t omitted_clean_singletons = 0;  // copied from the builder
  std::size_t retained_observations = 0;    // observations over all tracks
};

// Renumbers the matched-only builder's tracks densely (their ids are clean-track indices with gaps where
// singletons were left out); consumes the builder's track vector.
CompactNaturalTracks compactMatchedTemporalNaturalTracks(MatchedOnlyTrackResult&& built);

// One pair per pair of physical cameras, in virtual keypoint ids, pooling the eligible source pairs of
// every moment: ascending (lower camera, higher camera), matches sorted, fiducial counts and weighted
// support recomputed.
std::vector<PairwiseMatches> poolTemporalPairs(const TemporalVirtualObservations& observations,
                                               std::span<const PairwiseMatches> source_pairs);

// The source pairs of one moment in camera ids and virtual keypoint ids, unpooled and in input order.
std::vector<PairwiseMatches> remapTemporalPairsForMoment(const TemporalVirtualObservations& observations,
                                                         std::span<const PairwiseMatches> source_pairs,
                                                         std::int32_t moment);

// Rewrites further source-image tracks to virtual ids in place and returns their sorted directory.
TrackMomentDirectory remapTemporalTrackView(const TemporalVirtualObservations& observations,
                                            std::span<FeatureTrack> tracks);

// Copies of the remapped tracks that belong to the moment.
std::vector<FeatureTrack> temporalTracksForMoment(const TemporalVirtualObservations& observations, std::int32_t moment,
                                                  const std::vector<FeatureTrack>& tracks);

// The triangulation of moment points against fixed camera poses: 2 degrees, 8 pixels enforced, at least
// two observations; maximum_workers >= 1.
TrackTriangulationConfig temporalFixedPoseTriangulationConfig(std::int32_t maximum_workers);

}  // namespace halvestra::algorithms::sfm
