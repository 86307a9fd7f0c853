#include "algorithms/sfm/ba/calibration_bound_gate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "algorithms/sfm/ba/metashape_reprojection_factor.h"
#include "algorithms/sfm/ba/testing/staged_ba_scene.h"
#include "algorithms/sfm/dataset/sfm_dataset.h"

namespace halvestra::algorithms::sfm::ba {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Calibration groups as a grouped stage registers them (1 x 1 frame calibrations made from pinhole
// groups, one camera each at the origin, a grid of points in front), the solve result holding the
// registered values, and the records the gate reads and writes.
struct GateScene {
  BaProblem problem;
  FrameCalibrationGroupBlocks blocks;
  BaSolveResult result;
  StagedBaStageResult stage;
  std::vector<PinholeCalibrationGroup> input_groups;
  std::vector<PinholeCalibrationGroup> output_groups;
  std::vector<FrameCalibrationGroup> output_frame_groups;
  std::unordered_map<std::int32_t, IntrinsicsMask> active_masks;
  std::unordered_map<std::int32_t, IntrinsicsMask> input_free_masks;
  IntrinsicsMaskByGroup explicit_masks;
  IntrinsicsMask model_mask = focalK1IntrinsicsMask();
  std::string model_name = "focal_k1";
  StagedBaConfig config;
  std::string log;

  GateScene(const std::vector<std::int32_t>& ids, bool flat_points = false,
            IntrinsicsMask mask = focalK1IntrinsicsMask()) {
    std::vector<FrameCalibrationGroup> groups;
    std::vector<std::int32_t> images;
    std::unordered_map<std::int32_t, std::int32_t> image_to_group;
    for (const std::int32_t id : ids) {
      const PinholeIntrinsics intrinsics{1000.0, 320.0, 240.0, -0.02, 0.0};
      input_groups.push_back(PinholeCalibrationGroup{id, intrinsics, intrinsics});
      groups.push_back(FrameCalibrationGroup{id, frameCalibrationFromPinhole(intrinsics, 1, 1), mask});
      images.push_back(id + 100);
      image_to_group[id + 100] = id;
      active_masks[id] = mask;
      StagedBaCalibrationGroupReport report;
      report.group_id = id;
      report.before = intrinsics;
      report.after = intrinsics;
      report.eligible = true;
      report.status = "candidate";
      stage.calibration_groups.push_back(report);
    }
    EXPECT_EQ(addFrameCalibrationGroupBlocks(problem, groups, images, image_to_group, blocks), "");
    const double pose[7] = {1, 0, 0, 0, 0, 0, 0};
    for (const std::int32_t id : ids) {
      const ParameterBlockId pose_block =
          problem.addParameterBlock(BaParameterBlockType::PoseSE3, kNoManifold, pose, 7, false, "cam");
      for (int i = 0; i < 30; ++i) {
        const double point[4] = {-0.4 + 0.15 * (i % 6), flat_points ? 0.0 : -0.3 + 0.15 * (i / 6), 1.0, 1.0};
        const ParameterBlockId point_block =
            problem.addParameterBlock(BaParameterBlockType::PointHomogeneous3D, kNoManifold, point, 4, false, "pt");
        problem.addFactor(std::make_unique<MetashapeReprojectionFactor>(0.0, 0.0, 1.0, 0.0, 0.0,
                                                                        CentralCameraProjection::Frame),
                          {pose_block, point_block, *blocks.blockForImage(id + 100)}, "fr");
      }
    }
    for (std::size_t id = 0; id < problem.parameterBlockCount(); ++id) {
      result.parameter_values.push_back(problem.parameterBlock(static_cast<ParameterBlockId>(id)).values);
    }
    output_groups = input_groups;
    output_frame_groups = blocks.groups;
  }

  std::vector<double>& solved(std::int32_t group) { return result.parameter_values[blocks.block_by_group.at(group)]; }

  void apply() {
    testing::StderrCapture capture;
    const CalibrationGateContext context{.input_pinhole_groups = input_groups,
                                         .output_pinhole_groups = output_groups,
                                         .output_frame_groups = output_frame_groups,
                                         .problem = problem,
                                         .result = result,
                                         .blocks = blocks,
                                         .active_masks = active_masks,
                                         .input_free_masks = input_free_masks,
                                         .explicit_masks = explicit_masks,
                                         .model_mask = model_mask,
                                         .model_name = model_name,
                                         .stage_index = 2,
                                         .config = config};
    applyCalibrationBoundGate(stage, context);
    log = capture.text();
  }
};

TEST(CalibrationBoundGate, CouplingThresholdIsStrict) {
  EXPECT_FALSE(isCalibrationCoupled(CalibrationJacobianAnalysis{10, 0, 0.5, 1e12}));
  EXPECT_TRUE(isCalibrationCoupled(CalibrationJacobianAnalysis{10, 0, 0.5, 1.0000001e12}));
  EXPECT_TRUE(isCalibrationCoupled(CalibrationJacobianAnalysis{10, 1, 0.5, 2.0}));
  EXPECT_TRUE(isCalibrationCoupled(CalibrationJacobianAnalysis{10, 0, 0.5, std::numeric_limits<double>::infinity()}));
}

TEST(CalibrationBoundGate, AcceptedCandidateEntersTheOutputs) {
  GateScene scene({0});
  scene.solved(0)[kFrameF] = 1050.0;
  scene.solved(0)[kFrameK1] = -0.03;
  scene.apply();
  const StagedBaCalibrationGroupReport& report = scene.stage.calibration_groups[0];
  EXPECT_EQ(report.status, "optimized");
  EXPECT_FALSE(scene.stage.rejected);
  EXPECT_EQ(report.after.f, 1050.0);
  EXPECT_EQ(report.after.k1, -0.03);
  EXPECT_EQ(scene.output_groups[0].current_intrinsics.f, 1050.0);
  EXPECT_EQ(scene.output_groups[0].bootstrap_intrinsics.f, 1000.0);
  EXPECT_EQ(scene.output_frame_groups[0].calibration.f, 1050.0);
  EXPECT_EQ(scene.output_frame_groups[0].calibration.width, 1);
  EXPECT_EQ(scene.output_frame_groups[0].free_mask, focalK1IntrinsicsMask());  // input mask (none) + model mask
  EXPECT_EQ(report.jacobian.sampled_observations, 30);
  EXPECT_EQ(report.jacobian.near_null, 0);
  EXPECT_TRUE(report.notes.empty());
  EXPECT_TRUE(scene.stage.warnings.empty());
  EXPECT_EQ(scene.stage.final_focal, 1050.0);
  EXPECT_EQ(scene.stage.final_k1, -0.03);
  EXPECT_TRUE(scene.log.empty());
}

TEST(CalibrationBoundGate, SoftBoundsWarnOrRejectByPolicy) {
  for (const bool accept : {true, false}) {
    GateScene scene({0});
    scene.config.accept_unbounded_calibration = accept;
    scene.solved(0)[kFrameF] = 1900.0;  // focal change 0.9
    scene.apply();
    const StagedBaCalibrationGroupReport& report = scene.stage.calibration_groups[0];
    ASSERT_EQ(report.notes.size(), 1U);
    if (accept) {
      EXPECT_EQ(report.status, "optimized");
      EXPECT_FALSE(scene.stage.rejected);
      EXPECT_EQ(report.notes[0].rfind("CALIBRATION_BOUND_WARNING_ACCEPTED policy=accept_finite_positive_ba_candidate "
                                      "production_accepted=1 stage_index=2 target=focal_k1 group_id=0 candidate_f=1900 "
                                      "candidate_principal_x=320 candidate_principal_y=240 candidate_b1=0",
                                      0),
                0U)
          << report.notes[0];
      EXPECT_NE(report.notes[0].find(" coupling_rejected=0 focal_bound_exceeded=1 principal_bound_exceeded=0 "
                                     "affine_bound_exceeded=0 distortion_runaway=0"),
                std::string::npos);
      EXPECT_EQ(scene.output_groups[0].current_intrinsics.f, 1900.0);
      EXPECT_EQ(scene.log, "[staged-ba:calibration-gate] " + report.notes[0] + "\n");
    } else {
      EXPECT_EQ(report.status, "rollback_required");
      EXPECT_TRUE(scene.stage.rejected);
      EXPECT_EQ(report.notes[0].rfind("CALIBRATION_BOUND_REJECT stage_index=2 target=focal_k1 group_id=0 "
                                      "projection=frame dimensions=1x1 bootstrap_f=1000 bootstrap_cx=320",
                                      0),
                0U)
          << report.notes[0];
      EXPECT_NE(report.notes[0].find(" focal_change=0.9 focal_change_limit=0.3 focal_bound_exceeded=1"),
                std::string::npos);
      EXPECT_NE(report.notes[0].find(" jacobian_observations=30 jacobian_near_null_dimensions=0"), std::string::npos);
      EXPECT_NE(report.notes[0].find(" jacobian_condition_limit=1e12 coupling_rejected=0 rejection_reasons=focal_change"),
                std::string::npos);
      EXPECT_EQ(report.after.f, 1000.0);
      EXPECT_EQ(scene.output_groups[0].current_intrinsics.f, 1000.0);
      EXPECT_EQ(scene.output_frame_groups[0].calibration.f, 1000.0);
      EXPECT_EQ(scene.stage.warnings, (std::vector<std::string>{"GROUP_0_focal_k1_rollback_required"}));
    }
  }
}

TEST(CalibrationBoundGate, HardFailuresRejectWhateverThePolicy) {
  struct Case {
    const char* name;
    int index;
    double value;
    const char* reasons;
  };
  const std::vector<Case> cases = {
      // At f = 0 the k1 column vanishes, and NaN values project nowhere: both also show as coupling.
      {"zero focal", kFrameF, 0.0, "rejection_reasons=nonpositive_focal,jacobian_coupling,focal_change"},
      {"nan focal", kFrameF, kNaN, "rejection_reasons=non_finite_candidate,jacobian_coupling"},
      {"nan k3", kFrameK3, kNaN, "rejection_reasons=non_finite_candidate,jacobian_coupling"},
  };
  for (const Case& c : cases) {
    GateScene scene({0});
    scene.solved(0)[static_cast<std::size_t>(c.index)] = c.value;
    scene.apply();
    const StagedBaCalibrationGroupReport& report = scene.stage.calibration_groups[0];
    EXPECT_EQ(report.status, "rollback_required") << c.name;
    EXPECT_TRUE(scene.stage.rejected) << c.name;
    ASSERT_FALSE(report.notes.empty()) << c.name;
    EXPECT_TRUE(report.notes.back().ends_with(c.reasons)) << c.name << ": " << report.notes.back();
  }
}

TEST(CalibrationBoundGate, FiguresUseTheBootstrapFocalAndTheImageSize) {
  // A bootstrap focal of 0.5 divides the change by 1.0.
  GateScene small({0});
  small.config.accept_unbounded_calibration = false;
  small.input_groups[0].bootstrap_intrinsics.f = 0.5;
  small.solved(0)[kFrameF] = 1.2;
  small.apply();
  EXPECT_NE(small.stage.calibration_groups[0].notes.back().find(" focal_change=0.7 "), std::string::npos);

  // A 1 x 1 calibration measures principal shifts in pixels.
  for (const double shift : {0.1, 0.3}) {
    GateScene scene({0});
    scene.config.accept_unbounded_calibration = false;
    IntrinsicsMask principal = focalOnlyIntrinsicsMask();
    principal[kFrameCx] = principal[kFrameCy] = true;
    scene.active_masks[0] = principal;
    scene.solved(0)[kFrameCx] += shift;
    scene.apply();
    EXPECT_EQ(scene.stage.calibration_groups[0].status, shift < 0.2 ? "optimized" : "rollback_required") << shift;
  }
  // The affine ratio divides b1 and b2 by the candidate focal.
  GateScene affine({0});
  affine.config.accept_unbounded_calibration = false;
  affine.active_masks[0] = focalPrincipalAffinityK1IntrinsicsMask();
  affine.solved(0)[kFrameB1] = 250.0;
  affine.apply();
  EXPECT_TRUE(affine.stage.calibration_groups[0].notes.back().ends_with("rejection_reasons=affine_ratio"));
  GateScene distortion({0});
  distortion.config.accept_unbounded_calibration = false;
  distortion.solved(0)[kFrameP4] = -0.6;
  distortion.apply();
  EXPECT_TRUE(distortion.stage.calibration_groups[0].notes.back().ends_with("rejection_reasons=distortion_runaway"));
}

TEST(CalibrationBoundGate, CouplingIsNotedWhateverTheVerdict) {
  // Points on the horizontal axis leave the skew without influence.
  IntrinsicsMask mask = focalOnlyIntrinsicsMask();
  mask[kFrameB2] = true;
  GateScene scene({0}, true, mask);
  scene.solved(0)[kFrameF] = 1010.0;
  scene.apply();
  const StagedBaCalibrationGroupReport& report = scene.stage.calibration_groups[0];
  ASSERT_EQ(report.notes.size(), 2U);
  EXPECT_EQ(report.notes[0],
            "CALIBRATION_JACOBIAN_COUPLING_WARNING near_null=1 max_abs_correlation=0.000000 "
            "normalized_gram_condition_proxy=inf");
  EXPECT_NE(report.notes[1].find("coupling_rejected=1"), std::string::npos);
  EXPECT_EQ(report.status, "optimized");

  GateScene strict({0}, true, mask);
  strict.config.accept_unbounded_calibration = false;
  strict.solved(0)[kFrameF] = 0.0;
  strict.apply();
  EXPECT_EQ(strict.stage.calibration_groups[0].notes[0].rfind("CALIBRATION_JACOBIAN_COUPLING_REJECT near_null=1", 0),
            0U);
  EXPECT_TRUE(strict.stage.calibration_groups[0].notes[1].ends_with(
      "rejection_reasons=nonpositive_focal,jacobian_coupling,focal_change"));
}

TEST(CalibrationBoundGate, OneRejectedGroupRejectsTheStageButNotItsNeighbour) {
  GateScene scene({3, 8});
  scene.config.accept_unbounded_calibration = false;
  scene.solved(3)[kFrameF] = 1100.0;
  scene.solved(8)[kFrameF] = 2500.0;
  scene.apply();
  EXPECT_TRUE(scene.stage.rejected);
  EXPECT_EQ(scene.stage.calibration_groups[0].status, "optimized");
  EXPECT_EQ(scene.stage.calibration_groups[1].status, "rollback_required");
  EXPECT_EQ(scene.output_groups[0].current_intrinsics.f, 1100.0);
  EXPECT_EQ(scene.output_frame_groups[0].calibration.f, 1100.0);
  EXPECT_EQ(scene.output_groups[1].current_intrinsics.f, 1000.0);
  EXPECT_EQ(scene.stage.warnings, (std::vector<std::string>{"GROUP_8_focal_k1_rollback_required"}));
  EXPECT_EQ(scene.stage.final_focal, 0.0);
}

TEST(CalibrationBoundGate, FrozenAndUnsolvedGroupsKeepTheirCalibration) {
  GateScene scene({3, 4});
  StagedBaCalibrationGroupReport& frozen = scene.stage.calibration_groups[0];
  frozen.eligible = false;
  frozen.status = "frozen_insufficient_evidence";
  scene.problem.parameterBlock(scene.blocks.block_by_group.at(3)).constant = true;
  scene.solved(3)[kFrameF] = 1234.0;
  scene.input_free_masks[3] = focalOnlyIntrinsicsMask();
  scene.solved(4).resize(12);  // a short solved vector
  scene.apply();
  EXPECT_EQ(scene.stage.calibration_groups[0].after.f, 1000.0);
  EXPECT_EQ(scene.stage.calibration_groups[0].jacobian.sampled_observations, 0);
  EXPECT_TRUE(scene.stage.calibration_groups[0].notes.empty());
  EXPECT_EQ(scene.output_frame_groups[0].free_mask, focalOnlyIntrinsicsMask());  // no model mask for frozen groups
  EXPECT_EQ(scene.stage.calibration_groups[1].status, "candidate");
  EXPECT_EQ(scene.stage.calibration_groups[1].after.f, 1000.0);
  EXPECT_EQ(scene.stage.warnings, (std::vector<std::string>{"GROUP_3_focal_k1_frozen_insufficient_evidence",
                                                            "GROUP_4_focal_k1_candidate"}));
  EXPECT_TRUE(scene.log.empty());
}

}  // namespace
}  // namespace halvestra::algorithms::sfm::ba
