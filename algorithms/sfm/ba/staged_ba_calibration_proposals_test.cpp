#include "algorithms/sfm/ba/staged_ba_calibration_proposals.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/testing/failure_text.h"

namespace halvestra::algorithms::sfm::ba {
namespace {

FrameCalibrationGroup group(std::int32_t id, double f, const IntrinsicsMask& mask) {
  FrameCalibrationGroup out;
  out.group_id = id;
  out.calibration.width = 640;
  out.calibration.height = 480;
  out.calibration.f = f;
  out.free_mask = mask;
  return out;
}

std::vector<RegisteredCamera> cameras(std::initializer_list<std::int32_t> ids) {
  std::vector<RegisteredCamera> out;
  for (const std::int32_t id : ids) {
    RegisteredCamera camera;
    camera.image_id = id;
    out.push_back(camera);
  }
  return out;
}

StagedBaStageResult stageWithReports(std::vector<StagedBaCalibrationGroupReport> reports) {
  StagedBaStageResult stage;
  stage.calibration_groups = std::move(reports);
  return stage;
}

StagedBaCalibrationGroupReport report(std::int32_t id, bool eligible, std::string status) {
  StagedBaCalibrationGroupReport out;
  out.group_id = id;
  out.eligible = eligible;
  out.status = std::move(status);
  return out;
}

TEST(StagedBaCalibrationProposals, RefinedFlagAndDecisionPerGroup) {
  StagedBaInput input;
  input.calibration_group_by_image = {{4, 3}, {2, 1}, {6, 1}};
  const std::vector<FrameCalibrationGroup> before{group(1, 500.0, emptyIntrinsicsMask()),
                                                  group(3, 800.0, emptyIntrinsicsMask())};
  const std::vector<FrameCalibrationGroup> optimized{group(3, 810.0, focalOnlyIntrinsicsMask()),
                                                     group(1, 500.0, emptyIntrinsicsMask())};
  // Only the last stage's reports count; of two reports for group 3 the later one wins.
  const std::vector<StagedBaStageResult> stages{
      stageWithReports({report(1, true, "optimized")}),
      stageWithReports({report(3, false, "ineligible"), report(3, true, "optimized"), report(1, true, "")})};
  const CalibrationProposalState state =
      buildCanonicalCalibrationProposalState(input, before, optimized, cameras({4, 2, 6}), stages);
  ASSERT_EQ(state.groups.size(), 2U);
  // Canonical order: groups by id, cameras by image id.
  EXPECT_EQ(state.groups[0].group_id, 1);
  EXPECT_FALSE(state.groups[0].refined);           // empty mask: never refined
  EXPECT_EQ(state.groups[0].decision, "fixed");    // empty status
  EXPECT_EQ(state.groups[1].group_id, 3);
  EXPECT_TRUE(state.groups[1].refined);
  EXPECT_EQ(state.groups[1].decision, "optimized");
  EXPECT_EQ(state.groups[1].before.f, 800.0);
  EXPECT_EQ(state.groups[1].candidate.f, 810.0);
  EXPECT_EQ(state.groups[1].free_mask, focalOnlyIntrinsicsMask());
  EXPECT_EQ(state.cameras, (std::vector<std::pair<std::int32_t, std::int32_t>>{{2, 1}, {4, 3}, {6, 1}}));

  // Without any stage record there are no reports: every group is "fixed" and not refined.
  const CalibrationProposalState unreported =
      buildCanonicalCalibrationProposalState(input, before, optimized, cameras({4, 2, 6}), {});
  for (const CalibrationProposalGroup& proposal : unreported.groups) {
    EXPECT_EQ(proposal.decision, "fixed");
    EXPECT_FALSE(proposal.refined);
  }
}

TEST(StagedBaCalibrationProposals, UnmappedCamerasTakeTheOnlyGroup) {
  StagedBaInput input;
  const std::vector<FrameCalibrationGroup> one{group(7, 500.0, emptyIntrinsicsMask())};
  const CalibrationProposalState state =
      buildCanonicalCalibrationProposalState(input, one, one, cameras({1, 0}), {});
  EXPECT_EQ(state.cameras, (std::vector<std::pair<std::int32_t, std::int32_t>>{{0, 7}, {1, 7}}));

  const std::vector<FrameCalibrationGroup> two{group(7, 500.0, emptyIntrinsicsMask()),
                                               group(8, 500.0, emptyIntrinsicsMask())};
  EXPECT_EQ(halvestra::testing::assertCondition(
                [&] { buildCanonicalCalibrationProposalState(input, two, two, cameras({1}), {}); }),
            "assignment!=input.calibration_group_by_image.end() || one_group_compatibility");
}

TEST(StagedBaCalibrationProposals, MissingOrRepeatedBeforeGroupsRaise) {
  StagedBaInput input;
  input.calibration_group_by_image = {{0, 1}};
  const std::vector<FrameCalibrationGroup> before{group(1, 500.0, emptyIntrinsicsMask())};
  const std::vector<FrameCalibrationGroup> optimized{group(2, 500.0, emptyIntrinsicsMask())};
  EXPECT_EQ(halvestra::testing::assertCondition(
                [&] { buildCanonicalCalibrationProposalState(input, before, optimized, cameras({0}), {}); }),
            "before!=before_by_group.end()");
  const std::vector<FrameCalibrationGroup> repeated{before[0], before[0]};
  EXPECT_EQ(halvestra::testing::assertCondition(
                [&] { buildCanonicalCalibrationProposalState(input, repeated, before, cameras({0}), {}); }),
            "inserted.second");
}

}  // namespace
}  // namespace halvestra::algorithms::sfm::ba
