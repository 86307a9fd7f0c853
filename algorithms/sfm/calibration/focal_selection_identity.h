#pragma once

// The geometry content identity of an image: a 128-bit key over the multiset of its keypoint pixel
// coordinates, independent of the image id, the keypoint numbering and the storage order. Focal and seed
// selections break ties and seed their samplers with it, so their results follow what the images contain
// rather than how the project numbered them.
//
//   if (hasGeometryContent(keypoints, image)) {
//     GeometryContentKey key = geometryContentKey(keypoints, image);
//     std::uint64_t seed = geometryPairSeed(key, other_key);   // order-free
//   }

#include <cstdint>
#include <tuple>

#include "algorithms/sfm/dataset/sfm_keypoint_map.h"

namespace halvestra::algorithms::sfm::focal_selection_detail {

// Two 64-bit lanes; keys order lexicographically as unsigned integers, first then second.
struct GeometryContentKey {
  std::uint64_t first = 0;   // FNV-style lane over (x bits, y bits)
  std::uint64_t second = 0;  // second lane over (y bits, x bits)

  friend bool operator==(const GeometryContentKey&, const GeometryContentKey&) = default;
  friend bool operator<(const GeometryContentKey& a, const GeometryContentKey& b) {
    return std::tie(a.first, a.second) < std::tie(b.first, b.second);
  }
};

// True when the image has at least one coordinate (a non-empty dense list, else a non-empty sparse row).
bool hasGeometryContent(const SfmKeypointMap& keypoints, std::int32_t image_id);

// The image's key. The dense list wins when it exists and is not empty; otherwise the sparse row must
// exist and hold coordinates. Non-finite coordinates are broken invariants.
GeometryContentKey geometryContentKey(const SfmKeypointMap& keypoints, std::int32_t image_id);

// An order-free seed for a pair of images, from the first words of their keys.
std::uint64_t geometryPairSeed(const GeometryContentKey& key_a, const GeometryContentKey& key_b);

// The canonical identity of an unordered image pair: (smaller key, larger key).
struct OrderedGeometryKeyPair {
  GeometryContentKey smaller;  // the smaller of the two keys
  GeometryContentKey larger;   // the larger of the two keys

  friend bool operator==(const OrderedGeometryKeyPair&, const OrderedGeometryKeyPair&) = default;
  friend bool operator<(const OrderedGeometryKeyPair& a, const OrderedGeometryKeyPair& b) {
    return std::tie(a.smaller.first, a.smaller.second, a.larger.first, a.larger.second) <
           std::tie(b.smaller.first, b.smaller.second, b.larger.first, b.larger.second);
  }
};

OrderedGeometryKeyPair orderedGeometryKeyPair(const GeometryContentKey& a, const GeometryContentKey& b);

}  // namespace halvestra::algorithms::sfm::focal_selection_detail
