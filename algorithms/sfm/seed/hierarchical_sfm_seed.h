#pragma once

// The hierarchical mini-group seed: the two-view seed of a reconstruction over a small set of images,
// for groups that hold fisheye or full-sphere cameras as well as frame cameras. Candidate pairs are
// ranked by shared tracks; each is given a relative pose in one of two geometry models
// ("normalized_frame" for frame cameras, "central_unit_bearing" as soon as one image of the pair is a
// fisheye), triangulated, filtered to the points good enough for PnP and checked by registering a third
// image. The candidate with the best (third view, its inliers, good points, essential inliers) wins;
// every evaluated candidate leaves a report.
//
//   HierarchicalMiniGroupSeedConfig config;
//   const HierarchicalMiniGroupSeedResult seed = initializeHierarchicalMiniGroupSeed(
//       ids, tracks, covisibility, keypoints, pinhole_by_image, frame_by_image, config, &verified_pairs);
//   if (seed.success) { start_from(seed.cameras, seed.points); }
//
// Beside it, the correspondences of a candidate: normalized image points for frame cameras, unit bearings
// for any central camera, from the tracks or straight from the pair's verified matches, each with the
// evidence of its track or match.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "algorithms/keypoints_matching/matching_types.h"
#include "algorithms/sfm/core/camera_model.h"
#include "algorithms/sfm/dataset/sfm_engine_records.h"
#include "algorithms/sfm/dataset/sfm_keypoint_map.h"
#include "algorithms/sfm/geometry/opencv_adapter/opencv_geometry_adapter.h"
#include "algorithms/sfm/geometry/pairwise_relative_pose_estimation.h"
#include "algorithms/sfm/tracks/covisibility_report.h"
#include "algorithms/sfm/tracks/track_builder.h"
#include "algorithms/weighted_evidence.h"

