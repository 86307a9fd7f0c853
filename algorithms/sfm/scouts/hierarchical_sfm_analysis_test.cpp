#include "algorithms/sfm/scouts/hierarchical_sfm_analysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/testing/failure_text.h"

namespace halvestra::algorithms::sfm {
namespace {

using halvestra::testing::assertCondition;

constexpr std::uint64_t kBasis = 1469598103934665603ULL;

TriangulatedPoint point(std::int32_t track_id, double x, double y, double z) {
  TriangulatedPoint result;
  result.track_id = track_id;
  result.x = x;
  result.y = y;
  result.z = z;
  return result;
}

RegisteredCamera camera(std::int32_t image_id, double tx = 0.0) {
  RegisteredCamera result;
  result.image_id = image_id;
  result.pose = {1.0, 0.0, 0.0, 0.0, tx, 0.0, 0.0};
  return result;
}

CameraInsertionCalibrationGroup group(std::int32_t group_id, CentralCameraProjection projection, double f) {
  CameraInsertionCalibrationGroup result;
  result.group_id = group_id;
  result.calibration.projection = projection;
  result.calibration.width = 640;
  result.calibration.height = 480;
  result.calibration.f = f;
  result.calibration.k1 = 0.01;
  result.free_mask = focalK1IntrinsicsMask();
  return result;
}

HierarchicalAnalysisCheckpoint build(const std::vector<RegisteredCamera>& cameras,
                                     const std::vector<TriangulatedPoint>& points,
                                     const CameraInsertionCalibrationState& state = {},
                                     std::vector<std::int32_t> lineage = {}) {
  return buildHierarchicalAnalysisCheckpoint(1, -1, std::move(lineage), kUnsetCheckpointLabels, cameras, points,
                                             state);
}

TEST(HierarchicalAnalysisCheckpointTest, EmptyStateKeepsEveryHashAtTheBasis) {
  const HierarchicalAnalysisCheckpoint checkpoint = build({}, {});
  EXPECT_EQ(checkpoint.cameras, 0U);
  EXPECT_EQ(checkpoint.points, 0U);
  for (const std::uint64_t hash : {checkpoint.camera_ordered_hash, checkpoint.camera_canonical_hash,
                                   checkpoint.point_ordered_hash, checkpoint.point_canonical_hash,
                                   checkpoint.calibration_canonical_hash}) {
    EXPECT_EQ(hash, kBasis);
  }
  EXPECT_EQ(checkpoint.stage_label, 1);
  EXPECT_EQ(checkpoint.scope_label, -1);
  EXPECT_EQ(checkpoint.decision, "none");
  EXPECT_TRUE(checkpoint.detail.empty());
  EXPECT_FALSE(checkpoint.flagged);
}

TEST(HierarchicalAnalysisCheckpointTest, KnownHashesFoldWholeWordsAndBitPatterns) {
  struct Case {
    TriangulatedPoint point;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {point(0, 0.0, 0.0, 0.0), 3554543661169652019ULL},
      {point(0, -0.0, 0.0, 0.0), 12777915698024427827ULL},  // the sign bit of -0.0 counts
      {point(5, 1.0, 2.0, 3.0), 8145967986738685670ULL},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hashPoints({c.point}), c.expected) << c.point.track_id << " " << c.point.x;
  }
  EXPECT_EQ(hashCameras({camera(3)}), 13275970014294340480ULL);
  std::uint64_t hash = kBasis;
  hashValue(&hash, 0);
  EXPECT_EQ(hash, kBasis * 1099511628211ULL);
}

TEST(HierarchicalAnalysisCheckpointTest, OrderedHashesSeeTheOrderAndCanonicalOnesDoNot) {
  const std::vector<RegisteredCamera> descending{camera(7, 0.5), camera(2, -1.0), camera(0, 3.0)};
  const std::vector<RegisteredCamera> ascending{camera(0, 3.0), camera(2, -1.0), camera(7, 0.5)};
  const std::vector<TriangulatedPoint> points_shuffled{point(9, 1, 2, 3), point(1, 4, 5, 6)};
  const std::vector<TriangulatedPoint> points_sorted{point(1, 4, 5, 6), point(9, 1, 2, 3)};

  const HierarchicalAnalysisCheckpoint shuffled = build(descending, points_shuffled);
  const HierarchicalAnalysisCheckpoint sorted = build(ascending, points_sorted);
  EXPECT_EQ(shuffled.cameras, 3U);
  EXPECT_EQ(shuffled.points, 2U);
  EXPECT_NE(shuffled.camera_ordered_hash, shuffled.camera_canonical_hash);
  EXPECT_NE(shuffled.point_ordered_hash, shuffled.point_canonical_hash);
  EXPECT_EQ(sorted.camera_ordered_hash, sorted.camera_canonical_hash);
  EXPECT_EQ(sorted.point_ordered_hash, sorted.point_canonical_hash);
  EXPECT_EQ(shuffled.camera_canonical_hash, sorted.camera_canonical_hash);
  EXPECT_EQ(shuffled.point_canonical_hash, sorted.point_canonical_hash);

  // A pose that moves changes the canonical hash.
  std::vector<RegisteredCamera> moved = ascending;
  moved[1].pose[4] = -1.0000001;
  EXPECT_NE(build(moved, points_sorted).camera_canonical_hash, sorted.camera_canonical_hash);
}

TEST(HierarchicalAnalysisCheckpointTest, CalibrationHashIgnoresProjectionAndGroupOrderButNotIntrinsicsOrMask) {
  CameraInsertionCalibrationState frame;
  frame.groups = {group(4, CentralCameraProjection::Frame, 500.0), group(1, CentralCameraProjection::Frame, 800.0)};
  CameraInsertionCalibrationState fisheye;
  fisheye.groups = {group(1, CentralCameraProjection::Equidistant, 800.0),
                    group(4, CentralCameraProjection::Equidistant, 500.0)};
  const std::uint64_t reference = build({}, {}, frame).calibration_canonical_hash;
  EXPECT_NE(reference, kBasis);
  EXPECT_EQ(build({}, {}, fisheye).calibration_canonical_hash, reference);

  CameraInsertionCalibrationState other_k1 = frame;
  other_k1.groups[0].calibration.k1 = 0.02;
  EXPECT_NE(build({}, {}, other_k1).calibration_canonical_hash, reference);
  CameraInsertionCalibrationState other_mask = frame;
  other_mask.groups[0].free_mask = focalOnlyIntrinsicsMask();
  EXPECT_NE(build({}, {}, other_mask).calibration_canonical_hash, reference);
  CameraInsertionCalibrationState other_size = frame;
  other_size.groups[0].calibration.width = 641;
  EXPECT_NE(build({}, {}, other_size).calibration_canonical_hash, reference);
}

TEST(HierarchicalAnalysisCheckpointTest, LineageIdsAreSortedAndLabelsStored) {
  CheckpointLabels labels = kUnsetCheckpointLabels;
  labels[8] = 17;
  const HierarchicalAnalysisCheckpoint checkpoint =
      buildHierarchicalAnalysisCheckpoint(3, 2, {4, 2, 9}, labels, {}, {}, {});
  EXPECT_EQ(checkpoint.lineage_group_ids, (std::vector<std::int32_t>{2, 4, 9}));
  EXPECT_EQ(checkpoint.stage_label, 3);
  EXPECT_EQ(checkpoint.scope_label, 2);
  EXPECT_EQ(checkpoint.labels, labels);
}

TEST(HierarchicalAnalysisCheckpointTest, BrokenInputsRaiseTheirInvariant) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  CameraInsertionCalibrationState zero_width;
  zero_width.groups = {group(0, CentralCameraProjection::Frame, 500.0)};
  zero_width.groups[0].calibration.width = 0;
  CameraInsertionCalibrationState repeated_group;
  repeated_group.groups = {group(2, CentralCameraProjection::Frame, 500.0),
                           group(2, CentralCameraProjection::Frame, 600.0)};
  CameraInsertionCalibrationState negative_group;
  negative_group.groups = {group(-1, CentralCameraProjection::Frame, 500.0)};
  RegisteredCamera infinite_pose = camera(1);
  infinite_pose.pose[0] = std::numeric_limits<double>::infinity();

