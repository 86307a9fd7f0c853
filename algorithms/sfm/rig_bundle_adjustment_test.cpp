#include "algorithms/sfm/rig_bundle_adjustment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "algorithms/sfm/ba/ba_solve.h"
#include "algorithms/sfm/sfm_log_line.h"
#include "algorithms/sfm/testing/synthetic_scene.h"
#include "algorithms/sfm/testing/synthetic_sfm_dataset.h"
#include "algorithms/sfm/track_test_support.h"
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

}  // namespace
}  // namespace halvestra::algorithms::sfm
