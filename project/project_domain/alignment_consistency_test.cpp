#include "project/project_domain/alignment_consistency.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace halvestra::domain {
namespace {

using Range = Alignment::TemporalPointRange;

Alignment withRanges(std::uint32_t version, std::vector<Range> ranges) {
  Alignment alignment;
  alignment.formatVersion = version;
  alignment.temporalPointRanges = std::move(ranges);
  return alignment;
}

TEST(AlignmentConsistencyTest, PointOwnershipTilesThePointsFromVersionThree) {
  const struct {
    std::uint32_t version;
    std::uint64_t points;
    std::vector<Range> ranges;
    bool holds;
    const char* why;
  } cases[] = {
      {3, 100, {{0, 60, "m1"}, {60, 40, "m2"}}, true, "two ranges tiling the points"},
      {3, 100, {{0, 60, "m1"}, {61, 39, "m2"}}, false, "a gap"},
      {3, 100, {{0, 60, "m1"}, {50, 50, "m2"}}, false, "an overlap"},
      {3, 100, {{0, 100, ""}}, false, "a range without its moment"},
      {3, 100, {{0, 60, "m1"}}, false, "points left over"},
      {3, 100, {{0, 60, "m1"}, {60, 41, "m2"}}, false, "a range beyond the points"},
      {3, 100, {{0, 60, "m1"}, {60, 0, "m2"}, {60, 40, "m3"}}, false, "an empty range"},
      {3, 100, {{60, 40, "m2"}, {0, 60, "m1"}}, false, "ranges out of order"},
      {3, 0, {}, true, "no points and no ranges"},
      {3, 0, {{0, 1, "m1"}}, false, "a range without points"},
      {3, 0, {{0, 0, "m1"}}, false, "an empty range without points"},
      {3, 5, {}, false, "points without ranges"},
      {2, 100, {{0, 100, "m1"}}, false, "ranges before version 3"},
      {1, 100, {}, true, "version 1 without ranges"},
      {2, 100, {}, true, "version 2 without ranges"},
      {4, 100, {}, true, "version 4 without ranges"},
      {4, 100, {{0, 100, "m1"}}, true, "version 4 with tiling ranges (the reader refuses them with coordinates)"},
      {3, std::numeric_limits<std::uint64_t>::max(),
       {{0, std::numeric_limits<std::uint64_t>::max() - 1, "m1"}, {std::numeric_limits<std::uint64_t>::max() - 1, 2, "m2"}},
       false, "a count that would wrap around"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validAlignmentPointOwnership(withRanges(c.version, c.ranges), c.points), c.holds) << c.why;
  }
}

TEST(AlignmentConsistencyTest, TimingPartitionIsTheExactSum) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const struct {
    Alignment::Timing timing;
    bool holds;
  } cases[] = {
      {{10, 20, 30, 40, 5, 105}, true},
      {{10, 20, 30, 40, 5, 104}, false},
      {{10, 20, 30, 40, 5, 106}, false},
      {{0, 0, 0, 0, 0, 0}, true},
      {{kMax, 0, 0, 0, 0, kMax}, true},
      {{kMax, 1, 0, 0, 0, 0}, false},  // wraps to 0 in 64-bit arithmetic
      {{kMax, 0, 0, 0, 1, 0}, false},
      {{1, 1, 1, 1, kMax - 4, kMax}, true},
      {{1, 1, 1, 1, kMax - 3, kMax}, false},  // the sum is 2^64
      {{2, 2, 2, 2, kMax - 7, 0}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.timing.partitionHolds(), c.holds) << c.timing.totalElapsedMs;
  }
}

Alignment calibratedAlignment() {
  Alignment alignment;
  alignment.formatVersion = 2;
  alignment.totalImages = 3;
  Alignment::CalibrationGroup frame;
  frame.id = "camgroup_0000000001";
  frame.width = 4000;
  frame.height = 3000;
  frame.f = 3200.0;
  frame.principalX = 2000.0;
  frame.principalY = 1500.0;
  Alignment::CalibrationGroup fisheye = frame;
  fisheye.id = "camgroup_0000000002";
  fisheye.projection = "equisolid";
  Alignment::CalibrationGroup unused = frame;
  unused.id = "camgroup_0000000003";
  alignment.calibrationGroups = {frame, fisheye, unused};
  alignment.calibrationOwners = {{"img_a", 0, frame.id}, {"img_b", 1, frame.id}, {"img_c", 2, fisheye.id}};
  Alignment::CameraPose pose;
  pose.imageId = "img_a";
  pose.aligned = true;
  pose.cameraGroupId = frame.id;
  alignment.cameraPoses = {pose};
  return alignment;
}

