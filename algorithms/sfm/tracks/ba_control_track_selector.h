#pragma once

// BA control-track selection: the whole tracks whose observations enter a large bundle adjustment.
// Every virtual image (one camera of the adjustment) should carry about target_projections_per_camera
// projections, spread evenly over a grid of near-square cells, the best-ranked observations of each
// cell winning. Tracks built from fiducial evidence are always selected and spend no budget. Two passes
// run over the virtual images in a seeded order (the second in reverse, with the full budget); every
// order, tie and rounding is fixed, so the same input and seed always give the same selection.
//
//   BaControlTrackSelectionOptions options;
//   options.target_projections_per_camera = 4000;
//   const BaControlTrackSelection selection = selectBaControlTracks(tracks, training_ids, images, options);
//   if (selection.ok) { restrictTo(selection.selected_track_ids); }
//
// The same unit holds the pure pieces the selection rests on: the near-square grid, the per-cell quotas
// with seeded remainders, the count distribution and the SplitMix64 finaliser behind every seeded key.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "algorithms/sfm/tracks/track_builder.h"

namespace halvestra::algorithms::sfm {

// How candidates are ordered inside a cell.
enum class BaControlTrackRanking : std::int32_t {
  Scale = 0,              // "scale": larger keypoint scale first
  Response = 1,           // "response": larger absolute keypoint response first
  ThreeViewScale = 2,     // "three_view_scale": tracks with 3 or more control observations first, then scale
  ThreeViewResponse = 3,  // "three_view_response": the same, then response
  TrackLength = 4,        // "track_length": more control observations first
};

// The names above; "invalid" for any other value.
const char* baControlTrackRankingName(BaControlTrackRanking ranking);

struct BaControlTrackSelectionOptions {
  std::int32_t target_projections_per_camera = 4000;           // projection budget per virtual image, > 0
  std::int32_t target_grid_cells = 100;                        // wanted grid cells per virtual image, > 0
  double first_pass_fraction = 0.5;                            // budget share of the first pass, in (0, 1)
  std::uint64_t seed = 2391;                                   // camera order, quota remainders, tie-breaks
  BaControlTrackRanking ranking = BaControlTrackRanking::Scale;  // candidate order inside a cell
};

// One keypoint of a control image; tracks name it by its position in the image's list.
struct BaControlKeypoint {
  double x = 0.0;                  // pixels
  double y = 0.0;                  // pixels
  double scale = 0.0;              // detector scale; NaN when unknown
  double response = 0.0;           // detector response; NaN when unknown
  bool usable = false;             // false: the observation counts as missing
  std::int32_t virtual_image = -1;  // >= 0: the virtual image the keypoint belongs to instead of its image's
};

// One input image.
struct BaControlImage {
  std::int32_t image_index = 0;                // the index track observations use; >= 0
  std::int32_t width = 0;                      // pixels, > 0
  std::int32_t height = 0;                     // pixels, > 0
  std::int32_t calibration_group = -1;         // caller's grouping key for the tallies; >= 0
  std::vector<BaControlKeypoint> keypoints;    // by keypoint index
};

// A grid of columns x rows cells over an image, numbered row-major.
struct BaSquareGrid {
  std::int32_t width = 0;    // pixels
  std::int32_t height = 0;   // pixels
  std::int32_t columns = 0;  // cells across
  std::int32_t rows = 0;     // cells down

  std::int32_t cellCount() const { return columns * rows; }
  // The cell of a pixel; -1 for a non-finite or negative coordinate, one at or beyond the extent, or a
  // grid without a positive size.
  std::int32_t cellIndex(double x, double y) const;
};

// Summary of a list of counts; every field 0 for an empty list.
struct CountDistribution {
  std::int64_t min = 0;  // smallest
  std::int64_t p10 = 0;  // element at trunc((n - 1) * 0.1) of the ascending values
  std::int64_t p50 = 0;  // element at trunc((n - 1) * 0.5)
  std::int64_t p90 = 0;  // element at trunc((n - 1) * 0.9)
  std::int64_t max = 0;  // largest
  std::int64_t sum = 0;  // total

