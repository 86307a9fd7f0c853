#include "algorithms/sfm/rig/rig_bundle_adjustment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "algorithms/sfm/ba/ba_solve.h"
#include "algorithms/sfm/ba/metashape_reprojection_factor.h"
#include "algorithms/sfm/ba/rig_reprojection_factor.h"
#include "algorithms/sfm/core/sfm_log_line.h"
#include "algorithms/sfm/core/testing/synthetic_scene.h"
#include "algorithms/sfm/dataset/testing/synthetic_sfm_dataset.h"
#include "algorithms/sfm/tracks/testing/track_test_support.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {
namespace {

using base::rassert::RuntimeAssertError;
using testing::CapturedLog;
using testing::Pose;
using testing::SceneRandom;
using testing::SyntheticRigRole;
using testing::SyntheticScene;
using testing::SyntheticSceneConfig;
using testing::SyntheticSfmDataset;
using testing::SyntheticSfmDatasetOptions;

constexpr double kPi = 3.14159265358979323846;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Pose yawedRole(double degrees, double x, double y, double z) {
  const double half = 0.5 * degrees * kPi / 180.0;
  return {std::cos(half), 0.0, std::sin(half), 0.0, x, y, z};
}

// A small random rotation (standard deviation in degrees per axis) and centre offset.
Pose perturbed(const Pose& pose, double rotation_degrees, double centre_sigma, SceneRandom& random) {
  const std::array<double, 3> w{random.gaussian() * rotation_degrees * kPi / 180.0,
                                random.gaussian() * rotation_degrees * kPi / 180.0,
                                random.gaussian() * rotation_degrees * kPi / 180.0};
  const double angle = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
  const double s = angle > 0.0 ? std::sin(0.5 * angle) / angle : 0.0;
  const std::array<double, 4> q =
      testing::quaternionProduct({pose[0], pose[1], pose[2], pose[3]}, {std::cos(0.5 * angle), s * w[0], s * w[1], s * w[2]});
  const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  return {q[0] / n,
          q[1] / n,
          q[2] / n,
          q[3] / n,
          pose[4] + centre_sigma * random.gaussian(),
          pose[5] + centre_sigma * random.gaussian(),
          pose[6] + centre_sigma * random.gaussian()};
}

// Everything a rig bundle adjustment takes, built from a synthetic scene of one rig with three roles
// (role 0 the reference) whose captures stand on an orbit. The seed captures (0 and captures / 2) keep
// their true poses, so the gauge is the true one; the other captures, the role extrinsics and the points
// start disturbed.
struct RigInputs {
  SyntheticScene scene;
  std::vector<Pose> true_extrinsics;
  RigModel rig_model;
  std::vector<RigCalibrationState> rig_states;
  std::vector<RegisteredCamera> cameras;
  std::vector<TriangulatedPoint> points;
  std::vector<Track> tracks;
  SfmKeypointMap keypoints;
  CameraInsertionCalibrationState calibrations;
  std::int32_t seed_a = 0;
  std::int32_t seed_b = 0;
  RigBundleAdjustmentConfig config;

