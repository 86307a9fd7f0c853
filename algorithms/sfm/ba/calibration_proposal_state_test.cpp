#include "algorithms/sfm/ba/calibration_proposal_state.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "base/testing/failure_text.h"

namespace halvestra::algorithms::sfm {
namespace {

CentralCameraCalibration calibration(double f) {
  CentralCameraCalibration c;
  c.width = 4000;
  c.height = 3000;
  c.f = f;
  c.cx = 2000.0;
  c.cy = 1500.0;
  return c;
}

CalibrationProposalGroup proposal(std::int32_t id, double f_before, double f_candidate,
                                  IntrinsicsMask mask = focalOnlyIntrinsicsMask()) {
  CalibrationProposalGroup group;
  group.group_id = id;
  group.before = calibration(f_before);
  group.candidate = calibration(f_candidate);
  group.free_mask = mask;
  group.decision = "optimized";
  return group;
}

CalibrationProposalState validState() {
  CalibrationProposalState state;
  state.groups = {proposal(3, 1000.0, 1200.0), proposal(1, 900.0, 950.0)};
  state.cameras = {{7, 3}, {2, 1}, {5, 3}};
  return state;
}

struct ValidationCase {
  const char* name;
  std::function<void(CalibrationProposalState&, std::vector<std::int32_t>&)> change;
  std::string error;
};

TEST(CalibrationProposalState, ValidationReportsTheFirstFailure) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<ValidationCase> cases = {
      {"valid", [](auto&, auto&) {}, ""},
      {"no groups", [](auto& s, auto&) { s = {}; }, "NO_CALIBRATION_PROPOSAL_GROUPS"},
      {"no cameras", [](auto& s, auto&) { s.cameras.clear(); }, "NO_CALIBRATION_PROPOSAL_CAMERAS"},
      {"negative id", [](auto& s, auto&) { s.groups[1].group_id = -1; }, "INVALID_CALIBRATION_PROPOSAL_GROUP_ID"},
      {"duplicate id", [](auto& s, auto&) { s.groups[1].group_id = 3; }, "DUPLICATE_CALIBRATION_PROPOSAL_GROUP"},
      {"nan candidate before any dimension test",
       [nan](auto& s, auto&) {
         s.groups[0].candidate.k2 = nan;
         s.groups[0].candidate.width = 10;
       },
       "INVALID_CALIBRATION_PROPOSAL_FRAME"},
      {"size change", [](auto& s, auto&) { s.groups[0].candidate.height = 2999; }, "CALIBRATION_PROPOSAL_DIMENSION_CHANGE"},
      {"empty decision", [](auto& s, auto&) { s.groups[1].decision.clear(); }, "EMPTY_CALIBRATION_PROPOSAL_DECISION"},
      {"fixed focal moved",
       [](auto& s, auto&) {
         s.groups[0].free_mask = emptyIntrinsicsMask();
         s.groups[0].candidate.f = 1000.5;
       },
       "FIXED_CALIBRATION_PROPOSAL_DIMENSION_CHANGED:group=3:index=0:before=1000.000000:candidate=1000.500000"},
      {"large free change", [](auto& s, auto&) { s.groups[0].candidate.f = 1e6; }, ""},
      {"duplicate camera", [](auto& s, auto&) { s.cameras.push_back({2, 3}); },
       "INVALID_OR_DUPLICATE_CALIBRATION_PROPOSAL_CAMERA"},
      {"negative camera", [](auto& s, auto&) { s.cameras[0].first = -4; },
       "INVALID_OR_DUPLICATE_CALIBRATION_PROPOSAL_CAMERA"},
      {"unknown group", [](auto& s, auto&) { s.cameras[0].second = 8; }, "UNKNOWN_CALIBRATION_PROPOSAL_GROUP"},
      {"group without camera", [](auto& s, auto&) { s.cameras.erase(s.cameras.begin() + 1); },
       "EMPTY_ACTIVE_CALIBRATION_PROPOSAL_GROUP"},
      {"active set matches", [](auto&, auto& active) { active = {5, 2, 7}; }, ""},
      {"active set repeats an id", [](auto&, auto& active) { active = {5, 2, 7, 7}; },
       "CALIBRATION_PROPOSAL_CAMERA_SET_MISMATCH"},
      {"active set differs", [](auto&, auto& active) { active = {5, 2, 8}; }, "CALIBRATION_PROPOSAL_CAMERA_SET_MISMATCH"},
  };
  for (const ValidationCase& c : cases) {
    CalibrationProposalState state = validState();
    std::vector<std::int32_t> active;
    c.change(state, active);
    EXPECT_EQ(validateCalibrationProposalState(state, active), c.error) << c.name;
  }
}

TEST(CalibrationProposalState, CanonicalFormIsSortedAndStable) {
  const CalibrationProposalState canonical = canonicalizeCalibrationProposalState(validState(), {2, 5, 7});
  ASSERT_EQ(canonical.groups.size(), 2U);
  EXPECT_EQ(canonical.groups[0].group_id, 1);
  EXPECT_EQ(canonical.groups[1].group_id, 3);
  EXPECT_EQ(canonical.groups[1].candidate.f, 1200.0);
  EXPECT_EQ(canonical.cameras, (std::vector<std::pair<std::int32_t, std::int32_t>>{{2, 1}, {5, 3}, {7, 3}}));
  EXPECT_EQ(canonicalizeCalibrationProposalState(canonical, {}), canonical);
}

TEST(CalibrationProposalState, CanonicalizingAnInvalidStateRaises) {
  CalibrationProposalState state = validState();
  state.groups[0].decision.clear();
  EXPECT_EQ(testing::expectRaise([&] { canonicalizeCalibrationProposalState(state, {}); }, "error.empty()"),
            "EMPTY_CALIBRATION_PROPOSAL_DECISION");
}

}  // namespace
}  // namespace halvestra::algorithms::sfm
