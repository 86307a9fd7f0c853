#pragma once

// Per calibration group, what a staged bundle adjustment proposes: the calibration before the stage,
// the candidate it produced, the intrinsics it was allowed to change and its decision text; and the
// group of every camera that took part. The canonical form is validated and sorted, so that comparisons
// and logs do not depend on the order in which groups and cameras were collected.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "algorithms/sfm/calibration/intrinsics_mask.h"
#include "algorithms/sfm/core/camera_model.h"

namespace halvestra::algorithms::sfm {

struct CalibrationProposalGroup {
  std::int32_t group_id = 0;                         // calibration group id
  CentralCameraCalibration before;                   // calibration before the stage
  CentralCameraCalibration candidate;                // calibration the stage proposes
  IntrinsicsMask free_mask = emptyIntrinsicsMask();  // intrinsics the stage was allowed to change
  bool refined = false;                              // set by the builder, carried unchanged
  std::string decision;                              // the stage's decision text for the group

  friend bool operator==(const CalibrationProposalGroup&, const CalibrationProposalGroup&) = default;
};

struct CalibrationProposalState {
  std::vector<CalibrationProposalGroup> groups;                     // one per calibration group
  std::vector<std::pair<std::int32_t, std::int32_t>> cameras;       // (image id, group id)

  friend bool operator==(const CalibrationProposalState&, const CalibrationProposalState&) = default;
};

// "" when the state is consistent (with the active image ids, unless that list is empty), else the code
// of the first failed check.
std::string validateCalibrationProposalState(const CalibrationProposalState& state,
                                             const std::vector<std::int32_t>& active_image_ids);

// Validates (an invalid state is a broken invariant of the caller: RuntimeAssertError "error.empty()"
// with the code as its message) and returns the state with groups sorted by id and cameras by image id.
CalibrationProposalState canonicalizeCalibrationProposalState(CalibrationProposalState state,
                                                              const std::vector<std::int32_t>& active_image_ids);

}  // namespace halvestra::algorithms::sfm
