#include "algorithms/sfm/insertion/camera_insertion_pose_information.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>
#include <memory>
#include <vector>

#include "algorithms/sfm/insertion/testing/insertion_test_scene.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {
namespace {

using base::rassert::RuntimeAssertError;

// --- Spatial selection -------------------------------------------------------------------------------------

CameraInsertionCalibrationState gridCalibration(std::int32_t image, std::int32_t width = 600,
                                                std::int32_t height = 600) {
  CameraInsertionCalibrationState state;
  CameraInsertionCalibrationGroup group;
  group.group_id = 3;
  group.calibration.width = width;
  group.calibration.height = height;
  group.calibration.f = 500.0;
  state.groups.push_back(group);
  state.group_by_image[image] = 3;
  return state;
}

CameraInsertionEvidenceTrack trackAt(std::int32_t id, double x, double y, bool fiducial = false) {
  CameraInsertionEvidenceTrack track;
  track.track_id = id;
  track.pixel = {x, y};
  if (fiducial) {
    track.evidence = CorrespondenceEvidence{CorrespondenceEvidenceSource::FiducialGeometry, 20.0, 7};
  }
  return track;
}

TEST(SpatialEvidenceSelectionTest, NoLimitOrAGenerousOneKeepsEveryIndexInOrder) {
  CameraInsertionEvidence evidence;
  evidence.candidate_image_id = 4;
  evidence.tracks = {trackAt(1, 10, 10), trackAt(2, 500, 500, true), trackAt(3, 10, 10), trackAt(4, 300, 20)};
  const CameraInsertionCalibrationState none;  // no group is consulted
  const std::vector<std::uint64_t> all{0, 1, 2, 3};
  EXPECT_EQ(selectSpatialEvidenceTrackIndices(evidence, none, 0), all);
  EXPECT_EQ(selectSpatialEvidenceTrackIndices(evidence, none, 3), all);  // 3 natural tracks
  EXPECT_EQ(selectSpatialEvidenceTrackIndices(evidence, none, 100), all);
  // A limit below the natural count needs the candidate's group.
  EXPECT_THROW(selectSpatialEvidenceTrackIndices(evidence, none, 2), RuntimeAssertError);
  EXPECT_THROW(selectSpatialEvidenceTrackIndices(evidence, gridCalibration(4, 0, 600), 2), RuntimeAssertError);
}

// Three fiducial and ten natural tracks, limit four: the fiducial tracks first, then one natural track from
// each of the four lowest non-empty cells.
TEST(SpatialEvidenceSelectionTest, FiducialsFirstThenRoundRobinOverCells) {
  CameraInsertionEvidence evidence;
  evidence.candidate_image_id = 4;
  // Cells (100 px per cell on a 600 px image): 0, 0, 7, 35, 7, 2, 35, 2, 14, 0.
  const double natural[10][2] = {{10, 10},  {50, 50},  {150, 150}, {550, 550}, {120, 180},
                                 {250, 30}, {590, 599}, {201, 99},  {220, 250}, {0, 0}};
  std::int32_t id = 0;
  for (std::size_t i = 0; i < 10; ++i) {
    evidence.tracks.push_back(trackAt(id++, natural[i][0], natural[i][1]));
    if (i == 2 || i == 5 || i == 8) {
      evidence.tracks.push_back(trackAt(id++, 300, 300, true));
    }
  }
  // Track indices: natural 0,1,2 -> 0,1,2; fiducial 3; natural 3,4,5 -> 4,5,6; fiducial 7; natural 6,7,8 ->
  // 8,9,10; fiducial 11; natural 9 -> 12.
  const CameraInsertionCalibrationState calibration = gridCalibration(4);
  EXPECT_EQ(selectSpatialEvidenceTrackIndices(evidence, calibration, 4),
            (std::vector<std::uint64_t>{3, 7, 11, 0, 6, 2, 10}));  // cells 0, 2, 7, 14
  // Limit 9: the first pass takes one per cell (0, 2, 7, 14, 35), the second the next of each.
  EXPECT_EQ(selectSpatialEvidenceTrackIndices(evidence, calibration, 9),
            (std::vector<std::uint64_t>{3, 7, 11, 0, 6, 2, 10, 4, 1, 9, 5, 8}));
}

TEST(SpatialEvidenceSelectionTest, BorderPixelsAreClampedIntoTheGrid) {
  CameraInsertionEvidence evidence;
  evidence.candidate_image_id = 4;
  // x = width falls in column 5, negative coordinates in column 0 and row 0.
  evidence.tracks = {trackAt(0, 600, 0), trackAt(1, 599, 1), trackAt(2, -5, -7), trackAt(3, 0, 0)};
  const CameraInsertionCalibrationState calibration = gridCalibration(4);
  // Cells: 5, 5, 0, 0 -> pass one takes cell 0 (index 2) then cell 5 (index 0); pass two index 3.
  EXPECT_EQ(selectSpatialEvidenceTrackIndices(evidence, calibration, 3), (std::vector<std::uint64_t>{2, 0, 3}));
}

TEST(LargeGraphHintTest, AppliesFromTheMinimum) {
  EXPECT_FALSE(largeGraphHintApplies(0, 1000000));
  EXPECT_FALSE(largeGraphHintApplies(100, 99));
  EXPECT_TRUE(largeGraphHintApplies(100, 100));
  EXPECT_TRUE(largeGraphHintApplies(1, 5));
}

// --- Evidence track triangulation ----------------------------------------------------------------------------

RegisteredCamera cameraAt(std::int32_t id, double x, double y, double z) {
  return RegisteredCamera{id, {1.0, 0.0, 0.0, 0.0, x, y, z}};
}

InsertionVector3 bearingTo(const InsertionVector3& center, const InsertionVector3& point) {
  return normalizeVector({point[0] - center[0], point[1] - center[1], point[2] - center[2]});
}

CameraInsertionAnchor anchorFor(std::int32_t image, const InsertionVector3& center, const InsertionVector3& point) {
  CameraInsertionAnchor anchor;
  anchor.image_id = image;
  anchor.unit_bearing = bearingTo(center, point);
  return anchor;
}

TEST(TriangulateEvidenceTrackTest, RecoversThePointOfTheMostObliqueAnchor) {
  const InsertionVector3 target{0.3, -0.2, 6.0};
  const InsertionPose candidate{1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  RegisteredCameraIndex registered;
  registered[1] = cameraAt(1, 0.05, 0.0, 0.0);  // nearly the candidate's ray
  registered[2] = cameraAt(2, 2.0, 0.5, 0.0);   // the widest angle
  CameraInsertionEvidenceTrack track;
  track.unit_bearing = bearingTo({0, 0, 0}, target);
  track.anchors = {anchorFor(1, {0.05, 0, 0}, target), anchorFor(2, {2.0, 0.5, 0}, target)};
  InsertionVector3 point{};
  ASSERT_TRUE(triangulateEvidenceTrack(track, candidate, registered, &point));
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(point[k], target[k], 1e-9);

  // Two anchors whose rays make the same angle with the candidate's: the first is used. Anchor 3 meets the
  // candidate ray at depth 10, anchor 4 at depth 20.
  registered[3] = cameraAt(3, -2.0, 0.0, 0.0);
  registered[4] = cameraAt(4, 4.0, 0.0, 0.0);
  CameraInsertionEvidenceTrack tie;
  tie.unit_bearing = {0.0, 0.0, 1.0};
  tie.anchors = {anchorFor(3, {-2, 0, 0}, {0, 0, 10}), anchorFor(4, {4, 0, 0}, {0, 0, 20})};
  ASSERT_TRUE(triangulateEvidenceTrack(tie, candidate, registered, &point));
  EXPECT_NEAR(point[2], 10.0, 1e-9);
  std::swap(tie.anchors[0], tie.anchors[1]);
  ASSERT_TRUE(triangulateEvidenceTrack(tie, candidate, registered, &point));
  EXPECT_NEAR(point[2], 20.0, 1e-9);

  EXPECT_THROW(triangulateEvidenceTrack(track, candidate, registered, nullptr), RuntimeAssertError);
  track.anchors.push_back(anchorFor(9, {0, 0, 0}, target));  // not registered
  EXPECT_THROW(triangulateEvidenceTrack(track, candidate, registered, &point), RuntimeAssertError);
}

TEST(TriangulateEvidenceTrackTest, ParallelRaysUseTenBaselines) {
  const InsertionPose candidate{1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  RegisteredCameraIndex registered;
  registered[1] = cameraAt(1, 2.0, 0.0, 0.0);
  CameraInsertionEvidenceTrack track;
  track.unit_bearing = {0.0, 0.0, 1.0};
  CameraInsertionAnchor anchor;
  anchor.image_id = 1;
  anchor.unit_bearing = {0.0, 1e-5, 1.0};  // sine squared 1e-10, below 1e-8 but positive
  anchor.unit_bearing = normalizeVector(anchor.unit_bearing);
  track.anchors = {anchor};
  InsertionVector3 point{};
  ASSERT_TRUE(triangulateEvidenceTrack(track, candidate, registered, &point));
  // Baseline 2: 20 along both rays, then the midpoint.
  EXPECT_NEAR(point[0], 1.0, 1e-12);
  EXPECT_NEAR(point[1], 0.5 * 20.0 * anchor.unit_bearing[1], 1e-12);
  EXPECT_NEAR(point[2], 0.5 * (20.0 + 20.0 * anchor.unit_bearing[2]), 1e-9);

  // Exactly parallel: no anchor with a positive sine.
  track.anchors[0].unit_bearing = {0.0, 0.0, 1.0};
  EXPECT_FALSE(triangulateEvidenceTrack(track, candidate, registered, &point));
  track.anchors.clear();
  EXPECT_FALSE(triangulateEvidenceTrack(track, candidate, registered, &point));
}

TEST(TriangulateEvidenceTrackTest, ClosestPointsBehindTheCamerasAreTakenForward) {
  const InsertionPose candidate{1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  RegisteredCameraIndex registered;
  registered[1] = cameraAt(1, 2.0, 0.0, 0.0);
  CameraInsertionEvidenceTrack track;
  // The two rays diverge: their lines meet behind both cameras at (1, 0, -5).
  track.unit_bearing = normalizeVector({-1.0, 0.0, 5.0});
  track.anchors = {anchorFor(1, {2, 0, 0}, {3.0, 0.0, 5.0})};
  InsertionVector3 point{};
  ASSERT_TRUE(triangulateEvidenceTrack(track, candidate, registered, &point));
  // Both depths are |...| = sqrt(26): the forward points (-1, 0, 5) and (3, 0, 5), midpoint (1, 0, 5).
  EXPECT_NEAR(point[0], 1.0, 1e-9);
  EXPECT_NEAR(point[1], 0.0, 1e-12);
  EXPECT_NEAR(point[2], 5.0, 1e-9);
}

// --- Eigenvalues ----------------------------------------------------------------------------------------------

std::array<double, 36> rotatedDiagonal(const std::array<double, 6>& diagonal) {
  // Q D Q^T with Q a product of plane rotations.
  std::array<double, 36> q{};
  for (std::size_t i = 0; i < 6; ++i) q[i * 6 + i] = 1.0;
  const auto rotate = [&q](std::size_t a, std::size_t b, double angle) {
    const double c = std::cos(angle);
    const double s = std::sin(angle);
    for (std::size_t row = 0; row < 6; ++row) {
      const double x = q[row * 6 + a];
      const double y = q[row * 6 + b];
      q[row * 6 + a] = c * x - s * y;
      q[row * 6 + b] = s * x + c * y;
    }
  };
  rotate(0, 1, 0.3);
  rotate(2, 5, -1.1);
  rotate(1, 4, 0.7);
  rotate(3, 0, 2.0);
  rotate(4, 5, 0.2);
  std::array<double, 36> m{};
  for (std::size_t i = 0; i < 6; ++i) {
    for (std::size_t j = 0; j < 6; ++j) {
      double sum = 0.0;
      for (std::size_t k = 0; k < 6; ++k) sum += q[i * 6 + k] * diagonal[k] * q[j * 6 + k];
      m[i * 6 + j] = sum;
    }
  }
  return m;
}

TEST(SymmetricEigenvalues6Test, MatchesTheBuiltSpectrum) {
  std::array<double, 36> m = rotatedDiagonal({5.0, 0.5, 3.0, 2.0, 8.0, 1e-3});
  const std::array<double, 6> values = symmetricEigenvalues6(m);
  const double expected[6] = {1e-3, 0.5, 2.0, 3.0, 5.0, 8.0};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR(values[i], expected[i], 1e-9) << i;

  // A negative eigenvalue is reported as 0; a diagonal matrix needs no rotation.
  std::array<double, 36> negative = rotatedDiagonal({-2.0, 1.0, 1.0, 4.0, 1.0, 1.0});
  EXPECT_NEAR(symmetricEigenvalues6(negative)[0], 0.0, 0.0);
  std::array<double, 36> diagonal{};
  for (std::size_t i = 0; i < 6; ++i) diagonal[i * 6 + i] = 6.0 - static_cast<double>(i);
  EXPECT_EQ(symmetricEigenvalues6(diagonal), (std::array<double, 6>{1, 2, 3, 4, 5, 6}));
}

// --- Pose information on the synthetic kit ------------------------------------------------------------------

class PoseInformationScene : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::SyntheticSceneConfig config;
    config.camera_count = 12;
    config.point_count = 400;
    config.seed = 23;
    s_ = testing::makeInsertionTestScene(config, 10);
    for (const RegisteredCamera& camera : s_.cameras) registered_[camera.image_id] = camera;
    for (const TriangulatedPoint& point : s_.points) by_track_[point.track_id] = {point.x, point.y, point.z};
    evidence_ = s_.evidence(10);
    calibrations_ = s_.calibrations;
    ASSERT_TRUE(evidence_.valid) << evidence_.reason;
    pose_ = s_.scene.poses[10];
  }

  testing::InsertionTestScene s_;
  CameraInsertionCalibrationState calibrations_;
  RegisteredCameraIndex registered_;
  PointIndex by_track_;
  CameraInsertionEvidence evidence_;
  InsertionPose pose_{};
};

TEST_F(PoseInformationScene, AWellSeenCandidateHasFullRank) {
  const CameraInsertionPoseInformation information =
      computePoseInformation(evidence_, pose_, by_track_, registered_, calibrations_, 3.0, 0);
  EXPECT_EQ(information.rank, 6);
  EXPECT_EQ(information.tracks, static_cast<std::int32_t>(evidence_.tracks.size()));
  EXPECT_GT(information.eigenvalues[0], 0.0);
  EXPECT_TRUE(std::isfinite(information.condition));
  EXPECT_GE(information.condition, 1.0);
  for (std::size_t i = 1; i < 6; ++i) EXPECT_LE(information.eigenvalues[i - 1], information.eigenvalues[i]);
  // The scale is the median distance to the registered centres (about the orbit's size).
  EXPECT_GT(information.scale, 1.0);
  EXPECT_LT(information.scale, 30.0);

  // A track limit with the hint uses fewer tracks; information only shrinks.
  const CameraInsertionPoseInformation limited =
      computePoseInformation(evidence_, pose_, by_track_, registered_, calibrations_, 3.0, 20);
  EXPECT_EQ(limited.tracks, 20);
  EXPECT_LT(limited.eigenvalues[5], information.eigenvalues[5]);
}

// Jacobians do not depend on the observed pixel, so shifting every observation by d changes only the Huber
// weights: d = delta keeps weight 1, d = 2 delta halves every eigenvalue (times the evidence weight).
TEST_F(PoseInformationScene, HuberWeightsScaleTheInformation) {
  const auto shifted = [this](double d) {
    CameraInsertionEvidence moved = evidence_;
    for (CameraInsertionEvidenceTrack& track : moved.tracks) {
      track.pixel[0] += d;
      for (CameraInsertionAnchor& anchor : track.anchors) anchor.pixel[0] += d;
    }
    return computePoseInformation(moved, pose_, by_track_, registered_, calibrations_, 3.0, 0);
  };
  const CameraInsertionPoseInformation exact = shifted(0.0);
  const CameraInsertionPoseInformation at_delta = shifted(3.0);
  const CameraInsertionPoseInformation twice = shifted(6.0);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_NEAR(at_delta.eigenvalues[i] / exact.eigenvalues[i], 1.0, 1e-4) << i;
    EXPECT_NEAR(twice.eigenvalues[i] / exact.eigenvalues[i], 0.5, 1e-4) << i;
  }
}

TEST_F(PoseInformationScene, UnprojectableOrUnconstrainedTracksLeaveAnEmptyMatrix) {
  // Every point behind the candidate: nothing enters.
  PointIndex behind = by_track_;
  const InsertionMatrix3 r = quaternionToRotation({pose_[0], pose_[1], pose_[2], pose_[3]});
  for (auto& [id, p] : behind) {
    // Mirror the point through the candidate centre along its optical axis.
    const InsertionVector3 axis{r[2], r[5], r[8]};
    const double depth = dot3(axis, {p[0] - pose_[4], p[1] - pose_[5], p[2] - pose_[6]});
    for (int k = 0; k < 3; ++k) p[k] -= 2.0 * depth * axis[k];
  }
  const CameraInsertionPoseInformation none =
      computePoseInformation(evidence_, pose_, behind, registered_, calibrations_, 3.0, 0);
  EXPECT_EQ(none.tracks, 0);
  EXPECT_EQ(none.rank, 0);
  EXPECT_EQ(none.condition, -1.0);
  EXPECT_EQ(none.eigenvalues, (std::array<double, 6>{}));

  // No registered camera and tracks without anchors: scale 1e-6 and a singular point block on every track.
  CameraInsertionEvidence lonely = evidence_;
  for (CameraInsertionEvidenceTrack& track : lonely.tracks) track.anchors.clear();
  const CameraInsertionPoseInformation alone =
      computePoseInformation(lonely, pose_, by_track_, RegisteredCameraIndex{}, calibrations_, 3.0, 0);
  EXPECT_EQ(alone.scale, 1e-6);
  EXPECT_EQ(alone.tracks, 0);
  EXPECT_EQ(alone.rank, 0);

  // A missing point or an unregistered anchor is a broken precondition.
  PointIndex missing = by_track_;
  missing.erase(evidence_.tracks.front().track_id);
  EXPECT_THROW(computePoseInformation(evidence_, pose_, missing, registered_, calibrations_, 3.0, 0),
               RuntimeAssertError);
  RegisteredCameraIndex fewer = registered_;
  fewer.erase(evidence_.tracks.front().anchors.front().image_id);
  EXPECT_THROW(computePoseInformation(evidence_, pose_, by_track_, fewer, calibrations_, 3.0, 0), RuntimeAssertError);
}

// One track gives the pose two residual rows: the rank stays below 6 and the condition is infinite.
TEST_F(PoseInformationScene, OneTrackCannotFixThePose) {
  CameraInsertionEvidence line = evidence_;
  line.tracks.resize(1);  // one track: its point block takes three of the pose's six directions at most
  const CameraInsertionPoseInformation one =
      computePoseInformation(line, pose_, by_track_, registered_, calibrations_, 3.0, 0);
  EXPECT_EQ(one.tracks, 1);
  EXPECT_LT(one.rank, 6);
  EXPECT_EQ(one.condition, std::numeric_limits<double>::infinity());
}

// Points on one line: the candidate may turn about that line without changing any observation, so the
// matrix has exactly one zero eigenvalue: rank 5 and an infinite condition.
TEST_F(PoseInformationScene, PointsOnALineLeaveOneDirectionUnobserved) {
  std::vector<InsertionVector3> line;
  for (int i = 0; i < 30; ++i) {
    const double t = -2.0 + 4.0 * i / 29.0;
    line.push_back({t, 0.5 * t, 0.2 * t});
  }
  const CameraInsertionEvidence on_line =
      testing::exactInsertionEvidence(10, pose_, line, s_.cameras, calibrations_, true);
  ASSERT_GT(on_line.tracks.size(), 20U);
  PointIndex points;
  for (const CameraInsertionEvidenceTrack& track : on_line.tracks) points[track.track_id] = track.point;
  const CameraInsertionPoseInformation information =
      computePoseInformation(on_line, pose_, points, registered_, calibrations_, 3.0, 0);
  EXPECT_EQ(information.tracks, static_cast<std::int32_t>(on_line.tracks.size()));
  EXPECT_EQ(information.rank, 5);
  EXPECT_EQ(information.condition, std::numeric_limits<double>::infinity());
  EXPECT_GT(information.eigenvalues[1], 0.0);
}

}  // namespace
}  // namespace halvestra::algorithms::sfm
