#pragma once

// The standalone-quality seed of an incremental reconstruction: the two registered cameras it starts
// from (the first at the identity pose), the seed points, the figures that justified the pair, a report
// per evaluated candidate pair and three canonical hashes of the seed state, so two runs can be compared
// by their log lines alone.
//
// The geometry of one candidate pair: its correspondences from the tracks, the relative pose by
// fundamental matrix and pose recovery, the correspondences both estimators accept, their
// triangulation, parallax, depth validity, reprojection error and homography dominance, folded into a
// two-view score; with the small scoring functions the ranking and the third-view check share.
//
//   SeedGeometryEvaluation evaluation = evaluateGeometry(candidate, owner_tracks, view, pinhole_by_image);
//   if (evaluation.failure.empty()) { rank(evaluation.two_view_score); }
//   StandaloneQualitySeedResult seed = ...;
//   populateSeedStateHashes(&seed);   // after the cameras and points are final

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "algorithms/keypoints_matching/matching_types.h"
#include "algorithms/sfm/dataset/sfm_dataset.h"
#include "algorithms/sfm/dataset/sfm_engine_records.h"
#include "algorithms/sfm/geometry/opencv_adapter/opencv_geometry_adapter.h"
#include "algorithms/sfm/geometry/pnp_solver.h"
#include "algorithms/sfm/seed/hierarchical_sfm_seed.h"
#include "algorithms/sfm/seed/seed_pair_scorer.h"
#include "algorithms/sfm/tracks/track_builder.h"
#include "algorithms/weighted_evidence.h"
#include "base/core/fnv1a.h"

