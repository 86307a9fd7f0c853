#include "algorithms/sfm/ba/staged_ba_distortion_stages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "algorithms/sfm/ba/testing/staged_ba_scene.h"

namespace halvestra::algorithms::sfm::ba {
namespace {

using sfm::testing::SyntheticPerturbation;
using sfm::testing::SyntheticScene;
using testing::StderrCapture;

using StageFunction = decltype(&runStage2);

// The blocks of the solved problem: name, constant flag and manifold id, in block order.
struct ObservedBlock {
  std::string name;
  bool constant = false;
  ManifoldId manifold = kNoManifold;
};

struct StageRun {
  StagedBaStageResult stage;
  std::vector<RegisteredCamera> cameras;
  std::vector<TriangulatedPoint> points;
  PinholeIntrinsics intrinsics = kZeroPinholeIntrinsics;
  std::vector<ObservedBlock> blocks;
  std::vector<std::string> factor_names;
  bool solved = false;
  std::string log;
};

class DistortionStages : public ::testing::Test {
 protected:
  void SetUp() override {
    scene_ = makeSyntheticScene(testing::pinholeOrbitConfig(8, 150, 0.3, 17));
    SyntheticPerturbation perturbation;
    perturbation.exact_cameras = {0};
    perturbation.focal_scale = 1.01;
    perturbation.seed = 3;
    testing::StagedBaSceneOptions options;
    options.pinhole_group = false;
    input_ = testing::makeStagedBaInput(scene_, perturbScene(scene_, perturbation), options);
  }

  StageRun run(StageFunction function, StagedBaConfig config, const std::vector<RegisteredCamera>* cameras = nullptr,
               const std::vector<TriangulatedPoint>* points = nullptr) const {
    StageRun out;
    config.solve_observer = [&out](const BaProblem& problem, const BaSolveOptions&, const BaSolveResult&) {
      out.solved = true;
      for (std::size_t id = 0; id < problem.parameterBlockCount(); ++id) {
        const BaParameterBlock& block = problem.parameterBlock(static_cast<ParameterBlockId>(id));
        out.blocks.push_back(ObservedBlock{block.name, block.constant, block.manifold});
      }
      for (std::size_t id = 0; id < problem.factorCount(); ++id) {
        out.factor_names.push_back(problem.factor(static_cast<FactorId>(id)).name);
      }
    };
    StderrCapture capture;
    function(out.stage, config, input_.initial_intrinsics, cameras != nullptr ? *cameras : input_.cameras,
             points != nullptr ? *points : input_.points, input_.tracks, input_.keypoint_table, input_.seed_image_a,
             input_.seed_image_b, input_.frame_calibration_by_image, out.cameras, out.points, out.intrinsics);
    out.log = capture.text();
    return out;
  }

  const ObservedBlock* block(const StageRun& run, const std::string& name) const {
    for (const ObservedBlock& observed : run.blocks) {
      if (observed.name == name) {
        return &observed;
      }
    }
    return nullptr;
  }

