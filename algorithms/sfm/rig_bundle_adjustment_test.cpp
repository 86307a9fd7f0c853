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

}  // namespace
}  // namespace halvestra::algorithms::sfm
