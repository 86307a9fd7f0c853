#include "algorithms/sfm/ba/grouped_stage_runner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "algorithms/sfm/ba/staged_ba_stage0.h"
#include "algorithms/sfm/ba/testing/staged_ba_scene.h"
#include "base/testing/failure_text.h"

namespace halvestra::algorithms::sfm::ba {
namespace {

using sfm::testing::SyntheticPerturbation;
using sfm::testing::SyntheticPointLayout;
using sfm::testing::SyntheticScene;
using sfm::testing::SyntheticSceneConfig;
using testing::StagedBaSceneOptions;
using testing::StderrCapture;

// The driver's working state as the runner sees it.
struct DriverState {
  StagedBaInput input;
  StagedBaConfig config;
  std::vector<RegisteredCamera> cameras;
  std::vector<TriangulatedPoint> points;
  std::vector<PinholeCalibrationGroup> pinhole_groups;
  std::vector<FrameCalibrationGroup> frame_groups;
  PinholeIntrinsics intrinsics;
  std::int32_t stage_counter = 1;
  StagedBaResult result;
  std::string log;

  // Starts from the input (or from stage 0 run on it).
  DriverState(StagedBaInput in, StagedBaConfig cfg, bool run_stage0) : input(std::move(in)), config(std::move(cfg)) {
    cameras = input.cameras;
    points = input.points;
    intrinsics = input.initial_intrinsics;
    pinhole_groups = input.calibration_groups.empty()
                         ? std::vector<PinholeCalibrationGroup>{{0, input.initial_intrinsics, input.initial_intrinsics}}
                         : input.calibration_groups;
    frame_groups = input.frame_calibration_groups;
    if (run_stage0) {
      StderrCapture capture;
      StagedBaStageResult stage;
      runStage0(input, config, stage, cameras, points, pinhole_groups, frame_groups);
      EXPECT_TRUE(stage.solution_usable) << stage.message;
      result.stages.push_back(stage);
    }
  }

  bool run(std::int32_t model, const IntrinsicsMaskByGroup& masks = {}, bool focal_continuation = false) {
    GroupedStageRunner runner{input, config, cameras, points, pinhole_groups, frame_groups, intrinsics, stage_counter,
                              result};
    StderrCapture capture;
    const bool accepted = runGroupedStageWithRollback(runner, model, masks, focal_continuation);
    log += capture.text();
    return accepted;
  }
};

template <class T>
bool sameBits(const T& a, const T& b) {
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

bool sameBits(const std::vector<RegisteredCamera>& a, const std::vector<RegisteredCamera>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].image_id != b[i].image_id || !sameBits(a[i].pose, b[i].pose)) return false;
  }
  return true;
}

bool sameBits(const std::vector<TriangulatedPoint>& a, const std::vector<TriangulatedPoint>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double pa[3] = {a[i].x, a[i].y, a[i].z};
    const double pb[3] = {b[i].x, b[i].y, b[i].z};
    if (a[i].track_id != b[i].track_id || std::memcmp(pa, pb, sizeof(pa)) != 0) return false;
  }
  return true;
}

bool sameBits(const PinholeIntrinsics& a, const PinholeIntrinsics& b) {
  const double va[5] = {a.f, a.cx, a.cy, a.k1, a.k2};
  const double vb[5] = {b.f, b.cx, b.cy, b.k1, b.k2};
  return std::memcmp(va, vb, sizeof(va)) == 0;
}

bool sameBits(const std::vector<PinholeCalibrationGroup>& a, const std::vector<PinholeCalibrationGroup>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].group_id != b[i].group_id || !sameBits(a[i].bootstrap_intrinsics, b[i].bootstrap_intrinsics) ||
        !sameBits(a[i].current_intrinsics, b[i].current_intrinsics)) {
      return false;
    }
  }
  return true;
}

bool sameBits(const std::vector<FrameCalibrationGroup>& a, const std::vector<FrameCalibrationGroup>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].group_id != b[i].group_id || a[i].free_mask != b[i].free_mask ||
        a[i].calibration.projection != b[i].calibration.projection || a[i].calibration.width != b[i].calibration.width ||
        a[i].calibration.height != b[i].calibration.height ||
        !sameBits(makeFrameCalibrationParameters(a[i].calibration), makeFrameCalibrationParameters(b[i].calibration))) {
      return false;
    }
  }
  return true;
}