  RigBundleAdjustmentResult run(const RigBaRetriangulation& retriangulate) const {
    return runRigBundleAdjustment(rig_model, rig_states, cameras, points, tracks, keypoints, calibrations, seed_a,
                                  seed_b, config, retriangulate);
  }
  RigBundleAdjustmentResult runWith(const RigBaRetriangulation& retriangulate,
                                    const rig_ba_detail::RigBaSolver& solve) const {
    return rig_ba_detail::runRigBundleAdjustmentWithSolver(rig_model, rig_states, cameras, points, tracks, keypoints,
                                                           calibrations, seed_a, seed_b, config, retriangulate, solve);
  }
  // The image of a capture's role.
  std::int32_t image(int capture, int role) const { return capture * 3 + role; }
};

RigInputs makeRigInputs(int captures, int point_count, double noise_pixels, std::uint64_t seed = 11) {
  RigInputs inputs;
  inputs.true_extrinsics = {testing::kIdentityPose, yawedRole(20.0, 0.3, 0.0, 0.05), yawedRole(-20.0, -0.3, 0.04, 0.0)};
  SyntheticSceneConfig config;
  config.camera_count = captures;
  config.point_count = point_count;
  config.noise_sigma_pixels = noise_pixels;
  config.seed = seed;
  for (const Pose& extrinsics : inputs.true_extrinsics) {
    config.rig_roles.push_back(SyntheticRigRole{0, extrinsics});
  }
  inputs.scene = testing::makeSyntheticScene(config);
  SyntheticSfmDatasetOptions options;
  options.true_focal = true;
  const SyntheticSfmDataset data(inputs.scene, options);
  inputs.rig_model = data.rig_model;
  inputs.tracks = data.tracks;
  inputs.keypoints = data.keypoints;
  inputs.calibrations = makeCameraInsertionCalibrationState(data.calibration_state, emptyIntrinsicsMask());

  SceneRandom random(seed + 100);
  const int seed_capture_b = captures / 2;
  RigCalibrationState state;
  state.rig_id = 0;
  state.activated = true;
  for (int role = 0; role < 3; ++role) {
    RigRoleCalibrationState role_state;
    role_state.role_id = role;
    role_state.extrinsics =
        role == 0 ? inputs.true_extrinsics[0] : perturbed(inputs.true_extrinsics[static_cast<std::size_t>(role)], 0.5, 0.01, random);
    state.roles.push_back(role_state);
  }
  inputs.rig_states = {state};
  for (std::size_t image = 0; image < inputs.scene.poses.size(); ++image) {
    const int capture = inputs.scene.image_position[image];
    const bool exact = capture == 0 || capture == seed_capture_b;
    RegisteredCamera camera;
    camera.image_id = static_cast<std::int32_t>(image);
    camera.pose = exact ? inputs.scene.poses[image] : perturbed(inputs.scene.poses[image], 0.3, 0.03, random);
    inputs.cameras.push_back(camera);
  }
  for (std::size_t index = 0; index < inputs.scene.points.size(); ++index) {
    const testing::Point3& p = inputs.scene.points[index];
    TriangulatedPoint point;
    point.track_id = static_cast<std::int32_t>(index);
    point.x = p[0] + 0.02 * random.gaussian();
    point.y = p[1] + 0.02 * random.gaussian();
    point.z = p[2] + 0.02 * random.gaussian();
    inputs.points.push_back(point);
  }
  inputs.seed_a = inputs.image(0, 0);
  inputs.seed_b = inputs.image(seed_capture_b, 0);
  inputs.config.solver_backend = ba::BaBackendKind::Native;
  inputs.config.max_iterations = 60;
  inputs.config.target_projections_per_camera = 0;
  return inputs;
}

// The true points in the seed gauge, as a retriangulation of perfect cameras would give them; tracks in
// `lost` are not returned.
RigBaRetriangulation truthRetriangulation(const RigInputs& inputs, std::vector<std::int32_t> lost = {}) {
  std::vector<RegisteredCamera> cameras;
  for (std::size_t image = 0; image < inputs.scene.poses.size(); ++image) {
    cameras.push_back(RegisteredCamera{static_cast<std::int32_t>(image), inputs.scene.poses[image]});
  }
  std::vector<TriangulatedPoint> points;
  for (std::size_t index = 0; index < inputs.scene.points.size(); ++index) {
    const testing::Point3& p = inputs.scene.points[index];
    points.push_back(TriangulatedPoint{static_cast<std::int32_t>(index), p[0], p[1], p[2], 5.0, 2, "truth"});
  }
  EXPECT_TRUE(canonicalizeSeedGauge(&cameras, &points, inputs.seed_a));
  return [points, lost](const std::vector<RegisteredCamera>&, const std::vector<Track>& tracks, const SfmKeypointMap&,
                        const std::unordered_map<std::int32_t, CentralCameraCalibration>& calibrations) {
    EXPECT_FALSE(calibrations.empty());
    std::vector<TriangulatedPoint> result;
    for (const Track& track : tracks) {
      const auto id = static_cast<std::int32_t>(track.track_id);
      if (std::find(lost.begin(), lost.end(), id) == lost.end()) {
        result.push_back(points[static_cast<std::size_t>(id)]);
      }
    }
    return result;
  };
}

double rotationErrorDegrees(const RigPose& a, const Pose& b) {
  return testing::rotationAngleDegrees({a[0], a[1], a[2], a[3]}, {b[0], b[1], b[2], b[3]});
}

double translationError(const RigPose& a, const Pose& b) {
  return std::sqrt((a[4] - b[4]) * (a[4] - b[4]) + (a[5] - b[5]) * (a[5] - b[5]) + (a[6] - b[6]) * (a[6] - b[6]));
}

TEST(RigBundleAdjustment, ThreeRoleRigWithTwentyCapturesRecoversItsExtrinsics) {
  const RigInputs inputs = makeRigInputs(20, 600, 0.3);
  for (std::size_t role = 1; role < 3; ++role) {
    ASSERT_GT(rotationErrorDegrees(inputs.rig_states[0].roles[role].extrinsics, inputs.true_extrinsics[role]), 0.1);
  }
  CapturedLog log;
  const RigBundleAdjustmentResult result = inputs.run(truthRetriangulation(inputs));
  const RigBundleAdjustmentReport& report = result.report;
  ASSERT_TRUE(result.success) << report.reason << " " << report.solve_result.message;
  EXPECT_TRUE(report.applied);
  EXPECT_EQ(report.reason, "RIG_BA_APPLIED");
  for (std::size_t role = 0; role < 3; ++role) {
    const RigRoleCalibrationState& solved = result.rig_states[0].roles[role];
    EXPECT_LT(rotationErrorDegrees(solved.extrinsics, inputs.true_extrinsics[role]), 0.1) << role;
    EXPECT_LT(translationError(solved.extrinsics, inputs.true_extrinsics[role]), 1e-3) << role;
    EXPECT_EQ(solved.extrinsics_optimized, role != 0);
  }
  EXPECT_EQ(report.active_rigs, 1);
  EXPECT_EQ(report.active_captures, 20);
  EXPECT_EQ(report.constrained_cameras, 60);
  EXPECT_EQ(report.independent_cameras, 0);
  EXPECT_EQ(report.variable_world_poses, 20);
  EXPECT_EQ(report.variable_role_extrinsics, 2);
  EXPECT_EQ(report.fixed_role_extrinsics, 1);
  EXPECT_EQ(report.calibration_groups, 1);
  EXPECT_EQ(report.fixed_calibration_groups, 1);
  EXPECT_EQ(report.calibration_max_abs_change, 0.0);
  EXPECT_EQ(report.solver_points, 600);
  EXPECT_EQ(report.observations, static_cast<std::int32_t>(inputs.scene.observations.size()));
  EXPECT_EQ(report.initial_gate_rejected, 0);
  EXPECT_GT(report.final_median_reprojection_px, 0.0);
  EXPECT_LT(report.final_median_reprojection_px, 0.6);
  EXPECT_LT(report.cost_after, report.cost_before);
  EXPECT_NEAR(report.gauge_baseline_after, report.gauge_baseline_before, 1e-4 * report.gauge_baseline_before);
  EXPECT_TRUE(report.seed_gauge_canonicalized);
  EXPECT_EQ(result.cameras[0].pose, kIdentityRigPose);
  EXPECT_EQ(result.points.size(), inputs.points.size());
  EXPECT_EQ(report.moved_cameras, 59);  // every camera but seed A, which stays at the identity
  const std::vector<std::string> lines = log.linesStartingWith("[rig-ba] RESULT");
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_NE(lines[0].find(" applied=1 active_rigs=1 active_captures=20 constrained_cameras=60"), std::string::npos);
  EXPECT_NE(lines[0].find(" solver_backend=native"), std::string::npos);
  EXPECT_EQ(lines[0].back(), '\n');
  EXPECT_EQ(log.linesStartingWith("[rig-ba] CONTROL_SELECTION").size(), 1U);
}


// A stand-in back end: the problem's own values as the solution, cost 2 -> 1, then the case's edit.
rig_ba_detail::RigBaSolver editedSolve(std::function<void(const ba::BaProblem&, ba::BaSolveResult&)> edit) {
  return [edit](const ba::BaProblem& problem, const ba::BaSolveOptions&) {
    ba::BaSolveResult result;
    result.status = ba::BaSolveStatus::Converged;
    result.solution_usable = true;
    result.initial_cost = 2.0;
    result.final_cost = 1.0;
    for (std::size_t id = 0; id < problem.parameterBlockCount(); ++id) {
      result.parameter_values.push_back(problem.parameterBlock(static_cast<ba::ParameterBlockId>(id)).values);
    }
    if (edit) {
      edit(problem, result);
    }
    return result;
  };
}

std::vector<double>& solvedBlock(const ba::BaProblem& problem, ba::BaSolveResult& result, const std::string& name) {
  for (std::size_t id = 0; id < problem.parameterBlockCount(); ++id) {
    if (problem.parameterBlock(static_cast<ba::ParameterBlockId>(id)).name == name) {
      return result.parameter_values[id];
    }
  }
  ADD_FAILURE() << "no block " << name;
  return result.parameter_values.front();
}

// One reason code of the driver: how the inputs are changed and, for the codes after the solve, what the
// back end hands back.
struct ReasonCase {
  std::string reason;
  std::function<void(RigInputs&)> change;
  std::function<void(const ba::BaProblem&, ba::BaSolveResult&)> solver_edit;  // empty: the real back end
};

std::vector<ReasonCase> reasonCases() {
  const auto addCamera = [](RigInputs& in, std::int32_t image) {
    RegisteredCamera camera = in.cameras[3];
    camera.image_id = image;
    in.cameras.push_back(camera);
    in.calibrations.group_by_image[image] = 0;
  };
  return {
      {"INVALID_RIG_BA_CONFIGURATION", [](RigInputs& in) { in.config.huber_delta_px = kNaN; }, {}},
      {"INSUFFICIENT_RIG_BA_GEOMETRY", [](RigInputs& in) { in.points.clear(); }, {}},
      {"RIG_BA_MISSING_CANONICAL_SEED_CAMERA", [](RigInputs& in) { in.seed_a = 999; }, {}},
      {"DUPLICATE_RIG_BA_CALIBRATION_GROUP",
       [](RigInputs& in) { in.calibrations.groups.push_back(in.calibrations.groups[0]); }, {}},
      {"DUPLICATE_ACTIVE_RIG_IMAGE_ASSIGNMENT",
       [](RigInputs& in) { in.rig_model.captures.push_back(RigCapture{0, 99, "again", {{0, 1}}}); }, {}},
      {"NO_ACTIVE_RIG_CAPTURES", [](RigInputs& in) { in.rig_states[0].activated = false; }, {}},
      {"RIG_BA_LOCAL_SCOPE_HAS_NO_POINT_TRACKS",
       [addCamera](RigInputs& in) {
         addCamera(in, 500);  // observes nothing
         in.config.variable_image_ids = {500};
       },
       {}},
      {"RIG_BA_CONTROL_SELECTION_FAILED:NO_CONTROL_TRACKS_SELECTED",
       [](RigInputs& in) {
         in.config.target_projections_per_camera = 100;
         in.calibrations.groups[0].calibration.width = 10;  // every keypoint falls outside the grid
         in.calibrations.groups[0].calibration.height = 10;
       },
       {}},
      {"RIG_BA_CALIBRATION_ROUTING_FAILED:INVALID_FRAME_CALIBRATION_GROUP: group 0",
       [](RigInputs& in) { in.calibrations.groups[0].calibration.f = 0.0; }, {}},
      {"ACTIVE_RIG_DEFINITION_MISSING",
       [](RigInputs& in) {
         RigCalibrationState other;
         other.rig_id = 7;
         other.activated = true;
         in.rig_states.push_back(other);
       },
       {}},
      {"ACTIVE_RIG_ROLE_DEFINITION_MISSING",
       [](RigInputs& in) {
         RigRoleCalibrationState unknown;
         unknown.role_id = 9;
         in.rig_states[0].roles.push_back(unknown);
       },
       {}},
      {"RIG_BA_LOCAL_SCOPE_HAS_NO_VARIABLE_WORLD_POSE",
       [addCamera](RigInputs& in) {
         // A second capture under the key of capture 0: its image is constrained, but the capture block
         // is capture 0's, none of whose images is variable.
         addCamera(in, 500);
         in.rig_model.captures.push_back(RigCapture{0, 0, "same_key", {{500, 0}}});
         in.tracks[0].observations.push_back(Observation{500, 0});
         in.config.variable_image_ids = {500};
       },
       {}},
      {"RIG_BA_REQUIRES_TWO_DISTINCT_WORLD_POSES", [](RigInputs& in) { in.cameras.resize(3); }, {}},
      {"RIG_BA_DEGENERATE_GAUGE_BASELINE",
       [](RigInputs& in) {
         for (RegisteredCamera& camera : in.cameras) {
           camera.pose[4] = 1.0;
           camera.pose[5] = 2.0;
           camera.pose[6] = 3.0;
         }
       },
       {}},
      {"RIG_BA_NO_ACTIVE_OBSERVATIONS", [](RigInputs& in) { in.config.initial_gate_px = 1e-9; }, {}},
      {"RIG_BA_SOLVER_OR_COST_INTEGRITY_FAILED:SOLVER_SOLUTION_UNUSABLE",
       [](RigInputs& in) { in.config.solver_backend = static_cast<ba::BaBackendKind>(9); }, {}},
      {"RIG_BA_SOLVER_OR_COST_INTEGRITY_FAILED:INVALID_COST", {},
       [](const ba::BaProblem&, ba::BaSolveResult& result) { result.initial_cost = -1.0; }},
      {"RIG_BA_NONFINITE_CALIBRATION", {},
       [](const ba::BaProblem& problem, ba::BaSolveResult& result) {
         solvedBlock(problem, result, "frame_calibration_group_0")[kFrameK1] = kNaN;
       }},
      {"RIG_BA_FIXED_CALIBRATION_CHANGED", {},
       [](const ba::BaProblem& problem, ba::BaSolveResult& result) {
         solvedBlock(problem, result, "frame_calibration_group_0")[kFrameK1] += 0.1;
       }},
      {"RIG_BA_CALIBRATION_INTEGRITY_FAILED:NONPOSITIVE_FOCAL",
       [](RigInputs& in) { in.calibrations.groups[0].free_mask = focalOnlyIntrinsicsMask(); },
       [](const ba::BaProblem& problem, ba::BaSolveResult& result) {
         solvedBlock(problem, result, "frame_calibration_group_0")[kFrameF] = -5.0;
       }},
      {"RIG_BA_POINT_AT_INFINITY", {},
       [](const ba::BaProblem& problem, ba::BaSolveResult& result) {
         solvedBlock(problem, result, "rig_point_4")[3] = 0.0;
       }},
      {"RIG_BA_NONFINITE_CAMERA_STATE", {},
       [](const ba::BaProblem& problem, ba::BaSolveResult& result) {
         solvedBlock(problem, result, "rig_capture_0_2")[4] = kNaN;
       }},
      {"RIG_BA_APPLIED", {}, [](const ba::BaProblem&, ba::BaSolveResult&) {}},
  };
}

TEST(RigBundleAdjustmentReasons, EveryReasonCodeHasItsFixture) {
  const RigInputs base = makeRigInputs(6, 150, 0.3);
  const RigBaRetriangulation truth = truthRetriangulation(base);
  for (const ReasonCase& c : reasonCases()) {
    RigInputs inputs = base;
    if (c.change) {
      c.change(inputs);
    }
    const RigBundleAdjustmentResult result =
        c.solver_edit ? inputs.runWith(truth, editedSolve(c.solver_edit)) : inputs.run(truth);
    const RigBundleAdjustmentReport& report = result.report;
    EXPECT_EQ(report.reason, c.reason);
    EXPECT_TRUE(report.attempted) << c.reason;
    const bool applied = c.reason == "RIG_BA_APPLIED";
    EXPECT_EQ(result.success, applied) << c.reason;
    EXPECT_EQ(report.applied, applied) << c.reason;
    if (!applied) {
      // A failed run hands back the unchanged inputs.
      EXPECT_EQ(result.cameras, inputs.cameras) << c.reason;
      EXPECT_EQ(result.points, inputs.points) << c.reason;
      EXPECT_EQ(result.rig_states, inputs.rig_states) << c.reason;
      EXPECT_EQ(result.calibrations.groups, inputs.calibrations.groups) << c.reason;
      const bool after_solver_verdict = c.reason.rfind("RIG_BA_SOLVER_OR_COST_INTEGRITY_FAILED:", 0) == 0;
      EXPECT_EQ(report.elapsed_ms > 0.0, after_solver_verdict) << c.reason;
    }
    const bool calibrations_checked =
        c.reason == "RIG_BA_NONFINITE_CALIBRATION" || c.reason == "RIG_BA_FIXED_CALIBRATION_CHANGED" ||
        c.reason.rfind("RIG_BA_CALIBRATION_INTEGRITY_FAILED:", 0) == 0 || c.reason == "RIG_BA_POINT_AT_INFINITY" ||
        c.reason == "RIG_BA_NONFINITE_CAMERA_STATE" || applied;
    EXPECT_EQ(report.calibration_max_abs_change >= 0.0, calibrations_checked) << c.reason;
  }
}

TEST(RigBundleAdjustmentReasons, ConfigurationRulesAndLifecycles) {
  const RigInputs base = makeRigInputs(6, 150, 0.3);
  struct Case {
    std::function<void(RigBundleAdjustmentConfig&)> change;
    bool valid;
  };
  const Case cases[] = {
      {[](RigBundleAdjustmentConfig& c) { c.initial_gate_px = 0.0; }, true},
      {[](RigBundleAdjustmentConfig& c) { c.initial_gate_px = kNaN; }, false},
      {[](RigBundleAdjustmentConfig& c) { c.initial_gate_px = -1.0; }, false},
      {[](RigBundleAdjustmentConfig& c) { c.huber_delta_px = 0.0; }, false},
      {[](RigBundleAdjustmentConfig& c) { c.max_iterations = 0; }, false},
      {[](RigBundleAdjustmentConfig& c) { c.solver_threads = 0; }, false},
      {[](RigBundleAdjustmentConfig& c) { c.target_projections_per_camera = -1; }, false},
      {[](RigBundleAdjustmentConfig& c) { c.calibration_policy = static_cast<RigBaCalibrationPolicy>(2); }, false},
      {[](RigBundleAdjustmentConfig& c) {
         c.bounded_track_lifecycle = BoundedTrackLifecycle::RestoreAfterFinalAlignment;
       },
       false},
      {[](RigBundleAdjustmentConfig& c) { c.bounded_track_lifecycle = BoundedTrackLifecycle::SelectedOnly; }, false},
      {[](RigBundleAdjustmentConfig& c) { c.bounded_track_lifecycle = static_cast<BoundedTrackLifecycle>(9); }, false},
      {[](RigBundleAdjustmentConfig& c) {
         c.bounded_track_lifecycle = BoundedTrackLifecycle::WideInsertionRestoreAfterFinalAlignment;
       },
       true},
  };
  for (std::size_t index = 0; index < std::size(cases); ++index) {
    RigInputs inputs = base;
    cases[index].change(inputs.config);
    const RigBundleAdjustmentResult result =
        inputs.runWith(truthRetriangulation(inputs), editedSolve([](const ba::BaProblem&, ba::BaSolveResult&) {}));
    EXPECT_EQ(result.report.reason, cases[index].valid ? "RIG_BA_APPLIED" : "INVALID_RIG_BA_CONFIGURATION") << index;
    EXPECT_EQ(result.report.calibration_max_abs_change >= 0.0, cases[index].valid) << index;
  }
}

// Three codes sit behind earlier guards: a camera without calibration owner breaks an invariant, an owner
// naming an unknown group fails the calibration routing, and seed A, checked at entry, is always among
// the solved cameras. canonicalizeSeedGauge reports a missing seed by itself.
TEST(RigBundleAdjustmentReasons, CalibrationOwnershipAndSeedGuardsComeFirst) {
  const RigInputs base = makeRigInputs(6, 150, 0.3);
  RigInputs unowned = base;
  unowned.calibrations.group_by_image.erase(4);
  EXPECT_THROW(unowned.run(truthRetriangulation(unowned)), RuntimeAssertError);
  RigInputs unknown_group = base;
  unknown_group.calibrations.group_by_image[4] = 3;
  EXPECT_EQ(unknown_group.run(truthRetriangulation(unknown_group)).report.reason,
            "RIG_BA_CALIBRATION_ROUTING_FAILED:UNKNOWN_FRAME_CALIBRATION_GROUP: image 4 group 3");
  std::vector<RegisteredCamera> cameras = base.cameras;
  std::vector<TriangulatedPoint> points = base.points;
  EXPECT_FALSE(canonicalizeSeedGauge(&cameras, &points, 999));
  EXPECT_EQ(cameras, base.cameras);
  EXPECT_EQ(points, base.points);
}

TEST(RigBundleAdjustmentReasons, BrokenInputInvariantsRaise) {
  const RigInputs base = makeRigInputs(6, 150, 0.3);
  RigInputs unsorted = base;
  unsorted.config.variable_image_ids = {4, 2};
  EXPECT_THROW(unsorted.run(truthRetriangulation(unsorted)), RuntimeAssertError);
  RigInputs unregistered = base;
  unregistered.config.variable_image_ids = {2, 700};
  EXPECT_THROW(unregistered.run(truthRetriangulation(unregistered)), RuntimeAssertError);
  RigInputs repeated = base;
  repeated.cameras.push_back(repeated.cameras[1]);
  EXPECT_THROW(repeated.run(truthRetriangulation(repeated)), RuntimeAssertError);
  RigInputs nonfinite = base;
  nonfinite.cameras[2].pose[5] = kNaN;
  EXPECT_THROW(nonfinite.run(truthRetriangulation(nonfinite)), RuntimeAssertError);
}


TEST(RigBundleAdjustment, ControlSelectionIsSeededAndKeepsFiducialTracks) {
  RigInputs inputs = makeRigInputs(6, 300, 0.3);
  std::vector<std::int32_t> fiducial;
  for (std::size_t index = 0; index < inputs.tracks.size(); index += 37) {
    inputs.tracks[index].evidence = CorrespondenceEvidence{CorrespondenceEvidenceSource::FiducialGeometry, 2.0, 1};
    fiducial.push_back(static_cast<std::int32_t>(inputs.tracks[index].track_id));
  }
  inputs.config.target_projections_per_camera = 40;
  inputs.config.bounded_track_lifecycle = BoundedTrackLifecycle::WideInsertionRestoreAfterFinalAlignment;
  CapturedLog log;
  const RigBundleAdjustmentResult first = inputs.run(truthRetriangulation(inputs));
  const RigBundleAdjustmentResult again = inputs.run(truthRetriangulation(inputs));
  ASSERT_TRUE(first.success) << first.report.reason;
  const RigBundleAdjustmentReport& report = first.report;
  EXPECT_TRUE(report.control_selection_enabled);
  EXPECT_TRUE(report.control_selection_applied);
  EXPECT_EQ(report.control_selection_tracks_before, 300);
  EXPECT_LT(report.control_selection_tracks_after, report.control_selection_tracks_before);
  EXPECT_LT(report.control_selection_projections_after, report.control_selection_projections_before);
  const std::vector<std::int32_t>& ids = report.control_selection_selected_track_ids;
  ASSERT_EQ(ids.size(), static_cast<std::size_t>(report.control_selection_tracks_after));
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_EQ(report.control_selection_track_id_hash,
            controlSelectionTrackIdHash(std::unordered_set<std::int32_t>(ids.begin(), ids.end())));
  for (const std::int32_t id : fiducial) {
    EXPECT_TRUE(std::binary_search(ids.begin(), ids.end(), id)) << id;
  }
  EXPECT_EQ(report.solver_points, report.control_selection_tracks_after);
  EXPECT_EQ(report.lifecycle_deferred_unselected_points, 300 - report.control_selection_tracks_after);
  // The same seed: the same selection, hash and camera order.
  EXPECT_EQ(again.report.control_selection_selected_track_ids, ids);
  EXPECT_EQ(again.report.control_selection_track_id_hash, report.control_selection_track_id_hash);
  EXPECT_EQ(again.report.control_selection_camera_order_hash, report.control_selection_camera_order_hash);
  const std::vector<std::string> lines = log.linesStartingWith("[rig-ba] CONTROL_SELECTION enabled=1");
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[0], lines[1]);
  EXPECT_NE(lines[0].find(" target_grid_cells=100 first_pass_fraction=0.5 ranking=scale seed=2391"), std::string::npos);
  EXPECT_NE(lines[0].find(" policy=deterministic_two_pass_whole_track\n"), std::string::npos);

