#pragma once

// Geometric routines shared by camera insertion and the bundle adjustments that use its calibrations.

#include <array>

#include "algorithms/sfm/camera_model.h"

namespace halvestra::algorithms::sfm {

// Undistorts a pixel through a calibration whose principal point is an absolute pixel position: the
// principal point is moved to the camera model's centre-offset form (cx - width / 2, cy - height / 2)
// and the pixel is undistorted by undistortFramePixel. False (outputs untouched) when that fails.
bool undistortPixelWithAbsolutePrincipalPoint(const CentralCameraCalibration& calibration, double u, double v,
                                              const FrameUndistortOptions& options, double* x, double* y);

// The normalized point and the unit bearing of an observed pixel through a calibration whose principal
// point is an absolute pixel position (50 iterations, tolerance 1e-10). Frame: normalized = (x/z, y/z)
// of the bearing, whose z must exceed 1e-12 (RuntimeAssertError otherwise); fisheye: the camera model's
// undistorted point. False when the pixel does not unproject. Both outputs are required.
bool observationDirections(const CentralCameraCalibration& calibration, const std::array<double, 2>& pixel,
                           std::array<double, 2>* normalized, std::array<double, 3>* unit_bearing);

}  // namespace halvestra::algorithms::sfm
