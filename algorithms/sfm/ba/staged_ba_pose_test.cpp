#include "algorithms/sfm/ba/staged_ba_pose.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "algorithms/sfm/core/camera_model.h"
#include "base/testing/failure_text.h"

namespace halvestra::algorithms::sfm::ba {
namespace {

using halvestra::testing::expectRaise;

RegisteredCamera camera(std::int32_t id, std::array<double, 7> pose) {
  RegisteredCamera c;
  c.image_id = id;
  c.pose = pose;
  return c;
}

// A unit quaternion of a rotation by `angle` about a skew axis, scaled by `norm`.
std::array<double, 7> skewPose(double angle, double norm, std::array<double, 3> centre) {
  const double axis[3] = {0.48, -0.6, 0.64};
  const double s = std::sin(angle / 2.0) * norm;
  return {std::cos(angle / 2.0) * norm, axis[0] * s, axis[1] * s, axis[2] * s, centre[0], centre[1], centre[2]};
}

TEST(StagedBaPose, IdentityCameraAtDepthFiveInTheWorldToCameraConvention) {
  const StagedBaCameraPose pose = registeredCameraToBaPose(camera(3, {1, 0, 0, 0, 0, 0, 5}), 0);
  EXPECT_EQ(pose.values, (std::array<double, 7>{1, 0, 0, 0, 0, 0, -5}));
  EXPECT_EQ(pose.depth_axis, (std::array<double, 3>{0, 0, 1}));
  EXPECT_EQ(pose.depth_offset, -5.0);
  const StagedBaCameraPose same = registeredCameraToBaPose(camera(3, {1, 0, 0, 0, 0, 0, 5}), 1);
  EXPECT_EQ(same.values, (std::array<double, 7>{1, 0, 0, 0, 0, 0, 5}));
}

TEST(StagedBaPose, ForwardThenBackwardReturnsTheCameraInBothConventions) {
  for (const std::int32_t convention : {0, 1, 7}) {
    for (const double sign : {1.0, -1.0}) {
      const std::array<double, 7> input = skewPose(2.2, sign * 1.004, {1.5, -2.0, 0.25});
      const StagedBaCameraPose forward = registeredCameraToBaPose(camera(1, input), convention);
      const std::vector<double> values(forward.values.begin(), forward.values.end());
      const std::array<double, 7> back = baPoseToRegisteredCamera(values, convention);
      for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(back[static_cast<std::size_t>(i)], input[static_cast<std::size_t>(i)] / 1.004, 1e-14)
            << convention << " " << i;
      }
      EXPECT_EQ(std::signbit(back[0]), sign < 0.0);
      for (int i = 4; i < 7; ++i) {
        EXPECT_NEAR(back[static_cast<std::size_t>(i)], input[static_cast<std::size_t>(i)], 1e-13) << convention;
      }
      // The depth plane gives a point straight ahead of the camera its distance.
      const double q[4] = {input[0] / 1.004, input[1] / 1.004, input[2] / 1.004, input[3] / 1.004};
      double R[3][3];
      quaternionRotationMatrix(q, R);
      const double ahead[3] = {input[4] + 3.0 * R[0][2], input[5] + 3.0 * R[1][2], input[6] + 3.0 * R[2][2]};
      const double depth = forward.depth_axis[0] * ahead[0] + forward.depth_axis[1] * ahead[1] +
                           forward.depth_axis[2] * ahead[2] + forward.depth_offset;
      EXPECT_NEAR(depth, 3.0, 1e-12);
    }
  }
}

TEST(StagedBaPose, QuaternionNormRules) {
  EXPECT_NO_THROW(registeredCameraToBaPose(camera(1, skewPose(0.3, 1.01, {0, 0, 0})), 0));
  EXPECT_EQ(expectRaise([] { registeredCameraToBaPose(camera(4, skewPose(0.3, 1.0100001, {0, 0, 0})), 0); },
                        "std::abs(input_norm - 1.0) <= 1e-2"),
            "4 1.01");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (const std::array<double, 7>& pose : {std::array<double, 7>{0, 0, 0, 0, 1, 2, 3},
                                            std::array<double, 7>{nan, 0, 0, 0, 1, 2, 3},
                                            std::array<double, 7>{1, inf, 0, 0, 1, 2, 3}}) {
    expectRaise([&] { registeredCameraToBaPose(camera(1, pose), 1); },
                "std::isfinite(input_norm) && input_norm > 1e-12");
  }
  const std::array<double, 7> back = baPoseToRegisteredCamera({5, 0, 0, 0, 1, 2, 3}, 1);
  EXPECT_EQ(back, (std::array<double, 7>{1, 0, 0, 0, 1, 2, 3}));
  EXPECT_EQ(expectRaise([] { baPoseToRegisteredCamera({1, 0, 0, 0, 1, 2}, 1); }, "parameters.size() >= 7U"), "6");
  expectRaise([] { baPoseToRegisteredCamera({0, 0, 0, 0, 1, 2, 3}, 0); },
              "std::isfinite(input_norm) && input_norm > 1e-12");
}

TEST(StagedBaPose, SeedGaugeTest) {
  struct Case {
    const char* name;
    std::vector<RegisteredCamera> cameras;
    bool found;
    bool canonical;
  };
  const RegisteredCamera b = camera(2, {1, 0, 0, 0, 1, 0, 0});
  const std::vector<Case> cases = {
      {"identity", {camera(1, {1, 0, 0, 0, 0, 0, 0}), b}, true, true},
      {"negative scalar", {camera(1, {-1, 0, 0, 0, 0, 0, 0}), b}, true, true},
      {"centre off by 2e-8", {camera(1, {1, 0, 0, 0, 0, 0, 2e-8}), b}, true, false},
      {"within tolerance", {camera(1, {1 + 1e-9, 5e-9, 0, 0, 0, 5e-9, 0}), b}, true, true},
      {"nan", {camera(1, {1, std::numeric_limits<double>::quiet_NaN(), 0, 0, 0, 0, 0}), b}, true, false},
      {"seed b missing", {camera(1, {1, 0, 0, 0, 0, 0, 0})}, false, false},
      {"last duplicate wins", {camera(1, {1, 0, 0, 0, 0, 0, 0}), b, camera(1, {1, 0, 0, 0, 0, 0, 1})}, true, false},
  };
  for (const Case& c : cases) {
    const SeedGaugeStatus status = inspectSeedGauge(c.cameras, 1, 2);
    EXPECT_EQ(status.seeds_found, c.found) << c.name;
    EXPECT_EQ(status.seed_a_canonical, c.canonical) << c.name;
  }
}

}  // namespace
}  // namespace halvestra::algorithms::sfm::ba
