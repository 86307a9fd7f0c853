#include "algorithms/sfm/rig/rig_calibration_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "algorithms/sfm/core/sfm_log_line.h"
#include "algorithms/sfm/core/testing/rig_test_poses.h"
#include "algorithms/sfm/core/testing/synthetic_scene.h"
#include "algorithms/sfm/dataset/testing/synthetic_sfm_dataset.h"
#include "base/core/fnv1a.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {
namespace {

using base::rassert::RuntimeAssertError;

RigPose poseAbout(double angle_deg, RigVector3 axis, RigVector3 t) { return testing::rigPoseAbout(angle_deg, axis, t); }

const RigPose kTrueRight = poseAbout(8.0, {0.0, 1.0, 0.0}, {0.6, 0.0, 0.05});

// Collects the SfM log lines of its lifetime.
struct LogLines {
  std::vector<std::string> lines;
  ScopedSfmLogCapture capture{[this](std::string_view line) { lines.emplace_back(line); }};
};

// One two-role rig (id 3, reference role 0, threshold given) with capture_count captures; capture c holds
// images 2c (role 0) and 2c + 1 (role 1).
RigModel twoRoleModel(std::int32_t capture_count, std::int32_t threshold) {
  RigModel model;
  RigDefinition rig;
  rig.rig_id = 3;
  rig.reference_role_id = 0;
  rig.activation_capture_threshold = threshold;
  rig.roles = {RigRoleDefinition{0, "left", std::nullopt}, RigRoleDefinition{1, "right", std::nullopt}};
  model.rigs = {rig};
  for (std::int32_t c = 0; c < capture_count; ++c) {
    model.captures.push_back(RigCapture{3, c, "c", {{2 * c, 0}, {2 * c + 1, 1}}});
  }
  return model;
}

// Cameras of the listed captures posed with the given extrinsics per capture (kTrueRight when absent).
std::vector<RegisteredCamera> registerCaptures(const std::vector<std::int32_t>& captures,
                                               const std::vector<RigPose>& extrinsics = {}) {
  std::vector<RegisteredCamera> cameras;
  for (std::size_t i = 0; i < captures.size(); ++i) {
    const std::int32_t c = captures[i];
    const RigPose capture_pose = poseAbout(10.0 * c, {0.1, 0.0, 1.0}, {1.0 * c, 0.5 * c, 2.0});
    cameras.push_back(RegisteredCamera{2 * c, capture_pose});
    cameras.push_back(RegisteredCamera{2 * c + 1, composePose(capture_pose, i < extrinsics.size() ? extrinsics[i] : kTrueRight)});
  }
  return cameras;
}

void expectPoseNear(const RigPose& actual, const RigPose& expected) {
  EXPECT_LT(rotationDistanceDegrees(poseQuaternion(actual), poseQuaternion(expected)), 1e-6);
  EXPECT_LT(centerDistance(actual, expected), 1e-9);
}

TEST(RigCalibrationStateTest, FixedExtrinsicsActivateAtOnceWithoutEstimating) {
  RigModel model = twoRoleModel(4, 60);
  model.rigs[0].roles[1].extrinsics = kTrueRight;
  LogLines log;
  const auto states = updateRigCalibrationState(model, {}, {}, RigActivationEvaluation::OrdinaryGrowth);
  ASSERT_EQ(states.size(), 1U);
  EXPECT_TRUE(states[0].activated);
  EXPECT_EQ(states[0].activation_source, RigActivationSource::FixedKnown);
  EXPECT_EQ(states[0].complete_captures, 0);
  EXPECT_EQ(states[0].available_complete_captures, 4);
  EXPECT_EQ(states[0].evidence_hash, 1469598103934665603ULL);
  ASSERT_EQ(states[0].roles.size(), 2U);
  EXPECT_EQ(states[0].roles[1].extrinsics, kTrueRight);
  EXPECT_EQ(states[0].roles[1].rotation_median_deg, -1.0);
  EXPECT_EQ(states[0].roles[1].medoid_capture, -1);
  EXPECT_TRUE(log.lines.empty());
}

TEST(RigCalibrationStateTest, ActivationConditionsAndTheirSources) {
  std::vector<std::int32_t> first59(59);
  for (std::int32_t c = 0; c < 59; ++c) {
    first59[static_cast<std::size_t>(c)] = c;
  }
  std::vector<std::int32_t> first60 = first59;
  first60.push_back(59);
  const struct {
    const char* name;
    std::int32_t captures;
    std::vector<std::int32_t> registered;
    RigActivationEvaluation evaluation;
    bool activated;
    RigActivationSource source;
  } cases[] = {
      {"59 of 61 below threshold", 61, first59, RigActivationEvaluation::OrdinaryGrowth, false,
       RigActivationSource::WaitingForCompleteCaptures},
      {"60 reach the threshold", 61, first60, RigActivationEvaluation::OrdinaryGrowth, true,
       RigActivationSource::RobustAlignedCapturePose},
      {"59 of 59 all aligned", 59, first59, RigActivationEvaluation::OrdinaryGrowth, true,
       RigActivationSource::AllAssignedImagesAligned},
      {"one capture in the fallback", 61, {5}, RigActivationEvaluation::ProgressFixedPointFallback, true,
       RigActivationSource::ProgressFixedPointFallback},
      {"one capture in ordinary growth", 61, {5}, RigActivationEvaluation::OrdinaryGrowth, false,
       RigActivationSource::WaitingForCompleteCaptures},
      {"no capture in the fallback", 61, {}, RigActivationEvaluation::ProgressFixedPointFallback, false,
       RigActivationSource::WaitingForCompleteCaptures},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogLines log;
    const RigModel model = twoRoleModel(c.captures, 60);
    const std::vector<RegisteredCamera> cameras = registerCaptures(c.registered);
    const auto states = updateRigCalibrationState(model, cameras, {}, c.evaluation);
    ASSERT_EQ(states.size(), 1U);
    EXPECT_EQ(states[0].activated, c.activated);
    EXPECT_EQ(states[0].activation_source, c.source);
    EXPECT_EQ(states[0].complete_captures, static_cast<std::int32_t>(c.registered.size()));
    EXPECT_EQ(states[0].available_complete_captures, c.captures);
    EXPECT_EQ(states[0].required_complete_captures, 60);
    EXPECT_EQ(states[0].activation_registered_cameras, c.activated ? static_cast<std::int32_t>(cameras.size()) : 0);
    EXPECT_EQ(log.lines.size(), c.activated ? 1U : 0U);
    if (c.activated) {
      expectPoseNear(states[0].roles[1].extrinsics, kTrueRight);
      EXPECT_EQ(states[0].roles[1].observations, static_cast<std::int32_t>(c.registered.size()));
    } else {
      EXPECT_EQ(states[0].roles[1].extrinsics, kIdentityRigPose);
    }
  }
}

TEST(RigCalibrationStateTest, TwoCapturesAreAveragedAndTheLineSaysSo) {
  const RigPose a = poseAbout(6.0, {0.0, 1.0, 0.0}, {0.5, 0.0, 0.0});
  const RigPose b = poseAbout(10.0, {0.0, 1.0, 0.0}, {0.7, 0.0, 0.0});
  LogLines log;
  const auto states = updateRigCalibrationState(twoRoleModel(2, 60), registerCaptures({0, 1}, {a, b}), {},
                                                RigActivationEvaluation::OrdinaryGrowth);
  ASSERT_TRUE(states[0].activated);
  EXPECT_EQ(states[0].activation_source, RigActivationSource::AllAssignedImagesAligned);
  EXPECT_EQ(states[0].roles[1].inliers, 2);
  EXPECT_EQ(states[0].roles[1].medoid_capture, 0);
  expectPoseNear(states[0].roles[1].extrinsics, poseAbout(8.0, {0.0, 1.0, 0.0}, {0.6, 0.0, 0.0}));
  ASSERT_EQ(log.lines.size(), 1U);
  const std::string& line = log.lines[0];
  EXPECT_EQ(line.rfind("[rig-model] activation_consensus rig_id=3 role_id=1 "
                       "activation_source=all_assigned_images_aligned assigned_images=4 aligned_assigned_images=4 "
                       "available_complete_captures=2 required_complete_captures=60 evaluation=ordinary_growth "
                       "complete_captures=2 observations=2 initialization_policy=all_available_non_robust "
                       "fragile_low_observation_count=1 inliers=2 medoid_capture=0 ",
                       0),
            0U)
      << line;
  EXPECT_NE(line.find(" rejected_capture_ids=[] valid=1 seed=2391\n"), std::string::npos) << line;
}

TEST(RigCalibrationStateTest, AnOutlierAmongThreeKeepsTheRigWaitingUntilAFourthAgrees) {
  const RigPose outlier = poseAbout(25.0, {0.0, 1.0, 0.0}, {0.6, 0.0, 0.05});
  RigModel model = twoRoleModel(5, 60);
  LogLines log;
  const auto waiting = updateRigCalibrationState(model, registerCaptures({0, 1, 2}, {kTrueRight, outlier, kTrueRight}),
                                                 {}, RigActivationEvaluation::ProgressFixedPointFallback);
  ASSERT_EQ(waiting.size(), 1U);
  EXPECT_FALSE(waiting[0].activated);
  EXPECT_EQ(waiting[0].activation_source, RigActivationSource::WaitingForCompleteCaptures);
  EXPECT_EQ(waiting[0].activation_registered_cameras, 0);
  EXPECT_EQ(waiting[0].roles[1].rejected_capture_ids, (std::vector<std::int32_t>{1}));
  EXPECT_EQ(waiting[0].roles[1].inliers, 2);
  ASSERT_EQ(log.lines.size(), 1U);
  EXPECT_NE(log.lines[0].find("activation_source=progress_fixed_point_fallback"), std::string::npos);
  EXPECT_NE(log.lines[0].find("initialization_policy=robust_medoid_inlier_mean fragile_low_observation_count=0"),
            std::string::npos);
  EXPECT_NE(log.lines[0].find("rejected_capture_ids=[1] valid=0 seed=2391"), std::string::npos);

  const auto active =
      updateRigCalibrationState(model, registerCaptures({0, 1, 2, 3}, {kTrueRight, outlier, kTrueRight, kTrueRight}),
                                waiting, RigActivationEvaluation::ProgressFixedPointFallback);
  ASSERT_TRUE(active[0].activated);
  EXPECT_EQ(active[0].roles[1].inliers, 3);
  expectPoseNear(active[0].roles[1].extrinsics, kTrueRight);
}

TEST(RigCalibrationStateTest, AnActiveStateIsCarriedOverWhileCountsFollowTheData) {
  const RigModel model = twoRoleModel(3, 2);
  auto active = updateRigCalibrationState(model, registerCaptures({0, 1}), {}, RigActivationEvaluation::OrdinaryGrowth);
  ASSERT_TRUE(active[0].activated);
  active[0].roles[1].extrinsics = poseAbout(1.0, {1.0, 0.0, 0.0}, {9.0, 9.0, 9.0});  // as a rig BA would write
  active[0].roles[1].extrinsics_optimized = true;
  LogLines log;
  const auto later = updateRigCalibrationState(model, {}, active, RigActivationEvaluation::OrdinaryGrowth);
  EXPECT_TRUE(later[0].activated);
  EXPECT_EQ(later[0].activation_source, active[0].activation_source);
  EXPECT_EQ(later[0].activation_registered_cameras, 4);
  EXPECT_EQ(later[0].roles, active[0].roles);
  EXPECT_EQ(later[0].complete_captures, 0);
  EXPECT_EQ(later[0].evidence_hash, 1469598103934665603ULL);
  EXPECT_TRUE(log.lines.empty());
}

TEST(RigCalibrationStateTest, StatesFollowTheModelsRigsInIdOrder) {
  RigModel model = twoRoleModel(1, 60);
  RigDefinition other = model.rigs[0];
  other.rig_id = 1;
  model.rigs.push_back(other);
  RigCalibrationState stale;
  stale.rig_id = 9;
  stale.activated = true;
  const auto states = updateRigCalibrationState(model, {}, {stale}, RigActivationEvaluation::OrdinaryGrowth);
  ASSERT_EQ(states.size(), 2U);
  EXPECT_EQ(states[0].rig_id, 1);
  EXPECT_EQ(states[1].rig_id, 3);
}

TEST(RigCalibrationStateTest, EvidenceHashCoversTheCompleteCapturesInIdOrder) {
  RigModel model = twoRoleModel(3, 60);
  std::swap(model.captures[0], model.captures[2]);
  std::swap(model.captures[0].images[0], model.captures[0].images[1]);  // role order must not matter
  const auto states =
      updateRigCalibrationState(model, registerCaptures({0, 2}), {}, RigActivationEvaluation::OrdinaryGrowth);
  base::Fnv1a64 hash;
  for (const std::int32_t value : {3, 0, 0, 0, 1, 1, 3, 2, 0, 4, 1, 5}) {
    for (int shift = 0; shift < 32; shift += 8) {
      hash.addByte(static_cast<std::uint8_t>(static_cast<std::uint32_t>(value) >> shift));
    }
  }
  EXPECT_EQ(states[0].evidence_hash, hash.value());
  const auto other_order =
      updateRigCalibrationState(twoRoleModel(3, 60), registerCaptures({2, 0}), {}, RigActivationEvaluation::OrdinaryGrowth);
  EXPECT_EQ(other_order[0].evidence_hash, hash.value());
}

TEST(RigCalibrationStateTest, BrokenInputsRaise) {
  const RigModel model = twoRoleModel(2, 60);
  EXPECT_THROW(updateRigCalibrationState(model, {}, {}, static_cast<RigActivationEvaluation>(2)), RuntimeAssertError);
  std::vector<RegisteredCamera> repeated = registerCaptures({0});
  repeated.push_back(repeated.front());
  EXPECT_THROW(updateRigCalibrationState(model, repeated, {}, RigActivationEvaluation::OrdinaryGrowth), RuntimeAssertError);
  std::vector<RegisteredCamera> non_finite = registerCaptures({0});
  non_finite[1].pose[0] = std::nan("");
  EXPECT_THROW(updateRigCalibrationState(model, non_finite, {}, RigActivationEvaluation::OrdinaryGrowth), RuntimeAssertError);
  const std::vector<RigCalibrationState> twice(2);
  EXPECT_THROW(updateRigCalibrationState(model, {}, twice, RigActivationEvaluation::OrdinaryGrowth), RuntimeAssertError);
  RigModel one_role = model;
  one_role.rigs[0].roles.pop_back();
  EXPECT_THROW(updateRigCalibrationState(one_role, {}, {}, RigActivationEvaluation::OrdinaryGrowth), RuntimeAssertError);
  RigModel no_reference = model;  // a complete capture without its reference image
  no_reference.captures[0].images[0].role_id = 1;
  EXPECT_THROW(updateRigCalibrationState(no_reference, registerCaptures({0, 1}), {},
                                         RigActivationEvaluation::ProgressFixedPointFallback),
               RuntimeAssertError);
}

// A synthetic two-role rig of 30 captures whose registered cameras carry pose noise: the rig activates
// and the estimated extrinsics are within half a degree and 1 % of the true ones.
TEST(RigCalibrationStateTest, ThirtyNoisySyntheticCapturesActivateWithAccurateExtrinsics) {
  testing::SyntheticSceneConfig config;
  config.camera_count = 30;
  config.point_count = 200;
  const testing::Pose true_right{std::cos(0.05), 0.0, std::sin(0.05), 0.0, 0.8, 0.02, -0.04};
  config.rig_roles = {testing::SyntheticRigRole{0, testing::kIdentityPose}, testing::SyntheticRigRole{0, true_right}};
  const testing::SyntheticScene scene = testing::makeSyntheticScene(config);
  const testing::SyntheticSfmDataset data(scene);
  ASSERT_EQ(data.rig_model.captures.size(), 30U);
  testing::SyntheticPerturbation noise;
  noise.rotation_degrees = 0.1;
  noise.centre_sigma = 0.003;
  const testing::SyntheticEstimate noisy = testing::perturbScene(scene, noise);
  std::vector<RegisteredCamera> cameras;
  for (std::size_t image = 0; image < noisy.poses.size(); ++image) {
    cameras.push_back(RegisteredCamera{static_cast<std::int32_t>(image), noisy.poses[image]});
  }
  RigModel model = data.rig_model;
  model.rigs[0].activation_capture_threshold = 30;
  LogLines log;
  const auto states = updateRigCalibrationState(model, cameras, {}, RigActivationEvaluation::OrdinaryGrowth);
  ASSERT_EQ(states.size(), 1U);
  ASSERT_TRUE(states[0].activated);
  EXPECT_EQ(states[0].activation_source, RigActivationSource::RobustAlignedCapturePose);
  EXPECT_EQ(states[0].complete_captures, 30);
  const RigPose estimated = states[0].roles[1].extrinsics;
  EXPECT_LT(rotationDistanceDegrees(poseQuaternion(estimated), poseQuaternion(true_right)), 0.5);
  const double baseline = std::sqrt(true_right[4] * true_right[4] + true_right[5] * true_right[5] + true_right[6] * true_right[6]);
  EXPECT_LT(centerDistance(estimated, true_right), 0.01 * baseline);
  EXPECT_GE(states[0].roles[1].inliers, 20);
  EXPECT_EQ(log.lines.size(), 1U);
}

}  // namespace
}  // namespace halvestra::algorithms::sfm
