#include "algorithms/sfm/rig/rig_capture_completion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "algorithms/sfm/core/testing/rig_test_poses.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {
namespace {

using base::rassert::RuntimeAssertError;

RigPose poseAbout(double angle_deg, RigVector3 axis, RigVector3 t) { return testing::rigPoseAbout(angle_deg, axis, t); }

void expectPoseNear(const RigPose& actual, const RigPose& expected, double tolerance = 1e-9) {
  EXPECT_LT(rotationDistanceDegrees(poseQuaternion(actual), poseQuaternion(expected)), 1e-6);
  EXPECT_NEAR(centerDistance(actual, expected), 0.0, tolerance);
}

TEST(RigMedianTest, OddEvenAndEmpty) {
  EXPECT_DOUBLE_EQ(median({3.0, 1.0, 2.0}), 2.0);
  EXPECT_DOUBLE_EQ(median({4.0, 1.0, 3.0, 2.0}), 2.5);
  EXPECT_DOUBLE_EQ(median({7.0}), 7.0);
  EXPECT_THROW(median({}), RuntimeAssertError);
}

TEST(RobustExtrinsicsConsensusTest, OneObservationIsTakenAsIs) {
  const RigPose observation = poseAbout(30.0, {0.0, 1.0, 0.0}, {5.0, -2.0, 9.0});
  const ExtrinsicsConsensus consensus = robustExtrinsicsConsensus({observation}, 1);
  EXPECT_TRUE(consensus.valid);
  EXPECT_EQ(consensus.pose, observation);
  EXPECT_EQ(consensus.inliers, (std::vector<std::size_t>{0}));
  EXPECT_EQ(consensus.rotation_median_deg, 0.0);
  EXPECT_EQ(consensus.rotation_threshold_deg, 0.0);
  EXPECT_EQ(consensus.center_median, 0.0);
  EXPECT_EQ(consensus.center_threshold, 0.0);
}

TEST(RobustExtrinsicsConsensusTest, TwoObservationsAreBothInliersWhateverTheirSpread) {
  const RigPose a = poseAbout(0.0, {0.0, 0.0, 1.0}, {1.0, 0.0, 0.0});
  const RigPose b = poseAbout(40.0, {0.0, 0.0, 1.0}, {3.0, 0.0, 0.0});
  const ExtrinsicsConsensus consensus = robustExtrinsicsConsensus({a, b}, 2);
  ASSERT_TRUE(consensus.valid);
  EXPECT_EQ(consensus.medoid_index, 0U);
  EXPECT_EQ(consensus.inliers, (std::vector<std::size_t>{0, 1}));
  expectPoseNear(consensus.pose, poseAbout(20.0, {0.0, 0.0, 1.0}, {2.0, 0.0, 0.0}));
}

TEST(RobustExtrinsicsConsensusTest, IdenticalObservationsGiveTheNormalizedObservation) {
  RigPose observation = poseAbout(12.0, {1.0, 1.0, 0.0}, {0.3, 0.1, -0.2});
  for (std::size_t k = 0; k < 4U; ++k) {
    observation[k] *= 2.0;  // not unit
  }
  const ExtrinsicsConsensus consensus = robustExtrinsicsConsensus({observation, observation, observation, observation}, 3);
  ASSERT_TRUE(consensus.valid);
  EXPECT_DOUBLE_EQ(consensus.rotation_threshold_deg, 0.25);
  EXPECT_EQ(consensus.inliers.size(), 4U);
  const RigQuaternion q = normalizedQuaternion(poseQuaternion(observation));
  for (std::size_t k = 0; k < 4U; ++k) {
    EXPECT_NEAR(consensus.pose[k], q[k], 1e-12);
  }
  for (std::size_t k = 4; k < 7U; ++k) {
    EXPECT_NEAR(consensus.pose[k], observation[k], 1e-12);
  }
}

TEST(RobustExtrinsicsConsensusTest, ARotatedThirdObservationIsRejected) {
  const RigPose same = poseAbout(5.0, {0.0, 1.0, 0.0}, {0.5, 0.0, 0.0});
  const RigPose rotated = poseAbout(15.0, {0.0, 1.0, 0.0}, {0.5, 0.0, 0.0});
  const ExtrinsicsConsensus two = robustExtrinsicsConsensus({same, same, rotated}, 2);
  EXPECT_EQ(two.medoid_index, 0U);
  EXPECT_DOUBLE_EQ(two.rotation_threshold_deg, 0.25);
  EXPECT_EQ(two.inliers, (std::vector<std::size_t>{0, 1}));
  ASSERT_TRUE(two.valid);
  expectPoseNear(two.pose, same);

  const ExtrinsicsConsensus three = robustExtrinsicsConsensus({same, same, rotated}, 3);
  EXPECT_FALSE(three.valid);
  EXPECT_EQ(three.pose, kIdentityRigPose);
  EXPECT_EQ(three.inliers, (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(three.medoid_index, 0U);
}

TEST(RobustExtrinsicsConsensusTest, ANegatedQuaternionIsTheSameRotation) {
  const RigPose a = poseAbout(20.0, {1.0, 0.0, 0.0}, {0.0, 1.0, 0.0});
  RigPose negated = a;
  for (std::size_t k = 0; k < 4U; ++k) {
    negated[k] = -negated[k];
  }
  const ExtrinsicsConsensus consensus = robustExtrinsicsConsensus({a, negated, a}, 3);
  ASSERT_TRUE(consensus.valid);
  EXPECT_EQ(consensus.inliers.size(), 3U);
  EXPECT_DOUBLE_EQ(consensus.rotation_median_deg, 0.0);
  for (std::size_t k = 0; k < 7U; ++k) {
    EXPECT_NEAR(consensus.pose[k], a[k], 1e-12);
  }
}

TEST(RobustExtrinsicsConsensusTest, ManyNoisyObservationsWithOutliersRecoverTheTruth) {
  const RigPose truth = poseAbout(25.0, {0.2, 1.0, 0.1}, {0.4, 0.02, -0.03});
  std::vector<RigPose> observations;
  for (int i = 0; i < 20; ++i) {
    const double wobble = 0.05 * std::sin(1.7 * i);
    RigPose noisy = composePose(truth, poseAbout(wobble, {std::cos(i * 0.9), std::sin(i * 0.9), 0.3}, {0.0, 0.0, 0.0}));
    noisy[4] += 0.001 * std::cos(2.3 * i);
    observations.push_back(noisy);
  }
  observations[3] = poseAbout(60.0, {1.0, 0.0, 0.0}, {0.4, 0.0, 0.0});  // rotation outlier
  observations[11] = truth;
  observations[11][5] += 0.3;  // centre outlier
  const ExtrinsicsConsensus consensus = robustExtrinsicsConsensus(observations, 3);
  ASSERT_TRUE(consensus.valid);
  EXPECT_EQ(consensus.inliers.size(), 18U);
  EXPECT_EQ(std::count(consensus.inliers.begin(), consensus.inliers.end(), 3U), 0);
  EXPECT_EQ(std::count(consensus.inliers.begin(), consensus.inliers.end(), 11U), 0);
  EXPECT_LT(rotationDistanceDegrees(poseQuaternion(consensus.pose), poseQuaternion(truth)), 0.05);
  EXPECT_LT(centerDistance(consensus.pose, truth), 0.002);
}

TEST(RobustExtrinsicsConsensusTest, BrokenArgumentsRaise) {
  EXPECT_THROW(robustExtrinsicsConsensus({}, 1), RuntimeAssertError);
  const std::vector<RigPose> two(2, kIdentityRigPose);
  EXPECT_THROW(robustExtrinsicsConsensus(two, 0), RuntimeAssertError);
  EXPECT_THROW(robustExtrinsicsConsensus(two, 3), RuntimeAssertError);
  const std::vector<RigPose> five(5, kIdentityRigPose);
  EXPECT_THROW(robustExtrinsicsConsensus(five, 4), RuntimeAssertError);
}

// --- Capture completion ---------------------------------------------------------------------------------

const RigPose kRightExtrinsics = poseAbout(10.0, {0.0, 1.0, 0.0}, {0.5, 0.0, 0.0});
const RigPose kTopExtrinsics = poseAbout(-5.0, {1.0, 0.0, 0.0}, {0.0, 0.3, 0.0});

// One three-role rig (reference role 0) with two captures: images 0, 1, 2 and 3, 4, 5.
RigModel threeRoleModel() {
  RigModel model;
  RigDefinition rig;
  rig.rig_id = 7;
  rig.reference_role_id = 0;
  rig.roles = {RigRoleDefinition{0, "left", std::nullopt}, RigRoleDefinition{1, "right", std::nullopt},
               RigRoleDefinition{2, "top", std::nullopt}};
  model.rigs = {rig};
  // Capture 4's assignments are listed out of role order on purpose.
  model.captures = {RigCapture{7, 3, "a", {{0, 0}, {1, 1}, {2, 2}}}, RigCapture{7, 4, "b", {{5, 2}, {3, 0}, {4, 1}}}};
  return model;
}

RigRoleCalibrationState roleState(std::int32_t role_id, const RigPose& extrinsics) {
  RigRoleCalibrationState role;
  role.role_id = role_id;
  role.extrinsics = extrinsics;
  return role;
}

std::vector<RigCalibrationState> activeStates() {
  RigCalibrationState state;
  state.rig_id = 7;
  state.activated = true;
  state.activation_source = RigActivationSource::RobustAlignedCapturePose;
  state.roles = {roleState(0, kIdentityRigPose), roleState(1, kRightExtrinsics), roleState(2, kTopExtrinsics)};
  return {state};
}

TEST(RigCaptureCompletionTest, MatesArePosedThroughTheCapturePose) {
  const RigPose accepted = poseAbout(33.0, {0.3, 0.9, 0.1}, {2.0, 1.0, -4.0});
  const std::vector<RegisteredCamera> cameras = {RegisteredCamera{4, accepted}, RegisteredCamera{0, kIdentityRigPose}};
  const RigCaptureCompletionProposal proposal =
      proposeRigCaptureCompletion(threeRoleModel(), activeStates(), 4, cameras, {});
  EXPECT_TRUE(proposal.valid);
  EXPECT_FALSE(proposal.applied);
  EXPECT_EQ(proposal.reason, "PROPOSED_FROM_ACCEPTED_CAPTURE_POSE");
  EXPECT_EQ(proposal.rig_id, 7);
  EXPECT_EQ(proposal.capture_id, 4);
  EXPECT_EQ(proposal.source_role_id, 1);
  EXPECT_EQ(proposal.existing, 1);
  EXPECT_EQ(proposal.missing, 2);
  EXPECT_EQ(proposal.synthesized, 2);
  EXPECT_EQ(proposal.existing_image_ids, (std::vector<std::int32_t>{4}));
  ASSERT_EQ(proposal.cameras.size(), 2U);
  const RigPose capture_pose = composePoseInverse(accepted, kRightExtrinsics);
  EXPECT_EQ(proposal.cameras[0].image_id, 3);
  EXPECT_EQ(proposal.cameras[0].role_id, 0);
  expectPoseNear(proposal.cameras[0].pose, capture_pose);
  EXPECT_EQ(proposal.cameras[1].image_id, 5);
  EXPECT_EQ(proposal.cameras[1].role_id, 2);
  expectPoseNear(proposal.cameras[1].pose, composePose(capture_pose, kTopExtrinsics));
  // The mate of role 1 posed from the synthesized reference camera lands back on the accepted pose.
  expectPoseNear(composePose(proposal.cameras[0].pose, kRightExtrinsics), accepted);
}

TEST(RigCaptureCompletionTest, AReferenceRoleSourceGivesItsOwnNormalizedPoseAsCapturePose) {
  RigPose accepted = poseAbout(-70.0, {1.0, 0.0, 1.0}, {0.0, 3.0, 1.0});
  for (std::size_t k = 0; k < 4U; ++k) {
    accepted[k] *= 3.0;
  }
  const RigCaptureCompletionProposal proposal =
      proposeRigCaptureCompletion(threeRoleModel(), activeStates(), 0, {RegisteredCamera{0, accepted}}, {});
  ASSERT_TRUE(proposal.valid);
  ASSERT_EQ(proposal.cameras.size(), 2U);
  expectPoseNear(proposal.cameras[0].pose, composePose(accepted, kRightExtrinsics));
}

TEST(RigCaptureCompletionTest, EveryOutcomeCode) {
  const RigModel model = threeRoleModel();
  const RigPose pose = poseAbout(10.0, {0.0, 0.0, 1.0}, {1.0, 2.0, 3.0});
  std::vector<RigCalibrationState> inactive = activeStates();
  inactive[0].activated = false;
  std::vector<RigCalibrationState> no_source_role = activeStates();
  no_source_role[0].roles.erase(no_source_role[0].roles.begin() + 1);
  std::vector<RigCalibrationState> no_mate_role = activeStates();
  no_mate_role[0].roles.pop_back();
  const std::vector<RegisteredCamera> whole_capture = {RegisteredCamera{0, pose}, RegisteredCamera{1, pose},
                                                       RegisteredCamera{2, pose}};
  const struct {
    const char* reason;
    std::int32_t accepted;
    std::vector<RegisteredCamera> cameras;
    std::vector<RigCalibrationState> states;
    std::vector<std::int32_t> allowed;
  } cases[] = {
      {"INVALID_ACCEPTED_IMAGE_ID", -1, {RegisteredCamera{1, pose}}, activeStates(), {}},
      {"ACCEPTED_IMAGE_NOT_REGISTERED", 2, {RegisteredCamera{1, pose}}, activeStates(), {}},
      {"IMAGE_NOT_ASSIGNED_TO_RIG_CAPTURE", 9, {RegisteredCamera{9, pose}}, activeStates(), {}},
      {"RIG_NOT_ACTIVE", 1, {RegisteredCamera{1, pose}}, inactive, {}},
      {"RIG_NOT_ACTIVE", 1, {RegisteredCamera{1, pose}}, {}, {}},
      {"MISSING_ACCEPTED_ROLE_EXTRINSICS", 1, {RegisteredCamera{1, pose}}, no_source_role, {}},
      {"MISSING_MATE_ROLE_EXTRINSICS", 1, {RegisteredCamera{1, pose}}, no_mate_role, {}},
      {"CAPTURE_ALREADY_COMPLETE", 1, whole_capture, activeStates(), {}},
      {"NO_ALLOWED_MATE_CAMERAS", 1, {RegisteredCamera{1, pose}}, activeStates(), {4, 5}},
      {"PROPOSED_FROM_ACCEPTED_CAPTURE_POSE", 1, {RegisteredCamera{1, pose}}, activeStates(), {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    const RigCaptureCompletionProposal proposal = proposeRigCaptureCompletion(model, c.states, c.accepted, c.cameras, c.allowed);
    EXPECT_EQ(proposal.reason, c.reason);
    EXPECT_EQ(proposal.valid, std::string(c.reason) == "PROPOSED_FROM_ACCEPTED_CAPTURE_POSE");
    EXPECT_EQ(proposal.synthesized, static_cast<std::int32_t>(proposal.cameras.size()));
    EXPECT_EQ(proposal.source_image_id, c.accepted);
  }
}

TEST(RigCaptureCompletionTest, CountsAndListsOfPartialOutcomes) {
  const RigModel model = threeRoleModel();
  const RigPose pose = poseAbout(10.0, {0.0, 0.0, 1.0}, {1.0, 2.0, 3.0});
  const RigCaptureCompletionProposal complete = proposeRigCaptureCompletion(
      model, activeStates(), 1, {RegisteredCamera{0, pose}, RegisteredCamera{1, pose}, RegisteredCamera{2, pose}}, {});
  EXPECT_EQ(complete.existing, 3);
  EXPECT_EQ(complete.missing, 0);
  EXPECT_TRUE(complete.cameras.empty());

  const RigCaptureCompletionProposal deferred =
      proposeRigCaptureCompletion(model, activeStates(), 1, {RegisteredCamera{1, pose}}, {42});
  EXPECT_EQ(deferred.deferred_image_ids, (std::vector<std::int32_t>{0, 2}));
  EXPECT_EQ(deferred.missing, 2);

  std::vector<RigCalibrationState> no_mate_role = activeStates();
  no_mate_role[0].roles.pop_back();  // role 2 (image 2) has no state; image 0 was posed before it
  const RigCaptureCompletionProposal broken =
      proposeRigCaptureCompletion(model, no_mate_role, 1, {RegisteredCamera{1, pose}}, {});
  EXPECT_FALSE(broken.valid);
  EXPECT_TRUE(broken.cameras.empty());
  EXPECT_EQ(broken.synthesized, 0);
  EXPECT_EQ(broken.missing, 2);
}

TEST(RigCaptureCompletionTest, BrokenCamerasRaise) {
  const RigModel model = threeRoleModel();
  RigPose bad = kIdentityRigPose;
  bad[5] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_THROW(proposeRigCaptureCompletion(model, activeStates(), 1, {RegisteredCamera{1, kIdentityRigPose}, {0, bad}}, {}),
               RuntimeAssertError);
  EXPECT_THROW(proposeRigCaptureCompletion(model, activeStates(), 1, {{1, kIdentityRigPose}, {1, kIdentityRigPose}}, {}),
               RuntimeAssertError);
  EXPECT_THROW(proposeRigCaptureCompletion(model, activeStates(), 1, {{-3, kIdentityRigPose}}, {}), RuntimeAssertError);
}

}  // namespace
}  // namespace halvestra::algorithms::sfm