  // Under the reconciling lifecycle the ids are not kept and every point is examined.
  inputs.config.bounded_track_lifecycle = BoundedTrackLifecycle::ReconcileEveryCompleteBa;
  const RigBundleAdjustmentResult reconciled = inputs.run(truthRetriangulation(inputs));
  ASSERT_TRUE(reconciled.success);
  EXPECT_TRUE(reconciled.report.control_selection_selected_track_ids.empty());
  EXPECT_EQ(reconciled.report.lifecycle_deferred_unselected_points, 0);
  EXPECT_EQ(reconciled.report.control_selection_track_id_hash, report.control_selection_track_id_hash);
}

TEST(RigBundleAdjustment, LocalScopeMovesOnlyTheVariableCaptures) {
  RigInputs inputs = makeRigInputs(6, 200, 0.3);
  inputs.config.variable_image_ids = {inputs.image(2, 0), inputs.image(2, 1), inputs.image(2, 2)};
  inputs.config.optimize_role_extrinsics = false;
  const RigBundleAdjustmentResult result = inputs.run(truthRetriangulation(inputs));
  ASSERT_TRUE(result.success) << result.report.reason;
  EXPECT_EQ(result.report.requested_variable_images, 3);
  EXPECT_EQ(result.report.variable_world_poses, 1);
  EXPECT_EQ(result.report.fixed_world_poses, 5);
  EXPECT_EQ(result.report.variable_role_extrinsics, 0);
  EXPECT_EQ(result.report.fixed_role_extrinsics, 3);
  EXPECT_EQ(result.rig_states, inputs.rig_states);
  // Capture 2's cameras move; the other captures' role 1 and 2 cameras are recomposed from their fixed
  // capture and the (fixed, disturbed) role extrinsics.
  EXPECT_EQ(result.report.moved_cameras, 3 + 2 * 5);
  std::size_t touching = 0;
  for (const Track& track : inputs.tracks) {
    touching += std::any_of(track.observations.begin(), track.observations.end(),
                            [](const Observation& o) { return o.image_index / 3 == 2; });
  }
  EXPECT_EQ(result.report.control_selection_tracks_before, static_cast<std::int32_t>(touching));
  // The anchors of the fixed captures come back as they went in, moved into the seed gauge.
  std::vector<RegisteredCamera> expected = inputs.cameras;
  std::vector<TriangulatedPoint> ignored;
  ASSERT_TRUE(canonicalizeSeedGauge(&expected, &ignored, inputs.seed_a));
  for (std::size_t image = 0; image < expected.size(); image += 3) {
    const double change = translationError(result.cameras[image].pose, expected[image].pose) +
                          rotationErrorDegrees(result.cameras[image].pose, expected[image].pose);
    if (image / 3 == 2) {
      EXPECT_GT(change, 1e-6) << image;
    } else {
      EXPECT_LT(change, 1e-6) << image;
    }
  }
}

