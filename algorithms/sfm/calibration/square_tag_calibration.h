#pragma once

// Square-tag calibration: the focal length f and first radial coefficient k1 of one calibration owner,
// fitted from the square fiducial tags seen in its images before alignment. For every (f, k1) of a fixed
// grid (13 focal steps of 1.1 around the initial f, 7 radial values) the pose of every tag observation is
// solved and eliminated (both planar branches, refined by Levenberg-Marquardt), and the summed squared
// corner error forms a profile. The grid winner is taken only when the profile is coherent: the initial
// focal lies outside the confidence region, the minimum is bracketed, the even-id and odd-id halves of the
// tags agree, the winner is off the grid's edge and the distortion stays invertible over the image.
// Otherwise the input calibration stays and the reasons are reported.
//
//   const SquareTagCalibrationResult fit = calibrateFromSquareTags(owner_calibration, observations);
//   log("Square calibration owner=" + owner + " " + policySummary(fit));
//   if (fit.accepted) { owner_calibration = fit.calibration; }
//
// Calls are independent and keep no state; callers run several owners at once.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "algorithms/sfm/core/camera_model.h"

namespace halvestra::algorithms::sfm {

// One detected square tag in one image.
struct SquareTagObservation {
  std::int32_t family = 0;                      // fiducial family id
  std::int32_t tag_id = 0;                      // tag id within the family
  std::uint64_t image_index = 0;                // image the tag was seen in
  std::array<std::array<double, 2>, 4> corners{};  // corner pixels in the detector's corner order
};

// One grid point of the profile.
struct SquareTagProfileEntry {
  std::int32_t exponent = 0;            // the focal is the initial f times 1.1^exponent
  double f = 0.0;                       // focal length, pixels
  double k1 = 0.0;                      // radial coefficient
  std::array<double, 3> sse{};          // pose-eliminated squared error (px^2) of folds 0 (all), 1 (even), 2 (odd)
};

struct SquareTagCalibrationResult {
  bool accepted = false;                            // f and k1 were transferred
  CentralCameraCalibration calibration;             // the input, with f and k1 replaced when accepted
  std::string reason;                               // one code or a comma-separated list of rejections
  std::uint64_t input = 0;                          // observations given
  std::uint64_t admitted = 0;                       // observations kept
  std::uint64_t invalid = 0;                        // observations failing the validity test
  std::uint64_t duplicate = 0;                      // observations of a duplicated identity
  std::array<std::uint64_t, 3> fold_observations{};  // admitted observations per fold
  std::array<std::uint64_t, 3> fold_identities{};    // distinct admitted identities per fold
  std::array<std::vector<std::int32_t>, 3> fold_confidence_exponents;  // exponents in each confidence region
  std::array<SquareTagProfileEntry, 3> fold_best{};  // entry with the smallest sse of each fold
  std::array<double, 3> fold_initial_f_profile_sse{};  // smallest sse of each fold at exponent 0
  std::array<double, 3> fold_confidence_delta_sse{};   // each fold's cut-off above its best sse
  std::vector<SquareTagProfileEntry> profile;        // exponent ascending, k1 in grid order
  SquareTagProfileEntry winner;                      // smallest fold-0 sse (the proposal)
  double seconds = 0.0;                              // elapsed time of the call
};

// The fitted calibration is the frame calibration of the calibration state: principal point in pixels
// from the top-left corner. A non-positive size or a focal that is not finite and positive raises
// RuntimeAssertError. Reasons: "UNSUPPORTED_PRIOR_KEEP_INPUT", "INSUFFICIENT_INDEPENDENT_SQUARES_KEEP_INPUT",
// "INVALID_GRID_KEEP_INPUT", "NO_FINITE_POSE_PROFILE_KEEP_INPUT", "fold<i>:INITIAL_NOT_EXCLUDED",
// "fold<i>:UNBRACKETED", "fold<i>:DISAGREEMENT", "GRID_BOUNDARY", "NONINVERTIBLE_IMAGE_DOMAIN", or
// "ACCEPTED_COHERENT_F_K1".
SquareTagCalibrationResult calibrateFromSquareTags(const CentralCameraCalibration& initial,
                                                   std::span<const SquareTagObservation> observations);

// The smallest squared corner reprojection error of the unit-square tag over its solved planar poses,
// or +infinity when no pose survives. camera_matrix is row-major; distortion is (k1, k2, p1, p2, k3).
double poseEliminatedError(const SquareTagObservation& observation, const std::array<double, 9>& camera_matrix,
                           const std::array<double, 5>& distortion);

// A fold's confidence cut-off above its best sse: max(best / max(1, 2n - 2), 0.0625) * 3.841 for n
// admitted observations.
double squareTagConfidenceDelta(double best_sse, std::uint64_t observations);

// One line of key=value pairs describing the result.
std::string policySummary(const SquareTagCalibrationResult& result);

}  // namespace halvestra::algorithms::sfm
