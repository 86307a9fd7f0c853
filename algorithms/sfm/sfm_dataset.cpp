#include "algorithms/sfm/sfm_dataset.h"

#include <cmath>

namespace halvestra::algorithms::sfm {

bool isValidPinholeCompatibility(const PinholeCompatibility& pinhole) {
  return pinhole.f > 0.0 && std::isfinite(pinhole.f) && std::isfinite(pinhole.cx) && std::isfinite(pinhole.cy) &&
         std::isfinite(pinhole.k1) && std::isfinite(pinhole.k2);
}

CentralCameraCalibration frameCalibrationFromPinhole(const PinholeCompatibility& pinhole, std::int32_t width,
                                                     std::int32_t height) {
  CentralCameraCalibration calibration;
  calibration.projection = CentralCameraProjection::Frame;
  calibration.width = width;
  calibration.height = height;
  calibration.f = pinhole.f;
  calibration.cx = pinhole.cx;
  calibration.cy = pinhole.cy;
  calibration.k1 = pinhole.k1;
  calibration.k2 = pinhole.k2;
  return calibration;
}

}  // namespace halvestra::algorithms::sfm
