#include "algorithms/sfm/ba/staged_ba_pinhole_routing.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "base/testing/failure_text.h"

namespace halvestra::algorithms::sfm::ba {
namespace {

PinholeIntrinsics intrinsics(double f) { return PinholeIntrinsics{f, 320.0, 240.0, -0.02, 0.001}; }

StagedBaInput twoGroupInput() {
  StagedBaInput input;
  for (const std::int32_t image : {4, 2, 9}) {
    RegisteredCamera camera;
    camera.image_id = image;
    input.cameras.push_back(camera);
  }
  input.calibration_groups = {PinholeCalibrationGroup{7, intrinsics(800), intrinsics(810)},
                              PinholeCalibrationGroup{3, intrinsics(500), intrinsics(505)}};
  input.calibration_group_by_image = {{4, 7}, {2, 3}, {9, 7}};
  return input;
}

TEST(StagedBaPinholeRouting, WithoutGroupsEveryCameraGoesToGroupZero) {
  StagedBaInput input = twoGroupInput();
  input.calibration_groups.clear();
  input.calibration_group_by_image = {{1, 1}};  // not read on this path
  input.initial_intrinsics = intrinsics(0.0);  // not validated either
  PinholeGroupRouting routing;
  routing.group_by_image[77] = 1;
  ASSERT_EQ(normalizePinholeGroupRouting(input, routing), "");
  ASSERT_EQ(routing.groups.size(), 1U);
  EXPECT_EQ(routing.groups[0].group_id, 0);
  EXPECT_EQ(routing.groups[0].bootstrap_intrinsics.f, 0.0);
  EXPECT_EQ(routing.groups[0].current_intrinsics.cx, 320.0);
  EXPECT_EQ(routing.group_by_image, (std::unordered_map<std::int32_t, std::int32_t>{{4, 0}, {2, 0}, {9, 0}}));
}

TEST(StagedBaPinholeRouting, GroupsComeOutInAscendingIdWithEveryCameraRouted) {
  PinholeGroupRouting routing;
  ASSERT_EQ(normalizePinholeGroupRouting(twoGroupInput(), routing), "");
  ASSERT_EQ(routing.groups.size(), 2U);
  EXPECT_EQ(routing.groups[0].group_id, 3);
  EXPECT_EQ(routing.groups[1].group_id, 7);
  EXPECT_EQ(routing.groups[1].current_intrinsics.f, 810.0);
  EXPECT_EQ(routing.group_by_image, (std::unordered_map<std::int32_t, std::int32_t>{{4, 7}, {2, 3}, {9, 7}}));
}

struct RoutingCase {
  const char* name;
  std::function<void(StagedBaInput&)> change;
  std::string error;
};

TEST(StagedBaPinholeRouting, DataProblemsComeBackAsTexts) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<RoutingCase> cases = {
      {"bootstrap focal zero", [](StagedBaInput& in) { in.calibration_groups[0].bootstrap_intrinsics.f = 0.0; },
       "INVALID_BOOTSTRAP_PINHOLE_CALIBRATION_GROUP: group 7"},
      {"current k2 nan", [nan](StagedBaInput& in) { in.calibration_groups[1].current_intrinsics.k2 = nan; },
       "INVALID_CURRENT_PINHOLE_CALIBRATION_GROUP: group 3"},
      {"ascending id order decides",
       [nan](StagedBaInput& in) {
         in.calibration_groups[0].bootstrap_intrinsics.f = -1.0;
         in.calibration_groups[1].current_intrinsics.cx = nan;
       },
       "INVALID_CURRENT_PINHOLE_CALIBRATION_GROUP: group 3"},
      {"missing mapping", [](StagedBaInput& in) { in.calibration_group_by_image.erase(2); },
       "MISSING_CALIBRATION_GROUP_MAPPING: image 2"},
      {"unknown group", [](StagedBaInput& in) { in.calibration_group_by_image[9] = 5; },
       "UNKNOWN_CALIBRATION_GROUP: image 9 group 5"},
      {"extra mapping", [](StagedBaInput& in) {
         in.cameras.pop_back();
         in.calibration_group_by_image = {{4, 7}, {2, 3}, {9, 7}};
       },
       "EXTRA_CALIBRATION_GROUP_MAPPING: mapped 3 cameras 2"},
      {"empty group",
       [](StagedBaInput& in) {
         in.calibration_groups.push_back(PinholeCalibrationGroup{11, intrinsics(300), intrinsics(300)});
       },
       "EMPTY_CALIBRATION_GROUP: group 11"},
  };
  for (const RoutingCase& c : cases) {
    StagedBaInput input = twoGroupInput();
    c.change(input);
    PinholeGroupRouting routing;
    EXPECT_EQ(normalizePinholeGroupRouting(input, routing), c.error) << c.name;
  }
}

TEST(StagedBaPinholeRouting, NegativeOrRepeatedGroupIdsAreInvariantFailures) {
  StagedBaInput input = twoGroupInput();
  input.calibration_groups[1].group_id = -3;
  PinholeGroupRouting routing;
  const base::rassert::RuntimeAssertError negative =
      halvestra::testing::assertError([&] { normalizePinholeGroupRouting(input, routing); });
  EXPECT_EQ(negative.condition(), "group.group_id >= 0");
  EXPECT_EQ(negative.function(), "normalizePinholeGroupRouting");
  input.calibration_groups[1].group_id = 7;
  halvestra::testing::expectRaise([&] { normalizePinholeGroupRouting(input, routing); }, "inserted.second");
}

}  // namespace
}  // namespace halvestra::algorithms::sfm::ba
