#pragma once

// Stage 0 of the staged bundle adjustment: all camera poses and well-observed points under a Huber loss
// with every intrinsic held, on frame-model factors with camera-to-world pose blocks, and the exact seed
// gauge (seed A fixed at its canonical identity pose, seed B on the sphere of its distance from A), or
// a local fallback gauge when a seed is missing. Data problems end the stage unsolved with a warning;
// the driver judges the stage by its solution_usable flag.

#include <vector>

#include "algorithms/sfm/ba/staged_ba_records.h"

namespace halvestra::algorithms::sfm::ba {

// Fills the stage record and, when the stage got as far as its calibration blocks, the outputs: the
// refined cameras and points (input order), the routed pinhole groups (pinhole mode) and the frame
// calibration groups used. Invariant failures raise with the function name "runStage0".
void runStage0(const StagedBaInput& input, const StagedBaConfig& config, StagedBaStageResult& stage,
               std::vector<RegisteredCamera>& refined_cameras, std::vector<TriangulatedPoint>& refined_points,
               std::vector<PinholeCalibrationGroup>& pinhole_groups,
               std::vector<FrameCalibrationGroup>& frame_groups);

}  // namespace halvestra::algorithms::sfm::ba
