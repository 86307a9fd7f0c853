#pragma once

// The scoped local bundle adjustment that follows each camera admission, and the admission's pairwise
// rotation evidence.
//
// runLocalBundleAdjustment refines the neighbourhood of a newly admitted camera: the new camera, the
// registered cameras that share triangulated tracks with it and the points seen at least twice among
// them, with the calibration held fixed, under its own gauge; either the pinhole model with one shared
// intrinsics block or the frame model with one frame calibration per image. The caller adopts the
// refined poses and points only when `success` is set, and judges the admission by the new-camera
// report. One "[local-ba]" line goes to the standard error stream after every solve.
//
// checkAdmissionPairwiseConsistency sets the admitted camera's rotation beside two-view relative poses
// estimated from the keypoints it shares with each other registered camera, and returns the pairwise
// consistency classifier's verdict.
//
//   const LocalBaResult local = runLocalBundleAdjustment(input, config);
//   if (local.success) { adopt(local.cameras, local.points); }

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "algorithms/sfm/ba/ba_backend.h"
#include "algorithms/sfm/core/camera_model.h"
#include "algorithms/sfm/dataset/sfm_engine_records.h"
#include "algorithms/sfm/dataset/sfm_keypoint_map.h"
#include "algorithms/sfm/engine/pairwise_consistency_support.h"
#include "algorithms/sfm/geometry/opencv_adapter/opencv_geometry_adapter.h"
#include "algorithms/sfm/tracks/track_builder.h"

namespace halvestra::algorithms::sfm {

struct LocalBaInput {
  std::int32_t new_image_id = -1;          // the camera just admitted
  std::vector<RegisteredCamera> cameras;   // every registered camera (camera to world)
  std::vector<TriangulatedPoint> points;   // every triangulated point
  std::vector<Track> tracks;               // every track
  SfmKeypointMap keypoints;                // keypoint positions and correspondence weights
  geometry::PinholeIntrinsics intrinsics;  // shared pinhole f, cx, cy, k1, k2 (absolute principal point)
  // Frame model: each image's calibration (principal point as an offset from the image centre).
  std::unordered_map<std::int32_t, CentralCameraCalibration> frame_calibrations;
};

struct LocalBaConfig {
  ba::BaBackendKind backend = ba::BaBackendKind::Ceres;  // back end of the solve
  std::int32_t include_neighbors = 1;   // at least 1: the new camera's covisible cameras join the scope
  std::int32_t max_iterations = 100;    // solver iteration limit
  double function_tolerance = 1e-6;     // solver function tolerance
  double huber_delta = 3.0;             // Huber delta, pixels
  std::int32_t min_points = 3;          // fewest scope points
  std::int32_t min_cameras = 2;         // fewest scope cameras
  bool admission = false;               // admission gauge (the new camera stays free) and the long log line
  std::int32_t camera_model = 0;        // 1: frame model with per-image calibrations; else pinhole
};

// The new camera's part of the run.
struct LocalBaNewCameraReport {
  std::int32_t image_id = -1;           // the new camera
  std::int32_t new_cam_obs = 0;         // its observations in front of it after the solve
  std::int32_t behind = 0;              // its observations not in front
  double median_px = -1.0;              // median pixel error of those in front
  double p95 = -1.0;                    // 95th-percentile pixel error
  double pose_delta_t = 0.0;            // distance its centre moved
  double pose_delta_R = 0.0;            // its rotation change, degrees
  bool pose_constant = false;           // its pose block was held constant
  std::array<double, 4> before_q{};     // input quaternion (camera to world)
  std::array<double, 3> before_t{};     // input centre
  std::array<double, 4> after_q{};      // solved pose block quaternion, in the block's convention
  std::array<double, 3> after_t{};      // solved pose block translation, in the block's convention
  std::array<double, 4> up_q{};         // written-back quaternion (camera to world)
  double trace = 0.0;                   // sum of the element-wise products of the rotations before and after
};

enum LocalBaStatusCode : std::int32_t {
  kLocalBaSuccess = 0,
  kLocalBaScopeRefused = 2,    // scope or calibration refused
  kLocalBaNoObservation = 3,   // no factor could be added
  kLocalBaSolveFailed = 6,     // the solve failed or gave an unusable solution
};

struct LocalBaResult {
  bool success = false;                        // converged or stopped with a usable solution
  std::vector<RegisteredCamera> cameras;       // input cameras, refined scope poses on success
  std::vector<TriangulatedPoint> points;       // input points, refined scope points on success
  std::int32_t new_image_id = -1;              // copy of the input's
  std::vector<std::int32_t> scope_image_ids;   // scope cameras, ascending
  std::int32_t scope_points = 0;               // scope points
  std::int32_t observations = 0;               // reprojection factors added
  double initial_cost = 0.0;                   // the solve's initial cost
  double final_cost = 0.0;                     // the solve's final cost
  std::string solver_status;                   // "CONVERGED", "NO_CONVERGENCE" or "FAILURE"
  std::vector<std::string> notes;              // warnings and notes, in order
  std::string gauge;                           // which cameras were fixed
  std::int32_t status_code = 0;                // LocalBaStatusCode
  double elapsed_ms = 0.0;                     // steady-clock time of the call
  LocalBaNewCameraReport new_camera;           // the new camera's report
  std::vector<std::int32_t> fixed_image_ids;   // cameras held constant, in fixing order
  bool new_camera_fixed = false;               // the new camera is among them
  std::string code;                            // failure code; empty on success
};

// Stateless; assertion errors of the model's own checks pass through.
LocalBaResult runLocalBundleAdjustment(const LocalBaInput& input, const LocalBaConfig& config);

// One estimate per other registered camera (input order) from the tracks that observe both cameras
// (the last observation of each camera in a track), normalised with the shared pinhole f, cx, cy, then
// the classifier's verdict. new_rotation is the admitted camera's camera-to-world quaternion.
PairwiseConsistencySupport checkAdmissionPairwiseConsistency(std::int32_t new_image_id,
                                                             const std::array<double, 4>& new_rotation,
                                                             const std::vector<RegisteredCamera>& cameras,
                                                             const std::vector<Track>& tracks,
                                                             const SfmKeypointMap& keypoints,
                                                             const geometry::PinholeIntrinsics& intrinsics,
                                                             const AdmissionPairwiseOptions& options);

// Writes (standard error) the "[admission-pairwise]" lines of a verdict: the summary, with neighbors
// (the registered cameras the new camera was checked against), then one "edge" line per edge that is
// strong or contradicts, in edge order.
void writeAdmissionPairwiseLines(const PairwiseConsistencySupport& verdict, std::int32_t neighbors);

namespace local_ba_detail {

// The solve step, replaceable by tests.
using LocalBaSolver = std::function<ba::BaSolveResult(const ba::BaProblem&, const ba::BaSolveOptions&)>;

LocalBaResult runLocalBundleAdjustmentWithSolver(const LocalBaInput& input, const LocalBaConfig& config,
                                                 const LocalBaSolver& solve);

// The pose estimate of one edge, with the rotations expressed as the classifier compares them.
AdmissionPairwiseEstimate pairwiseEstimate(const RowMajorRotation& new_rotation, const RegisteredCamera& other,
                                           const RelativePoseResult& two_view, std::int32_t correspondences);

}  // namespace local_ba_detail

}  // namespace halvestra::algorithms::sfm