  friend bool operator==(const CountDistribution&, const CountDistribution&) = default;
};

struct BaControlCellReport {
  std::int32_t cell = 0;        // cell number
  std::int32_t quota = 0;       // final quota
  std::int32_t candidates = 0;  // control observations in the cell
  std::int32_t selected = 0;    // selected projections in the cell
  std::int32_t over_quota = 0;  // selected - quota, at least 0
  std::int32_t under_quota = 0;  // quota - selected, at least 0
};

struct BaControlImageReport {
  std::int32_t virtual_image = 0;                  // the virtual image id
  std::int32_t calibration_group = 0;              // its image's group
  std::int32_t width = 0;                          // grid extent
  std::int32_t height = 0;
  std::int32_t grid_columns = 0;
  std::int32_t grid_rows = 0;
  std::int32_t grid_cells = 0;
  std::int32_t candidate_projections = 0;          // control observations in the image
  std::int32_t first_pass_projections_before = 0;  // selected projections when its first-pass turn began
  std::int32_t first_pass_new_tracks = 0;          // tracks its first-pass turn selected
  std::int32_t projections_after_first_pass = 0;   // selected projections after the first pass
  std::int32_t second_pass_projections_before = 0;
  std::int32_t second_pass_new_tracks = 0;
  std::int32_t selected_projections = 0;           // final
  std::int32_t over_budget_projections = 0;        // final minus target, at least 0
  std::int32_t cells_under_quota = 0;              // cells below their final quota
  std::int32_t quota_deficit = 0;                  // their total shortfall
  std::vector<BaControlCellReport> cells;          // in cell order
};

struct BaControlTrackSelection {
  bool ok = false;                                      // at least one track selected
  std::string reason;                                   // UPPER_SNAKE code; empty on success
  std::unordered_set<std::int32_t> selected_track_ids;  // the control tracks
  std::vector<std::int32_t> camera_order;               // virtual image ids in first-pass order
  std::uint64_t camera_order_hash = 0;                  // word-wise FNV-1a over camera_order
  std::vector<BaControlImageReport> images;             // ascending virtual image id
  CountDistribution projection_distribution_before;             // control observations per virtual image
  CountDistribution projection_distribution_after_first_pass;   // selected projections after pass 1
  CountDistribution projection_distribution_after;              // selected projections at the end
  CountDistribution selected_track_length_distribution;         // control observations per selected track
  std::uint32_t eligible_tracks = 0;                    // training tracks with a control observation
  std::uint32_t selected_tracks = 0;                    // size of selected_track_ids
  std::uint64_t eligible_projections = 0;               // sum of the before distribution
  std::uint64_t selected_projections = 0;               // sum of the final distribution
  std::int32_t over_budget_cameras = 0;                 // virtual images above the target
  std::int32_t over_budget_cells = 0;                   // cells above their final quota
  std::int32_t duplicate_image_observations = 0;        // a track seen again in the same virtual image
  std::int32_t missing_keypoints = 0;                   // keypoint index out of range or unusable
  std::int32_t invalid_coordinates = 0;                 // keypoint outside its grid
  std::int32_t invalid_scales = 0;                      // non-finite scale
  std::int32_t invalid_responses = 0;                   // non-finite response
  std::int32_t first_pass_selected_tracks = 0;          // tracks the first pass selected
  std::int32_t second_pass_selected_tracks = 0;         // tracks the second pass selected
  std::int32_t mandatory_fiducial_tracks = 0;           // fiducial tracks selected up front
  std::uint64_t mandatory_fiducial_projections = 0;     // their control observations
  std::unordered_map<std::int32_t, std::uint64_t> selected_projections_by_group;  // group -> projections
  std::unordered_map<std::int32_t, std::int32_t> selected_tracks_by_group;        // group -> tracks
};

// Reasons ("NON_POSITIVE_TARGET_PROJECTIONS_PER_CAMERA", "NON_POSITIVE_TARGET_GRID_CELLS",
// "INVALID_FIRST_PASS_FRACTION", "INVALID_TRACK_RANKING", "EMPTY_IMAGES_OR_TRAINING_TRACKS",
// "INVALID_IMAGE_INPUT", "DUPLICATE_VIRTUAL_IMAGE_INPUT") come with an otherwise default result;
// "NO_CONTROL_TRACKS_SELECTED" with every other field filled. Broken preconditions (track ids or image
// indices beyond the int32 range, a repeated track id, a training id without a track, two images
// claiming one virtual image) raise RuntimeAssertError.
BaControlTrackSelection selectBaControlTracks(const std::vector<Track>& tracks,
                                              const std::unordered_set<std::int32_t>& training_track_ids,
                                              const std::vector<BaControlImage>& images,
                                              const BaControlTrackSelectionOptions& options);

// The grid of about target_cells near-square cells (all three arguments > 0).
BaSquareGrid buildBaSquareGrid(std::int32_t width, std::int32_t height, std::int32_t target_cells);

// cell_count quotas adding up to total_budget: the even share, plus one for the first
// (total_budget mod cell_count) cells ranked by (keyedMix64(seed, image, cell), cell).
std::vector<std::int32_t> distributeBudget(std::int32_t total_budget, std::int32_t cell_count, std::int32_t image,
                                           std::uint64_t seed);

CountDistribution countDistribution(std::vector<std::int64_t> counts);

// The SplitMix64 output finaliser.
std::uint64_t mix64(std::uint64_t x) noexcept;
// mix64(mix64(value + 0x517cc1b727220a95) ^ mix64(seed + 0x9e3779b97f4a7c15) ^ salt). A signed 32-bit
// value goes in sign-extended: static_cast<std::uint64_t>(std::int64_t{value}).
std::uint64_t keyedMix64(std::uint64_t seed, std::uint64_t value, std::uint64_t salt) noexcept;

}  // namespace halvestra::algorithms::sfm