  struct Case {
    const char* name;
    std::function<void()> action;
    std::string condition;
  };
  const std::vector<Case> cases{
      {"repeated image", [&] { build({camera(1), camera(1)}, {}); }, "inserted.second"},
      {"negative image", [&] { build({camera(-2)}, {}); }, "camera.image_id >= 0"},
      {"negative track", [&] { build({}, {point(-1, 0, 0, 0)}); }, "point.track_id >= 0"},
      {"repeated track", [&] { build({}, {point(3, 0, 0, 0), point(3, 1, 1, 1)}); }, "inserted.second"},
      {"NaN coordinate", [&] { build({}, {point(3, 0, nan, 0)}); }, "std::isfinite(value)"},
      {"infinite pose", [&] { build({infinite_pose}, {}); }, "std::isfinite(value)"},
      {"zero width", [&] { build({}, {}, zero_width); }, "group.calibration.width > 0 && group.calibration.height > 0"},
      {"repeated group", [&] { build({}, {}, repeated_group); }, "inserted.second"},
      {"negative group", [&] { build({}, {}, negative_group); }, "group.group_id >= 0"},
      {"repeated lineage", [&] { build({}, {}, {}, {4, 4}); },
       "std::adjacent_find(lineage_group_ids.begin(), lineage_group_ids.end()) == lineage_group_ids.end()"},
      {"null hash", [] { hashValue(nullptr, 1); }, "hash != nullptr"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(assertCondition(c.action), c.condition) << c.name;
  }
}

}  // namespace
}  // namespace halvestra::algorithms::sfm
