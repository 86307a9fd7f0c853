#include "algorithms/sfm/camera_insertion_geometry.h"

#include <cmath>

#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {

bool undistortPixelWithAbsolutePrincipalPoint(const CentralCameraCalibration& calibration, double u, double v,
                                              const FrameUndistortOptions& options, double* x, double* y) {
  CentralCameraCalibration centred = calibration;
  centred.cx -= static_cast<double>(calibration.width) * 0.5;
  centred.cy -= static_cast<double>(calibration.height) * 0.5;
  return undistortFramePixel(centred, u, v, options, x, y);
}

bool observationDirections(const CentralCameraCalibration& calibration, const std::array<double, 2>& pixel,
                           std::array<double, 2>* normalized, std::array<double, 3>* unit_bearing) {
  RASSERT(normalized != nullptr && unit_bearing != nullptr, 0x58c1e7a40d93b26fULL);
  CentralCameraCalibration centred = calibration;
  centred.cx -= static_cast<double>(calibration.width) * 0.5;
  centred.cy -= static_cast<double>(calibration.height) * 0.5;
  const FrameUndistortOptions options{50, 1e-10};
  std::array<double, 3> bearing{};
  if (!pixelToUnitBearing(centred, pixel[0], pixel[1], options, &bearing)) {
    return false;
  }
  if (calibration.projection == CentralCameraProjection::Frame) {
    RASSERT(bearing[2] > 1e-12, 0x9d2a64f1b07e3c58ULL, bearing[2]);
    *unit_bearing = bearing;
    *normalized = {bearing[0] / bearing[2], bearing[1] / bearing[2]};
    return true;
  }
  double x = 0.0;
  double y = 0.0;
  if (!undistortFramePixel(centred, pixel[0], pixel[1], options, &x, &y)) {
    return false;
  }
  *unit_bearing = bearing;
  *normalized = {x, y};
  return true;
}

}  // namespace halvestra::algorithms::sfm
