#pragma once

// A match bundle: one matching run over a project, with its timings, the statistics of its three
// stages, the key moments of a time series, and the match packs that hold each stage's pairs.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halvestra::domain {

// Medians over the images of each stage: keypoints used, and weakly and strongly connected cameras. For
// every stage the weak median is at least the strong one.
struct MatchBundleStatistics {
  std::uint64_t basicMedianKeypoints = 0;
  std::uint64_t coarseMedianKeypoints = 0;
  std::uint64_t fineMedianKeypoints = 0;
  std::uint64_t basicMedianWeakCameras = 0;
  std::uint64_t basicMedianStrongCameras = 0;
  std::uint64_t coarseMedianWeakCameras = 0;
  std::uint64_t coarseMedianStrongCameras = 0;
  std::uint64_t fineMedianWeakCameras = 0;
  std::uint64_t fineMedianStrongCameras = 0;

  friend bool operator==(const MatchBundleStatistics&, const MatchBundleStatistics&) = default;
};

// One match pack of a stage.
struct MatchPackRef {
  std::string stage;                  // "basic", "coarse" or "fine"
  std::string path;                   // path of the pack
  std::uint32_t formatVersion = 1;    // the pack's format version
  std::uint64_t pairCount = 0;        // image pairs in the pack
  std::uint64_t totalMatchCount = 0;  // matches over all pairs
  std::uint64_t sizeBytes = 0;        // size of the pack
  std::string sha256;                 // SHA-256 of the pack

  friend bool operator==(const MatchPackRef&, const MatchPackRef&) = default;
};

struct MatchBundle {
  std::string id;                          // the bundle's id
  std::uint32_t formatVersion = 1;         // 1
  std::string algorithm;                   // the matching algorithm
  std::string algorithmVersion;            // its version
  std::string settingsHash;                // hash of the matching settings
  std::string inputFingerprint;            // fingerprint of the run's inputs
  std::uint64_t detectionElapsedMs = 0;    // keypoint detection
  std::uint64_t quantizationElapsedMs = 0; // descriptor quantization
  std::uint64_t basicMatchingElapsedMs = 0;
  std::uint64_t coarseMatchingElapsedMs = 0;
  std::uint64_t fineMatchingElapsedMs = 0;
  std::uint64_t totalElapsedMs = 0;        // the whole run; not less than any of the five above
  std::optional<MatchBundleStatistics> statistics;  // absent when the run recorded none
  std::uint32_t momentCount = 0;           // moments of a time series; 0 without temporal sampling
  std::vector<std::uint32_t> keyMoments;   // ordinals of the key moments, strictly increasing
  bool complete = false;                   // whether the temporal sampling was complete
  std::vector<MatchPackRef> packs;         // in file order

  friend bool operator==(const MatchBundle&, const MatchBundle&) = default;
};

}  // namespace halvestra::domain
