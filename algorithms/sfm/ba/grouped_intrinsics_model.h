#pragma once

// The camera-model ladder of the grouped intrinsics stages and the evidence a calibration group needs
// before its intrinsics may move: each rung frees a fixed set of intrinsics (or explicit per-group masks
// replace the ladder), every observation of a group adds its undistorted radius and image quadrant to
// the group's evidence, and the decision keeps a group "candidate" or freezes it before the solve.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "algorithms/sfm/ba/staged_ba_records.h"

namespace halvestra::algorithms::sfm::ba {

// "f", "principal_x", "principal_y", "b1", "b2", "k1", "k2", "k3", "k4", "p1", "p2", "p3", "p4".
const char* frameIntrinsicName(std::int32_t index);

// The names of the intrinsics whose flag equals `wanted`, in index order, joined by ","; "none" when
// there are none.
std::string intrinsicsParameterList(const IntrinsicsMask& mask, bool wanted);

struct GroupedModelSelection {
  IntrinsicsMask mask = emptyIntrinsicsMask();  // the rung's free intrinsics; empty for unknown values
  std::string name;                             // the rung's name, "heterogeneous_selected_masks" with
                                                // explicit masks, empty for unknown values
};

GroupedModelSelection groupedIntrinsicsModel(std::int32_t model, const IntrinsicsMaskByGroup& explicit_masks);

struct GroupFreeMask {
  IntrinsicsMask mask = emptyIntrinsicsMask();
  std::string error;  // "MISSING_EXPLICIT_FREE_MASK_FOR_GROUP=<id>" when the explicit map lacks the group
};

// The model's mask without explicit masks, else the group's explicit mask.
GroupFreeMask groupFreeMask(std::int32_t group_id, const IntrinsicsMask& model_mask,
                            const IntrinsicsMaskByGroup& explicit_masks);

// Evidence of one group during one stage.
struct GroupEvidenceAccumulator {
  std::vector<double> radii;               // undistorted radii, in visiting order
  std::int32_t undistort_failures = 0;     // observations that did not undistort
  std::array<std::int32_t, 4> quadrants{};  // 2 * [y >= 0] + [x >= 0]
};

// Adds one observed pixel, undistorted through the group's calibration (principal point absolute).
void accumulateGroupEvidence(GroupEvidenceAccumulator& accumulator, double u, double v,
                             const CentralCameraCalibration& calibration);

struct GroupEvidenceContext {
  const IntrinsicsMask* active_mask = nullptr;               // the mask the group's block was registered with
  const CentralCameraCalibration* calibration = nullptr;     // the group's calibration as registered
  bool explicit_masks = false;                               // the stage has a non-empty explicit mask map
  bool has_image_group_map = false;                          // the input maps images to groups
  const std::string* model_name = nullptr;                   // the stage's model name
};

// Fills the report's evidence fields, eligibility, status, parameter lists and notes (`cameras` and
// `observations` counted already). Returns true when the group's calibration block is to be held
// constant.
bool decideGroupEvidence(StagedBaCalibrationGroupReport& report, GroupEvidenceAccumulator accumulator,
                         const GroupEvidenceContext& context, const StagedBaConfig& config);

}  // namespace halvestra::algorithms::sfm::ba
