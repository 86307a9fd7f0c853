#include "algorithms/sfm/ba/staged_ba_calibration_proposals.h"

#include <unordered_map>

#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm::ba {

CalibrationProposalState buildCanonicalCalibrationProposalState(const StagedBaInput& input,
                                                                const std::vector<FrameCalibrationGroup>& groups_before,
                                                                const std::vector<FrameCalibrationGroup>& optimized_groups,
                                                                const std::vector<RegisteredCamera>& cameras,
                                                                const std::vector<StagedBaStageResult>& stages) {
  std::unordered_map<std::int32_t, const FrameCalibrationGroup*> before_by_group;
  before_by_group.reserve(groups_before.size());
  for (const FrameCalibrationGroup& group : groups_before) {
    const auto inserted = before_by_group.emplace(group.group_id, &group);
    RASSERT(inserted.second, 0x2c8f6a15e0d7b349ULL, group.group_id);
  }
  std::unordered_map<std::int32_t, const StagedBaCalibrationGroupReport*> report_by_group;
  if (!stages.empty()) {
    for (const StagedBaCalibrationGroupReport& report : stages.back().calibration_groups) {
      report_by_group[report.group_id] = &report;
    }
  }

  CalibrationProposalState state;
  state.groups.reserve(optimized_groups.size());
  for (const FrameCalibrationGroup& group : optimized_groups) {
    const auto before = before_by_group.find(group.group_id);
    RASSERT(before!=before_by_group.end(), 0x94e1b07c3d5a2f68ULL, group.group_id, before_by_group.size());
    CalibrationProposalGroup proposal;
    proposal.group_id = group.group_id;
    proposal.before = before->second->calibration;
    proposal.candidate = group.calibration;
    proposal.free_mask = group.free_mask;
    const auto report = report_by_group.find(group.group_id);
    const bool reported = report != report_by_group.end();
    proposal.refined = !isEmptyIntrinsicsMask(group.free_mask) && reported && report->second->eligible;
    proposal.decision = reported && !report->second->status.empty() ? report->second->status : "fixed";
    state.groups.push_back(std::move(proposal));
  }

  const bool one_group_compatibility = optimized_groups.size() == 1U;
  std::vector<std::int32_t> active_image_ids;
  active_image_ids.reserve(cameras.size());
  state.cameras.reserve(cameras.size());
  for (const RegisteredCamera& camera : cameras) {
    const auto assignment = input.calibration_group_by_image.find(camera.image_id);
    RASSERT(assignment!=input.calibration_group_by_image.end() || one_group_compatibility, 0x6b03d9f8a2e4c175ULL,
            camera.image_id, input.calibration_group_by_image.size(), optimized_groups.size());
    const std::int32_t group_id = assignment != input.calibration_group_by_image.end()
                                      ? assignment->second
                                      : optimized_groups.front().group_id;
    state.cameras.emplace_back(camera.image_id, group_id);
    active_image_ids.push_back(camera.image_id);
  }
  return canonicalizeCalibrationProposalState(std::move(state), active_image_ids);
}

}  // namespace halvestra::algorithms::sfm::ba