TEST(RigBundleAdjustment, StalePointsAreRetriangulatedKeptOrDropped) {
  RigInputs inputs = makeRigInputs(6, 150, 0.3);
  // Track 5 keeps a single registered sighting (in a capture that moves): its point block is constant,
  // so its camera's move makes it stale.
  Track& single = inputs.tracks[5];
  const auto moving = std::find_if(single.observations.begin(), single.observations.end(),
                                   [](const Observation& o) { return o.image_index >= 3 && o.image_index < 9; });
  ASSERT_NE(moving, single.observations.end());
  single.observations = {*moving};
  struct Case {
    std::vector<std::int32_t> lost;
    bool retain;
    std::vector<std::int32_t> retriangulated, retained, removed;
  };
  const Case cases[] = {{{}, false, {5}, {}, {}}, {{5}, true, {}, {5}, {}}, {{5}, false, {}, {}, {5}}};
  for (const Case& c : cases) {
    inputs.config.retain_unretriangulated_stale_points = c.retain;
    const RigBundleAdjustmentResult result = inputs.run(truthRetriangulation(inputs, c.lost));
    ASSERT_TRUE(result.success) << result.report.reason;
    const RigBundleAdjustmentReport& report = result.report;
    EXPECT_EQ(report.fixed_underconstrained_points, 1);
    EXPECT_EQ(report.stale_points_detected, 1);
    EXPECT_EQ(report.stale_retriangulated_track_ids, c.retriangulated);
    EXPECT_EQ(report.stale_retained_track_ids, c.retained);
    EXPECT_EQ(report.stale_removed_track_ids, c.removed);
    EXPECT_EQ(result.points.size(), c.removed.empty() ? 150U : 149U);
    const auto point = std::find_if(result.points.begin(), result.points.end(),
                                    [](const TriangulatedPoint& p) { return p.track_id == 5; });
    if (!c.retriangulated.empty()) {
      ASSERT_NE(point, result.points.end());
      EXPECT_EQ(point->label, "truth");
    }
    if (!c.retained.empty()) {
      std::vector<RegisteredCamera> cameras = inputs.cameras;
      std::vector<TriangulatedPoint> before = inputs.points;
      ASSERT_TRUE(canonicalizeSeedGauge(&cameras, &before, inputs.seed_a));
      ASSERT_NE(point, result.points.end());
      EXPECT_EQ(*point, before[5]);
    }
  }
}

