#pragma once

// Pieces of the incremental SfM engine's main loop that its bundle-adjustment steps share.
//
// isStructurallyValidBaCandidate is the structural check the engine applies to every bundle-adjustment
// result before it compares results: the result must describe the same cameras, points and calibration
// groups as the run's input, with finite values throughout.
//
//   const bool usable = isStructurallyValidBaCandidate(calibrations, cameras, points, staged_result);

#include <vector>

#include "algorithms/sfm/ba/staged_ba_records.h"
#include "algorithms/sfm/camera_insertion_calibration.h"
#include "algorithms/sfm/sfm_engine_records.h"

namespace halvestra::algorithms::sfm {

// True when the candidate succeeded, its cameras carry the input cameras' image ids in the input order,
// its points the input points' track ids in the input order, its frame calibration groups the same
// group ids as the input calibrations (in any order, repeats counted), every pose and point is finite
// and every group has a positive size and 13 finite intrinsics. Never fails.
bool isStructurallyValidBaCandidate(const CameraInsertionCalibrationState& input_calibrations,
                                    const std::vector<RegisteredCamera>& input_cameras,
                                    const std::vector<TriangulatedPoint>& input_points,
                                    const ba::StagedBaResult& candidate);

}  // namespace halvestra::algorithms::sfm
