#pragma once

// The observational geometry audit of one camera-insertion candidate: its evidence tracks under a
// candidate pose and a set of points, checked against every observation (the candidate's own and each
// anchor's), tallied into populations and written as "[camera-insertion-population]",
// "[camera-insertion-population-tracks]" and "[camera-insertion-population-end]" lines on standard
// output, each ending in "mode=observational_only". Nothing else changes.
//
// Populations of observations are keyed by (cohort text, image id): ("all", -1), (cohort, -1) and
// (cohort, image). Populations of tracks are keyed by text: "all", the cohort ("old_a" with an existing
// point, else "new_a", followed by the anchor count) and the anchor-set key (the cohort, "_anchors" and
// "_<id>" per anchor image in ascending order).
//
//   logCameraInsertionGeometryAudit("bundle_optimized_metric_pnp", evidence, pose, points, registered,
//                                   calibrations, 3.0, 4.0, reference_points);
//
// Also projectionError, the per-observation reprojection check shared with the bundle proposals.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "algorithms/sfm/calibration/camera_insertion_calibration.h"
#include "algorithms/sfm/dataset/sfm_engine_records.h"
#include "algorithms/sfm/geometry/camera_insertion_geometry.h"
#include "algorithms/sfm/insertion/camera_insertion_evidence.h"

namespace halvestra::algorithms::sfm {

struct ProjectionError {
  bool valid = false;      // the point projected
  bool behind = false;     // it lies behind the camera (frame projection)
  double error_px = -1.0;  // length of the reprojection residual, -1 when not valid
};

// The reprojection check of a point at an observed pixel through projectionResidual.
ProjectionError projectionError(const InsertionPose& pose, const InsertionVector3& point,
                                const CentralCameraCalibration& calibration, const std::array<double, 2>& pixel);

// One population of observations.
struct AuditPopulationStats {
  std::uint64_t observations = 0;     // observations counted
  std::uint64_t behind = 0;           // not valid, behind the camera
  std::uint64_t numerical = 0;        // not valid otherwise
  std::uint64_t inliers = 0;          // valid with error_px <= gate_px
  double weighted_robust_cost = 0.0;  // sum of weight x Huber(error_px) over the valid
  double valid_weight = 0.0;          // sum of the evidence weights of the valid
  std::vector<double> errors_px;      // error_px of the valid, in visiting order
};

// One population of tracks.
struct AuditTrackCohortStats {
  std::uint64_t tracks = 0;
  std::uint64_t all_valid = 0;                  // every observation valid
  std::uint64_t all_observations_inliers = 0;   // every observation valid and within the gate
  std::uint64_t all_observations_le_8px = 0;    // all valid, largest error <= 8 px
  std::uint64_t all_observations_le_16px = 0;   // all valid, largest error <= 16 px
  std::uint64_t old_xyz_exact = 0;              // audited point equal to the existing point
  std::uint64_t reference_xyz_exact = 0;        // audited point equal to the reference point
  std::vector<double> largest_errors_px;        // largest error of each all-valid track
  std::vector<double> old_motion;               // distance to the existing point, tracks that had one
  std::vector<double> reference_motion;         // distance to the reference point, tracks that have one
};

// The tally of one audit, ordered as the lines are written.
struct CameraInsertionGeometryAuditTally {
  std::map<std::pair<std::string, std::int32_t>, AuditPopulationStats> populations;
  std::map<std::string, AuditTrackCohortStats> track_cohorts;
};

// "old_a<k>" or "new_a<k>" of an evidence track with k anchors.
std::string auditTrackCohort(const CameraInsertionEvidenceTrack& track);
// The cohort, "_anchors", then "_<image id>" per anchor in ascending image id.
std::string auditAnchorSetKey(const CameraInsertionEvidenceTrack& track);

// Counts every observation of every evidence track into the tally. A repeated track id among the points
// or the reference points, an evidence track without a point, or an observation image without a pose
// (the candidate's pose replaces a registered one of the same image) or without a calibration group
// raises RuntimeAssertError.
CameraInsertionGeometryAuditTally tallyCameraInsertionGeometryAudit(
    const CameraInsertionEvidence& evidence, const InsertionPose& candidate_pose,
    const std::vector<TriangulatedPoint>& points, const std::vector<RegisteredCamera>& registered,
    const CameraInsertionCalibrationState& calibrations, double huber_px, double gate_px,
    const std::vector<TriangulatedPoint>& reference_points);

// Tallies and writes the audit lines of the stage on standard output.
void logCameraInsertionGeometryAudit(const std::string& stage, const CameraInsertionEvidence& evidence,
                                     const InsertionPose& candidate_pose,
                                     const std::vector<TriangulatedPoint>& points,
                                     const std::vector<RegisteredCamera>& registered,
                                     const CameraInsertionCalibrationState& calibrations, double huber_px,
                                     double gate_px, const std::vector<TriangulatedPoint>& reference_points);

}  // namespace halvestra::algorithms::sfm
