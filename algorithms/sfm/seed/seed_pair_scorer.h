#pragma once

// Seed pair scoring: every unordered image pair rated as the seed of a two-view reconstruction by its
// shared track support (all tracks, tracks of length >= 3 and >= 4), the images that see both, how widely
// the shared points cover each image and how far they move between the two. Pairs below the hard
// minimums carry rejection reasons; the ranked list goes back whole, and the pair the scorer would pick is
// logged with its warnings.
//
//   SeedCoordinateView view(keypoint_lists);
//   SeedPairScoring scoring = scoreSeedPairs(tracks, covisibility, n, view, image_sizes, {});
//   for (const SeedPairCandidate& candidate : scoring.candidates) { if (candidate.rejections.empty()) ... }
//
// The per-pair tables are kept densely (n x n cells) for small image sets and per touched pair otherwise;
// both give the same candidates.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "algorithms/sfm/dataset/sfm_keypoint_map.h"
#include "algorithms/sfm/tracks/covisibility_report.h"
#include "algorithms/sfm/tracks/track_builder.h"

namespace halvestra::algorithms::sfm {

// Read-only pixel lookup by (image, keypoint), over per-image point lists or over the sparse keypoint
// table. Safe for concurrent readers.
class SeedCoordinateView {
 public:
  // Dense: one point list per image, indexed by keypoint. The lists must outlive the view.
  explicit SeedCoordinateView(const std::vector<std::vector<std::pair<double, double>>>& dense);
  // Sparse: the keypoint table's rows and per-image extents; the extents must number image_count.
  SeedCoordinateView(const SfmKeypointMap& sparse, std::uint64_t image_count);

  std::uint64_t imageCount() const noexcept { return image_count_; }
  // The keypoint's pixel position, or nothing when the image or keypoint is out of range or the sparse
  // table stores no position for it (such a correspondence is absent, never a not-a-number pixel).
  std::optional<std::pair<double, double>> coordinate(std::uint64_t image, std::uint64_t keypoint) const;

 private:
  const std::vector<std::vector<std::pair<double, double>>>* dense_ = nullptr;
  const SfmKeypointMap* sparse_ = nullptr;
  std::uint64_t image_count_ = 0;
};

// How the scorer keeps its per-pair accumulation tables.
enum class SeedPairTableStorage : std::int32_t {
  Automatic = 0,  // dense while n x n cells stay small against the pairs the tracks touch, else per pair
  Dense = 1,      // n x n cells
  PerPair = 2,    // one entry per pair that some track touches
};

struct SeedPairScorerOptions {
  std::uint64_t min_shared = 10;       // fewer shared tracks: rejected
  std::uint64_t min_len3 = 3;          // fewer shared tracks of length >= 3: rejected, unless >= 4 fiducial groups
  std::uint64_t min_covis = 0;         // fewer common covisible images: rejected (0: never)
  double warn_disp_ratio = 0.02;       // displacement ratio below which a pair is near-duplicate; baseline scale
  double warn_grid_cov = 0.2;          // grid coverage below which the selected pair is warned about
  double warn_len3_ratio = 0.25;       // len3/shared below which the selected pair is warned about
  double warn_len4_ratio = 0.1;        // len4/shared below which the selected pair is warned about
  std::uint64_t warn_covis = 1;        // common covisible images below which the selected pair is warned about
  std::uint32_t seed = 2391;           // printed only; the scorer draws no random numbers
  SeedPairTableStorage table_storage = SeedPairTableStorage::Automatic;  // layout of the pair tables
};

enum class SeedPairRejection : std::int32_t {
  None = 0,
  TooFewSharedTracks = 1,
  TooFewLen3Tracks = 2,
  LowCovisibilitySupport = 3,
  NearDuplicateLowBaseline = 4,  // named only; near duplicates are flagged in near_duplicate
};

enum class SeedPairWarning : std::int32_t {
  LowParallaxProxy = 0,
  LowRedundancy = 1,
  LowSpatialCoverage = 2,
  LowNetworkSupport = 3,
};

std::string_view seedPairRejectionText(SeedPairRejection rejection);
std::string_view seedPairWarningText(SeedPairWarning warning);

struct SeedPairCandidate {
  std::uint64_t img_a = 0;                 // lower image index
  std::uint64_t img_b = 0;                 // higher image index
  std::uint64_t shared = 0;                // support of the tracks seen in both, whole correspondences
  std::uint64_t len3 = 0;                  // the same over tracks with >= 3 observations
  std::uint64_t len4 = 0;                  // the same over tracks with >= 4 observations
  std::uint64_t shared_fiducial_groups = 0;  // distinct fiducial groups of the shared fiducial tracks
  std::uint64_t covis = 0;                 // other images covisible with both
  double median_displacement_px = 0.0;     // upper median pixel distance of the correspondences; 0 unmeasured
  double bbox_cov_a = 0.0;                 // bounding-box area fraction in image a; 0 unmeasured
  double bbox_cov_b = 0.0;                 // bounding-box area fraction in image b; 0 unmeasured
  double grid_cov_a = 0.0;                 // occupied 4x4 cells of image a x 1/16; 0 unmeasured
  double grid_cov_b = 0.0;                 // occupied 4x4 cells of image b x 1/16; 0 unmeasured
  double disp_ratio = 0.0;                 // median displacement / diagonal of image a; 0 unmeasured
  bool near_duplicate = false;             // disp_ratio measured and below warn_disp_ratio
  double support_score = 0.0;              // factor: shared support
  double redundancy_score = 0.0;           // factor: long-track share
  double network_score = 0.0;              // factor: common covisible images
  double coverage_score = 0.0;             // factor: spatial coverage
  double baseline_proxy_score = 0.0;       // factor: displacement
  double score = 0.0;                      // product score
  std::vector<SeedPairRejection> rejections;  // hard reasons in the order found; empty when eligible
  std::vector<SeedPairWarning> warnings;      // selected candidate only, each at most once
};

struct SeedPairScoring {
  std::vector<SeedPairCandidate> candidates;  // all n(n-1)/2 pairs, ranked
  std::uint64_t rejected = 0;                 // candidates with at least one rejection
  SeedPairScorerOptions options;              // the options used
};

// Tracks must have observations, valid evidence and image indices below image_count, none twice; the
// covisibility report's raw support must cover n x n cells. image_sizes: (width, height) per image, or
// empty (then no spatial measures are taken).
SeedPairScoring scoreSeedPairs(std::span<const Track> tracks, const CovisibilityReport& covisibility,
                               std::uint64_t image_count, const SeedCoordinateView& coordinates,
                               std::span<const std::pair<std::uint64_t, std::uint64_t>> image_sizes,
                               const SeedPairScorerOptions& options);

}  // namespace halvestra::algorithms::sfm