TEST(RigBundleAdjustment, CalibrationPolicies) {
  RigInputs inputs = makeRigInputs(8, 400, 0.2);
  const double true_focal = inputs.calibrations.groups[0].calibration.f;
  inputs.calibrations.groups[0].calibration.f *= 1.01;
  inputs.calibrations.groups[0].free_mask = focalOnlyIntrinsicsMask();
  const RigBundleAdjustmentResult refined = inputs.run(truthRetriangulation(inputs));
  ASSERT_TRUE(refined.success) << refined.report.reason;
  EXPECT_EQ(refined.report.variable_calibration_groups, 1);
  EXPECT_NEAR(refined.calibrations.groups[0].calibration.f, true_focal, 1e-3 * true_focal);
  EXPECT_GT(refined.report.calibration_max_abs_change, 0.005 * true_focal);
  EXPECT_EQ(refined.calibrations.groups[0].free_mask, focalOnlyIntrinsicsMask());
  EXPECT_EQ(refined.report.calibration_policy, "optimize_accepted_free_masks");

  inputs.config.calibration_policy = RigBaCalibrationPolicy::FixValuesPreserveAcceptedMasks;
  const RigBundleAdjustmentResult fixed = inputs.run(truthRetriangulation(inputs));
  ASSERT_TRUE(fixed.success) << fixed.report.reason;
  EXPECT_EQ(fixed.report.variable_calibration_groups, 0);
  EXPECT_EQ(fixed.report.fixed_calibration_groups, 1);
  EXPECT_EQ(fixed.report.calibration_max_abs_change, 0.0);
  EXPECT_EQ(fixed.calibrations.groups, inputs.calibrations.groups);
  EXPECT_EQ(fixed.report.calibration_policy, "fix_values_preserve_accepted_masks");
  EXPECT_STREQ(rigBaCalibrationPolicyName(static_cast<RigBaCalibrationPolicy>(3)), "invalid");
}

