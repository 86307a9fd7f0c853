#pragma once

// The calibrated frame seed: the relative pose of a candidate seed pair whose frame calibrations are
// known, proven in pixels. Each correspondence is undistorted into normalized coordinates, the
// essential geometry comes from our own RANSAC around the five-point solver on bearings, and every
// correspondence is triangulated with the found pose; only those in front of both cameras that
// reproject within 3 pixels (mean of the two images) are verified. A pose with fewer than 8 verified
// correspondences, or one that rests on fiducial evidence from fewer than four tags, is reported failed.
//
//   const CalibratedFrameSeed seed = estimateCalibratedFrameSeed(pixels_a, pixels_b, camera_a, camera_b, {});
//   if (seed.failure.empty()) { use(seed.rotation, seed.translation, seed.verified_points); }
//
// Calibrations here hold the principal point in pixels from the image's top-left corner.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "algorithms/sfm/core/camera_model.h"
#include "algorithms/sfm/geometry/opencv_adapter/opencv_geometry_adapter.h"
#include "algorithms/weighted_evidence.h"

namespace halvestra::algorithms::sfm {

// Largest mean reprojection error, in pixels, of a verified correspondence.
inline constexpr double kCalibratedFrameSeedPixelGate = 3.0;

// Frame projection, f > 0, f + b1 > 0 and all 13 intrinsics finite (the size is not checked).
bool validCalibratedFrameSeedCalibration(const CentralCameraCalibration& calibration);

struct CalibratedFrameSeed {
  geometry::Matrix3 rotation{1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0};  // x_b = R x_a + t, row-major
  std::array<double, 3> translation{};              // unit length; set when the relative pose succeeded
  std::vector<std::uint8_t> inlier_mask;            // one per input row, 1 = verified
  std::uint32_t inlier_count = 0;                   // verified rows
  std::string label;                                // left empty here
  geometry::TriangulationResult verified_points;    // verified rows' points (x, y, z, w) and mean pixel errors
  std::vector<std::uint64_t> verified_rows;         // input row of each verified point
  std::int32_t angular_mask_inliers = 0;            // inliers of the relative-pose RANSAC
  std::int32_t unprojection_rejected = 0;           // rows where either pixel failed to undistort
  std::int32_t invalid_depth_or_numeric = 0;        // invertible rows behind a camera or not finite
  std::int32_t pixel_rejected = 0;                  // invertible rows above the pixel gate
  double weighted_support = 0.0;                    // evidence weight of the verified rows
  std::string failure;                              // empty on success
};

// pixels_a[i] and pixels_b[i] are one correspondence (finite pixels); evidence is empty (all natural)
// or one entry per row. Failures: the relative pose's own code, "INSUFFICIENT_RETURNED_POSE_PIXEL_SUPPORT",
// "TAG_DEPENDENT_RETURNED_POSE_REQUIRES_FOUR_TAGS". Mismatched lengths, an invalid calibration or a
// non-finite pixel raise RuntimeAssertError. Writes one "[calibrated-frame-seed]" log line.
CalibratedFrameSeed estimateCalibratedFrameSeed(std::span<const geometry::Point2> pixels_a,
                                                std::span<const geometry::Point2> pixels_b,
                                                const CentralCameraCalibration& calibration_a,
                                                const CentralCameraCalibration& calibration_b,
                                                std::span<const CorrespondenceEvidence> evidence);

}  // namespace halvestra::algorithms::sfm
