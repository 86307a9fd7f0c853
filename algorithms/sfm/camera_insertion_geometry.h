#pragma once

// Geometric routines shared by camera insertion and the bundle adjustments that use its calibrations.

#include "algorithms/sfm/camera_model.h"

namespace halvestra::algorithms::sfm {

// Undistorts a pixel through a calibration whose principal point is an absolute pixel position: the
// principal point is moved to the camera model's centre-offset form (cx - width / 2, cy - height / 2)
// and the pixel is undistorted by undistortFramePixel. False (outputs untouched) when that fails.
bool undistortPixelWithAbsolutePrincipalPoint(const CentralCameraCalibration& calibration, double u, double v,
                                              const FrameUndistortOptions& options, double* x, double* y);

}  // namespace halvestra::algorithms::sfm