  SyntheticScene scene_;
  StagedBaInput input_;
};

TEST_F(DistortionStages, Stage2FreesFocalAndK1OnlyAndStage3AllFive) {
  const PinholeIntrinsics incoming = input_.initial_intrinsics;
  const StageRun stage2 = run(&runStage2, StagedBaConfig{});
  ASSERT_TRUE(stage2.stage.solution_usable) << stage2.stage.message;
  EXPECT_EQ(stage2.stage.stage_index, 2);
  EXPECT_EQ(stage2.stage.name, "Stage 2 — poses+points+focal+k1, k2 pinned, PP free");
  EXPECT_EQ(stage2.intrinsics.cx, incoming.cx);
  EXPECT_EQ(stage2.intrinsics.cy, incoming.cy);
  EXPECT_EQ(stage2.intrinsics.k2, incoming.k2);
  EXPECT_NE(stage2.intrinsics.f, incoming.f);
  EXPECT_NE(stage2.intrinsics.k1, incoming.k1);
  // The focal length starts 1 % long and comes back towards the truth.
  const double true_f = scene_.calibration.f;
  EXPECT_LT(std::abs(stage2.intrinsics.f - true_f), 0.5 * std::abs(incoming.f - true_f));
  EXPECT_EQ(stage2.stage.final_focal, stage2.intrinsics.f);
  EXPECT_EQ(stage2.stage.initial_k2, incoming.k2);
  EXPECT_LT(stage2.stage.final_cost, stage2.stage.initial_cost);
  EXPECT_GT(stage2.stage.median_reprojection_px, 0.0);
  EXPECT_LE(stage2.stage.median_reprojection_px, stage2.stage.p95_reprojection_px);
  EXPECT_EQ(stage2.stage.gauge, "fixed_seed_cam_0 + exact_fixed_translation_norm(seed_cam_1)");
  EXPECT_TRUE(stage2.stage.warnings.empty());

  // Problem layout: the shared intrinsics first, then poses, then points; one factor per observation
  // and the three priors last; seed A constant.
  ASSERT_GE(stage2.blocks.size(), 1U + 8U + 150U);
  EXPECT_EQ(stage2.blocks[0].name, "intrinsics");
  EXPECT_EQ(stage2.blocks[1].name, "cam_0");
  EXPECT_TRUE(stage2.blocks[1].constant);
  EXPECT_FALSE(stage2.blocks[2].constant);
  EXPECT_NE(stage2.blocks[2].manifold, stage2.blocks[3].manifold);  // seed B on the fixed-norm manifold
  EXPECT_EQ(stage2.blocks[9].name, "pt_0");
  ASSERT_EQ(stage2.factor_names.size(), scene_.observations.size() + 3U);
  EXPECT_EQ(stage2.factor_names.front().rfind("r_c", 0), 0U);
  EXPECT_EQ(stage2.factor_names[stage2.factor_names.size() - 3], "focal_prior");
  EXPECT_EQ(stage2.factor_names.back(), "k2_prior");
  EXPECT_NE(stage2.log.find("[staged-ba:stage2] cams=8 pts=150 obs=" + std::to_string(scene_.observations.size()) +
                            " cost:"),
            std::string::npos);
  EXPECT_NE(stage2.log.find("px k1:"), std::string::npos) << stage2.log;
  EXPECT_NE(stage2.log.find(" k2:"), std::string::npos);

  const StageRun stage3 = run(&runStage3, StagedBaConfig{});
  ASSERT_TRUE(stage3.stage.solution_usable);
  EXPECT_EQ(stage3.stage.name, "Stage 3 — poses+points+focal+k1+k2, PP fixed");
  EXPECT_NE(stage3.intrinsics.cx, incoming.cx);
  EXPECT_NE(stage3.intrinsics.k2, incoming.k2);
  EXPECT_NE(stage3.log.find("[staged-ba:stage3] cams=8"), std::string::npos);
}

TEST_F(DistortionStages, MissingSeedFallsBackToTheFarthestPair) {
  input_.seed_image_b = 99;
  struct Case {
    StageFunction function;
    const char* warning;
    const char* gauge;
  };
  const Case cases[] = {
      {&runStage2, "WARN_SEED_NOT_FOUND: falling back to local gauge", "FALLBACK: fixed lowest-id + max-baseline"},
      {&runStage3, "WARN_SEED_NOT_FOUND", "FALLBACK"},
      {&runStage4, "WARN_SEED_NOT_FOUND", "FALLBACK"},
  };
  for (const Case& c : cases) {
    const StageRun out = run(c.function, StagedBaConfig{});
    SCOPED_TRACE(out.stage.name);
    ASSERT_FALSE(out.stage.warnings.empty());
    EXPECT_EQ(out.stage.warnings.front(), c.warning);
    EXPECT_EQ(out.stage.gauge, c.gauge);
    EXPECT_NE(out.log.find(std::string(" ") + c.gauge + "\n"), std::string::npos);
    // The first camera and the farthest-apart pair are constant: two or three cameras in all.
    int constant = 0;
    for (int i = 0; i < 8; ++i) {
      constant += block(out, "cam_" + std::to_string(i))->constant ? 1 : 0;
    }
    EXPECT_TRUE(block(out, "cam_0")->constant);
    EXPECT_GE(constant, 2);
    EXPECT_LE(constant, 3);
  }
  // All cameras at one centre: only the first one is held.
  std::vector<RegisteredCamera> together = input_.cameras;
  for (RegisteredCamera& camera : together) {
    camera.pose[4] = camera.pose[5] = camera.pose[6] = 0.0;
  }
  const StageRun out = run(&runStage3, StagedBaConfig{}, &together);
  int constant = 0;
  for (int i = 0; i < 8; ++i) {
    constant += block(out, "cam_" + std::to_string(i))->constant ? 1 : 0;
  }
  EXPECT_EQ(constant, 1);
}

TEST_F(DistortionStages, StopsBeforeSolvingOnANonCanonicalSeedOrAMissingCalibration) {
  std::vector<RegisteredCamera> moved = input_.cameras;
  moved[0].pose[6] = 0.5;
  const StageRun seed = run(&runStage2, StagedBaConfig{}, &moved);
  EXPECT_EQ(seed.stage.warnings, (std::vector<std::string>{"NON_CANONICAL_SEED_A_FOR_EXACT_SCALE_GAUGE"}));
  EXPECT_FALSE(seed.solved);
  EXPECT_FALSE(seed.stage.solution_usable);
  EXPECT_TRUE(seed.cameras.empty());

  StagedBaConfig frame;
  frame.pose_convention = 1;
  for (const RegisteredCamera& camera : input_.cameras) {
    if (camera.image_id != 5) {
      input_.frame_calibration_by_image[camera.image_id] = scene_.calibration;
    }
  }
  const StageRun missing = run(&runStage3, frame);
  EXPECT_EQ(missing.stage.warnings, (std::vector<std::string>{"MISSING_METASHAPE_CALIBRATION: image 5"}));
  EXPECT_FALSE(missing.solved);
  EXPECT_EQ(missing.stage.final_cost, 0.0);
}

TEST_F(DistortionStages, FrameModeSolvesOnPerImageCalibrations) {
  for (const RegisteredCamera& camera : input_.cameras) {
    input_.frame_calibration_by_image[camera.image_id] = scene_.calibration;
  }
  StagedBaConfig frame;
  frame.pose_convention = 1;
  frame.max_iterations_focal_k1 = 10;  // every per-image calibration is free: keep the solve short
  const StageRun out = run(&runStage2, frame);
  ASSERT_TRUE(out.stage.solution_usable) << out.stage.message;
  EXPECT_NE(block(out, "intr_metashape_7"), nullptr);
  EXPECT_EQ(out.factor_names.front().rfind("mr_c", 0), 0U);
  // The calibrations are the scene's own, so the residuals are the pixel noise.
  EXPECT_LT(out.stage.median_reprojection_px, 0.6);
  EXPECT_EQ(out.cameras[0].pose, input_.cameras[0].pose);
}

TEST_F(DistortionStages, ObservationsBehindACameraAreSkipped) {
  std::vector<TriangulatedPoint> points = input_.points;
  points[0].z = -10.0;  // behind camera 0, which looks along +z from the origin
  const StageRun out = run(&runStage2, StagedBaConfig{}, nullptr, &points);
  bool counted = false;
  for (const std::string& warning : out.stage.warnings) {
    counted = counted || warning.rfind("BEHIND_CAMERA_SKIPPED=", 0) == 0;
  }
  EXPECT_TRUE(counted);
}

TEST_F(DistortionStages, Stage4PlausibilityWarningsInOrder) {
  const StageRun clean = run(&runStage4, StagedBaConfig{});
  ASSERT_TRUE(clean.stage.solution_usable);
  EXPECT_EQ(clean.stage.name, "Stage 4 — tightened final BA + outlier diagnostics");
  EXPECT_TRUE(clean.stage.warnings.empty()) << clean.stage.warnings.front();
  EXPECT_NE(clean.log.find(" downw:0 focal:"), std::string::npos) << clean.log;
  EXPECT_NE(clean.log.find(" warns:0 fixed_seed_cam_0"), std::string::npos);

  StagedBaConfig strict;
  strict.final_distortion_warning_limit = 0.0;
  strict.final_focal_warning_ratio = -1.0;
  strict.final_p95_warning_px = 0.0;
  strict.max_iterations_final = 1;
  const StageRun warned = run(&runStage4, strict);
  EXPECT_EQ(warned.stage.warnings,
            (std::vector<std::string>{"WARN_DISTORTION_RUNAWAY", "WARN_FOCAL_OUT_OF_RANGE",
                                      "WARN_HIGH_REPROJECTION_TAIL", "WARN_BA_TERMINATED_EARLY"}));
  EXPECT_NE(warned.log.find(" warns:4 "), std::string::npos);
}

TEST(AddImageFrameCalibrationBlocks, ChecksEveryCameraBeforeAddingAnything) {
  std::vector<RegisteredCamera> cameras(3);
  cameras[0].image_id = 4;
  cameras[1].image_id = 2;
  cameras[2].image_id = 8;
  FrameCalibrationByImage calibrations;
  CentralCameraCalibration calibration;
  calibration.f = 900.0;
  calibrations[4] = calibration;
  calibrations[8] = calibration;
  BaProblem problem;
  std::unordered_map<std::int32_t, ParameterBlockId> blocks{{1, 1}};
  EXPECT_EQ(addImageFrameCalibrationBlocks(problem, cameras, calibrations, blocks),
            "MISSING_METASHAPE_CALIBRATION: image 2");
  EXPECT_EQ(problem.parameterBlockCount(), 0U);
  EXPECT_EQ(problem.manifoldCount(), 0U);
  EXPECT_TRUE(blocks.empty());

  calibrations[2] = calibration;
  calibrations[2].f = 700.0;
  EXPECT_EQ(addImageFrameCalibrationBlocks(problem, cameras, calibrations, blocks), "");
  ASSERT_EQ(problem.parameterBlockCount(), 3U);
  EXPECT_EQ(problem.parameterBlock(blocks.at(2)).name, "intr_metashape_2");
  EXPECT_EQ(problem.parameterBlock(blocks.at(2)).values[0], 700.0);
  EXPECT_EQ(problem.parameterBlock(0).name, "intr_metashape_4");
  EXPECT_FALSE(problem.parameterBlock(0).constant);
  EXPECT_EQ(problem.parameterBlock(0).type, BaParameterBlockType::IntrinsicsMetashapeFrame);
}

}  // namespace
}  // namespace halvestra::algorithms::sfm::ba
