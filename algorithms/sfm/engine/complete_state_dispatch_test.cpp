#include "algorithms/sfm/engine/complete_state_dispatch.h"

#include <gtest/gtest.h>

#include "algorithms/sfm/engine/testing/final_ba_test_support.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {
namespace {

using base::rassert::RuntimeAssertError;
using testing::ConsoleCapture;
using testing::lineStartingWith;

// A small reconstruction and the engine-side records the dispatch reads.
class CompleteStateDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    const testing::SyntheticScene scene = testing::makeSyntheticScene(testing::orbitScene(6, 60, 0.0, 11));
    state_ = testing::makeSyntheticReconstruction(scene, testing::exactEstimate(scene));
    config_.seed_image_a = 0;
    config_.seed_image_b = 1;
    request_.enabled = false;  // the policy lines do not need a solve
    rig_model_.captures.push_back(RigCapture{0, 0, "capture", {RigImageAssignment{0, 0}, RigImageAssignment{1, 1}}});
  }

  CompleteStateDispatchContext context() {
    CompleteStateDispatchContext context;
    context.config = &config_;
    context.dispatch_sequence = &sequence_;
    context.accepted_camera_additions = 6;
    context.prior_complete_ba = prior_;
    context.complete_state_camera_ids = &previous_cameras_;
    context.complete_state_point_track_ids = &previous_points_;
    context.cameras = &state_.cameras;
    context.points = &state_.points;
    context.calibrations = &state_.calibrations;
    context.tracks = &state_.data->tracks;
    context.keypoints = &state_.data->keypoints;
    context.stale_track_ids = &stale_;
    context.rig_ba_reports = &rig_reports_;
    context.observer = [this](std::int32_t phase, std::int32_t sequence) { phases_.emplace_back(phase, sequence); };
    return context;
  }

  IncrementalFinalBaReport dispatch(IncrementalBaTrigger trigger = IncrementalBaTrigger::Periodic) {
    ConsoleCapture capture;
    CompleteStateDispatchContext dispatch_context = context();
    IncrementalFinalBaReport report;
    dispatchCompleteStateBa(report, trigger, request_, 2, 60, dispatch_context);
    log_ = capture.text();
    return report;
  }

  testing::SyntheticReconstruction state_;
  IncrementalSfmEngineConfig config_;
  IncrementalFinalBaConfig request_;
  RigModel rig_model_;
  std::int32_t sequence_ = 4;
  bool prior_ = false;
  std::unordered_set<std::int32_t> previous_cameras_;
  std::unordered_set<std::int32_t> previous_points_;
  std::unordered_set<std::int32_t> stale_;
  std::vector<RigBundleAdjustmentReport> rig_reports_;
  std::vector<std::pair<std::int32_t, std::int32_t>> phases_;
  std::string log_;
};

TEST_F(CompleteStateDispatch, FirstCompleteAdjustmentStartsFocalOnly) {
  config_.first_complete_ba_focal_only_then_core8 = true;
  config_.rig_model = &rig_model_;
  const IncrementalFinalBaReport report = dispatch();
  EXPECT_NE(lineStartingWith(log_, "[incremental-complete-state] focal_continuation_policy")
                .find(" effective=1 new_groups_only=0 "),
            std::string::npos);
  EXPECT_NE(log_.find(" schedule=g0_focal_only_required_intrinsics seed=2391\n"), std::string::npos);
  // A focal-only adjustment never takes the joint rig path.
  EXPECT_NE(lineStartingWith(log_, "[incremental-complete-state] dispatch").find(" joint_eligible=0 "),
            std::string::npos);
  EXPECT_EQ(report.state, "SKIPPED_DISABLED");
  EXPECT_EQ(phases_, (std::vector<std::pair<std::int32_t, std::int32_t>>{{0, 4}, {1, 4}}));
  EXPECT_EQ(sequence_, 5);
}

TEST_F(CompleteStateDispatch, LaterAdjustmentGoesStraightToRequiredIntrinsics) {
  config_.first_complete_ba_focal_only_then_core8 = true;
  prior_ = true;
  dispatch();
  EXPECT_NE(log_.find(" effective=0 "), std::string::npos);
  EXPECT_NE(log_.find(" schedule=g0_required_intrinsics seed=2391\n"), std::string::npos);
  EXPECT_NE(lineStartingWith(log_, "[incremental-complete-state] dispatch").find(" reason=complete_ba_disabled "),
            std::string::npos);
}

TEST_F(CompleteStateDispatch, NewGroupsOnlyWithoutNewCamerasTurnsFocalOnlyOff) {
  config_.focal_only_new_groups_since_latest_complete_ba = true;
  config_.focal_only_fix_previous_complete_ba_cameras = true;
  config_.focal_only_fix_previous_complete_ba_points = true;
  request_.focal_only_before_required_intrinsics = true;
  prior_ = true;
  for (const RegisteredCamera& camera : state_.cameras) {
    previous_cameras_.insert(camera.image_id);
  }
  dispatch();
  const std::string line = lineStartingWith(log_, "[incremental-complete-state] focal_continuation_policy");
  EXPECT_NE(line.find(" direct_transaction_request=1 effective=0 new_groups_only=1 new_focal_cameras=0 "
                      "focal_group_count=0 fixed_previous_cameras=0 fixed_previous_points=0 new_points=0 "
                      "fixed_previous_point_count_verified=0 schedule=g0_required_intrinsics"),
            std::string::npos)
      << line;
}