// Cameras on a ring inside a shell of points, 70-degree lenses: the points fill the images out to
// their corners, as the radial evidence of the k1 rung asks.
SyntheticScene shellScene(double k1) {
  SyntheticSceneConfig config;
  config.camera_count = 16;
  config.point_count = 700;
  config.point_layout = SyntheticPointLayout::Shell;
  config.field_of_view_degrees = 70.0;
  config.k1 = k1;
  config.k2 = 0.0;
  config.p1 = 0.0;
  config.p2 = 0.0;
  config.noise_sigma_pixels = 0.3;
  config.seed = 3;
  return makeSyntheticScene(config);
}

// The scene's state slightly disturbed, the focal length scaled; k1 at 0 unless the distortion is known.
StagedBaInput startingInput(const SyntheticScene& scene, double focal_scale, StagedBaSceneOptions options = {},
                            bool distortion_known = false) {
  SyntheticPerturbation perturbation;
  perturbation.rotation_degrees = 0.1;
  perturbation.centre_sigma = 0.02;
  perturbation.point_sigma = 0.05;
  perturbation.focal_scale = focal_scale;
  perturbation.exact_cameras = {0};
  perturbation.seed = 9;
  sfm::testing::SyntheticEstimate start = perturbScene(scene, perturbation);
  if (!distortion_known) {
    start.intrinsics[kFrameK1] = 0.0;
  }
  return testing::makeStagedBaInput(scene, start, options);
}

