#pragma once

// The keypoint table of a reconstruction: the pixel position of every keypoint that tracks observe, by
// image and keypoint id, kept densely (one coordinate list per image, position = keypoint id) or
// sparsely (a hash map per image), together with the per-keypoint detector scale and response and the
// correspondence weight of each observation.
//
//   const SfmKeypointCoordinate* pixel = findObservationKeypoint(keypoints, image, keypoint);
//   if (pixel != nullptr) { use(pixel->first, pixel->second); }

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

struct SfmKeypointMap {
  SfmPerKeypointMap<SfmKeypointCoordinate> map;                   // sparse coordinates
  std::vector<std::vector<SfmKeypointCoordinate>> dense_coordinates;  // per image, position = keypoint id
  std::vector<std::uint64_t> source_row_extents;  // keypoint id extent of each image; empty when dense
  SfmPerKeypointMap<double> scales;               // detector scale, where known
  SfmPerKeypointMap<double> responses;            // detector response, where known
  CorrespondenceWeightMap weights;                // correspondence weight of each weighted observation
};

// The keypoint's position: the image's dense entry when the image has a dense list that holds the
// keypoint, else the sparse entry, else null. The pointer refers into the table.
const SfmKeypointCoordinate* findObservationKeypoint(const SfmKeypointMap& keypoints, std::uint64_t image_id,
                                                     std::uint64_t keypoint_id);

}  // namespace halvestra::algorithms::sfm