TEST_F(CompleteStateDispatch, NewGroupsOnlyHoldsPreviousCamerasAndPoints) {
  config_.focal_only_new_groups_since_latest_complete_ba = true;
  config_.focal_only_fix_previous_complete_ba_cameras = true;
  config_.focal_only_fix_previous_complete_ba_points = true;
  request_.focal_only_before_required_intrinsics = true;
  prior_ = true;
  previous_cameras_ = {0, 1, 2, 3};
  previous_points_ = {0, 1, 2};
  dispatch();
  const std::string line = lineStartingWith(log_, "[incremental-complete-state] focal_continuation_policy");
  EXPECT_NE(line.find(" effective=1 new_groups_only=1 new_focal_cameras=2 focal_group_count=1 "
                      "fixed_previous_cameras=4 fixed_previous_points=3 new_points=57 "
                      "fixed_previous_point_count_verified=3 "),
            std::string::npos)
      << line;
  state_.calibrations.group_by_image.erase(5);
  EXPECT_THROW(dispatch(), RuntimeAssertError);
}

TEST_F(CompleteStateDispatch, RigTransactionThatRunsNothingFallsBackToIndependent) {
  config_.rig_model = &rig_model_;
  request_.enabled = true;
  request_.geometry_iterations = 20;
  std::int32_t calls = 0;
  CompleteStateDispatchContext dispatch_context = context();
  dispatch_context.rig_transaction = [&](const char* trigger, std::int32_t threads, const IncrementalFinalBaConfig&) {
    EXPECT_STREQ(trigger, "stall_recovery");
    EXPECT_EQ(threads, 2);
    ++calls;
    return false;
  };
  ConsoleCapture capture;
  IncrementalFinalBaReport report;
  dispatchCompleteStateBa(report, IncrementalBaTrigger::StallRecovery, request_, 2, 60, dispatch_context);
  const std::string text = capture.text();
  EXPECT_EQ(calls, 1);
  EXPECT_NE(lineStartingWith(text, "[incremental-complete-state] dispatch")
                .find(" rig_model_present=1 joint_eligible=1 held_out=0 post_ba_three_sigma_refit=0 "
                      "focal_only_before_required_intrinsics=0 reason=joint_feature_not_supported seed=2391"),
            std::string::npos);
  EXPECT_EQ(report.state, "APPLIED") << report.reason;
  EXPECT_FALSE(report.joint_rig_transaction);
}

TEST_F(CompleteStateDispatch, JointRigSolveFillsTheReport) {
  config_.rig_model = &rig_model_;
  request_.enabled = true;
  CompleteStateDispatchContext dispatch_context = context();
  dispatch_context.rig_transaction = [&](const char*, std::int32_t, const IncrementalFinalBaConfig&) {
    RigBundleAdjustmentReport rig;
    rig.attempted = true;
    rig.solution_usable = true;
    rig.variable_calibration_groups = 1;
    rig.control_selection_tracks_before = 60;
    rig.control_selection_tracks_after = 50;
    rig.solver_point_track_ids = {1, 2, 3, 500};
    rig.stale_points_detected = 3;
    rig.stale_retriangulated_track_ids = {4, 600};
    rig.stale_retained_track_ids = {3};
    rig.cost_before = 10.0;
    rig.cost_after = 5.0;
    rig_reports_.push_back(rig);
    return true;
  };
  ConsoleCapture capture;
  IncrementalFinalBaReport report;
  dispatchCompleteStateBa(report, IncrementalBaTrigger::Final, request_, 2, 60, dispatch_context);
  const std::string text = capture.text();
  EXPECT_TRUE(report.joint_rig_transaction);
  EXPECT_EQ(report.state, "APPLIED");
  EXPECT_EQ(report.reason, "JOINT_RIG_COMPLETE_STATE_APPLIED");
  EXPECT_TRUE(report.intrinsics_stage_applied);
  EXPECT_EQ(report.tracks, 60);
  EXPECT_EQ(report.stages, 1);
  EXPECT_EQ(report.direct_ba_variable_points, (std::vector<std::int32_t>{1, 2}));
  EXPECT_EQ(report.passive_retriangulation_replaced_track_ids, (std::vector<std::int32_t>{4}));
  EXPECT_EQ(report.final_ba_verified_points, (std::vector<std::int32_t>{1, 2, 4}));
  EXPECT_EQ(report.passive_retriangulation_replaced_points, 2);
  EXPECT_NE(lineStartingWith(text, "[incremental-complete-state] joint_rig_dispatch trigger=final "
                                   "selected_path=joint_rig_single_solve")
                .find(" control_selection_tracks=60->50 "),
            std::string::npos);
  EXPECT_NE(lineStartingWith(text, "[incremental-final-ba] RESULT").find(" joint_rig_transaction=1 "),
            std::string::npos);
  EXPECT_TRUE(lineStartingWith(text, "[incremental-complete-state] dispatch").empty());
}

}  // namespace
}  // namespace halvestra::algorithms::sfm
