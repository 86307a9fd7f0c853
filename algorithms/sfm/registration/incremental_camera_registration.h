#pragma once

// PnP registration of the next camera: one more image is posed against the already triangulated
// points by PnP with RANSAC. Two variants share one result record:
//
// - registerNextCameraWithKeypointsMetashape reads pixels through each image's camera-model
//   calibration (a fallback pinhole for images without one), attempts every valid candidate, keeps
//   the best pose and weighs correspondences by their track's evidence;
// - registerNextCameraWithKeypointsPerImage reads pixels through per-image pinhole intrinsics, attempts
//   the candidates best first and stops at the first success; with a registration track index it
//   touches only the candidate image's tracks.
//
//   const RegistrationTrackIndex index = buildRegistrationTrackIndex(tracks);
//   const CameraRegistrationResult registered = registerNextCameraWithKeypointsPerImage(
//       cameras, good_points, tracks, candidates, pinhole_by_image, keypoints, config, &index);
//   if (registered.success) { cameras.push_back({registered.image_id, registered.pose}); }
//
// Both run on the caller's thread and report expected failures in the result. When the environment
// asks for it (HALVESTRA_DEBUG_PNP_CANDIDATE_DUMP = "1", "all" or one image id, optionally with
// HALVESTRA_DEBUG_PNP_CANDIDATE_DUMP_DIR), every PnP attempt is also written as one CSV file.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "algorithms/sfm/core/camera_model.h"
#include "algorithms/sfm/dataset/sfm_engine_records.h"
#include "algorithms/sfm/dataset/sfm_keypoint_map.h"
#include "algorithms/sfm/geometry/pnp_solver.h"
#include "algorithms/sfm/tracks/track_builder.h"

namespace halvestra::algorithms::sfm {

// A 3D point as registration takes it.
struct TrackPoint {
  std::int32_t track_id = -1;  // the point's track
  double x = 0.0;              // world position
  double y = 0.0;
  double z = 0.0;