TEST(RigBundleAdjustment, DiagnosticGatesAcceptWithALine) {
  RigInputs inputs = makeRigInputs(6, 150, 0.3);
  inputs.calibrations.groups[0].free_mask = focalOnlyIntrinsicsMask();
  CapturedLog log;
  const RigBundleAdjustmentResult result =
      inputs.runWith(truthRetriangulation(inputs), editedSolve([](const ba::BaProblem& problem, ba::BaSolveResult& r) {
                       r.final_cost = 3.0;  // above the initial 2
                       solvedBlock(problem, r, "frame_calibration_group_0")[kFrameF] *= 2.5;
                     }));
  ASSERT_TRUE(result.success) << result.report.reason;
  EXPECT_TRUE(result.report.cost_increase_accepted);
  EXPECT_EQ(result.report.calibration_range_warning_groups, 1);
  EXPECT_EQ(log.linesStartingWith("[rig-ba] COST_NOT_PRESERVED").size(), 1U);
  const std::vector<std::string> warning = log.linesStartingWith("[rig-ba] CALIBRATION_RANGE_WARNING");
  ASSERT_EQ(warning.size(), 1U);
  EXPECT_NE(warning[0].find(" focal_range_warning=1 principal_range_warning=0"), std::string::npos);
  // The calibration change moves every camera of the group, which makes points stale only where their
  // sightings took no part as free points: here none.
  EXPECT_EQ(result.report.stale_points_detected, 0);
}

