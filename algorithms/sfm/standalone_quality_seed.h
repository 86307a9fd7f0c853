#pragma once

// The standalone-quality seed of an incremental reconstruction: the two registered cameras it starts
// from (the first at the identity pose), the seed points, the figures that justified the pair, a report
// per evaluated candidate pair and three canonical hashes of the seed state, so two runs can be compared
// by their log lines alone.
//
//   StandaloneQualitySeedResult seed = ...;
//   populateSeedStateHashes(&seed);   // after the cameras and points are final

#include <cstdint>
#include <string>
#include <vector>

#include "algorithms/sfm/sfm_engine_records.h"
#include "base/core/fnv1a.h"

namespace halvestra::algorithms::sfm {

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

// Overwrites the three hashes: FNV-1a from the program's basis over 8-byte little-endian words (ids
// sign-extended, doubles as their bit patterns), points in ascending track id order and cameras in
// ascending image id order. The lists themselves keep their order.
void populateSeedStateHashes(StandaloneQualitySeedResult* result);

}  // namespace halvestra::algorithms::sfm
