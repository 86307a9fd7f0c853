#include "algorithms/sfm/calibration/focal_selection_identity.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>
#include <vector>

#include "base/core/fnv1a.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm::focal_selection_detail {
namespace {

constexpr std::uint64_t kSecondLaneBasis = 0x6C62272E07BB0142ULL;
constexpr std::uint64_t kSecondLanePrime = 0xC2B2AE3D27D4EB4FULL;

constexpr void mix(std::uint64_t& h, std::uint64_t v, std::uint64_t m) { h = (h ^ v) * m; }

// Both signed zeros give the bits of +0.0.
std::uint64_t canonicalBits(double value) { return std::bit_cast<std::uint64_t>(value == 0.0 ? 0.0 : value); }

const std::vector<SfmKeypointCoordinate>* denseList(const SfmKeypointMap& keypoints, std::int32_t image_id) {
  const auto index = static_cast<std::size_t>(image_id);
  if (index < keypoints.dense_coordinates.size() && !keypoints.dense_coordinates[index].empty()) {
    return &keypoints.dense_coordinates[index];
  }
  return nullptr;
}

}  // namespace

bool hasGeometryContent(const SfmKeypointMap& keypoints, std::int32_t image_id) {
  RASSERT(image_id >= 0, 0x015EB5193514EA66ULL, image_id);
  if (denseList(keypoints, image_id) != nullptr) {
    return true;
  }
  const auto image = keypoints.map.find(static_cast<std::uint64_t>(image_id));
  return image != keypoints.map.end() && !image->second.empty();
}

GeometryContentKey geometryContentKey(const SfmKeypointMap& keypoints, std::int32_t image_id) {
  RASSERT(image_id >= 0, 0x657A9CFC4BE2ADD0ULL, image_id, keypoints.map.size(), keypoints.dense_coordinates.size());
  std::vector<std::pair<std::uint64_t, std::uint64_t>> bits;
  if (const auto* dense = denseList(keypoints, image_id); dense != nullptr) {
    bits.reserve(dense->size());
    for (const auto& [x, y] : *dense) {
      RASSERT(std::isfinite(x) && std::isfinite(y), 0x6572CDE5E88966E1ULL, image_id, x, y, dense->size());
      bits.emplace_back(canonicalBits(x), canonicalBits(y));
    }
  } else {
    const auto image = keypoints.map.find(static_cast<std::uint64_t>(image_id));
    RASSERT(image != keypoints.map.end() && !image->second.empty(), 0x2771FC21E84219ECULL, image_id,
            keypoints.map.size(), keypoints.dense_coordinates.size());
    bits.reserve(image->second.size());
    for (const auto& [keypoint_index, coordinate] : image->second) {
      RASSERT(std::isfinite(coordinate.first) && std::isfinite(coordinate.second), 0x276A2C94C68A66EDULL, image_id,
              keypoint_index, coordinate.first, coordinate.second, image->second.size());
      bits.emplace_back(canonicalBits(coordinate.first), canonicalBits(coordinate.second));
    }
  }
  std::sort(bits.begin(), bits.end());
  GeometryContentKey key{base::kFnv1aBasis, kSecondLaneBasis};
  mix(key.first, bits.size(), base::kFnv1aPrime);
  mix(key.second, bits.size(), kSecondLanePrime);
  for (const auto& [x_bits, y_bits] : bits) {
    mix(key.first, x_bits, base::kFnv1aPrime);
    mix(key.first, y_bits, base::kFnv1aPrime);
    mix(key.second, y_bits, kSecondLanePrime);
    mix(key.second, x_bits, kSecondLanePrime);
  }
  return key;
}

std::uint64_t geometryPairSeed(const GeometryContentKey& key_a, const GeometryContentKey& key_b) {
  std::uint64_t h = base::kFnv1aBasis;
  mix(h, std::min(key_a.first, key_b.first), base::kFnv1aPrime);
  mix(h, std::max(key_a.first, key_b.first), base::kFnv1aPrime);
  return h;
}

OrderedGeometryKeyPair orderedGeometryKeyPair(const GeometryContentKey& a, const GeometryContentKey& b) {
  return b < a ? OrderedGeometryKeyPair{b, a} : OrderedGeometryKeyPair{a, b};
}

}  // namespace halvestra::algorithms::sfm::focal_selection_detail