TEST(GroupedStageRunner, FocalAndFocalK1RungsRecoverAFocalLengthThatStartsTenPercentOff) {
  const SyntheticScene scene = shellScene(-0.06);
  DriverState driver(startingInput(scene, 1.1), StagedBaConfig{}, true);
  const double truth = scene.calibration.f;
  ASSERT_NEAR(driver.pinhole_groups[0].current_intrinsics.f, 1.1 * truth, 1e-9 * truth);

  // With k1 held at 0 the poses and points absorb most of the focal error (stage 0 already fits to the
  // noise); the focal_k1 rung frees both and finds them.
  ASSERT_TRUE(driver.run(kGroupedModelFocal)) << driver.log;
  ASSERT_TRUE(driver.run(kGroupedModelFocalK1)) << driver.log;
  ASSERT_EQ(driver.result.stages.size(), 3U);
  const StagedBaStageResult& focal = driver.result.stages[1];
  const StagedBaStageResult& focal_k1 = driver.result.stages[2];
  EXPECT_EQ(focal.name, "Stage 1 — canonical grouped intrinsics focal");
  EXPECT_EQ(focal_k1.name, "Stage 2 — canonical grouped intrinsics focal_k1");
  EXPECT_EQ(focal_k1.calibration_groups[0].status, "optimized");
  EXPECT_TRUE(focal_k1.calibration_groups[0].eligible);
  EXPECT_GE(focal_k1.calibration_groups[0].radius_p90, 0.5);
  EXPECT_EQ(driver.stage_counter, 3);

  const PinholeIntrinsics& refined = driver.pinhole_groups[0].current_intrinsics;
  EXPECT_NEAR(refined.f, truth, 0.005 * truth);
  EXPECT_NEAR(refined.k1, -0.06, 0.005);
  EXPECT_EQ(driver.pinhole_groups[0].bootstrap_intrinsics.f, driver.input.initial_intrinsics.f);
  EXPECT_LT(focal_k1.median_reprojection_px, 0.5);
  EXPECT_TRUE(sameBits(driver.intrinsics, driver.input.initial_intrinsics));  // the shared intrinsics stay

  // One checkpoint per accepted stage, equal to the state the stage left.
  ASSERT_EQ(driver.result.accepted_states.size(), 2U);
  const StagedBaAcceptedState& checkpoint = driver.result.accepted_states[1];
  EXPECT_EQ(checkpoint.stage_index, 2);
  EXPECT_EQ(checkpoint.model, kGroupedModelFocalK1);
  EXPECT_EQ(checkpoint.stage_name, focal_k1.name);
  EXPECT_TRUE(sameBits(checkpoint.cameras, driver.cameras));
  EXPECT_TRUE(sameBits(checkpoint.points, driver.points));
  EXPECT_TRUE(sameBits(checkpoint.frame_calibration_groups, driver.frame_groups));
  EXPECT_EQ(checkpoint.calibration_groups[0].after.f, refined.f);
  EXPECT_EQ(driver.frame_groups[0].free_mask, focalK1IntrinsicsMask());
  EXPECT_EQ(driver.cameras[0].pose, (std::array<double, 7>{1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(driver.log.find("REJECT"), std::string::npos);
}

// A stage that is rolled back leaves every piece of the working state with the bits it had before.
void expectRestored(const DriverState& before, const DriverState& after) {
  EXPECT_TRUE(sameBits(after.cameras, before.cameras));
  EXPECT_TRUE(sameBits(after.points, before.points));
  EXPECT_TRUE(sameBits(after.pinhole_groups, before.pinhole_groups));
  EXPECT_TRUE(sameBits(after.frame_groups, before.frame_groups));
  EXPECT_TRUE(sameBits(after.intrinsics, before.intrinsics));
}

TEST(GroupedStageRunner, RunawayStageIsRolledBackToTheExactPreStageState) {
  const SyntheticScene scene = shellScene(-0.06);
  StagedBaSceneOptions ungrouped;
  ungrouped.pinhole_group = false;
  ungrouped.image_group_map = false;
  StagedBaConfig config;
  config.runaway_focal_change_limit = 0.01;  // the focal length must move about 9 %: a runaway here
  DriverState driver(startingInput(scene, 1.1, ungrouped, true), config, true);
  const DriverState before = driver;

  EXPECT_FALSE(driver.run(kGroupedModelFocal)) << driver.log;
  expectRestored(before, driver);
  EXPECT_EQ(driver.stage_counter, 2);
  ASSERT_EQ(driver.result.stages.size(), 2U);
  EXPECT_TRUE(driver.result.accepted_states.empty());
  const StagedBaStageResult& stage = driver.result.stages.back();
  EXPECT_TRUE(stage.solution_usable);
  EXPECT_TRUE(stage.rejected);
  EXPECT_EQ(stage.warnings.back(), "REJECTED_INTRINSICS_RUNAWAY");
  EXPECT_GT(std::abs(stage.final_focal - stage.initial_focal), 0.05 * stage.initial_focal);  // it did move
  EXPECT_NE(driver.log.find("[staged-ba] REJECT grouped stage=1 reason=INTRINSICS_RUNAWAY "
                            "restored_complete_pre_stage_state\n"),
            std::string::npos);
}

TEST(GroupedStageRunner, BoundGateRejectionNamesTheRung) {
  const SyntheticScene scene = shellScene(-0.06);
  StagedBaConfig config;
  config.accept_unbounded_calibration = false;
  config.focal_change_limit = 0.01;
  DriverState driver(startingInput(scene, 1.1, {}, true), config, false);
  const DriverState before = driver;
  EXPECT_FALSE(driver.run(kGroupedModelFocalK1PrincipalAffine, {{0, focalOnlyIntrinsicsMask()}}));
  expectRestored(before, driver);
  const StagedBaStageResult& stage = driver.result.stages.back();
  EXPECT_EQ(stage.warnings.back(), "REJECTED_GROUP_CALIBRATION_BOUND_TARGET=3");
  EXPECT_EQ(stage.calibration_groups[0].status, "rollback_required");
}

TEST(GroupedStageRunner, RejectionReasonsAreJudgedInOrder) {
  StagedBaInput grouped;
  grouped.calibration_groups.resize(1);
  grouped.initial_intrinsics.f = 1000.0;
  StagedBaInput ungrouped;
  ungrouped.initial_intrinsics.f = 1000.0;
  StagedBaConfig config;
  StagedBaStageResult usable;
  usable.solution_usable = true;
  usable.final_focal = 1000.0;
  usable.active_observations = 50;

  StagedBaStageResult both = usable;
  both.solution_usable = false;
  both.rejected = true;
  EXPECT_EQ(groupedStageRejectionReason(both, 3, grouped, config), "SOLVER_SOLUTION_UNUSABLE");
  EXPECT_EQ(groupedStageRejectionReason(StagedBaStageResult{}, 0, grouped, config), "SOLVER_SOLUTION_UNUSABLE");
  StagedBaStageResult gated = usable;
  gated.rejected = true;
  EXPECT_EQ(groupedStageRejectionReason(gated, 3, grouped, config), "GROUP_CALIBRATION_BOUND_TARGET=3");
  EXPECT_EQ(groupedStageRejectionReason(usable, 1, grouped, config), "");
  StagedBaConfig support = config;
  support.min_active_observations_for_intrinsics = 60;
  EXPECT_EQ(groupedStageRejectionReason(usable, 1, grouped, support), "LOW_SUPPORT_INTRINSICS=50");
  StagedBaStageResult unset = usable;
  unset.active_observations = -1;
  EXPECT_EQ(groupedStageRejectionReason(unset, 1, grouped, config), "");
  EXPECT_EQ(groupedStageRejectionReason(unset, 1, grouped, support), "LOW_SUPPORT_INTRINSICS=-1");
  StagedBaStageResult runaway = usable;
  runaway.final_k1 = 0.7;
  EXPECT_EQ(groupedStageRejectionReason(runaway, 1, grouped, config), "");  // grouped mode: no runaway test
  EXPECT_EQ(groupedStageRejectionReason(runaway, 1, ungrouped, config), "INTRINSICS_RUNAWAY");
}

TEST(GroupedStageRunner, RunawayTestTable) {
  struct Case {
    const char* name;
    double final_focal;
    double k1;
    double k2;
    double initial_cost;
    double final_cost;
    double reference;
    bool fallback;
    bool runaway;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {"calm", 1000, 0.1, -0.1, 10, 1, 1000, false, false},
      {"k1 beyond", 1000, 0.51, 0, 10, 1, 1000, false, true},
      {"k2 at the limit", 1000, 0, -0.5, 10, 1, 1000, false, false},
      {"focal change 0.31", 1310, 0, 0, 10, 1, 1000, false, true},
      {"focal change 0.31 after the fallback", 1310, 0, 0, 10, 1, 1000, true, false},
      {"focal change 0.61 after the fallback", 1610, 0, 0, 10, 1, 1000, true, true},
      {"small reference divides by 1", 0.7, 0, 0, 10, 1, 0.5, false, false},
      {"small reference beyond", 0.85, 0, 0, 10, 1, 0.5, false, true},
      {"cost growth", 1000, 0, 0, 1, 100.5, 1000, false, true},
      {"cost growth at the factor", 1000, 0, 0, 1, 100, 1000, false, false},
      {"no initial cost", 1000, 0, 0, 0, 1e9, 1000, false, false},
      {"nan focal", nan, 0, 0, 10, 1, 1000, false, false},
  };
  for (const Case& c : cases) {
    StagedBaStageResult stage;
    stage.final_focal = c.final_focal;
    stage.final_k1 = c.k1;
    stage.final_k2 = c.k2;
    stage.initial_cost = c.initial_cost;
    stage.final_cost = c.final_cost;
    StagedBaConfig config;
    config.focal_from_max_dim_fallback = c.fallback;
    EXPECT_EQ(isIntrinsicsRunaway(stage, c.reference, config), c.runaway) << c.name;
  }
}

TEST(GroupedStageRunner, StageExceptionsLeaveTheStateAndAppendNothing) {
  const SyntheticScene scene = shellScene(-0.06);
  StagedBaInput input = startingInput(scene, 1.0);
  input.fixed_boundary_point_track_ids = {99999};
  DriverState driver(input, StagedBaConfig{}, false);
  const DriverState before = driver;
  halvestra::testing::expectRaise([&] { driver.run(kGroupedModelFocal); },
                                  "available_point_track_ids.contains(track_id)");
  expectRestored(before, driver);
  EXPECT_EQ(driver.stage_counter, 2);
  EXPECT_TRUE(driver.result.stages.empty());
}

TEST(GroupedStageRunner, FocalContinuationUsesItsOwnBoundarySets) {
  const SyntheticScene scene = makeSyntheticScene(testing::pinholeOrbitConfig(6, 60, 0.0, 1));
  StagedBaInput input = startingInput(scene, 1.0);
  input.fixed_boundary_camera_ids = {2};
  input.fixed_boundary_point_track_ids = {4};
  StagedBaConfig config;
  config.focal_continuation_fixed_camera_ids = {3, 5};
  config.focal_continuation_fixed_point_track_ids = {4, 7};
  std::vector<bool> constant_poses;
  std::int32_t constant_points = 0;
  config.solve_observer = [&](const BaProblem& problem, const BaSolveOptions&, const BaSolveResult&) {
    constant_poses.clear();
    constant_points = 0;
    for (std::size_t id = 0; id < problem.parameterBlockCount(); ++id) {
      const BaParameterBlock& block = problem.parameterBlock(static_cast<ParameterBlockId>(id));
      if (block.type == BaParameterBlockType::PoseSE3) constant_poses.push_back(block.constant);
      if (block.type == BaParameterBlockType::PointHomogeneous3D && block.constant) ++constant_points;
    }
  };
  DriverState driver(input, config, false);
  driver.run(kGroupedModelFocal, {}, true);
  EXPECT_EQ(constant_poses, (std::vector<bool>{true, false, false, true, false, true}));
  EXPECT_EQ(driver.result.stages.back().num_requested_fixed_boundary_points, 2);
  EXPECT_EQ(driver.result.stages.back().num_fixed_boundary_points, 2);
  EXPECT_GE(constant_points, 2);
  EXPECT_NE(driver.log.find("[staged-ba] focal-continuation-budget stage=1"), std::string::npos);
  driver.run(kGroupedModelFocal);
  EXPECT_EQ(constant_poses, (std::vector<bool>{true, false, true, false, false, false}));
  EXPECT_EQ(driver.result.stages.back().num_requested_fixed_boundary_points, 1);
}

}  // namespace
}  // namespace halvestra::algorithms::sfm::ba
