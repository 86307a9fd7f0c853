#pragma once

// The transactional runner of the grouped intrinsics stages: it snapshots the driver's working state,
// runs one stage on it, judges the stage and either commits the stage's candidate state (and records a
// checkpoint) or puts the snapshot back, so that a rejected stage leaves every value as it was. Every
// stage it ran is appended to the result, accepted or not. isIntrinsicsRunaway is the test of shared
// intrinsics that ran away, also used by the driver after the distortion stages.
//
//   GroupedStageRunner runner{input, config, cameras, points, pinhole_groups, frame_groups, intrinsics,
//                             stage_counter, result};
//   stage_counter = 1;
//   if (runGroupedStageWithRollback(runner, kGroupedModelFocal, {}, false)) { ... }

#include <cstdint>
#include <string>
#include <vector>

#include "algorithms/sfm/ba/staged_ba_records.h"

namespace halvestra::algorithms::sfm::ba {

// References to the driver's working state and records; the runner owns nothing beyond one call.
struct GroupedStageRunner {
  const StagedBaInput& input;
  const StagedBaConfig& config;
  std::vector<RegisteredCamera>& cameras;
  std::vector<TriangulatedPoint>& points;
  std::vector<PinholeCalibrationGroup>& pinhole_groups;
  std::vector<FrameCalibrationGroup>& frame_groups;
  PinholeIntrinsics& shared_intrinsics;
  std::int32_t& stage_counter;  // index of the next grouped stage; advanced by every call
  StagedBaResult& result;
};

// Runs one grouped stage for `model` (explicit masks, when not empty, replace the model's mask per
// group); true when the stage was accepted. A rejected stage carries rejected = true and "REJECTED_" +
// its reason in its warnings, and the working state is restored; an exception of the stage passes
// through with the state untouched and no stage record appended.
bool runGroupedStageWithRollback(GroupedStageRunner& runner, std::int32_t model,
                                 const IntrinsicsMaskByGroup& explicit_free_masks, bool focal_continuation);

// The reason that rejects a grouped stage run for `model`, or "" when it is accepted; in this order:
// "SOLVER_SOLUTION_UNUSABLE", "GROUP_CALIBRATION_BOUND_TARGET=<model>" (the stage's gate rejected a
// group), "LOW_SUPPORT_INTRINSICS=<active observations>" (below a positive minimum) and, outside grouped
// mode, "INTRINSICS_RUNAWAY" against the input's initial focal length.
std::string groupedStageRejectionReason(const StagedBaStageResult& stage, std::int32_t model,
                                        const StagedBaInput& input, const StagedBaConfig& config);

// Distortion beyond distortion_abs_limit, a relative focal change against the reference beyond the
// runaway limit (the fallback limit after an image-size focal guess), or a final cost above the initial
// cost times runaway_cost_growth_factor. Each comparison is strict; NaN compares false.
bool isIntrinsicsRunaway(const StagedBaStageResult& stage, double reference_focal, const StagedBaConfig& config);

}  // namespace halvestra::algorithms::sfm::ba
