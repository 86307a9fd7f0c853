#include "algorithms/sfm/ba/frame_calibration_group_blocks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "algorithms/sfm/ba/manifold.h"

namespace halvestra::algorithms::sfm {
namespace {

using ba::BaProblem;

CameraInsertionCalibrationGroup group(std::int32_t id, IntrinsicsMask mask = emptyIntrinsicsMask()) {
  CameraInsertionCalibrationGroup entry;
  entry.group_id = id;
  entry.calibration.width = 640;
  entry.calibration.height = 480;
  entry.calibration.f = 500.0 + id;
  entry.calibration.cx = 320.0;
  entry.calibration.cy = 240.0;
  entry.calibration.k1 = -0.01 * id;
  entry.free_mask = mask;
  return entry;
}

TEST(FrameCalibrationGroupBlocks, ValidCalibrationChecksSizeFocalAndFiniteness) {
  CentralCameraCalibration calibration = group(1).calibration;
  EXPECT_TRUE(isValidFrameCalibration(calibration));
  calibration.projection = CentralCameraProjection::Equisolid;
  EXPECT_TRUE(isValidFrameCalibration(calibration));
  CentralCameraCalibration width_zero = calibration;
  width_zero.width = 0;
  EXPECT_FALSE(isValidFrameCalibration(width_zero));
  CentralCameraCalibration focal_zero = calibration;
  focal_zero.f = 0.0;
  EXPECT_FALSE(isValidFrameCalibration(focal_zero));
  CentralCameraCalibration nan_p3 = calibration;
  nan_p3.p3 = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(isValidFrameCalibration(nan_p3));
}

struct ErrorCase {
  const char* name;
  std::vector<CameraInsertionCalibrationGroup> groups;
  std::vector<std::int32_t> active;
  std::unordered_map<std::int32_t, std::int32_t> mapping;
  std::string error;
};

TEST(FrameCalibrationGroupBlocks, ReportsTheFirstFailureAndLeavesTheProblemAlone) {
  CameraInsertionCalibrationGroup invalid = group(4);
  invalid.calibration.f = std::numeric_limits<double>::quiet_NaN();
  const std::vector<ErrorCase> cases = {
      {"no groups", {}, {1}, {{1, 0}}, "NO_FRAME_CALIBRATION_GROUPS"},
      {"no cameras", {group(0)}, {}, {}, "NO_ACTIVE_CALIBRATION_CAMERAS"},
      {"negative id", {group(0), group(-1)}, {1}, {{1, 0}}, "INVALID_FRAME_CALIBRATION_GROUP_ID"},
      {"invalid calibration", {group(0), invalid}, {1}, {{1, 0}}, "INVALID_FRAME_CALIBRATION_GROUP: group 4"},
      {"duplicate", {group(2), group(2)}, {1}, {{1, 2}}, "DUPLICATE_FRAME_CALIBRATION_GROUP: group 2"},
      {"negative image", {group(0)}, {1, -3}, {{1, 0}}, "INVALID_ACTIVE_CALIBRATION_CAMERA_ID"},
      {"duplicate image", {group(0)}, {1, 1}, {{1, 0}}, "DUPLICATE_ACTIVE_CALIBRATION_CAMERA: image 1"},
      {"missing mapping", {group(0)}, {1, 7}, {{1, 0}}, "MISSING_FRAME_CALIBRATION_GROUP_MAPPING: image 7"},
      {"unknown group", {group(0)}, {1, 7}, {{1, 0}, {7, 3}}, "UNKNOWN_FRAME_CALIBRATION_GROUP: image 7 group 3"},
      {"inactive image mapped", {group(0)}, {1}, {{1, 0}, {2, 0}}, "EXTRA_FRAME_CALIBRATION_GROUP_MAPPING"},
      {"group without active image",
       {group(0), group(5)},
       {1},
       {{1, 0}},
       "EMPTY_ACTIVE_FRAME_CALIBRATION_GROUP: group 5"},
  };
  for (const ErrorCase& c : cases) {
    BaProblem problem;
    FrameCalibrationGroupBlocks blocks;
    blocks.group_by_image[99] = 99;
    EXPECT_EQ(addFrameCalibrationGroupBlocks(problem, c.groups, c.active, c.mapping, blocks), c.error) << c.name;
    EXPECT_EQ(problem.parameterBlockCount(), 0U) << c.name;
    EXPECT_EQ(problem.manifoldCount(), 0U) << c.name;
    EXPECT_TRUE(blocks.groups.empty() && blocks.group_by_image.empty() && blocks.block_by_group.empty()) << c.name;
  }
}

TEST(FrameCalibrationGroupBlocks, BlocksFollowAscendingGroupIdsAndTheirMasks) {
  BaProblem problem;
  FrameCalibrationGroupBlocks blocks;
  const std::vector<CameraInsertionCalibrationGroup> groups = {group(5, focalOnlyIntrinsicsMask()), group(2),
                                                               group(9, focalK1K2IntrinsicsMask())};
  const std::unordered_map<std::int32_t, std::int32_t> mapping = {{10, 5}, {11, 2}, {12, 9}, {13, 9}};
  ASSERT_EQ(addFrameCalibrationGroupBlocks(problem, groups, {10, 11, 12, 13}, mapping, blocks), "");
  ASSERT_EQ(blocks.groups.size(), 3U);
  EXPECT_EQ(blocks.groups[0].group_id, 2);
  EXPECT_EQ(blocks.groups[1].group_id, 5);
  EXPECT_EQ(blocks.groups[2].group_id, 9);
  ASSERT_EQ(problem.parameterBlockCount(), 3U);
  EXPECT_EQ(problem.parameterBlock(0).name, "frame_calibration_group_2");
  EXPECT_EQ(problem.parameterBlock(1).name, "frame_calibration_group_5");
  EXPECT_EQ(problem.parameterBlock(2).name, "frame_calibration_group_9");
  EXPECT_EQ(problem.manifold(problem.parameterBlock(0).manifold).name(), ba::EuclideanManifold(13).name());

  // Group 2 frees nothing: a constant block on a plain Euclidean manifold.
  EXPECT_TRUE(problem.parameterBlock(0).constant);
  EXPECT_EQ(problem.manifold(problem.parameterBlock(0).manifold).LocalSize(), 13);
  // Group 5 frees f only: one tangent coordinate, and a step moves value 0 alone.
  const ba::BaParameterBlock& focal_block = problem.parameterBlock(1);
  EXPECT_FALSE(focal_block.constant);
  EXPECT_EQ(focal_block.values[kFrameF], 505.0);
  const ba::Manifold& focal_manifold = problem.manifold(focal_block.manifold);
  ASSERT_EQ(focal_manifold.LocalSize(), 1);
  std::vector<double> moved(13);
  const double step = 2.5;
  focal_manifold.Plus(focal_block.values.data(), &step, moved.data());
  for (int i = 0; i < 13; ++i) {
    EXPECT_EQ(moved[static_cast<std::size_t>(i)],
              focal_block.values[static_cast<std::size_t>(i)] + (i == kFrameF ? step : 0.0))
        << i;
  }
  EXPECT_EQ(problem.manifold(problem.parameterBlock(2).manifold).LocalSize(), 3);

  EXPECT_EQ(blocks.blockForImage(12), std::optional<ba::ParameterBlockId>(2U));
  EXPECT_EQ(blocks.blockForImage(11), std::optional<ba::ParameterBlockId>(0U));
  EXPECT_FALSE(blocks.blockForImage(99).has_value());
  ASSERT_NE(blocks.groupForImage(10), nullptr);
  EXPECT_EQ(blocks.groupForImage(10)->group_id, 5);
  EXPECT_EQ(blocks.groupForImage(99), nullptr);
}

TEST(FrameCalibrationGroupBlocks, FixedVariantHoldsEveryBlock) {
  BaProblem problem;
  FrameCalibrationGroupBlocks blocks;
  const std::vector<CameraInsertionCalibrationGroup> groups = {group(0, allIntrinsicsMask()),
                                                               group(1, focalOnlyIntrinsicsMask())};
  ASSERT_EQ(addFixedFrameCalibrationGroupBlocks(problem, groups, {0, 1}, {{0, 0}, {1, 1}}, blocks), "");
  for (std::size_t id = 0; id < problem.parameterBlockCount(); ++id) {
    EXPECT_TRUE(problem.parameterBlock(static_cast<ba::ParameterBlockId>(id)).constant);
  }
  EXPECT_TRUE(isEmptyIntrinsicsMask(blocks.groups[0].free_mask));
}

}  // namespace
}  // namespace halvestra::algorithms::sfm