TEST(RigBundleAdjustment, SolvesOnTheCeresBackEnd) {
  RigInputs inputs = makeRigInputs(6, 200, 0.3);
  inputs.config.solver_backend = ba::BaBackendKind::Ceres;
  const RigBundleAdjustmentResult result = inputs.run(truthRetriangulation(inputs));
  ASSERT_TRUE(result.success) << result.report.reason << " " << result.report.solve_result.message;
  for (std::size_t role = 0; role < 3; ++role) {
    EXPECT_LT(rotationErrorDegrees(result.rig_states[0].roles[role].extrinsics, inputs.true_extrinsics[role]), 0.1);
  }
  // Both back ends minimise the same rig cost: they must land on the same minimum.
  inputs.config.solver_backend = ba::BaBackendKind::Native;
  const RigBundleAdjustmentResult native = inputs.run(truthRetriangulation(inputs));
  ASSERT_TRUE(native.success) << native.report.reason << " " << native.report.solve_result.message;
  EXPECT_NEAR(result.report.solve_result.initial_cost, native.report.solve_result.initial_cost,
              1e-9 * native.report.solve_result.initial_cost);
  EXPECT_NEAR(result.report.solve_result.final_cost, native.report.solve_result.final_cost,
              1e-6 * native.report.solve_result.initial_cost);
  for (std::size_t role = 0; role < 3; ++role) {
    const RigPose& ceres_pose = result.rig_states[0].roles[role].extrinsics;
    const RigPose& native_pose = native.rig_states[0].roles[role].extrinsics;
    for (std::size_t i = 0; i < ceres_pose.size(); ++i) {
      EXPECT_NEAR(ceres_pose[i], native_pose[i], 1e-5) << role << " " << i;
    }
  }
}

TEST(RigBundleAdjustmentVerdicts, SolverCost) {
  struct Case {
    bool usable;
    double before, after;
    bool accepted, increase;
    const char* code;
  };
  const Case cases[] = {
      {true, 0.0, 0.0, true, false, "FINITE_SOLVER_COST_ACCEPTED"},
      {true, 4.0, 2.0, true, false, "FINITE_SOLVER_COST_ACCEPTED"},
      {true, 2.0, 2.0 + 1e-12, true, true, "COST_INCREASE_ACCEPTED_DIAGNOSTIC"},
      {false, 4.0, 2.0, false, false, "SOLVER_SOLUTION_UNUSABLE"},
      {true, -1.0, 2.0, false, false, "INVALID_COST"},
      {true, 1.0, kNaN, false, false, "INVALID_COST"},
      {true, 1.0, std::numeric_limits<double>::infinity(), false, false, "INVALID_COST"},
  };
  for (const Case& c : cases) {
    const RigBaSolverCostVerdict verdict = evaluateRigSolverCost(c.usable, c.before, c.after);
    EXPECT_EQ(verdict.accepted, c.accepted) << c.code;
    EXPECT_EQ(verdict.cost_increase, c.increase) << c.code;
    EXPECT_EQ(verdict.code, c.code);
  }
  EXPECT_EQ(evaluateRigSolverCost(true, 0.0, 0.0).cost_ratio, std::numeric_limits<double>::infinity());
  EXPECT_EQ(evaluateRigSolverCost(true, 4.0, 2.0).cost_ratio, 0.5);
  EXPECT_EQ(evaluateRigSolverCost(true, 4.0, 2.0).cost_delta, -2.0);
}

TEST(RigBundleAdjustmentVerdicts, CalibrationIntegrity) {
  CentralCameraCalibration before;
  before.width = 1000;
  before.height = 800;
  before.f = 900.0;
  before.cx = 500.0;
  before.cy = 400.0;
  struct Case {
    std::function<void(CentralCameraCalibration&)> change;
    const char* code;
    const char* flag;
  };
  const Case cases[] = {
      {[](CentralCameraCalibration&) {}, "CALIBRATION_INTEGRITY_ACCEPTED", ""},
      {[](CentralCameraCalibration& c) { c.f = 1800.0; }, "CALIBRATION_INTEGRITY_ACCEPTED", ""},
      {[](CentralCameraCalibration& c) { c.f = 1800.0001; }, "CALIBRATION_RANGE_WARNING_ACCEPTED_DIAGNOSTIC", "focal"},
      {[](CentralCameraCalibration& c) { c.f = 449.0; }, "CALIBRATION_RANGE_WARNING_ACCEPTED_DIAGNOSTIC", "focal"},
      {[](CentralCameraCalibration& c) { c.cy = -2401.0; }, "CALIBRATION_RANGE_WARNING_ACCEPTED_DIAGNOSTIC",
       "principal"},
      {[](CentralCameraCalibration& c) { c.b2 = 5.5; }, "CALIBRATION_RANGE_WARNING_ACCEPTED_DIAGNOSTIC", "affinity"},
      {[](CentralCameraCalibration& c) { c.k4 = -51.0; }, "CALIBRATION_RANGE_WARNING_ACCEPTED_DIAGNOSTIC", "radial"},
      {[](CentralCameraCalibration& c) { c.p3 = 10.5; }, "CALIBRATION_RANGE_WARNING_ACCEPTED_DIAGNOSTIC",
       "tangential"},
      {[](CentralCameraCalibration& c) { c.width = 999; }, "MODEL_OR_DIMENSIONS_CHANGED", ""},
      {[](CentralCameraCalibration& c) { c.projection = CentralCameraProjection::Equisolid; },
       "MODEL_OR_DIMENSIONS_CHANGED", ""},
      {[](CentralCameraCalibration& c) { c.k2 = kNaN; }, "NONFINITE_CALIBRATION", ""},
      {[](CentralCameraCalibration& c) { c.f = 0.0; }, "NONPOSITIVE_FOCAL", ""},
  };
  for (const Case& c : cases) {
    CentralCameraCalibration candidate = before;
    c.change(candidate);
    const RigBaCalibrationIntegrityVerdict verdict = evaluateRigCalibrationIntegrity(before, candidate);
    EXPECT_EQ(verdict.code, c.code);
    const std::string flag = c.flag;
    EXPECT_EQ(verdict.focal_range_warning, flag == "focal") << c.code << flag;
    EXPECT_EQ(verdict.principal_range_warning, flag == "principal") << c.code << flag;
    EXPECT_EQ(verdict.affinity_range_warning, flag == "affinity") << c.code << flag;
    EXPECT_EQ(verdict.radial_range_warning, flag == "radial") << c.code << flag;
    EXPECT_EQ(verdict.tangential_range_warning, flag == "tangential") << c.code << flag;
    EXPECT_EQ(verdict.range_warning, !flag.empty());
  }
}

