#pragma once

// How well one camera-insertion candidate's evidence pins down its pose, and the two helpers the bundle
// proposals of a candidate share with it:
//
//   selectSpatialEvidenceTrackIndices  every fiducial track plus natural tracks taken round robin over a
//                                      6 x 6 grid of the candidate image, up to a limit;
//   triangulateEvidenceTrack           a first point for one evidence track from the candidate pose and
//                                      the anchor whose ray is the most oblique to the candidate's;
//   computePoseInformation             the 6 x 6 information matrix of the candidate pose with every
//                                      track's point eliminated (Schur complement), summarised by its
//                                      eigenvalues, numerical rank and condition number.
//
//   const CameraInsertionPoseInformation information = computePoseInformation(
//       evidence, pose, points_by_track, registered_by_image, calibrations, 3.0, 0);
//   if (information.rank < 6) { reject(); }
//
// Derivatives are central finite differences of the reprojection residual (steps of 1e-6 radians, or
// 1e-6 of the scene scale), so any camera model of the calibration state works. All functions only read
// their inputs and may run for several candidates at once. Broken preconditions raise
// RuntimeAssertError.

#include <array>
#include <cstdint>
#include <vector>

#include "algorithms/sfm/calibration/camera_insertion_calibration.h"
#include "algorithms/sfm/geometry/camera_insertion_geometry.h"
#include "algorithms/sfm/insertion/camera_insertion_evidence.h"
#include "algorithms/sfm/insertion/camera_insertion_initializers.h"

namespace halvestra::algorithms::sfm {

// Grid of the spatial track selection: kSpatialEvidenceGridSize x kSpatialEvidenceGridSize cells.
inline constexpr std::int32_t kSpatialEvidenceGridSize = 6;

struct CameraInsertionPoseInformation {
  double scale = 1e-6;                   // scene scale of the perturbations: median distance to the registered centres, >= 1e-6
  std::array<double, 6> eigenvalues{};   // of the information matrix, ascending, each >= 0
  std::int32_t rank = 0;                 // eigenvalues above 1e-8 x the largest
  double condition = -1.0;               // largest / smallest; +inf when the smallest is not above 1e-8 x the largest;
                                         // -1 when the largest is not positive
  std::int32_t tracks = 0;               // tracks whose contribution entered the matrix
};

// Indices into evidence.tracks: every index in order when the limit is 0 or at least the natural track
// count; otherwise the fiducial tracks in order, then min(limit, natural) natural tracks taken one per
// grid cell per pass over cells 0 .. 35 (column = trunc(6 x / width) clamped to 0 .. 5, row likewise;
// cell = column + 6 row), not re-sorted. The candidate's calibration group must exist with a positive
// size when the grid is used.
std::vector<std::uint64_t> selectSpatialEvidenceTrackIndices(const CameraInsertionEvidence& evidence,
                                                             const CameraInsertionCalibrationState& calibrations,
                                                             std::uint64_t limit);

// Midpoint of the closest points of the candidate ray and the ray of the anchor with the largest
// 1 - cos^2 to it (first on ties, only if positive), both depths taken as magnitudes and raised to at
// least 0.001 of the baseline; nearly parallel rays (sine squared below 1e-8) use 10 baselines on both.
// False without such an anchor or with a non-finite depth or point (the point is written either way
// once the depths are finite). A null output or an anchor that is not registered raises
// RuntimeAssertError.
bool triangulateEvidenceTrack(const CameraInsertionEvidenceTrack& track, const InsertionPose& candidate_pose,
                              const RegisteredCameraIndex& registered, InsertionVector3* point);

// The pose information of the candidate at the pose, over the tracks that selectSpatialEvidenceTrackIndices
// picks with track_limit (0: all). Every selected track must be in points_by_track and every observation
// image must be registered (the candidate excepted) and have a calibration group. Observations are
// Huber-weighted (delta / |r| above delta) times the track's evidence weight. Tracks that do not project
// or whose point block is singular are left out; nothing fails as a whole.
CameraInsertionPoseInformation computePoseInformation(const CameraInsertionEvidence& evidence,
                                                      const InsertionPose& candidate_pose,
                                                      const PointIndex& points_by_track,
                                                      const RegisteredCameraIndex& registered,
                                                      const CameraInsertionCalibrationState& calibrations,
                                                      double huber_delta_px, std::uint64_t track_limit);

// True when minimum_tracks is not 0 and track_count reaches it: the track limits of the large-graph hint
// apply.
bool largeGraphHintApplies(std::uint64_t minimum_tracks, std::uint64_t track_count);

// The eigenvalues of a symmetric 6 x 6 matrix (row-major, overwritten) by at most 128 Jacobi rotations,
// each on the largest off-diagonal entry (the first of equal ones), stopping below 1e-12; negative or NaN
// diagonal entries become 0; ascending.
std::array<double, 6> symmetricEigenvalues6(std::array<double, 36>& matrix);

double dot3(const InsertionVector3& a, const InsertionVector3& b);

}  // namespace halvestra::algorithms::sfm
