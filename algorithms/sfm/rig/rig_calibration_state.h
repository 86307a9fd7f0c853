#pragma once

// Rig activation: whether each rig of the model takes part in the reconstruction yet, and with which role
// extrinsics. A rig activates when its roles' extrinsics are all fixed, when enough of its captures are
// completely registered, when every image it assigned is registered (with at least one complete capture),
// or, once the engine has stopped growing, with a single complete capture. Extrinsics that are not fixed
// are estimated by the robust consensus of the per-capture relative poses; a role whose consensus fails
// keeps the rig waiting. Activation, once given, is carried over unchanged.
//
//   rig_states = updateRigCalibrationState(model, cameras, rig_states, RigActivationEvaluation::OrdinaryGrowth);

#include <cstdint>
#include <vector>

#include "algorithms/sfm/core/rig_model.h"
#include "algorithms/sfm/dataset/sfm_engine_records.h"

namespace halvestra::algorithms::sfm {

enum class RigActivationEvaluation : std::int32_t {
  OrdinaryGrowth = 0,              // after cameras were added
  ProgressFixedPointFallback = 1,  // the reconstruction stopped growing; one complete capture suffices
};

// "ordinary_growth", "progress_fixed_point_fallback"; "invalid" for any other value.
const char* rigActivationEvaluationName(RigActivationEvaluation evaluation);

// One state per rig of the model, ascending rig_id. Writes one "[rig-model] activation_consensus" line on
// standard output per role whose extrinsics were estimated. Broken inputs (an unknown evaluation,
// non-finite or repeated cameras, repeated previous states, a rig with a negative id or fewer than two
// roles) raise RuntimeAssertError.
std::vector<RigCalibrationState> updateRigCalibrationState(const RigModel& model,
                                                           const std::vector<RegisteredCamera>& cameras,
                                                           const std::vector<RigCalibrationState>& previous_states,
                                                           RigActivationEvaluation evaluation);

}  // namespace halvestra::algorithms::sfm
