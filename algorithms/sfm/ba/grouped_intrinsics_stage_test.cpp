#include "algorithms/sfm/ba/grouped_intrinsics_stage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "algorithms/sfm/ba/testing/staged_ba_scene.h"
#include "base/testing/failure_text.h"

namespace halvestra::algorithms::sfm::ba {
namespace {

using sfm::testing::SyntheticPerturbation;
using sfm::testing::SyntheticScene;
using sfm::testing::SyntheticSceneConfig;
using testing::StagedBaSceneOptions;
using testing::StderrCapture;

SyntheticSceneConfig smallOrbit(int cameras = 8, int points = 120) {
  return testing::pinholeOrbitConfig(cameras, points, 0.2, 23);
}

using GroupedCall = testing::StagedBaStageRun;

GroupedCall runGrouped(const StagedBaInput& input, const StagedBaConfig& config, std::int32_t model,
                       const IntrinsicsMaskByGroup& masks = {}, std::int32_t stage_index = 1,
                       bool focal_continuation = false) {
  GroupedCall call;
  StderrCapture capture;
  runGroupedIntrinsicsStage(call.stage, config, model, masks, stage_index, focal_continuation, input.calibration_groups,
                            input.frame_calibration_groups, input.calibration_group_by_image,
                            input.excluded_track_ids, input.fixed_boundary_camera_ids,
                            input.fixed_boundary_point_track_ids, input.cameras, input.points, input.tracks,
                            input.keypoint_table, input.seed_image_a, input.seed_image_b, call.cameras, call.points,
                            call.pinhole_groups, call.frame_groups);
  call.log = capture.text();
  return call;
}

// An input whose seeds hold, one pinhole group, the cameras mapped to it; the focal length starts off.
StagedBaInput offFocalInput(const SyntheticScene& scene, double focal_scale, StagedBaSceneOptions options = {}) {
  SyntheticPerturbation perturbation;
  perturbation.rotation_degrees = 0.0;
  perturbation.centre_sigma = 0.0;
  perturbation.point_sigma = 0.0;
  perturbation.focal_scale = focal_scale;
  return testing::makeStagedBaInput(scene, perturbScene(scene, perturbation), options);
}

TEST(GroupedIntrinsicsStage, FocalRungRefinesTheGroupCalibration) {
  const SyntheticScene scene = makeSyntheticScene(smallOrbit(10, 200));
  StagedBaInput input = offFocalInput(scene, 1.03);
  StagedBaConfig config;
  config.group_min_cameras = 1;
  config.group_min_observations = 1;
  const GroupedCall call = runGrouped(input, config, kGroupedModelFocal, {}, 3);
  const StagedBaStageResult& stage = call.stage;
  ASSERT_TRUE(stage.solution_usable) << stage.message;
  EXPECT_EQ(stage.name, "Stage 3 — canonical grouped intrinsics focal");
  EXPECT_EQ(stage.stage_index, 3);
  EXPECT_FALSE(stage.rejected);
  EXPECT_EQ(stage.gauge, "fixed_seed_cam_0 + exact_fixed_translation_norm(seed_cam_1)");
  EXPECT_EQ(stage.calibration_blocks, 1);
  ASSERT_EQ(stage.calibration_groups.size(), 1U);
  const StagedBaCalibrationGroupReport& report = stage.calibration_groups[0];
  EXPECT_EQ(report.status, "optimized");
  EXPECT_EQ(report.free_parameters, "f");
  EXPECT_EQ(report.cameras, 10);
  EXPECT_EQ(report.before.f, input.initial_intrinsics.f);
  EXPECT_NEAR(report.after.f, scene.calibration.f, 0.02 * scene.calibration.f);
  EXPECT_LT(std::abs(report.after.f - scene.calibration.f), std::abs(report.before.f - scene.calibration.f));
  EXPECT_EQ(stage.initial_focal, input.initial_intrinsics.f);
  EXPECT_EQ(stage.final_focal, report.after.f);
  EXPECT_EQ(report.after.k1, report.before.k1);  // k1 is not part of this rung
  EXPECT_GT(report.radius_p90, 0.0);
  EXPECT_EQ(report.jacobian.near_null, 0);
  // Outputs: the refined group, its 1 x 1 frame calibration and the read-back state.
  ASSERT_EQ(call.pinhole_groups.size(), 1U);
  EXPECT_EQ(call.pinhole_groups[0].current_intrinsics.f, report.after.f);
  EXPECT_EQ(call.pinhole_groups[0].bootstrap_intrinsics.f, input.initial_intrinsics.f);
  ASSERT_EQ(call.frame_groups.size(), 1U);
  const CentralCameraCalibration& frame = call.frame_groups[0].calibration;
  EXPECT_EQ(frame.width, 1);
  EXPECT_EQ(frame.f, report.after.f);
  EXPECT_EQ(frame.b1, 0.0);
  EXPECT_EQ(frame.k3, 0.0);
  EXPECT_EQ(frame.p4, 0.0);
  EXPECT_EQ(call.frame_groups[0].free_mask, focalOnlyIntrinsicsMask());
  EXPECT_EQ(call.cameras[0].pose, input.cameras[0].pose);
  EXPECT_EQ(call.cameras.size(), input.cameras.size());
  EXPECT_EQ(call.points.size(), input.points.size());
  EXPECT_NE(call.log.find("[staged-ba:stage3] cams=10 pts=200 obs="), std::string::npos) << call.log;
  EXPECT_NE(call.log.find(" calibration_blocks=1 calibration_block_dimension=13 free_mask=focal cost:"),
            std::string::npos);
  EXPECT_NE(call.log.find(" groups=1 [g0:optimized f="), std::string::npos);
  EXPECT_TRUE(call.log.ends_with("] fixed_seed_cam_0 + exact_fixed_translation_norm(seed_cam_1)\n")) << call.log;
}

TEST(GroupedIntrinsicsStage, EarlyStopsKeepTheNameAndLeaveTheOutputs) {
  const SyntheticScene scene = makeSyntheticScene(smallOrbit(5, 40));
  const StagedBaInput base = offFocalInput(scene, 1.0);
  struct Case {
    const char* name;
    std::function<void(StagedBaInput&, IntrinsicsMaskByGroup&)> change;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"non-canonical seed", [](StagedBaInput& in, auto&) { in.cameras[0].pose[6] = 0.001; },
       "NON_CANONICAL_SEED_A_FOR_EXACT_SCALE_GAUGE"},
      {"frame group without pinhole state",
       [](StagedBaInput& in, auto&) {
         FrameCalibrationGroup extra;
         extra.group_id = 6;
         extra.calibration = in.frame_calibration_groups.front().calibration;
         in.frame_calibration_groups.push_back(extra);
       },
       "MISSING_PINHOLE_STATE_FOR_CANONICAL_G1_GROUP=6"},
      {"explicit map without the group",
       [](StagedBaInput&, IntrinsicsMaskByGroup& masks) { masks[4] = focalOnlyIntrinsicsMask(); },
       "MISSING_EXPLICIT_FREE_MASK_FOR_GROUP=0"},
      {"camera without group", [](StagedBaInput& in, auto&) { in.calibration_group_by_image.erase(2); },
       "MISSING_FRAME_CALIBRATION_GROUP_MAPPING: image 2"},
  };
  for (const Case& c : cases) {
    StagedBaInput input = base;
    FrameCalibrationGroup group0;
    group0.group_id = 0;
    group0.calibration = testing::absoluteFrameCalibration(scene, exactEstimate(scene));
    input.frame_calibration_groups = {group0};
    IntrinsicsMaskByGroup masks;
    c.change(input, masks);
    GroupedCall call;
    call.cameras = {RegisteredCamera{}};
    StderrCapture capture;
    runGroupedIntrinsicsStage(call.stage, StagedBaConfig{}, 1, masks, 4, false, input.calibration_groups,
                              input.frame_calibration_groups, input.calibration_group_by_image,
                              input.excluded_track_ids, input.fixed_boundary_camera_ids,
                              input.fixed_boundary_point_track_ids, input.cameras, input.points, input.tracks,
                              input.keypoint_table, input.seed_image_a, input.seed_image_b, call.cameras, call.points,
                              call.pinhole_groups, call.frame_groups);
    EXPECT_EQ(call.stage.warnings, (std::vector<std::string>{c.warning})) << c.name;
    EXPECT_FALSE(call.stage.solution_usable) << c.name;
    EXPECT_EQ(call.stage.name, masks.empty() ? "Stage 4 — canonical grouped intrinsics focal_k1"
                                             : "Stage 4 — canonical grouped intrinsics heterogeneous_selected_masks")
        << c.name;
    EXPECT_EQ(call.stage.initial_focal, input.initial_intrinsics.f) << c.name;
    EXPECT_EQ(call.cameras.size(), 1U) << c.name;
    EXPECT_TRUE(call.frame_groups.empty()) << c.name;
    EXPECT_TRUE(capture.text().empty()) << c.name;
  }
}

TEST(GroupedIntrinsicsStage, WithoutAnImageMapOnlyOneGroupCanOwnTheCameras) {
  const SyntheticScene scene = makeSyntheticScene(smallOrbit(5, 40));
  StagedBaSceneOptions options;
  options.image_group_map = false;
  StagedBaInput input = offFocalInput(scene, 1.0, options);
  const GroupedCall single = runGrouped(input, StagedBaConfig{}, kGroupedModelFocal);
  EXPECT_TRUE(single.stage.solution_usable);
  EXPECT_EQ(single.stage.calibration_groups[0].cameras, 5);
  EXPECT_EQ(single.stage.calibration_groups[0].status, "optimized");  // no evidence rule without a map
  input.calibration_groups.push_back(PinholeCalibrationGroup{1, input.initial_intrinsics, input.initial_intrinsics});
  const base::rassert::RuntimeAssertError error =
      halvestra::testing::assertError([&] { runGrouped(input, StagedBaConfig{}, kGroupedModelFocal); });
  EXPECT_EQ(error.condition(), "calibration_groups.size() == 1U");
  EXPECT_EQ(error.function(), "runGroupedIntrinsicsStage");
}

TEST(GroupedIntrinsicsStage, GroupsWithoutEvidenceAreFrozenBeforeTheSolve) {
  const SyntheticScene scene = makeSyntheticScene(smallOrbit(6, 80));
  const StagedBaInput input = offFocalInput(scene, 1.03);
  StagedBaConfig config;  // 6 cameras but fewer than 1000 observations
  bool calibration_constant = false;
  config.solve_observer = [&](const BaProblem& problem, const BaSolveOptions&, const BaSolveResult&) {
    for (std::size_t id = 0; id < problem.parameterBlockCount(); ++id) {
      const BaParameterBlock& block = problem.parameterBlock(static_cast<ParameterBlockId>(id));
      if (block.type == BaParameterBlockType::IntrinsicsMetashapeFrame) {
        calibration_constant = block.constant;
      }
    }
  };
  const GroupedCall call = runGrouped(input, config, kGroupedModelFocalK1);
  ASSERT_TRUE(call.stage.solution_usable);
  EXPECT_TRUE(calibration_constant);
  const StagedBaCalibrationGroupReport& report = call.stage.calibration_groups[0];
  EXPECT_EQ(report.status, "frozen_insufficient_evidence");
  EXPECT_FALSE(report.eligible);
  EXPECT_EQ(report.after.f, report.before.f);
  EXPECT_EQ(report.jacobian.sampled_observations, 0);
  ASSERT_EQ(report.notes.size(), 1U);
  EXPECT_EQ(report.notes[0].rfind("GROUPED_INTRINSICS_FROZEN target=focal_k1 cameras=6 required=5 observations=", 0),
            0U);
  EXPECT_EQ(call.stage.warnings, (std::vector<std::string>{"GROUP_0_focal_k1_frozen_insufficient_evidence"}));
  EXPECT_EQ(call.frame_groups[0].free_mask, emptyIntrinsicsMask());
  EXPECT_FALSE(call.stage.rejected);
}

TEST(GroupedIntrinsicsStage, FallbackGaugeAndItsWarning) {
  const SyntheticScene scene = makeSyntheticScene(smallOrbit(5, 40));
  StagedBaSceneOptions options;
  options.seed_image_a = 50;
  StagedBaInput input = offFocalInput(scene, 1.0, options);
  input.cameras[0].pose[4] = 0.5;  // seed A is not checked when a seed is missing
  const GroupedCall call = runGrouped(input, StagedBaConfig{}, kGroupedModelFocal);
  EXPECT_EQ(call.stage.gauge, "FALLBACK: fixed lowest-id + max-baseline");
  EXPECT_NE(std::find(call.stage.warnings.begin(), call.stage.warnings.end(),
                      "WARN_SEED_NOT_FOUND: falling back to local gauge in Stage 1"),
            call.stage.warnings.end());
  EXPECT_EQ(call.cameras[0].pose, input.cameras[0].pose);
}

TEST(GroupedIntrinsicsStage, BehindCameraTestOnlyForFrameProjections) {
  const SyntheticScene scene = makeSyntheticScene(smallOrbit(5, 40));
  StagedBaInput input = offFocalInput(scene, 1.0);
  // Track 0 gets one more observation in camera 0 of a point that sits behind camera 0.
  input.points[0] = TriangulatedPoint{0, 0.2, 0.1, -4.0, 0.0, 0, ""};
  input.keypoint_table.map[0][5000] = {800.0, 600.0};
  input.tracks[0].observations = {Observation{0, 5000}};
  FrameCalibrationGroup frame_group;
  frame_group.group_id = 0;
  frame_group.calibration = testing::absoluteFrameCalibration(scene, exactEstimate(scene));
  input.frame_calibration_groups = {frame_group};
  const GroupedCall frame = runGrouped(input, StagedBaConfig{}, kGroupedModelFocal);
  EXPECT_EQ(frame.stage.fixed_points_zero, 1);
  EXPECT_NE(std::find(frame.stage.warnings.begin(), frame.stage.warnings.end(), "BEHIND_CAMERA_SKIPPED=1"),
            frame.stage.warnings.end());
  input.frame_calibration_groups[0].calibration.projection = CentralCameraProjection::Equidistant;
  const GroupedCall fisheye = runGrouped(input, StagedBaConfig{}, kGroupedModelFocal);
  EXPECT_EQ(fisheye.stage.fixed_points_zero, 0);
  EXPECT_EQ(fisheye.stage.fixed_points_single, 1);
}

TEST(GroupedIntrinsicsStage, IterationCapsFollowTheRung) {
  const SyntheticScene scene = makeSyntheticScene(smallOrbit(5, 30));
  const StagedBaInput input = offFocalInput(scene, 1.0);
  StagedBaConfig config;
  config.max_iterations_focal = 11;
  config.max_iterations_focal_k1 = 12;
  config.max_iterations_distortion = 13;
  std::int32_t cap = -1;
  config.solve_observer = [&](const BaProblem&, const BaSolveOptions& options, const BaSolveResult&) {
    cap = options.max_iterations;
    EXPECT_EQ(options.function_tolerance, 1e-9);
    EXPECT_EQ(options.gradient_tolerance, 1e-10);
    EXPECT_EQ(options.parameter_tolerance, 1e-10);
  };
  struct Case {
    std::int32_t model;
    IntrinsicsMaskByGroup masks;
    std::int32_t cap;
  };
  const std::vector<Case> cases = {
      {0, {}, 11},
      {1, {}, 12},
      {0, {{0, focalK1IntrinsicsMask()}}, 12},
      {1, {{0, focalOnlyIntrinsicsMask()}}, 11},
      {2, {}, 13},
      {8, {}, 13},
      {-1, {{0, focalOnlyIntrinsicsMask()}}, 13},
  };
  for (const Case& c : cases) {
    cap = -1;
    runGrouped(input, config, c.model, c.masks);
    EXPECT_EQ(cap, c.cap) << c.model;
  }
  // The focal continuation keeps the ordinary cap unless its own is set.
  const GroupedCall inherited = runGrouped(input, config, 0, {}, 2, true);
  EXPECT_EQ(cap, 11);
  EXPECT_NE(inherited.log.find("[staged-ba] focal-continuation-budget stage=2 selected=11 requested=0 "
                               "ordinary_intrinsics=11 inherited=1 scope=existing_focal_continuation_only seed=2391\n"),
            std::string::npos);
  config.focal_continuation_max_iterations = 7;
  const GroupedCall own = runGrouped(input, config, 1, {}, 2, true);
  EXPECT_EQ(cap, 7);
  EXPECT_NE(own.log.find("selected=7 requested=7 ordinary_intrinsics=12 inherited=0"), std::string::npos);
}

TEST(GroupedIntrinsicsStage, ABackEndWithoutSolvedValuesLeavesTheStateAsItWas) {
  const SyntheticScene scene = makeSyntheticScene(smallOrbit(5, 30));
  const StagedBaInput input = offFocalInput(scene, 1.05);
  StagedBaConfig config;
  config.group_min_observations = 1;
  config.backend = static_cast<BaBackendKind>(7);
  const GroupedCall call = runGrouped(input, config, kGroupedModelFocal);
  EXPECT_FALSE(call.stage.solution_usable);
  EXPECT_EQ(call.stage.message, "Invalid BA backend enum value");
  EXPECT_EQ(call.cameras, input.cameras);
  EXPECT_EQ(call.points, input.points);
  EXPECT_EQ(call.stage.median_reprojection_px, 0.0);
  EXPECT_EQ(call.stage.p95_reprojection_px, 0.0);
  EXPECT_EQ(call.pinhole_groups[0].current_intrinsics.f, input.initial_intrinsics.f);
  EXPECT_EQ(call.stage.calibration_groups[0].status, "candidate");
}

}  // namespace
}  // namespace halvestra::algorithms::sfm::ba
