#pragma once

// The judgement of every calibration group's candidate after a grouped intrinsics stage has solved:
// the coupling of the freed intrinsics (Jacobian analysis), the checks that always reject (a non-finite
// intrinsic, a focal length not above 0) and the four bounds (focal change against the bootstrap focal
// length, principal point shift, affine terms, distortion magnitude) that reject or only warn by the
// configuration's accept_unbounded_calibration. An accepted candidate enters the stage's output groups;
// a rejected one marks the whole stage for rollback.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "algorithms/sfm/ba/ba_backend.h"
#include "algorithms/sfm/ba/frame_calibration_group_blocks.h"
#include "algorithms/sfm/ba/staged_ba_records.h"

namespace halvestra::algorithms::sfm::ba {

inline constexpr double kCalibrationCouplingConditionLimit = 1e12;

// near_null above 0, or a condition proxy that is not finite or above kCalibrationCouplingConditionLimit.
bool isCalibrationCoupled(const CalibrationJacobianAnalysis& jacobian);

struct CalibrationGateContext {
  const std::vector<PinholeCalibrationGroup>& input_pinhole_groups;  // the stage's pinhole groups
  std::vector<PinholeCalibrationGroup>& output_pinhole_groups;       // a copy of them, written here
  std::vector<FrameCalibrationGroup>& output_frame_groups;           // the registered groups, written here
  const BaProblem& problem;                                          // the solved problem
  const BaSolveResult& result;                                       // its solve result
  const FrameCalibrationGroupBlocks& blocks;                         // the problem's calibration blocks
  const std::unordered_map<std::int32_t, IntrinsicsMask>& active_masks;      // mask each block was registered with
  const std::unordered_map<std::int32_t, IntrinsicsMask>& input_free_masks;  // masks of the stage's input frame groups
  const IntrinsicsMaskByGroup& explicit_masks;                       // the stage's explicit masks (may be empty)
  const IntrinsicsMask& model_mask;                                  // the stage's model mask
  const std::string& model_name;                                     // the stage's model name
  std::int32_t stage_index = 0;                                      // the stage's index
  const StagedBaConfig& config;
};

// Judges every pinhole group in order (its report is the stage's report at the same position), sets the
// reports, the output groups, `rejected`, final_focal, final_k1, final_k2 and appends the "GROUP_" codes.
void applyCalibrationBoundGate(StagedBaStageResult& stage, const CalibrationGateContext& context);

}  // namespace halvestra::algorithms::sfm::ba
