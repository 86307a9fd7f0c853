#include "algorithms/sfm/ba/staged_ba_stage0.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "algorithms/sfm/ba/loss_function.h"
#include "algorithms/sfm/ba/metashape_reprojection_factor.h"
#include "algorithms/sfm/ba/staged_ba_stage_support.h"
#include "algorithms/sfm/ba/testing/staged_ba_scene.h"
#include "algorithms/sfm/ba/weighted_ba_loss.h"
#include "algorithms/sfm/dataset/sfm_dataset.h"
#include "base/testing/failure_text.h"

namespace halvestra::algorithms::sfm::ba {
namespace {

using sfm::testing::SyntheticPerturbation;
using sfm::testing::SyntheticScene;
using sfm::testing::SyntheticSceneConfig;
using testing::StagedBaSceneOptions;
using testing::StderrCapture;

SyntheticSceneConfig orbit(int cameras, int points) { return testing::pinholeOrbitConfig(cameras, points, 0.3, 11); }

SyntheticPerturbation disturbed() {
  SyntheticPerturbation perturbation;
  perturbation.rotation_degrees = 0.3;
  perturbation.centre_sigma = 0.05;
  perturbation.point_sigma = 0.05;
  perturbation.exact_cameras = {0};
  perturbation.seed = 5;
  return perturbation;
}

using Stage0Run = testing::StagedBaStageRun;

Stage0Run run(const StagedBaInput& input, const StagedBaConfig& config) {
  Stage0Run out;
  StderrCapture capture;
  runStage0(input, config, out.stage, out.cameras, out.points, out.pinhole_groups, out.frame_groups);
  out.log = capture.text();
  return out;
}

double centreNorm(const RegisteredCamera& camera) {
  return std::sqrt(camera.pose[4] * camera.pose[4] + camera.pose[5] * camera.pose[5] + camera.pose[6] * camera.pose[6]);
}

TEST(StagedBaStage0, ExactSeedGaugeHoldsSeedAAndSeedBDistance) {
  const SyntheticScene scene = makeSyntheticScene(orbit(12, 300));
  const StagedBaInput input = testing::makeStagedBaInput(scene, perturbScene(scene, disturbed()), {});
  const Stage0Run result = run(input, StagedBaConfig{});
  const StagedBaStageResult& stage = result.stage;
  ASSERT_TRUE(stage.solution_usable) << stage.message;
  EXPECT_EQ(stage.stage_index, 0);
  EXPECT_EQ(stage.name, "Stage 0 — poses+points, fixed intrinsics, Huber loss");
  EXPECT_EQ(stage.gauge, "fixed_seed_cam_0 + exact_fixed_translation_norm(seed_cam_1)");
  EXPECT_TRUE(stage.warnings.empty()) << stage.warnings.front();

  ASSERT_EQ(result.cameras.size(), input.cameras.size());
  EXPECT_EQ(result.cameras[0].pose, (std::array<double, 7>{1, 0, 0, 0, 0, 0, 0}));
  EXPECT_NEAR(centreNorm(result.cameras[1]), centreNorm(input.cameras[1]), 1e-12);
  EXPECT_GT(std::abs(result.cameras[1].pose[4] - input.cameras[1].pose[4]), 1e-6);  // B moved on its sphere
  for (std::size_t i = 0; i < result.cameras.size(); ++i) {
    EXPECT_EQ(result.cameras[i].image_id, input.cameras[i].image_id);
  }
  // With the calibration at its true values, the residuals are the pixel noise.
  EXPECT_LT(stage.median_reprojection_px, 0.6);
  EXPECT_LT(stage.p95_reprojection_px, 1.5);
  EXPECT_LT(stage.final_cost, stage.initial_cost);
  EXPECT_EQ(stage.calibration_blocks, 1);
  EXPECT_EQ(stage.calibration_block_dimension, 13);
  EXPECT_EQ(stage.active_observations, static_cast<std::int32_t>(scene.observations.size()));
  EXPECT_EQ(stage.downweighted_observations, 0);
  EXPECT_EQ(stage.free_point_track_ids.size(), input.points.size());
  EXPECT_EQ(stage.initial_focal, input.initial_intrinsics.f);
  EXPECT_EQ(stage.final_focal, input.initial_intrinsics.f);
  ASSERT_EQ(stage.calibration_groups.size(), 1U);
  const StagedBaCalibrationGroupReport& report = stage.calibration_groups[0];
  EXPECT_EQ(report.group_id, 0);
  EXPECT_EQ(report.cameras, 12);
  EXPECT_EQ(report.observations, static_cast<std::int32_t>(scene.observations.size()));
  EXPECT_EQ(report.free_parameters, "none");
  EXPECT_EQ(report.after.f, input.initial_intrinsics.f);
  EXPECT_TRUE(report.status.empty());
  ASSERT_EQ(result.pinhole_groups.size(), 1U);
  ASSERT_EQ(result.frame_groups.size(), 1U);
  EXPECT_EQ(result.frame_groups[0].calibration.width, 1);
  EXPECT_EQ(result.frame_groups[0].calibration.cx, input.initial_intrinsics.cx);

  EXPECT_NE(result.log.find("[staged-ba:stage0-group] group_id=0 cameras=12 factor_observations=" +
                            std::to_string(scene.observations.size()) + " f="),
            std::string::npos);
  EXPECT_NE(result.log.find(" free_dimensions=none fixed_dimensions=f,principal_x,principal_y,b1,b2,k1,k2,k3,k4,p1,p2,"
                            "p3,p4\n"),
            std::string::npos);
  EXPECT_NE(result.log.find("[staged-ba:stage0] cams=12 pts=300 obs=" + std::to_string(scene.observations.size()) +
                            " calibration_blocks=1 calibration_block_dimension=13 cost:"),
            std::string::npos);
  EXPECT_NE(result.log.find(" initial_gate_px:0 partition_excluded_tracks:0"), std::string::npos);
  EXPECT_NE(result.log.find(" fixed_seed_cam_0 + exact_fixed_translation_norm(seed_cam_1)\n"), std::string::npos);
}

TEST(StagedBaStage0, NonCanonicalSeedAStopsBeforeAnything) {
  const SyntheticScene scene = makeSyntheticScene(orbit(6, 60));
  StagedBaInput input = testing::makeStagedBaInput(scene, exactEstimate(scene), {});
  input.cameras[0].pose = {1, 0, 0, 0, 0, 0, 0.001};
  Stage0Run result;
  result.cameras = {RegisteredCamera{}};
  StderrCapture capture;
  runStage0(input, StagedBaConfig{}, result.stage, result.cameras, result.points, result.pinhole_groups,
            result.frame_groups);
  EXPECT_EQ(result.stage.warnings, (std::vector<std::string>{"NON_CANONICAL_SEED_A_FOR_EXACT_SCALE_GAUGE"}));
  EXPECT_FALSE(result.stage.solution_usable);
  EXPECT_EQ(result.stage.iterations, 0);
  EXPECT_EQ(result.stage.name, "Stage 0 — poses+points, fixed intrinsics, Huber loss");
  EXPECT_EQ(result.cameras.size(), 1U);  // outputs untouched
  EXPECT_TRUE(result.frame_groups.empty());
  EXPECT_TRUE(capture.text().empty());
}

TEST(StagedBaStage0, DataProblemsEndTheStageUnsolved) {
  const SyntheticScene scene = makeSyntheticScene(orbit(6, 60));
  const StagedBaInput base = testing::makeStagedBaInput(scene, exactEstimate(scene), {});
  StagedBaInput missing_mapping = base;
  missing_mapping.calibration_group_by_image.erase(3);
  EXPECT_EQ(run(missing_mapping, {}).stage.warnings,
            (std::vector<std::string>{"MISSING_CALIBRATION_GROUP_MAPPING: image 3"}));
  StagedBaConfig frame_mode;
  frame_mode.pose_convention = 1;
  const Stage0Run no_frame_groups = run(base, frame_mode);
  EXPECT_EQ(no_frame_groups.stage.warnings, (std::vector<std::string>{"NO_FRAME_CALIBRATION_GROUPS"}));
  EXPECT_FALSE(no_frame_groups.stage.solution_usable);
  EXPECT_TRUE(no_frame_groups.cameras.empty());
}

TEST(StagedBaStage0, FrameModeUsesTheInputFrameGroups) {
  SyntheticSceneConfig config = orbit(8, 150);
  config.p1 = 2e-4;
  config.p2 = -1e-4;
  const SyntheticScene scene = makeSyntheticScene(config);
  StagedBaSceneOptions options;
  options.pinhole_group = false;
  options.frame_group = true;
  const StagedBaInput input = testing::makeStagedBaInput(scene, perturbScene(scene, disturbed()), options);
  StagedBaConfig frame_mode;
  frame_mode.pose_convention = 1;
  const Stage0Run result = run(input, frame_mode);
  ASSERT_TRUE(result.stage.solution_usable);
  EXPECT_LT(result.stage.median_reprojection_px, 0.6);
  ASSERT_EQ(result.stage.calibration_groups.size(), 1U);
  EXPECT_EQ(result.stage.calibration_groups[0].before.cx, input.frame_calibration_groups[0].calibration.cx);
  EXPECT_EQ(result.stage.calibration_groups[0].cameras, 8);
  EXPECT_TRUE(result.pinhole_groups.empty());
  ASSERT_EQ(result.frame_groups.size(), 1U);
  EXPECT_EQ(result.frame_groups[0].calibration, input.frame_calibration_groups[0].calibration);
  EXPECT_EQ(result.stage.final_focal, input.initial_intrinsics.f);
}

// Which pose blocks a stage holds, read from the problem its solve saw.
std::vector<bool> constantPoses(StagedBaConfig& config, const StagedBaInput& input, Stage0Run* out = nullptr) {
  std::vector<bool> constant;
  config.solve_observer = [&](const BaProblem& problem, const BaSolveOptions&, const BaSolveResult&) {
    for (std::size_t id = 0; id < problem.parameterBlockCount(); ++id) {
      const BaParameterBlock& block = problem.parameterBlock(static_cast<ParameterBlockId>(id));
      if (block.type == BaParameterBlockType::PoseSE3) {
        constant.push_back(block.constant);
      }
    }
  };
  Stage0Run result = run(input, config);
  if (out != nullptr) {
    *out = std::move(result);
  }
  return constant;
}

TEST(StagedBaStage0, FallbackGaugeHoldsTheFirstCameraAndTheFarthestPair) {
  const SyntheticScene scene = makeSyntheticScene(orbit(6, 80));
  StagedBaSceneOptions options;
  options.seed_image_b = 42;
  StagedBaInput input = testing::makeStagedBaInput(scene, exactEstimate(scene), options);
  // Put two cameras far apart.
  input.cameras[2].pose[4] += 30.0;
  input.cameras[4].pose[4] -= 30.0;
  StagedBaConfig config;
  Stage0Run result;
  EXPECT_EQ(constantPoses(config, input, &result), (std::vector<bool>{true, false, true, false, true, false}));
  EXPECT_EQ(result.stage.gauge, "FALLBACK: fixed lowest-id + max-baseline (seed not found)");
  EXPECT_EQ(result.stage.warnings.back(), "WARN_SEED_NOT_FOUND: seed cameras not in set, falling back to local gauge");

  // All centres equal: only the first camera.
  for (RegisteredCamera& camera : input.cameras) {
    camera.pose[4] = camera.pose[5] = camera.pose[6] = 0.0;
  }
  StagedBaConfig same;
  EXPECT_EQ(constantPoses(same, input), (std::vector<bool>{true, false, false, false, false, false}));

  // Boundary cameras are held as well and named in the gauge.
  StagedBaInput seeded = testing::makeStagedBaInput(scene, exactEstimate(scene), {});
  seeded.fixed_boundary_camera_ids = {3, 5};
  StagedBaConfig boundary;
  Stage0Run bounded;
  EXPECT_EQ(constantPoses(boundary, seeded, &bounded), (std::vector<bool>{true, false, false, true, false, true}));
  EXPECT_EQ(bounded.stage.gauge,
            "fixed_seed_cam_0 + exact_fixed_translation_norm(seed_cam_1) + fixed_boundary_cameras=2");
  seeded.fixed_boundary_camera_ids = {77};
  const base::rassert::RuntimeAssertError error =
      halvestra::testing::assertError([&] { run(seeded, StagedBaConfig{}); });
  EXPECT_EQ(error.condition(), "camera != cam_pb.end()");
  EXPECT_EQ(error.function(), "runStage0");
}

TEST(StagedBaStage0, SeedBAtTheOriginCannotCarryTheScale) {
  const SyntheticScene scene = makeSyntheticScene(orbit(5, 50));
  StagedBaInput input = testing::makeStagedBaInput(scene, exactEstimate(scene), {});
  input.cameras[1].pose[4] = input.cameras[1].pose[5] = input.cameras[1].pose[6] = 0.0;
  halvestra::testing::expectRaise([&] { run(input, StagedBaConfig{}); },
                                  "std::isfinite(baseline) && baseline > 1e-12");
}

TEST(StagedBaStage0, PointsAreClassifiedByTheirUsableObservations) {
  const SyntheticScene scene = makeSyntheticScene(orbit(8, 100));
  StagedBaInput input = testing::makeStagedBaInput(scene, exactEstimate(scene), {});
  // Track 0 keeps one observation; point 1 moves behind camera 0 and is left with that one observation.
  input.tracks[0].observations.resize(1);
  input.keypoint_table.map[0][999] = {10.0, 10.0};
  input.tracks[1].observations = {Observation{0, 999}};
  input.points[1].z = -5.0;
  input.points[1].x = input.points[1].y = 0.0;
  // Track 2 is excluded; track 3 is a requested boundary point.
  input.excluded_track_ids = {2};
  input.fixed_boundary_point_track_ids = {3};
  const std::size_t excluded_observations = input.tracks[2].observations.size();
  const Stage0Run result = run(input, StagedBaConfig{});
  const StagedBaStageResult& stage = result.stage;
  ASSERT_TRUE(stage.solution_usable);
  EXPECT_EQ(stage.fixed_points_single, 1);
  EXPECT_EQ(stage.fixed_points_zero, 1);
  EXPECT_EQ(stage.num_requested_fixed_boundary_points, 1);
  EXPECT_EQ(stage.num_fixed_boundary_points, 1);
  EXPECT_EQ(stage.partition_excluded_tracks, 1);
  EXPECT_EQ(stage.partition_excluded_observations, static_cast<std::int32_t>(excluded_observations));
  EXPECT_EQ(stage.free_point_track_ids.size(), 96U);
  EXPECT_EQ(stage.warnings,
            (std::vector<std::string>{"UNDERCONSTRAINED_POINTS_FIXED_ZERO=1_SINGLE=1", "BEHIND_CAMERA_SKIPPED=1"}));
  EXPECT_EQ(result.points[2].x, input.points[2].x);  // excluded: no block, copied as it was
  EXPECT_EQ(result.points[3].x, input.points[3].x);  // held
  EXPECT_EQ(result.points[1].z, -5.0);

  StagedBaInput unknown = input;
  unknown.fixed_boundary_point_track_ids = {5000};
  const base::rassert::RuntimeAssertError error = halvestra::testing::assertError([&] { run(unknown, {}); });
  EXPECT_EQ(error.condition(), "available_point_track_ids.contains(track_id)");
  EXPECT_EQ(error.function(), "runStage0");
}

TEST(StagedBaStage0, InitialGateDropsGrossOutliersBeforeTheSolve) {
  SyntheticSceneConfig config = orbit(8, 120);
  config.noise_sigma_pixels = 0.0;
  config.outlier_fraction = 0.05;
  const SyntheticScene scene = makeSyntheticScene(config);
  const StagedBaInput input = testing::makeStagedBaInput(scene, exactEstimate(scene), {});
  const Stage0Run ungated = run(input, StagedBaConfig{});
  EXPECT_EQ(ungated.stage.initial_gate_rejected, 0);
  EXPECT_GT(ungated.stage.downweighted_observations, 0);
  StagedBaConfig gated;
  gated.initial_reprojection_gate_px = 8.0;
  const Stage0Run result = run(input, gated);
  EXPECT_EQ(result.stage.initial_gate_rejected, static_cast<std::int32_t>(scene.outlier_count));
  EXPECT_EQ(result.stage.warnings.back(),
            "INITIAL_REPROJECTION_GATE_REJECTED=" + std::to_string(scene.outlier_count) + "_THRESHOLD_PX=8.000000");
  EXPECT_EQ(result.stage.active_observations,
            static_cast<std::int32_t>(scene.observations.size() - scene.outlier_count));
  EXPECT_LT(result.stage.p95_reprojection_px, 1e-3);
}

TEST(StagedBaStage0, FiducialObservationsTakeTheLossOfTheirWeight) {
  const SyntheticScene scene = makeSyntheticScene(orbit(5, 40));
  StagedBaInput input = testing::makeStagedBaInput(scene, exactEstimate(scene), {});
  const Observation first = input.tracks[0].observations.front();
  input.keypoint_table.weights[first.image_index][first.keypoint_index] = 20.0;
  StagedBaConfig config;
  std::vector<double> weights;
  config.solve_observer = [&](const BaProblem& problem, const BaSolveOptions&, const BaSolveResult&) {
    for (std::size_t id = 0; id < problem.factorCount(); ++id) {
      const auto* scaled = dynamic_cast<const ScaledLoss*>(problem.factor(static_cast<FactorId>(id)).loss.get());
      weights.push_back(scaled == nullptr ? 1.0 : scaled->weight());
    }
  };
  run(input, config);
  ASSERT_FALSE(weights.empty());
  EXPECT_EQ(weights.front(), 20.0);
  EXPECT_EQ(std::count(weights.begin(), weights.end(), 1.0), static_cast<std::ptrdiff_t>(weights.size() - 1));
}

// Residual statistics and read-back, on hand-made solved values.
TEST(StagedBaStage0, StatisticsTakeTheUpperMedianAndTheFloorPercentile) {
  const auto statistics = [](const std::vector<double>& errors) {
    BaProblem problem;
    const double pose[7] = {1, 0, 0, 0, 0, 0, 0};
    const double point[4] = {0, 0, 1, 1};
    const double intrinsics[13] = {100, 50, 40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const ParameterBlockId p = problem.addParameterBlock(BaParameterBlockType::PoseSE3, kNoManifold, pose, 7, false, "");
    const ParameterBlockId x =
        problem.addParameterBlock(BaParameterBlockType::PointHomogeneous3D, kNoManifold, point, 4, false, "");
    const ParameterBlockId k =
        problem.addParameterBlock(BaParameterBlockType::IntrinsicsMetashapeFrame, kNoManifold, intrinsics, 13, false, "");
    for (const double e : errors) {
      problem.addFactor(std::make_unique<MetashapeReprojectionFactor>(50.0 + e, 40.0, 1.0, 0.0, 0.0,
                                                                      CentralCameraProjection::Frame),
                        {p, x, k}, "fr");
    }
    BaSolveResult result;
    for (std::size_t id = 0; id < problem.parameterBlockCount(); ++id) {
      result.parameter_values.push_back(problem.parameterBlock(static_cast<ParameterBlockId>(id)).values);
    }
    StagedBaStageResult stage;
    staged_detail::computeStageReprojectionStatistics(problem, result, stage);
    return std::pair{stage.median_reprojection_px, stage.p95_reprojection_px};
  };
  EXPECT_EQ(statistics({4, 1, 3, 2}), (std::pair{3.0, 4.0}));
  std::vector<double> ten;
  for (int i = 1; i <= 10; ++i) ten.push_back(i);
  EXPECT_EQ(statistics(ten).second, 10.0);
  std::vector<double> twenty_one;
  for (int i = 1; i <= 21; ++i) twenty_one.push_back(i);
  EXPECT_EQ(statistics(twenty_one), (std::pair{11.0, 20.0}));
  EXPECT_EQ(statistics({}), (std::pair{0.0, 0.0}));
}

TEST(StagedBaStage0, PointsAtInfinityKeepTheirRawCoordinates) {
  staged_detail::StageAssembly assembly;
  assembly.points = {staged_detail::StagePoint{7, 0, 1, nullptr, 0}, staged_detail::StagePoint{8, 1, 0, nullptr, 0}};
  std::vector<TriangulatedPoint> points(2);
  points[0].label = "kept";
  BaSolveResult result;
  result.parameter_values = {{2.0, 4.0, 6.0, 2.0}, {0.5, 0.25, 1.0, 0.0}};
  const std::vector<TriangulatedPoint> refined = staged_detail::readBackStagePoints(assembly, points, result);
  EXPECT_EQ(refined[1].x, 1.0);
  EXPECT_EQ(refined[1].z, 3.0);
  EXPECT_EQ(refined[0].x, 0.5);
  EXPECT_EQ(refined[0].y, 0.25);
  EXPECT_EQ(refined[0].z, 1.0);
  EXPECT_EQ(refined[0].label, "kept");
}

// One camera at the origin, one point straight ahead, its observation 3 px right and 4 px down of the
// principal point: a reprojection error of exactly 5 px.
TEST(StagedBaStage0, InitialGateKeepsAnErrorEqualToTheGate) {
  for (const double gate : {5.0, 4.999999}) {
    RegisteredCamera camera;
    camera.image_id = 0;
    TriangulatedPoint point;
    point.track_id = 0;
    point.z = 2.0;
    std::vector<Track> tracks(1);
    tracks[0].observations = {Observation{0, 0}};
    SfmKeypointMap keypoints;
    keypoints.map[0][0] = {53.0, 44.0};
    staged_detail::StageAssembly assembly;
    staged_detail::beginStageAssembly(assembly, tracks);
    FrameCalibrationGroup group;
    group.calibration = frameCalibrationFromPinhole(PinholeIntrinsics{100.0, 50.0, 40.0, 0.0, 0.0}, 1, 1);
    FrameCalibrationGroupBlocks blocks;
    ASSERT_EQ(addFixedFrameCalibrationGroupBlocks(assembly.problem, {group}, {0}, {{0, 0}}, blocks), "");
    staged_detail::addStagePoseBlocks(assembly, {camera});
    StagedBaStageResult stage;
    stage.calibration_groups.resize(1);
    staged_detail::addStagePointBlocks(assembly, {point}, {}, stage);
    const WeightedBaLoss loss(std::make_shared<HuberLoss>(3.0));
    staged_detail::ObservationFactorOptions options;
    options.keypoints = &keypoints;
    options.blocks = &blocks;
    options.loss = &loss;
    options.initial_gate_px = gate;
    options.function = "test";
    const staged_detail::ObservationFactorCounts counts =
        staged_detail::addStageObservationFactors(assembly, {point}, options, stage);
    EXPECT_EQ(counts.factors, gate == 5.0 ? 1 : 0) << gate;
    EXPECT_EQ(stage.initial_gate_rejected, gate == 5.0 ? 0 : 1) << gate;
  }
}

}  // namespace
}  // namespace halvestra::algorithms::sfm::ba
