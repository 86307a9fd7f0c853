#pragma once

// How strongly the freed intrinsics of one calibration block are coupled at the solved values: the
// projections of up to 4096 frame-model observations of the block are differentiated by central
// differences with respect to the selected intrinsics, J^T J is accumulated, normalised to a
// correlation matrix, and its null directions, largest correlation and eigenvalue ratio are reported.

#include <cstdint>
#include <vector>

#include "algorithms/sfm/ba/ba_backend.h"
#include "algorithms/sfm/ba/staged_ba_records.h"

namespace halvestra::algorithms::sfm::ba {

inline constexpr std::int32_t kCalibrationJacobianSampleLimit = 4096;

// selected_indices index the 13 frame intrinsics. Structural inconsistencies of the problem or the
// result are invariant failures; failed projections only drop their observation.
CalibrationJacobianAnalysis analyzeCalibrationJacobian(const BaProblem& problem, const BaSolveResult& result,
                                                       ParameterBlockId calibration_block,
                                                       const std::vector<std::int32_t>& selected_indices);

}  // namespace halvestra::algorithms::sfm::ba
