#pragma once

// The calibration proposal that a staged bundle adjustment hands back to seeding and calibration: per
// optimized calibration group the calibration before the adjustment, the candidate it produced with its
// free mask, whether the candidate was refined and the stage's decision word, plus the group of every
// registered camera; validated and in canonical order.

#include <vector>

#include "algorithms/sfm/ba/calibration_proposal_state.h"
#include "algorithms/sfm/ba/staged_ba_records.h"

namespace halvestra::algorithms::sfm::ba {

// Reads the input's image-to-group map and the group reports of the last stage record (the later of two
// reports of one group wins). A group is refined when its candidate frees something and its report is
// eligible; its decision is the report's status, or "fixed" without a report or status. A camera
// without a mapping takes the only group when there is exactly one. A missing before group, a camera
// without a group or an invalid state raises (function "buildCanonicalCalibrationProposalState").
CalibrationProposalState buildCanonicalCalibrationProposalState(const StagedBaInput& input,
                                                                const std::vector<FrameCalibrationGroup>& groups_before,
                                                                const std::vector<FrameCalibrationGroup>& optimized_groups,
                                                                const std::vector<RegisteredCamera>& cameras,
                                                                const std::vector<StagedBaStageResult>& stages);

}  // namespace halvestra::algorithms::sfm::ba