namespace halvestra::algorithms::sfm {

// Pinhole intrinsics by image (principal point from the top-left corner).
using SeedPinholeByImage = std::unordered_map<std::int32_t, geometry::PinholeIntrinsics>;
// Camera-model calibrations by image (principal point as an offset from the image centre).
using SeedCalibrationByImage = std::unordered_map<std::int32_t, CentralCameraCalibration>;

// --- Correspondences ---------------------------------------------------------------------------------

// The keypoint's unit bearing: through its camera-model calibration when it has one (frame, equidistant
// or equisolid), else through its pinhole intrinsics. False when the keypoint or a calibration is
// missing or the conversion fails. output must not be null.
bool bearingObservation(std::int32_t image_id, std::uint64_t keypoint_index, const SfmKeypointMap& keypoints,
                        const SeedPinholeByImage& pinhole_by_image, const SeedCalibrationByImage& calibration_by_image,
                        std::array<double, 3>* output);

// The keypoint's undistorted normalized point; the camera-model calibration takes precedence over the
// pinhole intrinsics. False when the keypoint or both calibrations are missing or undistortion fails.
bool normalizedObservation(std::int32_t image_id, std::uint64_t keypoint_index, const SfmKeypointMap& keypoints,
                           const SeedPinholeByImage& pinhole_by_image,
                           const SeedCalibrationByImage& calibration_by_image, std::array<double, 2>* output);

// One correspondence per track that sees each image exactly once and whose two observations convert,
// in track order, with the track's evidence appended to evidence (not null).
std::vector<NormalizedCorrespondence> pairCorrespondences(std::int32_t image_a, std::int32_t image_b,
                                                          const std::vector<Track>& tracks,
                                                          const SfmKeypointMap& keypoints,
                                                          const SeedPinholeByImage& pinhole_by_image,
                                                          const SeedCalibrationByImage& calibration_by_image,
                                                          std::vector<CorrespondenceEvidence>* evidence);
std::vector<BearingCorrespondence> pairBearingCorrespondences(std::int32_t image_a, std::int32_t image_b,
                                                              const std::vector<Track>& tracks,
                                                              const SfmKeypointMap& keypoints,
                                                              const SeedPinholeByImage& pinhole_by_image,
                                                              const SeedCalibrationByImage& calibration_by_image,
                                                              std::vector<CorrespondenceEvidence>* evidence);

// The bearings of the matches of the one verified record of the pair (stored in either order), in match
// order, image a first, with each match's evidence. No such record: empty. Two records of the pair raise
// RuntimeAssertError.
std::vector<BearingCorrespondence> directPairBearingCorrespondences(
    std::int32_t image_a, std::int32_t image_b, const std::vector<PairwiseMatches>& verified_pair_matches,
    const SfmKeypointMap& keypoints, const SeedPinholeByImage& pinhole_by_image,
    const SeedCalibrationByImage& calibration_by_image, std::vector<CorrespondenceEvidence>* evidence);

// --- The seed ------------------------------------------------------------------------------------------

struct HierarchicalMiniGroupSeedConfig {
  std::size_t primary_pair_candidates = 4;  // candidates evaluated in any case (when that many exist)
  std::size_t max_pair_candidates = 16;     // the candidate list is cut to this length
  std::size_t min_shared_tracks = 8;        // least shared tracks of a pair; also the natural-evidence floor
  std::int32_t minimum_essential_inliers = 8;  // least relative-pose inliers of an accepted candidate
  std::int32_t required_image = -1;         // >= 0: only pairs holding this image are candidates
  std::int32_t forced_image_a = -1;         // both >= 0: only this pair (either order) is evaluated
  std::int32_t forced_image_b = -1;
  std::uint64_t deterministic_seed = 2391;  // relative-pose sampler seed; must be 2391
};

// One candidate pair: image_a < image_b and their shared-track count.
struct MiniGroupSeedPair {
  std::int32_t image_a = -1;
  std::int32_t image_b = -1;
  std::uint64_t shared_tracks = 0;
};

struct HierarchicalSeedCandidateReport {
  std::int32_t image_a = -1;                 // the candidate
  std::int32_t image_b = -1;
  std::int32_t shared_tracks = 0;            // covisibility count (low 32 bits)
  std::int32_t correspondences = 0;          // correspondences built for the relative pose
  std::string geometry_model = "normalized_frame";  // or "central_unit_bearing"
  bool essential_success = false;            // the relative-pose estimator succeeded
  std::int32_t essential_inliers = 0;        // its inliers
  double essential_inlier_ratio = 0.0;       // its inlier ratio
  std::int32_t triangulated_points = 0;      // points accepted by the two-view triangulation
  std::int32_t calibration_validated_points = 0;  // points kept by the PnP point-quality filter
  bool third_registered = false;             // a third image was registered
  std::int32_t third_image = -1;             // that image, else -1
  std::int32_t third_correspondences = 0;    // its 2D-3D correspondences
  std::int32_t third_pnp_inliers = 0;        // its PnP inliers
  bool selected = false;                     // the chosen seed
  std::string failure_reason;                // reason code of a rejected candidate, else empty
};

struct HierarchicalMiniGroupSeedResult {
  bool success = false;                      // a seed was found
  std::string failure_reason;                // reason code when not successful
  std::int32_t image_a = -1;                 // the seed pair, image_a at the identity pose
  std::int32_t image_b = -1;
  std::int32_t third_image = -1;             // registered third image, else -1
  std::int32_t shared_tracks = 0;            // figures of the seed pair
  std::int32_t essential_inliers = 0;
  std::int32_t triangulated_points = 0;
  std::int32_t calibration_validated_points = 0;
  std::int32_t third_correspondences = 0;
  std::int32_t third_pnp_inliers = 0;
  std::vector<RegisteredCamera> cameras;     // the two seed cameras
  std::vector<TriangulatedPoint> points;     // the seed pair's triangulated points
  std::vector<HierarchicalSeedCandidateReport> candidate_reports;  // evaluation order
};

// The camera-to-world quaternion (w, x, y, z) of the second camera for a relative rotation R (row-major,
// X_b = R X_a + t): the conjugate of R's unit quaternion; identity when R gives no finite quaternion.
std::array<double, 4> secondCameraQuaternion(const std::array<double, 9>& rotation);

// The seed over sorted_image_ids (at least two, strictly increasing). The covisibility's raw support
// gives the shared-track counts. verified_pair_matches (may be null) feeds the bearing model directly
// when non-empty. Failures: "FORCED_SEED_PAIR_HAS_INSUFFICIENT_SUPPORT", "NO_PAIR_WITH_MINIMUM_SHARED_TRACKS",
// "NO_VALID_ESSENTIAL_SEED". Broken preconditions raise RuntimeAssertError.
HierarchicalMiniGroupSeedResult initializeHierarchicalMiniGroupSeed(
    const std::vector<std::int32_t>& sorted_image_ids, const std::vector<Track>& tracks,
    const CovisibilityReport& covisibility, const SfmKeypointMap& keypoints, const SeedPinholeByImage& pinhole_by_image,
    const SeedCalibrationByImage& calibration_by_image, const HierarchicalMiniGroupSeedConfig& config,
    const std::vector<PairwiseMatches>* verified_pair_matches = nullptr);

}  // namespace halvestra::algorithms::sfm
