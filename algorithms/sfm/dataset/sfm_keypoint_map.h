#pragma once

// The keypoint table of a reconstruction: the pixel position of every keypoint that tracks observe, by
// image and keypoint id, kept densely (one coordinate list per image, position = keypoint id) or
// sparsely (a hash map per image), together with the per-keypoint detector scale and response and the
// correspondence weight of each observation. A time series' virtual images (one per physical camera)
// also record which source image owns each keypoint id (per keypoint, sparse or dense, or as id ranges).
//
//   const SfmKeypointCoordinate* pixel = findObservationKeypoint(keypoints, image, keypoint);
//   if (pixel != nullptr) { use(pixel->first, pixel->second); }

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

namespace halvestra::algorithms::sfm {

// A keypoint's pixel position: first = x, second = y, in the full-resolution source image.
using SfmKeypointCoordinate = std::pair<double, double>;

// image id -> (keypoint id -> value).
template <class Value>
using SfmPerKeypointMap = std::unordered_map<std::uint64_t, std::unordered_map<std::uint64_t, Value>>;

// image id -> (keypoint id -> correspondence weight). A missing entry means the natural weight 1.0;
// fiducial correspondences carry their evidence weights.
using CorrespondenceWeightMap = SfmPerKeypointMap<double>;

// The ranking record of one keypoint row: detector scale and response with their presence flags.
struct SfmKeypointRankingRow {
  double scale = 0.0;             // detector scale
  double response = 0.0;          // detector response
  bool scale_present = false;     // scale was read
  bool response_present = false;  // response was read

  friend bool operator==(const SfmKeypointRankingRow&, const SfmKeypointRankingRow&) = default;
};

// Keypoint ids start to end (exclusive) of a virtual image belong to source image source_view.
struct SourceViewRange {
  std::size_t start = 0;           // first id
  std::size_t end = 0;             // one past the last id
  std::int32_t source_view = -1;   // the source image

  friend bool operator==(const SourceViewRange&, const SourceViewRange&) = default;
};

struct SfmKeypointMap {
  SfmPerKeypointMap<SfmKeypointCoordinate> map;                   // sparse coordinates
  std::vector<std::vector<SfmKeypointCoordinate>> dense_coordinates;  // per image, position = keypoint id
  std::vector<std::uint64_t> source_row_extents;  // keypoint id extent of each image; empty when dense
  SfmPerKeypointMap<double> scales;               // detector scale, where known
  SfmPerKeypointMap<double> responses;            // detector response, where known
  CorrespondenceWeightMap weights;                // correspondence weight of each weighted observation
  // Source views of a time series' virtual images (empty otherwise).
  std::unordered_map<std::uint64_t, std::unordered_map<std::uint64_t, std::int32_t>> sparse_source_views;  // per keypoint
  std::vector<std::vector<std::int32_t>> dense_source_views;  // per image, position = keypoint id; -1 for none
  std::vector<std::vector<SourceViewRange>> source_view_ranges;  // per image, contiguous and ascending
  std::vector<std::vector<SfmKeypointRankingRow>> dense_ranking_metadata;  // per image, position = keypoint id

  friend bool operator==(const SfmKeypointMap&, const SfmKeypointMap&) = default;
};

// The keypoint's position: the image's dense entry when the image has a dense list that holds the
// keypoint, else the sparse entry, else null. The pointer refers into the table.
const SfmKeypointCoordinate* findObservationKeypoint(const SfmKeypointMap& keypoints, std::uint64_t image_id,
                                                     std::uint64_t keypoint_id);

}  // namespace halvestra::algorithms::sfm
