#pragma once

// A feature set: the image features of one detection run. Version 1 keeps the keypoints of all images
// in one keypoint pack and may name a descriptor index; version 2, the temporal feature set of a
// multi-camera time series, keeps one compact coordinate pack per moment and has no descriptors.

#include <cstdint>
#include <string>
#include <vector>

namespace halvestra::domain {

// The versions of a feature set.
inline constexpr std::uint32_t kFeatureSetFormatVersion = 1;
inline constexpr std::uint32_t kTemporalFeatureSetFormatVersion = 2;

// One image of a feature set.
struct FeatureSetImage {
  std::string imageId;             // the media catalog's image id
  std::uint32_t imageOrdinal = 0;  // the key under which the packs store the image's rows
  std::uint32_t keypointCount = 0; // keypoints of the image
  std::uint32_t momentOrdinal = 0; // version 2: position of the image's moment; 0 otherwise
  std::string timeMomentId;        // version 2: id of the image's moment; empty otherwise

  friend bool operator==(const FeatureSetImage&, const FeatureSetImage&) = default;
};

// The compact coordinate pack of one moment of a temporal feature set.
struct CoordinatePackRef {
  std::uint32_t momentOrdinal = 0;     // position of the moment, 0-based
  std::string timeMomentId;            // the moment's id
  std::string path;                    // path of the pack
  std::uint32_t formatVersion = 0;     // the pack's format version, 1 or 2
  std::uint64_t sizeBytes = 0;         // size of the pack
  std::string sha256;                  // SHA-256 of the pack
  std::uint32_t imageCount = 0;        // images of this moment
  std::uint64_t retainedRowCount = 0;  // keypoint rows kept in the pack

  friend bool operator==(const CoordinatePackRef&, const CoordinatePackRef&) = default;
};

struct FeatureSet {
  std::string id;                              // named by the descriptor index of the set
  std::uint32_t formatVersion = kFeatureSetFormatVersion;  // 1 ordinary, 2 temporal
  std::string algorithm;                       // the detection algorithm
  std::string algorithmVersion;                // its version
  std::string settingsHash;                    // hash of the detection settings
  std::string inputFingerprint;                // fingerprint of the run's inputs
  std::uint32_t sfmRequiredKeypointFlags = 0;  // semantic flags SfM requires of a keypoint, 0 to 3; 0: none
  std::string keypointPackPath;                // version 1: the keypoint pack
  std::uint32_t keypointPackFormatVersion = 2; // its format version
  std::string keypointPackSha256;              // its SHA-256
  std::string descriptorIndexPath;             // the descriptor index manifest; empty without descriptors
  std::string descriptorScalarType;            // scalar type of the descriptors ("fp16" when present)
  std::uint32_t descriptorDim = 0;             // values per descriptor
  std::string descriptorIndexSha256;           // SHA-256 of the descriptor index manifest
  std::string mediaCatalogSha256;              // version 2: the media catalog the set was built from
  std::string sourceKeypointSha256;            // version 2: the keypoints the coordinate packs came from
  std::vector<CoordinatePackRef> coordinatePacks;  // version 2: one per moment, in moment order
  std::vector<FeatureSetImage> images;         // one per image

  friend bool operator==(const FeatureSet&, const FeatureSet&) = default;
};

}  // namespace halvestra::domain

namespace halvestra::store {

// Whether the set is a valid temporal (version 2) feature set: flags below 4, a non-empty id, at least
// one image and one coordinate pack, 64-digit lower-case digests of the media catalog and source
// keypoints, no keypoint pack (empty path and digest, format version 0) and no descriptors; the i-th
// pack has moment ordinal i, a unique non-empty moment id and path, format version 1 or 2, a non-zero
// size and image count and a 64-digit digest; images have unique non-empty ids, strictly increasing
// ordinals and a moment that exists with the same id; and every pack's image count equals the images
// of its moment, whose keypoint counts add up (without overflow) to at least its retained rows.
bool validTemporalFeatureSet(const domain::FeatureSet& featureSet);

}  // namespace halvestra::store