namespace halvestra::algorithms::sfm {

// 1 above 1, 0 below 0, else the value (NaN stays NaN).
double clamp01(double x);
// Hermite step from lo to hi; a step at hi when lo >= hi.
double smoothStep(double a, double lo, double hi);
double inverseSmoothStep(double a, double lo, double hi);
// log1p(a) / log1p(b) clamped to [0, 1]; 0 unless both are positive.
double logSaturation(double a, double b);
// exp of the weighted mean log of max(value, 1e-6) over positive weights; 0 when none is positive.
double weightedGeometricMean(std::span<const std::pair<double, double>> value_weight);
// The element at floor((n - 1) q) of a sorted copy; 0 for an empty list.
double seedPercentile(std::vector<double> values, double q);
// Angle between two vectors in degrees; 0 when either is zero.
double rayAngleDegrees(const std::array<double, 3>& u, const std::array<double, 3>& v);

// The two-view pose of a pair: x_b = R x_a + t.
struct SeedTwoViewPose {
  geometry::Matrix3 rotation{1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0};  // row-major
  std::array<double, 3> translation{};                                      // unit length
  std::vector<std::uint8_t> inlier_mask;                                    // one byte per correspondence
  std::int32_t inlier_count = 0;                                            // set bytes of the mask
  std::string failure;                                                      // empty on success
};

// Finite, in front of camera a (z > 0) and of camera b (third row of R X + t_z > 0).
bool isSeedPointInFront(const geometry::TriangulatedHomogeneousPoint& point, const SeedTwoViewPose& pose);
// (25th percentile, median) of the ray angles of the points in front of both cameras.
std::pair<double, double> triangulationAngleStatistics(const geometry::TriangulationResult& triangulation,
                                                       const SeedTwoViewPose& pose);

// One correspondence of the pair.
struct SeedPairObservation {
  std::uint64_t keypoint_a = 0;     // keypoint in image a
  std::uint64_t keypoint_b = 0;     // keypoint in image b
  std::uint64_t track_id = 0;       // the track it comes from
  CorrespondenceEvidence evidence;  // the track's evidence
};

// The best third image that resects against a pair's seed points.
struct SeedThirdViewCheck {
  bool found = false;                   // a third image passed
  std::int32_t third_image = -1;        // the chosen third image
  std::int32_t correspondences = 0;     // its 2D-3D correspondences
  std::int32_t reprojection_inliers = 0;  // correspondences reprojecting within 4 px under the PnP pose
  std::int32_t pnp_inliers = 0;         // inlier count PnP returned
  double inlier_ratio = 0.0;            // reprojection_inliers / max(correspondences, 1)
  double coverage = 0.0;                // 4x4 grid coverage of the inlier points in the third image
  double reprojection_p95_px = 0.0;     // 95th percentile reprojection error, pixels
  double angle_median = 0.0;            // median angle between the rays of the first and third camera, degrees
  double baseline_angle_term = 0.0;     // smoothStep of the angle between the second and third camera centre
  double third_view_score = 0.0;        // the score of the chosen image
  std::string failure;                  // "NO_VALID_TWO_VIEW_SEED", "TOO_FEW_SEED_POINTS", "NO_GOOD_THIRD_VIEW"
};

// Fraction of the 16 cells of a 4x4 grid over the image that hold a point; 0 for an empty size.
double gridCoverage4x4(std::span<const geometry::Point2> points, std::uint64_t width, std::uint64_t height);
// Pixel of a world point under a camera-to-world orientation M (row-major) and centre C; NaN behind.
geometry::Point2 projectPinholePoint(const std::array<double, 3>& point, const geometry::Matrix3& orientation,
                                     const std::array<double, 3>& centre, double f, double cx, double cy);

struct SeedGeometryEvaluation {
  std::int32_t image_a = -1;              // the pair
  std::int32_t image_b = -1;
  double proxy_score = 0.0;               // the pair scorer's score
  double two_view_score = 0.0;            // this evaluation's score
  double final_score = 0.0;               // set by the seed's ranking
  std::int32_t shared_tracks = 0;         // correspondences with coordinates in both images
  std::int32_t fundamental_inliers = 0;   // inliers of F
  std::int32_t recover_pose_inliers = 0;  // inliers of the pose recovery
  std::int32_t common_robust_inliers = 0; // inliers of both
  double support = 0.0;                   // evidence weight of the common inliers
  double ratio = 0.0;                     // support / max(total weight, 1)
  double positive_depth_fraction = 0.0;   // points in front of both cameras / triangulated points
  double angle_p25 = 0.0;                 // triangulation angle, 25th percentile, degrees
  double angle_median = 0.0;              // triangulation angle, median, degrees
  double reprojection_p95_px = 0.0;       // 95th percentile reprojection error, pixels
  double homography_ratio = 0.0;          // homography inlier weight / max(support, 1)
  SeedThirdViewCheck third_view;          // filled by the third-view check
  SeedTwoViewPose pose;                   // relative pose
  geometry::TriangulationResult triangulation;        // of the common inliers
  std::vector<SeedPairObservation> pair_observations; // after filtering: the common inliers
  std::string failure;                    // empty when valid
};

using PinholeByImage = std::unordered_map<std::int32_t, geometry::PinholeIntrinsics>;

// For each track seeing both images, in track order: its keypoints there (the last observation of an
// image counts), its id and evidence.
std::vector<SeedPairObservation> sharedPairObservations(std::span<const Track> tracks, std::uint64_t image_a,
                                                        std::uint64_t image_b);

// (inlier support, weighted error sum) of the best homography from a to b within 3 px: a seeded
// weight-proportional 4-point search for non-uniform evidence, OpenCV's RANSAC otherwise.
std::pair<double, double> homographyInliers(std::span<const geometry::Point2> points_a,
                                            std::span<const geometry::Point2> points_b,
                                            std::span<const CorrespondenceEvidence> evidence);

// The camera of one image for the calibrated frame seed, principal point in pixels from the top-left
// corner: the image's calibration in metashape_by_image (centred principal point made absolute), else a
// frame camera of size 0 x 0 with f, cx, cy, k1, k2 of the pinhole intrinsics.
CentralCameraCalibration frameSeedCamera(const SfmFrameCalibrationByImage& metashape_by_image, std::int32_t image,
                                         const geometry::PinholeIntrinsics& pinhole);

// The pair's relative pose by fundamental matrix and pose recovery, or, with calibrated_frame_seed, by the
// calibrated frame seed (one "[sfm-seed-candidate]" line per call). Failures: "MISSING_INTRINSICS",
// "NOT_ENOUGH_CORRESPONDENCES", "F_...", "RECOVER_...", the calibrated frame seed's codes,
// "TOO_FEW_COMMON_ROBUST_INLIERS", "TAG_DEPENDENT_FINAL_INLIERS_REQUIRE_FOUR_TAGS".
SeedGeometryEvaluation evaluateGeometry(const SeedPairCandidate& candidate, std::span<const Track> tracks,
                                        const SeedCoordinateView& coordinates, const PinholeByImage& pinhole_by_image,
                                        const SfmFrameCalibrationByImage& metashape_by_image = {},
                                        bool calibrated_frame_seed = false);


// Resects every other image with pinhole intrinsics and a size against the evaluation's seed points
// (points in front of both cameras) and keeps the best scoring one; the lower id wins ties.
SeedThirdViewCheck evaluateThirdView(const SeedGeometryEvaluation& evaluation, std::span<const Track> tracks,
                                     const SeedCoordinateView& coordinates, const PinholeByImage& pinhole_by_image,
                                     std::span<const std::pair<std::uint64_t, std::uint64_t>> image_sizes);

// What one evaluated candidate pair showed.
struct StandaloneSeedCandidateReport {
  std::int32_t image_a = -1;                     // first image of the pair
  std::int32_t image_b = -1;                     // second image of the pair
  double proxy_score = 0.0;                      // the pair scorer's score
  double two_view_score = 0.0;                   // score of the two-view geometry
  double third_view_score = 0.0;                 // score of the third view; 0 when none was found
  double final_score = 0.0;                      // the ranking score
  std::int32_t shared_tracks = 0;                // correspondences of the pair
  std::int32_t fundamental_inliers = 0;          // inliers of the fundamental matrix
  std::int32_t recover_pose_inliers = 0;         // inliers of the pose recovery
  std::int32_t common_robust_inliers = 0;        // inliers of both
  double support = 0.0;                          // evidence weight of the common inliers
  double ratio = 0.0;                            // support over the pair's total weight
  double angle_p25 = 0.0;                        // 25th percentile triangulation angle, degrees
  double angle_median = 0.0;                     // median triangulation angle, degrees
  double reprojection_p95_px = 0.0;              // 95th percentile reprojection error, pixels
  double homography_ratio = 0.0;                 // homography inliers over the support
  std::int32_t third_image = -1;                 // the third view, -1 when none
  std::int32_t third_correspondences = 0;        // its 2D-3D correspondences
  std::int32_t third_pnp_inliers = 0;            // its correspondences reprojecting within the gate
  double third_inlier_ratio = 0.0;               // third_pnp_inliers over third_correspondences
  double third_reprojection_p95_px = 0.0;        // its 95th percentile reprojection error, pixels
  std::int32_t calibration_validated_points = 0;  // seed points (selected report only)
  std::string geometry_model = "normalized_frame";  // "normalized_frame" or "central_unit_bearing"
  bool selected = false;                         // the pair of the result
  std::string failure;                           // evaluation or third-view failure; empty when none
};

struct StandaloneQualitySeedResult {
  bool success = false;                          // a seed was built
  std::string failure_reason;                    // reason code when not successful
  std::int32_t image_a = -1;                     // seed pair, first camera at the identity pose
  std::int32_t image_b = -1;                     // seed pair, second camera
  std::int32_t third_image = -1;                 // the third image that confirmed the pair
  std::int32_t shared_tracks = 0;                // correspondences of the pair
  std::int32_t essential_inliers = 0;            // robust two-view inliers
  std::int32_t third_pnp_inliers = 0;            // third-view inliers
  std::int32_t calibration_validated_points = 0;  // number of seed points
  std::string geometry_model = "normalized_frame";  // "normalized_frame" or "central_unit_bearing"
  std::vector<RegisteredCamera> cameras;         // the two seed cameras
  std::vector<TriangulatedPoint> points;         // the seed points
  std::uint64_t point_track_id_canonical_hash = base::kFnv1aBasis;  // over the sorted track ids
  std::uint64_t point_state_canonical_hash = base::kFnv1aBasis;     // over the sorted ids and positions
  std::uint64_t camera_state_canonical_hash = base::kFnv1aBasis;    // over the sorted cameras and poses
  std::vector<StandaloneSeedCandidateReport> candidate_reports;    // one per evaluated candidate
};

// The seed over the owner images (strictly ascending, at least two): owner tracks and their
// covisibility, then, when no owner image has a fisheye calibration in metashape_by_image, the
// normalized-frame pipeline: scored pairs, up to maximum_proxy_candidates geometry evaluations (by
// fundamental matrix, or by the calibrated frame seed with calibrated_frame_seed) and up to
// maximum_third_view_candidates third-view checks on at most maximum_workers threads, the final
// ranking, the two cameras (the first at the identity pose), the seed points, the reports and the
// hashes. A forced pair (both ids non-negative owner images) is the only candidate. Owners with a
// fisheye calibration take the central unit-bearing path (geometry_model "central_unit_bearing"): the
// hierarchical mini-group seed over the owners, with the verified pair matches when there are any.
// Normalized failure: "NO_VALID_GEOMETRY_SEED".
// image_sizes and pinhole_by_image cover every canonical image; metashape_by_image is empty or does.
// The result is reset, filled and returned.
StandaloneQualitySeedResult& initializeStandaloneQualitySeed(
    StandaloneQualitySeedResult& result, std::span<const std::int32_t> sorted_image_ids, std::span<const Track> tracks,
    const CovisibilityReport& covisibility, std::span<const PairwiseMatches> verified_pair_matches,
    const SfmKeypointMap& keypoints, const PinholeByImage& pinhole_by_image,
    const SfmFrameCalibrationByImage& metashape_by_image,
    std::span<const std::pair<std::uint64_t, std::uint64_t>> image_sizes, std::int32_t forced_image_a,
    std::int32_t forced_image_b, std::uint64_t maximum_proxy_candidates, std::uint64_t maximum_third_view_candidates,
    std::int32_t maximum_workers, bool calibrated_frame_seed);

// The same with no pair matches, no frame calibrations and the fundamental-matrix evaluation.
StandaloneQualitySeedResult initializeStandaloneQualitySeed(
    std::span<const std::int32_t> sorted_image_ids, std::span<const Track> tracks,
    const CovisibilityReport& covisibility, const SfmKeypointMap& keypoints, const PinholeByImage& pinhole_by_image,
    std::span<const std::pair<std::uint64_t, std::uint64_t>> image_sizes, std::int32_t forced_image_a,
    std::int32_t forced_image_b, std::uint64_t maximum_proxy_candidates, std::uint64_t maximum_third_view_candidates,
    std::int32_t maximum_workers);

// One coordinate list per canonical image, filled for the owner images: the image's dense list when
// it is not empty, else its sparse row, which must hold every keypoint below its entry count.
std::vector<std::vector<std::pair<double, double>>> denseCoordinates(std::span<const std::int32_t> owner_images,
                                                                    std::uint64_t canonical_image_count,
                                                                    const SfmKeypointMap& keypoints);

// Overwrites the three hashes: FNV-1a from the program's basis over 8-byte little-endian words (ids
// sign-extended, doubles as their bit patterns), points in ascending track id order and cameras in
// ascending image id order. The lists themselves keep their order.
void populateSeedStateHashes(StandaloneQualitySeedResult* result);

// The central unit-bearing path of the seed (owners with a fisheye calibration) runs the hierarchical
// mini-group seed: its configuration from the seed's own limits (the third-view maximum as the primary
// candidates, the proxy maximum as the candidate cut) and the forced pair.
HierarchicalMiniGroupSeedConfig centralSeedConfig(std::int32_t forced_image_a, std::int32_t forced_image_b,
                                                  std::uint64_t maximum_proxy_candidates,
                                                  std::uint64_t maximum_third_view_candidates);

// Copies a hierarchical seed into the seed result (geometry model "central_unit_bearing"): the pair, its
// figures, cameras and points, and one report per hierarchical candidate report, in its order. The
// hashes are left to populateSeedStateHashes.
void copyHierarchicalSeed(const HierarchicalMiniGroupSeedResult& seed, StandaloneQualitySeedResult* result);

}  // namespace halvestra::algorithms::sfm
