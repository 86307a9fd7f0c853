#include "algorithms/sfm/core/rig_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {
namespace {

using base::rassert::RuntimeAssertError;

RigDefinition twoRoleRig(std::int32_t rig_id) {
  RigDefinition rig;
  rig.rig_id = rig_id;
  rig.name = "rig";
  rig.reference_role_id = 0;
  rig.activation_capture_threshold = 2;
  rig.roles = {RigRoleDefinition{0, "left", std::nullopt},
               RigRoleDefinition{1, "right", RigPose{1.0, 0.0, 0.0, 0.0, 0.5, 0.0, 0.0}}};
  return rig;
}

RigCapture capture(std::int32_t rig_id, std::int32_t capture_id, std::vector<RigImageAssignment> images) {
  return RigCapture{rig_id, capture_id, "c", std::move(images)};
}

// A valid model: one rig, two captures over images 0..3; role 0 in group 0, role 1 in group 1.
RigModel validModel() {
  RigModel model;
  model.rigs = {twoRoleRig(0)};
  model.captures = {capture(0, 0, {{0, 0}, {1, 1}}), capture(0, 1, {{2, 0}, {3, 1}})};
  return model;
}

const std::vector<std::int32_t> kOwnership = {0, 1, 0, 1, 2};

TEST(RigModelTest, EveryValidationCodeComesFromACraftedModel) {
  const struct {
    const char* code;
    std::function<void(RigModel&, std::int32_t&, std::vector<std::int32_t>&)> craft;
  } cases[] = {
      {"", [](RigModel&, std::int32_t&, std::vector<std::int32_t>&) {}},
      {"RIG_MODEL_REQUIRES_IMAGES", [](RigModel&, std::int32_t& n, std::vector<std::int32_t>&) { n = 0; }},
      {"RIG_CALIBRATION_OWNERSHIP_SIZE_MISMATCH",
       [](RigModel&, std::int32_t&, std::vector<std::int32_t>& owners) { owners.pop_back(); }},
      {"INVALID_RIG_ID", [](RigModel& m, std::int32_t&, std::vector<std::int32_t>&) { m.rigs[0].rig_id = -1; }},
      {"DUPLICATE_RIG_ID", [](RigModel& m, std::int32_t&, std::vector<std::int32_t>&) { m.rigs.push_back(m.rigs[0]); }},
      {"RIG_REQUIRES_AT_LEAST_TWO_ROLES",
       [](RigModel& m, std::int32_t&, std::vector<std::int32_t>&) { m.rigs[0].roles.pop_back(); }},
      {"INVALID_RIG_ACTIVATION_CAPTURE_THRESHOLD",
       [](RigModel& m, std::int32_t&, std::vector<std::int32_t>&) { m.rigs[0].activation_capture_threshold = 0; }},
      {"INVALID_RIG_ROLE_ID",
       [](RigModel& m, std::int32_t&, std::vector<std::int32_t>&) { m.rigs[0].roles[1].role_id = -2; }},
      {"DUPLICATE_RIG_ROLE_ID",
       [](RigModel& m, std::int32_t&, std::vector<std::int32_t>&) { m.rigs[0].roles[1].role_id = 0; }},
      {"RIG_REFERENCE_ROLE_MUST_BE_IDENTITY",
       [](RigModel& m, std::int32_t&, std::vector<std::int32_t>&) {
         m.rigs[0].roles[0].extrinsics = RigPose{-1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
       }},
      {"INVALID_RIG_ROLE_EXTRINSICS",
       [](RigModel& m, std::int32_t&, std::vector<std::int32_t>&) {
         m.rigs[0].roles[1].extrinsics = RigPose{1.0, 0.0, 0.0, 0.0, std::numeric_limits<double>::quiet_NaN(), 0, 0};
       }},
      {"RIG_REFERENCE_ROLE_NOT_FOUND",
       [](RigModel& m, std::int32_t&, std::vector<std::int32_t>&) { m.rigs[0].reference_role_id = 7; }},
      {"RIG_CAPTURES_WITHOUT_DEFINITIONS", [](RigModel& m, std::int32_t&, std::vector<std::int32_t>&) { m.rigs.clear(); }},
      {"RIG_CAPTURE_UNKNOWN_RIG", [](RigModel& m, std::int32_t&, std::vector<std::int32_t>&) { m.captures[1].rig_id = 3; }},
      {"INVALID_RIG_CAPTURE_ID",
       [](RigModel& m, std::int32_t&, std::vector<std::int32_t>&) { m.captures[1].capture_id = -1; }},
      {"DUPLICATE_RIG_CAPTURE_ID",
       [](RigModel& m, std::int32_t&, std::vector<std::int32_t>&) { m.captures[1].capture_id = 0; }},
      {"EMPTY_RIG_CAPTURE", [](RigModel& m, std::int32_t&, std::vector<std::int32_t>&) { m.captures[1].images.clear(); }},
      {"RIG_IMAGE_ID_OUT_OF_RANGE",
       [](RigModel& m, std::int32_t&, std::vector<std::int32_t>&) { m.captures[1].images[0].image_id = 5; }},
      {"IMAGE_ASSIGNED_TO_MULTIPLE_RIG_CAPTURES",
       [](RigModel& m, std::int32_t&, std::vector<std::int32_t>&) { m.captures[1].images[0].image_id = 0; }},
      {"DUPLICATE_ROLE_IN_RIG_CAPTURE",
       [](RigModel& m, std::int32_t&, std::vector<std::int32_t>&) { m.captures[1].images[1].role_id = 0; }},
      {"RIG_CAPTURE_UNKNOWN_ROLE",
       [](RigModel& m, std::int32_t&, std::vector<std::int32_t>&) { m.captures[1].images.push_back({4, 9}); }},
      {"RIG_IMAGE_CALIBRATION_GROUP_MISSING",
       [](RigModel&, std::int32_t&, std::vector<std::int32_t>& owners) { owners[3] = -1; }},
      {"RIG_ROLE_CALIBRATION_OWNERSHIP_MISMATCH",
       [](RigModel&, std::int32_t&, std::vector<std::int32_t>& owners) { owners[3] = 2; }},
  };
  for (const auto& c : cases) {
    RigModel model = validModel();
    std::int32_t image_count = 5;
    std::vector<std::int32_t> owners = kOwnership;
    c.craft(model, image_count, owners);
    EXPECT_EQ(validateRigModel(model, image_count, owners), c.code) << c.code;
  }
}

TEST(RigModelTest, EdgeCasesOfValidation) {
  EXPECT_EQ(validateRigModel(RigModel{}, 0, {}), "");
  RigModel rigs_only;
  rigs_only.rigs = {twoRoleRig(0)};
  EXPECT_EQ(validateRigModel(rigs_only, 2, {0, 0}), "");
  EXPECT_EQ(validateRigModel(rigs_only, 0, {}), "RIG_MODEL_REQUIRES_IMAGES");

  // A repeated image inside one capture is reported before its role is looked at.
  RigModel model = validModel();
  model.captures[0].images = {{0, 0}, {0, 0}};
  EXPECT_EQ(validateRigModel(model, 5, kOwnership), "IMAGE_ASSIGNED_TO_MULTIPLE_RIG_CAPTURES");

  // Two rigs may both use capture id 0.
  model = validModel();
  model.rigs.push_back(twoRoleRig(1));
  model.captures.push_back(capture(1, 0, {{4, 0}}));
  EXPECT_EQ(validateRigModel(model, 5, kOwnership), "");

  // Reference identity within 1e-6 passes; extrinsics norm 1.0000009 passes, 1.00001 does not.
  model = validModel();
  model.rigs[0].roles[0].extrinsics = RigPose{1.0 + 9e-7, 5e-7, 0.0, 0.0, 0.0, 9e-7, 0.0};
  model.rigs[0].roles[1].extrinsics = RigPose{1.0000009, 0.0, 0.0, 0.0, 0.1, 0.0, 0.0};
  EXPECT_EQ(validateRigModel(model, 5, kOwnership), "");
  model.rigs[0].roles[1].extrinsics = RigPose{1.00001, 0.0, 0.0, 0.0, 0.1, 0.0, 0.0};
  EXPECT_EQ(validateRigModel(model, 5, kOwnership), "INVALID_RIG_ROLE_EXTRINSICS");
}

TEST(RigModelTest, ImageCountAndSingleRigOwnership) {
  RigModel model = validModel();
  model.captures[1].images = {{3, 0}, {5, 1}, {5, 1}};
  EXPECT_EQ(model.rigImageCount(), 4U);
  EXPECT_EQ(RigModel{}.rigImageCount(), 0U);

  model = validModel();
  std::unordered_map<std::int32_t, std::int32_t> owners = {{0, 0}, {1, 1}, {2, 0}, {3, 1}};
  EXPECT_NO_THROW(rassertSingleRigCalibrationGroupOwnership(model, owners));
  model.rigs.push_back(twoRoleRig(1));
  model.captures.push_back(capture(1, 0, {{4, 0}}));
  owners[4] = 1;  // group 1 already serves rig 0
  EXPECT_THROW(rassertSingleRigCalibrationGroupOwnership(model, owners), RuntimeAssertError);
  owners.erase(4);
  EXPECT_THROW(rassertSingleRigCalibrationGroupOwnership(model, owners), RuntimeAssertError);
}

void expectPoseNear(const RigPose& a, const RigPose& b) {
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_NEAR(a[i], b[i], 1e-12) << i;
  }
}

TEST(RigModelTest, PoseAlgebraRoundTrips) {
  const RigPose capture_pose{0.9, 0.1, -0.3, 0.2, 1.0, -2.0, 3.0};  // not unit
  const RigPose extrinsics{2.0, 0.4, 0.2, -0.6, 0.3, 0.1, -0.2};     // not unit
  const RigPose role_world = composePose(capture_pose, extrinsics);
  const RigPose back = composePoseInverse(role_world, extrinsics);
  const RigQuaternion unit = normalizedQuaternion(poseQuaternion(capture_pose));
  expectPoseNear(back, RigPose{unit[0], unit[1], unit[2], unit[3], 1.0, -2.0, 3.0});
  expectPoseNear(composePose(composePoseInverse(capture_pose, extrinsics), extrinsics),
                 RigPose{unit[0], unit[1], unit[2], unit[3], 1.0, -2.0, 3.0});
  EXPECT_TRUE(isIdentityPose(relativePose(capture_pose, capture_pose)));

  // The relative pose of a role camera from the reference camera is the unit extrinsics.
  const RigPose observed = relativePose(capture_pose, role_world);
  const RigQuaternion e = normalizedQuaternion(poseQuaternion(extrinsics));
  EXPECT_NEAR(rotationDistanceDegrees(poseQuaternion(observed), e), 0.0, 1e-6);
  EXPECT_NEAR(centerDistance(observed, extrinsics), 0.0, 1e-12);

  EXPECT_NEAR(rotationDistanceDegrees({0.3, 0.1, 0.5, 0.2}, {-0.3, -0.1, -0.5, -0.2}), 0.0, 1e-6);
  const double half = std::sqrt(0.5);
  EXPECT_NEAR(rotationDistanceDegrees({1, 0, 0, 0}, {half, 0, 0, half}), 90.0, 1e-9);
  const RigVector3 rotated = rotateVector({half, 0, 0, half}, {1, 0, 0});
  EXPECT_NEAR(rotated[0], 0.0, 1e-12);
  EXPECT_NEAR(rotated[1], 1.0, 1e-12);
  EXPECT_THROW(normalizedQuaternion({0, 0, 0, 0}), RuntimeAssertError);
  EXPECT_THROW(normalizedQuaternion({std::numeric_limits<double>::infinity(), 0, 0, 0}), RuntimeAssertError);
  EXPECT_FALSE(isIdentityPose({-1, 0, 0, 0, 0, 0, 0}));
  EXPECT_FALSE(finiteVec3({0, std::numeric_limits<double>::infinity(), 0}));
}

TEST(RigModelTest, RoleExtrinsicsOrIdentityAndActivationNames) {
  const RigDefinition rig = twoRoleRig(0);
  RigRoleDefinition reference = rig.roles[0];
  reference.extrinsics = RigPose{1, 0, 0, 0, 9, 9, 9};  // ignored for the reference role
  EXPECT_EQ(roleExtrinsicsOrIdentity(rig, reference), kIdentityRigPose);
  EXPECT_EQ(roleExtrinsicsOrIdentity(rig, rig.roles[1]), *rig.roles[1].extrinsics);
  RigRoleDefinition unknown = rig.roles[1];
  unknown.extrinsics.reset();
  EXPECT_EQ(roleExtrinsicsOrIdentity(rig, unknown), kIdentityRigPose);
  EXPECT_STREQ(rigActivationSourceName(RigActivationSource::AllAssignedImagesAligned), "all_assigned_images_aligned");
  EXPECT_STREQ(rigActivationSourceName(static_cast<RigActivationSource>(5)), "invalid");
  const RigRoleCalibrationState role;
  EXPECT_EQ(role.medoid_capture, -1);
  EXPECT_EQ(role.rotation_median_deg, -1.0);
}

}  // namespace
}  // namespace halvestra::algorithms::sfm