TEST(RigBundleAdjustmentPieces, SelectionHashControlImagesAndSeedGauge) {
  // FNV-1a of 01 00 00 00 from the program's basis, whatever the set's order.
  std::uint64_t expected = 1469598103934665603ULL;
  for (const std::uint8_t byte : {1, 0, 0, 0}) {
    expected = (expected ^ byte) * 1099511628211ULL;
  }
  EXPECT_EQ(controlSelectionTrackIdHash({1}), expected);
  EXPECT_EQ(controlSelectionTrackIdHash({3, 1, 2}), controlSelectionTrackIdHash({2, 3, 1}));
  EXPECT_NE(controlSelectionTrackIdHash({1, 2}), controlSelectionTrackIdHash({1, 3}));

  SfmKeypointMap keypoints;
  keypoints.map[7] = {{0, {10.0, 20.0}}, {3, {30.0, 40.0}}};
  keypoints.scales[7][3] = 2.5;
  keypoints.responses[7][0] = -0.25;
  CameraInsertionCalibrationState calibrations;
  CameraInsertionCalibrationGroup group;
  group.group_id = 4;
  group.calibration.width = 640;
  group.calibration.height = 480;
  calibrations.groups = {group};
  calibrations.group_by_image[7] = 4;
  const std::vector<BaControlImage> images =
      buildRigBaControlImages({RegisteredCamera{7, kIdentityRigPose}}, keypoints, calibrations);
  ASSERT_EQ(images.size(), 1U);
  EXPECT_EQ(images[0].image_index, 7);
  EXPECT_EQ(images[0].width, 640);
  EXPECT_EQ(images[0].calibration_group, 4);
  ASSERT_EQ(images[0].keypoints.size(), 4U);
  EXPECT_TRUE(images[0].keypoints[0].usable);
  EXPECT_TRUE(std::isnan(images[0].keypoints[0].scale));
  EXPECT_EQ(images[0].keypoints[0].response, -0.25);
  EXPECT_FALSE(images[0].keypoints[1].usable);
  EXPECT_EQ(images[0].keypoints[3].scale, 2.5);
  EXPECT_TRUE(std::isnan(images[0].keypoints[3].response));
  EXPECT_EQ(images[0].keypoints[3].virtual_image, -1);
  EXPECT_THROW(buildRigBaControlImages({RegisteredCamera{8, kIdentityRigPose}}, keypoints, calibrations),
               RuntimeAssertError);

  // A reconstruction already in the seed gauge stays (up to rounding), the seed exactly at the identity.
  const RigInputs inputs = makeRigInputs(4, 100, 0.0);
  std::vector<RegisteredCamera> cameras = inputs.cameras;
  std::vector<TriangulatedPoint> points = inputs.points;
  ASSERT_TRUE(canonicalizeSeedGauge(&cameras, &points, inputs.seed_b));
  EXPECT_EQ(cameras[static_cast<std::size_t>(inputs.seed_b)].pose, kIdentityRigPose);
  std::vector<RegisteredCamera> twice = cameras;
  std::vector<TriangulatedPoint> points_twice = points;
  ASSERT_TRUE(canonicalizeSeedGauge(&twice, &points_twice, inputs.seed_b));
  for (std::size_t i = 0; i < cameras.size(); ++i) {
    for (std::size_t k = 0; k < 7; ++k) {
      EXPECT_NEAR(twice[i].pose[k], cameras[i].pose[k], 1e-12);
    }
  }
  EXPECT_NEAR(points_twice[3].x, points[3].x, 1e-12);
  // The transform is rigid: distances are kept.
  const auto distance = [](const TriangulatedPoint& a, const TriangulatedPoint& b) {
    return std::hypot(a.x - b.x, a.y - b.y, a.z - b.z);
  };
  EXPECT_NEAR(distance(points[0], points[1]), distance(inputs.points[0], inputs.points[1]), 1e-12);
}

TEST(RigBundleAdjustmentPieces, SolvedReprojectionStatistics) {
  ba::BaProblem problem;
  const std::array<double, 7> pose{1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  const std::array<double, 4> point{0.0, 0.0, 5.0, 1.0};
  std::array<double, 13> intrinsics{};
  intrinsics[kFrameF] = 100.0;
  const auto p = problem.addParameterBlock(ba::BaParameterBlockType::PoseSE3, ba::kNoManifold, pose.data(), 7, false, "");
  const auto x = problem.addParameterBlock(ba::BaParameterBlockType::PointHomogeneous3D, ba::kNoManifold, point.data(),
                                           4, false, "");
  const auto k = problem.addParameterBlock(ba::BaParameterBlockType::IntrinsicsMetashapeFrame, ba::kNoManifold,
                                           intrinsics.data(), 13, true, "");
  problem.addFactor(std::make_unique<ba::MetashapeReprojectionFactor>(3.0, 4.0, 1.0, 0.0, 0.0,
                                                                      CentralCameraProjection::Frame),
                    {p, x, k}, "");
  problem.addFactor(std::make_unique<ba::RigBaselinePriorFactor>(1.0, 1.0), {p, p}, "prior");  // skipped
  ba::BaSolveResult solved;
  solved.parameter_values = {std::vector<double>(pose.begin(), pose.end()),
                             std::vector<double>(point.begin(), point.end()), {}};
  RigBundleAdjustmentReport report;
  report.observations = 1;
  evaluateSolvedRigReprojectionFactors(problem, solved, &report);
  EXPECT_EQ(report.final_valid_observations, 1);
  EXPECT_EQ(report.final_invalid_observations, 0);
  EXPECT_DOUBLE_EQ(report.final_median_reprojection_px, 5.0);
  EXPECT_DOUBLE_EQ(report.final_p95_reprojection_px, 5.0);

  solved.parameter_values[1] = {0.0, 0.0, -5.0, 1.0};  // behind the camera
  RigBundleAdjustmentReport invalid;
  evaluateSolvedRigReprojectionFactors(problem, solved, &invalid);
  EXPECT_EQ(invalid.final_valid_observations, 0);
  EXPECT_EQ(invalid.final_invalid_observations, 1);
  EXPECT_EQ(invalid.final_median_reprojection_px, -1.0);
  EXPECT_EQ(invalid.final_p95_reprojection_px, -1.0);
  EXPECT_THROW(evaluateSolvedRigReprojectionFactors(problem, solved, nullptr), RuntimeAssertError);
}

}  // namespace
}  // namespace halvestra::algorithms::sfm
