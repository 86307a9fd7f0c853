#include "algorithms/sfm/camera_insertion_geometry.h"

namespace halvestra::algorithms::sfm {

bool undistortPixelWithAbsolutePrincipalPoint(const CentralCameraCalibration& calibration, double u, double v,
                                              const FrameUndistortOptions& options, double* x, double* y) {
  CentralCameraCalibration centred = calibration;
  centred.cx -= static_cast<double>(calibration.width) * 0.5;
  centred.cy -= static_cast<double>(calibration.height) * 0.5;
  return undistortFramePixel(centred, u, v, options, x, y);
}

}  // namespace halvestra::algorithms::sfm