TEST(AlignmentConsistencyTest, CalibrationState) {
  const struct {
    const char* why;
    std::function<void(Alignment&)> change;
    bool consistent;
  } cases[] = {
      {"as built, with a group that owns no image", [](Alignment&) {}, true},
      {"no groups", [](Alignment& a) { a.calibrationGroups.clear(); }, false},
      {"no owners", [](Alignment& a) { a.calibrationOwners.clear(); a.totalImages = 0; }, false},
      {"3 owners and totalImages 4", [](Alignment& a) { a.totalImages = 4; }, false},
      {"a group without id", [](Alignment& a) { a.calibrationGroups[2].id.clear(); }, false},
      {"two groups with one id", [](Alignment& a) { a.calibrationGroups[2].id = a.calibrationGroups[0].id; }, false},
      {"projection Frame", [](Alignment& a) { a.calibrationGroups[0].projection = "Frame"; }, false},
      {"an empty projection", [](Alignment& a) { a.calibrationGroups[0].projection.clear(); }, false},
      {"width 0", [](Alignment& a) { a.calibrationGroups[1].width = 0; }, false},
      {"height 0", [](Alignment& a) { a.calibrationGroups[1].height = 0; }, false},
      {"f = 0", [](Alignment& a) { a.calibrationGroups[0].f = 0.0; }, false},
      {"f infinite", [](Alignment& a) { a.calibrationGroups[0].f = std::numeric_limits<double>::infinity(); }, false},
      {"a NaN p4", [](Alignment& a) { a.calibrationGroups[1].p4 = std::nan(""); }, false},
      {"an infinite principal point", [](Alignment& a) { a.calibrationGroups[1].principalY = -HUGE_VAL; }, false},
      {"an owner without image id", [](Alignment& a) { a.calibrationOwners[1].imageId.clear(); }, false},
      {"two owners of one image id", [](Alignment& a) { a.calibrationOwners[1].imageId = "img_a"; }, false},
      {"two owners of one ordinal", [](Alignment& a) { a.calibrationOwners[2].imageOrdinal = 0; }, false},
      {"an owner of an unknown group", [](Alignment& a) { a.calibrationOwners[2].cameraGroupId = "nope"; }, false},
      {"an aligned pose of an unknown group", [](Alignment& a) { a.cameraPoses[0].cameraGroupId = "nope"; }, false},
      {"an unaligned pose of an unknown group",
       [](Alignment& a) {
         a.cameraPoses[0].cameraGroupId = "nope";
         a.cameraPoses[0].aligned = false;
       },
       true},
  };
  for (const auto& c : cases) {
    Alignment alignment = calibratedAlignment();
    c.change(alignment);
    EXPECT_EQ(calibrationStateConsistent(alignment), c.consistent) << c.why;
  }
}

Alignment::FiducialGeometry geometry(std::string marker, std::string moment) {
  Alignment::FiducialGeometry result;
  result.markerId = std::move(marker);
  result.timeMomentId = std::move(moment);
  result.cornerMask = 15;
  result.semanticPoints = {{0, 1.0, 2.0, 3.0}, {7, 4.0, 5.0, 6.0}};
  return result;
}

TEST(AlignmentConsistencyTest, FiducialGeometries) {
  const double nan = std::nan("");
  const struct {
    const char* why;
    std::function<void(Alignment&)> change;
    bool consistent;
  } cases[] = {
      {"one marker without and with a moment", [](Alignment&) {}, true},
      {"no geometries", [](Alignment& a) { a.fiducialGeometries.clear(); }, true},
      {"one marker twice at m1", [](Alignment& a) { a.fiducialGeometries.push_back(geometry("tag:1", "m1")); }, false},
      {"one marker twice without moment", [](Alignment& a) { a.fiducialGeometries.push_back(geometry("tag:1", "")); },
       false},
      {"the marker at another moment", [](Alignment& a) { a.fiducialGeometries.push_back(geometry("tag:1", "m2")); },
       true},
      {"no marker id", [](Alignment& a) { a.fiducialGeometries[0].markerId.clear(); }, false},
      {"a NaN centre", [nan](Alignment& a) { a.fiducialGeometries[0].center[2] = nan; }, false},
      {"a NaN corner outside the mask",
       [nan](Alignment& a) {
         a.fiducialGeometries[0].cornerMask = 1;
         a.fiducialGeometries[0].corners[3][0] = nan;
       },
       false},
      {"corner mask 16", [](Alignment& a) { a.fiducialGeometries[0].cornerMask = 16; }, false},
      {"two semantic points of one index", [](Alignment& a) { a.fiducialGeometries[1].semanticPoints[1].semanticIndex = 0; },
       false},
      {"an infinite semantic point",
       [](Alignment& a) { a.fiducialGeometries[1].semanticPoints[0].y = std::numeric_limits<double>::infinity(); }, false},
      {"40 semantic points",
       [](Alignment& a) {
         a.fiducialGeometries[0].semanticPoints.clear();
         for (std::uint8_t i = 0; i < 40; ++i) {
           a.fiducialGeometries[0].semanticPoints.push_back({i, 0.0, 0.0, 0.0});
         }
       },
       true},
      {"41 semantic points",
       [](Alignment& a) {
         a.fiducialGeometries[0].semanticPoints.clear();
         for (std::uint8_t i = 0; i < 41; ++i) {
           a.fiducialGeometries[0].semanticPoints.push_back({i, 0.0, 0.0, 0.0});
         }
       },
       false},
  };
  for (const auto& c : cases) {
    Alignment alignment;
    alignment.fiducialGeometries = {geometry("tag:1", ""), geometry("tag:1", "m1")};
    c.change(alignment);
    EXPECT_EQ(fiducialGeometriesConsistent(alignment), c.consistent) << c.why;
  }
}

TEST(AlignmentConsistencyTest, ProjectionNamesAreExact) {
  for (const char* name : {"frame", "equidistant", "equisolid"}) {
    EXPECT_TRUE(isSupportedProjectionName(name)) << name;
  }
  for (const char* name : {"", "Frame", "frame ", "fisheye", "equisolid\n"}) {
    EXPECT_FALSE(isSupportedProjectionName(name)) << name;
  }
}

}  // namespace
}  // namespace halvestra::domain