  friend bool operator==(const TrackPoint&, const TrackPoint&) = default;
};

// --- Registration track index ------------------------------------------------------------------------

// One track seen by an image.
struct RegistrationTrackEntry {
  std::int32_t track_id = 0;     // the track's id
  std::uint64_t keypoint_id = 0;  // keypoint of the track's first observation in the image
  const Track* track = nullptr;  // the track itself, not owned
};

// Image id -> the tracks that see it, ascending track id (then keypoint id). Valid only while the
// track vector it was built from lives unchanged; read-only once built.
using RegistrationTrackIndex = std::unordered_map<std::int32_t, std::vector<RegistrationTrackEntry>>;

// A track id or image index above the int32 range or a repeated track id raises RuntimeAssertError.
RegistrationTrackIndex buildRegistrationTrackIndex(const std::vector<Track>& tracks);

// The image's entries, or null when no track sees it.
const std::vector<RegistrationTrackEntry>* findRegistrationTracks(const RegistrationTrackIndex& index,
                                                                  std::int32_t image_id);

// --- PnP candidate dump --------------------------------------------------------------------------------

// Whether HALVESTRA_DEBUG_PNP_CANDIDATE_DUMP asks for the image: "1" or "all" for every image, else the
// image id in plain decimal or zero-padded to four digits; unset, empty or "0" for none.
bool pnpCandidateDumpRequested(std::int32_t image_id);

// Writes one PnP attempt as "pnp_candidate_seq_NNNNN_img_NNNN_attempt_NNNN.csv" into
// HALVESTRA_DEBUG_PNP_CANDIDATE_DUMP_DIR (else the current directory) when the switch asks for the image;
// the name is made only of the process-wide sequence number, the image id and the attempt number. A
// directory that cannot be created or a file that cannot be opened is logged and the dump skipped.
// Lists of different lengths raise RuntimeAssertError.
void dumpPnpCandidateIfRequested(std::int32_t image_id, std::int32_t attempt, std::span<const std::int32_t> track_ids,
                                 std::span<const geometry::Point3> points_3d, std::span<const geometry::Point2> points_2d,
                                 const geometry::PnpResult& pnp_result);

// --- Registration -------------------------------------------------------------------------------------

inline constexpr std::int32_t kMaximumPnpRansacIterations = 100;

// Image id -> keypoint id -> pixel position (u, v).
using RegistrationKeypointMap =
    std::unordered_map<std::int32_t, std::unordered_map<std::uint64_t, geometry::Point2>>;

// The keypoint table in registration form: every dense and sparse position (a dense entry wins).
RegistrationKeypointMap makeRegistrationKeypointMap(const SfmKeypointMap& keypoints);

struct CameraRegistrationConfig {
  std::int32_t min_corr = 12;                // least correspondences (frame model: weighted) of a candidate
  double pnp_reprojection_error_px = 4.0;    // RANSAC inlier threshold, pixels
  std::int32_t min_inliers = 12;             // least PnP inliers (weighted support with evidence)
  std::uint64_t pnp_seed = 2391;             // RANSAC seed of every attempt
  geometry::PnpSolver pnp_solver = geometry::PnpSolver::OpenCvCurrent;  // PnP method
  bool pnp_good_point_filter = false;        // only usable points become correspondences
  std::int32_t pnp_max_iterations = 100;     // RANSAC iteration cap, 1 .. kMaximumPnpRansacIterations
  bool pnp_opencv_epnp = false;              // the OpenCV default method runs EPnP inside RANSAC
  bool pnp_refine_inliers = false;           // the OpenCV default method refines on its inliers
};

// One scored candidate.
struct CameraRegistrationCandidate {
  std::int32_t image_id = -1;        // the candidate image
  std::int32_t corr = 0;             // points whose track the image observes
  std::int32_t eligible = 0;         // of those: finite (frame model: within the bound) and unconflicted
  double weighted_corr = 0.0;        // frame model: evidence weight over corr
  double eligible_weight = 0.0;      // frame model: evidence weight over eligible
  std::int32_t behind = 0;           // always 0
  std::int32_t conflict = 0;         // points of corr whose track is in conflict
  std::int32_t nonfin = 0;           // points of corr that failed the coordinate test
  std::int32_t inliers = -1;         // PnP inliers; -1 until attempted (pinhole scoring sets 0)
  std::int32_t pnp_in = 0;           // correspondences handed to the PnP
  double inlier_weight = 0.0;        // the PnP's inlier evidence weight
  std::uint64_t inlier_groups = 0;   // distinct fiducial groups among the inliers
  std::int32_t und = 0;              // correspondences the calibration can undistort (else pnp_in)
  std::array<double, 7> pose{1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};  // qw, qx, qy, qz, Cx, Cy, Cz on success
  std::string reject_reason;         // empty: valid (before the attempts) or solved (after)
  bool selected = false;             // the registered candidate
};

struct CameraRegistrationResult {
  bool success = false;                               // a camera was registered
  std::int32_t image_id = -1;                         // the registered image
  std::array<double, 7> pose{1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};  // its pose, camera to world
  std::vector<CameraRegistrationCandidate> candidates;  // scored candidates, candidate-list order
  std::string failure_reason;                         // the reason code on failure
  std::int32_t result_code = 0;                       // 0 registered, 2 failed, 3 nothing registrable
  double elapsed_seconds = 0.0;                       // wall time of the call
};

// Frame-model registration. frame_calibrations are the camera-model calibrations by image (principal
// point as an offset from the image centre); fallback_pinhole serves images without one. A
// pnp_max_iterations outside 1 .. 100 raises RuntimeAssertError.
CameraRegistrationResult registerNextCameraWithKeypointsMetashape(
    const std::vector<RegisteredCamera>& registered_cameras, const std::vector<TrackPoint>& points,
    const std::vector<Track>& tracks, const std::vector<std::int32_t>& candidate_image_ids,
    const geometry::PinholeIntrinsics& fallback_pinhole, const RegistrationKeypointMap& keypoints_by_image,
    const std::unordered_map<std::int32_t, CentralCameraCalibration>& frame_calibrations,
    const CameraRegistrationConfig& config);

// Pinhole registration. points must have non-negative, strictly increasing track ids (RuntimeAssertError
// otherwise); with a track index the tracks vector is not read.
CameraRegistrationResult registerNextCameraWithKeypointsPerImage(
    const std::vector<RegisteredCamera>& registered_cameras, const std::vector<TrackPoint>& points,
    const std::vector<Track>& tracks, const std::vector<std::int32_t>& candidate_image_ids,
    const std::unordered_map<std::int32_t, geometry::PinholeIntrinsics>& pinhole_by_image,
    const RegistrationKeypointMap& keypoints_by_image, const CameraRegistrationConfig& config,
    const RegistrationTrackIndex* registration_track_index);

}  // namespace halvestra::algorithms::sfm
