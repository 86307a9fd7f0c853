#pragma once

// The calibration records of an SfM dataset that the bundle adjustments share: the per-image pinhole
// compatibility record (f, cx, cy, k1, k2 with the principal point measured from the image's top-left
// corner) and its conversion into a frame-model calibration.

#include <cstdint>

#include "algorithms/sfm/camera_model.h"
#include "algorithms/sfm/geometry/opencv_adapter/opencv_geometry_adapter.h"

namespace halvestra::algorithms::sfm {

// f, cx, cy, k1, k2; the principal point in absolute pixels.
using PinholeCompatibility = geometry::PinholeIntrinsics;

// f above 0 and all five values finite.
bool isValidPinholeCompatibility(const PinholeCompatibility& pinhole);

// A frame projection of the given size with f, cx, cy, k1, k2 of the pinhole record and zero b1, b2, k3,
// k4 and p1 to p4 (the principal point stays as the pinhole record holds it).
CentralCameraCalibration frameCalibrationFromPinhole(const PinholeCompatibility& pinhole, std::int32_t width,
                                                     std::int32_t height);

}  // namespace halvestra::algorithms::sfm
