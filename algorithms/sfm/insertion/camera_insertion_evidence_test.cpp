#include "algorithms/sfm/insertion/camera_insertion_evidence.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "algorithms/sfm/geometry/camera_insertion_geometry.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {
namespace {

using base::rassert::RuntimeAssertError;

CentralCameraCalibration frame(std::int32_t size, double f) {
  CentralCameraCalibration calibration;
  calibration.width = size;
  calibration.height = size;
  calibration.f = f;
  calibration.cx = 0.5 * size;
  calibration.cy = 0.5 * size;
  return calibration;
}

Track track(std::uint64_t id, std::vector<Observation> observations) {
  Track result;
  result.track_id = id;
  result.observations = std::move(observations);
  return result;
}

// Images 0 and 1 registered (groups 0 and 1), candidate 2 (group 0), image 3 not registered (group 1).
struct EvidenceFixture {
  CameraInsertionCalibrationState calibrations;
  std::vector<RegisteredCamera> registered;
  std::vector<TriangulatedPoint> points;
  std::vector<Track> tracks;
  SfmKeypointMap keypoints;

  EvidenceFixture() {
    calibrations.groups = {CameraInsertionCalibrationGroup{0, frame(100, 100.0), emptyIntrinsicsMask()},
                           CameraInsertionCalibrationGroup{1, frame(200, 150.0), emptyIntrinsicsMask()}};
    calibrations.group_by_image = {{0, 0}, {1, 1}, {2, 0}, {3, 1}};
    registered = {RegisteredCamera{1, {1, 0, 0, 0, 1, 0, 0}}, RegisteredCamera{0, {1, 0, 0, 0, 0, 0, 0}}};
    TriangulatedPoint point;
    point.track_id = 0;
    point.x = 1.0;
    point.y = 2.0;
    point.z = 3.0;
    points = {point};
    for (std::uint64_t kp = 0; kp < 8; ++kp) {
      keypoints.map[0][kp] = {10.0 + kp, 20.0};
      keypoints.map[1][kp] = {30.0, 40.0 + kp};
      keypoints.map[3][kp] = {5.0, 5.0};
    }
    keypoints.map[1].erase(5);
    keypoints.map[0].erase(2);
    keypoints.map[2] = {{0, {100.0, 50.0}}, {1, {1.0, 1.0}}, {2, {2.0, 2.0}}, {3, {3.0, 3.0}},
                        {4, {4.0, 4.0}},   {5, {5.0, 5.0}}, {6, {-4.0, 99.0}}};
    tracks = {
        track(0, {{0, 0}, {1, 0}, {2, 0}}),  // kept, has a point, anchors 0 and 1
        track(1, {{2, 1}, {2, 2}}),          // twice in the candidate: skipped
        track(2, {{0, 1}, {0, 2}, {2, 3}}),  // twice in registered image 0 (once without position): dropped
        track(3, {{1, 5}, {2, 4}}),          // its only anchor has no position: dropped
        track(4, {{3, 0}, {2, 5}}),          // no registered observation: dropped
        track(5, {{2, 6}, {1, 1}}),          // kept; anchors sorted
    };
  }
};

TEST(CameraInsertionEvidenceTest, CanonicalTracksAndCounters) {
  const EvidenceFixture f;
  const CameraInsertionEvidence evidence =
      buildCameraInsertionEvidence(2, f.registered, f.points, f.tracks, f.keypoints, f.calibrations, nullptr, {});
  ASSERT_TRUE(evidence.valid) << evidence.reason;
  EXPECT_EQ(evidence.reason, "");
  EXPECT_EQ(evidence.candidate_image_id, 2);
  ASSERT_EQ(evidence.tracks.size(), 2U);
  const CameraInsertionEvidenceTrack& first = evidence.tracks[0];
  EXPECT_EQ(first.track_id, 0);
  EXPECT_TRUE(first.has_point);
  EXPECT_EQ(first.point, (std::array<double, 3>{1.0, 2.0, 3.0}));
  EXPECT_EQ(first.pixel, (std::array<double, 2>{100.0, 50.0}));
  EXPECT_NEAR(first.normalized[0], 0.5, 1e-12);
  EXPECT_NEAR(first.normalized[1], 0.0, 1e-12);
  EXPECT_NEAR(first.unit_bearing[2], 1.0 / std::sqrt(1.25), 1e-12);
  ASSERT_EQ(first.anchors.size(), 2U);
  EXPECT_EQ(first.anchors[0].image_id, 0);
  EXPECT_EQ(first.anchors[1].image_id, 1);
  // Anchor 1 goes through group 1 (f 150, centre 100, 100).
  EXPECT_NEAR(first.anchors[1].normalized[0], (30.0 - 100.0) / 150.0, 1e-12);
  const CameraInsertionEvidenceTrack& second = evidence.tracks[1];
  EXPECT_EQ(second.track_id, 5);
  EXPECT_FALSE(second.has_point);
  EXPECT_EQ(evidence.existing_points, 1);
  EXPECT_EQ(evidence.admission_excluded_tracks, 0);
  EXPECT_EQ(evidence.anchor_images, 2U);
  EXPECT_EQ(evidence.grid_cells, 2U);  // x = width lands in column 5, x < 0 in column 0

  // A track-index subset in another order gives the same ascending result.
  const std::vector<std::uint64_t> subset = {5, 3, 0};
  const PointIndex index = buildPointIndex(f.points);
  const CameraInsertionEvidence restricted = buildCameraInsertionEvidenceWithPointIndex(
      2, f.registered, {}, f.tracks, f.keypoints, f.calibrations, &subset, &index, {});
  EXPECT_EQ(restricted, evidence);
  const std::vector<std::uint64_t> out_of_range = {6};
  EXPECT_THROW(buildCameraInsertionEvidence(2, f.registered, f.points, f.tracks, f.keypoints, f.calibrations,
                                            &out_of_range, {}),
               RuntimeAssertError);
}

TEST(CameraInsertionEvidenceTest, ExcludedTracksCountOnlyAsExcluded) {
  const EvidenceFixture f;
  const std::vector<std::int32_t> excluded = {0};
  const CameraInsertionEvidence evidence = buildCameraInsertionEvidence(
      2, f.registered, f.points, f.tracks, f.keypoints, f.calibrations, nullptr, sortedOriginalIds(excluded, 6));
  ASSERT_TRUE(evidence.valid);
  ASSERT_EQ(evidence.tracks.size(), 1U);
  EXPECT_EQ(evidence.tracks[0].track_id, 5);
  EXPECT_EQ(evidence.admission_excluded_tracks, 1);
  EXPECT_EQ(evidence.existing_points, 0);
  EXPECT_EQ(evidence.anchor_images, 1U);
  EXPECT_EQ(evidence.grid_cells, 1U);

  std::vector<std::uint8_t> mask(6, 1);
  const CameraInsertionEvidence none = buildCameraInsertionEvidence(2, f.registered, f.points, f.tracks, f.keypoints,
                                                                    f.calibrations, nullptr, denseTrackExclusion(mask));
  EXPECT_FALSE(none.valid);
  EXPECT_EQ(none.reason, "NO_CANONICAL_TRACK_EVIDENCE");
  EXPECT_EQ(none.admission_excluded_tracks, 2);
}

TEST(CameraInsertionEvidenceTest, EveryReasonComesFromACraftedInput) {
  const struct {
    const char* reason;
    std::function<void(EvidenceFixture&)> craft;
  } cases[] = {
      {"MISSING_CANDIDATE_CALIBRATION_OWNERSHIP", [](EvidenceFixture& f) { f.calibrations.group_by_image.erase(2); }},
      {"MISSING_CANDIDATE_CALIBRATION_OWNERSHIP", [](EvidenceFixture& f) { f.calibrations.group_by_image[2] = 7; }},
      {"INVALID_CANDIDATE_CALIBRATION",
       [](EvidenceFixture& f) { f.calibrations.groups[0].calibration.f = std::numeric_limits<double>::quiet_NaN(); }},
      {"INVALID_CANDIDATE_CALIBRATION", [](EvidenceFixture& f) { f.calibrations.groups[0].calibration.f = 0.0; }},
      {"INVALID_CANDIDATE_CALIBRATION", [](EvidenceFixture& f) { f.calibrations.groups[0].calibration.width = 0; }},
      {"MISSING_ANCHOR_CALIBRATION_OWNERSHIP", [](EvidenceFixture& f) { f.calibrations.group_by_image.erase(1); }},
      {"INVALID_ANCHOR_CALIBRATION", [](EvidenceFixture& f) { f.calibrations.groups[1].calibration.height = 0; }},
      {"NO_CANONICAL_TRACK_EVIDENCE", [](EvidenceFixture& f) { f.registered.clear(); }},
  };
  for (const auto& c : cases) {
    EvidenceFixture f;
    c.craft(f);
    const CameraInsertionEvidence evidence =
        buildCameraInsertionEvidence(2, f.registered, f.points, f.tracks, f.keypoints, f.calibrations, nullptr, {});
    EXPECT_FALSE(evidence.valid);
    EXPECT_EQ(evidence.reason, c.reason);
    EXPECT_TRUE(evidence.tracks.empty());
    EXPECT_EQ(evidence.existing_points + evidence.admission_excluded_tracks, 0);
    EXPECT_EQ(evidence.anchor_images + evidence.grid_cells, 0U);
  }
  EvidenceFixture f;
  f.registered.push_back(f.registered[0]);
  EXPECT_THROW(buildCameraInsertionEvidence(2, f.registered, f.points, f.tracks, f.keypoints, f.calibrations, nullptr, {}),
               RuntimeAssertError);
  f = EvidenceFixture();
  f.points.push_back(f.points[0]);
  EXPECT_THROW(buildCameraInsertionEvidence(2, f.registered, f.points, f.tracks, f.keypoints, f.calibrations, nullptr, {}),
               RuntimeAssertError);
}

TEST(CameraInsertionEvidenceTest, ExclusionViews) {
  const CameraInsertionTrackExclusion none;
  EXPECT_FALSE(excludes(none, 123456));
  const std::vector<std::uint8_t> empty_mask;
  EXPECT_FALSE(excludes(denseTrackExclusion(empty_mask), 99));
  const std::vector<std::uint8_t> mask = {0, 1, 0};
  const CameraInsertionTrackExclusion dense = denseTrackExclusion(mask);
  EXPECT_EQ(dense.original_extent_, 3U);
  EXPECT_FALSE(dense.sparse_);
  EXPECT_TRUE(excludes(dense, 1));
  EXPECT_FALSE(excludes(dense, 2));
  EXPECT_THROW(excludes(dense, 3), RuntimeAssertError);
  const std::vector<std::int32_t> ids = {2, 5, 9};
  const CameraInsertionTrackExclusion sparse = sortedOriginalIds(ids, 10);
  EXPECT_TRUE(excludes(sparse, 5));
  EXPECT_TRUE(excludes(sparse, 9));
  EXPECT_FALSE(excludes(sparse, 6));
  EXPECT_THROW(excludes(sparse, 10), RuntimeAssertError);
  const std::vector<std::int32_t> no_ids;
  EXPECT_FALSE(excludes(sortedOriginalIds(no_ids, 0), 77));
  EXPECT_THROW(sortedOriginalIds(std::vector<std::int32_t>{3, 3}, 10), RuntimeAssertError);
  EXPECT_THROW(sortedOriginalIds(std::vector<std::int32_t>{10}, 10), RuntimeAssertError);
  EXPECT_THROW(sortedOriginalIds(no_ids, 2147483649ULL), RuntimeAssertError);
}

TEST(CameraInsertionEvidenceTest, CheapEvidenceCountNeverWraps) {
  std::int32_t counter = 5;
  addCheapEvidenceCount(counter, 0);
  EXPECT_EQ(counter, 5);
  EXPECT_THROW(addCheapEvidenceCount(counter, std::uint64_t{2147483647} - 5U + 1U), RuntimeAssertError);
  EXPECT_EQ(counter, 5);
  addCheapEvidenceCount(counter, std::uint64_t{2147483647} - 5U);
  EXPECT_EQ(counter, 2147483647);
  std::int32_t negative = -1;
  EXPECT_THROW(addCheapEvidenceCount(negative, 0), RuntimeAssertError);
}

TEST(CameraInsertionEvidenceTest, Names) {
  EXPECT_STREQ(cameraInsertionInitializerKindName(0), "metric_pnp");
  EXPECT_STREQ(cameraInsertionInitializerKindName(1), "multi_edge_bearing");
  EXPECT_STREQ(cameraInsertionInitializerKindName(2), "anchor_retriangulated_pnp");
  EXPECT_STREQ(cameraInsertionInitializerKindName(3), "unknown");
  EXPECT_STREQ(cameraInsertionPoseModeName(0), "legacy_pnp");
  EXPECT_STREQ(cameraInsertionPoseModeName(1), "unified_bundle");
  EXPECT_STREQ(cameraInsertionPoseModeName(2), "unknown");
}

TEST(CameraInsertionEvidenceTest, CalibrationStateConversions) {
  SfmCalibrationState source;
  source.groups = {SfmCalibrationGroup{3, frame(100, 80.0)}, SfmCalibrationGroup{1, frame(50, 40.0)}};
  source.group_by_image = {{0, 3}, {1, 1}, {2, 3}};
  source.image_extent_by_image = {{0, {100, 100}}, {1, {50, 50}}, {2, {100, 100}}};
  const IntrinsicsMask mask = core8IntrinsicsMask();
  const CameraInsertionCalibrationState state = makeCameraInsertionCalibrationState(source, mask);
  ASSERT_EQ(state.groups.size(), 2U);
  EXPECT_EQ(state.groups[0].group_id, 3);
  EXPECT_EQ(state.groups[1].free_mask, mask);
  EXPECT_EQ(state.group_by_image, source.group_by_image);
  EXPECT_EQ(calibrationSetFromCameraInsertionState(state), source);

  CameraInsertionCalibrationState orphan = state;
  orphan.group_by_image[4] = 9;  // unknown group: keeps the owner entry, gets no extent
  const SfmCalibrationState back = calibrationSetFromCameraInsertionState(orphan);
  EXPECT_EQ(back.group_by_image.at(4), 9);
  EXPECT_EQ(back.image_extent_by_image.count(4), 0U);
}

TEST(CameraInsertionEvidenceTest, ObservationDirectionsOfFrameAndFisheye) {
  std::array<double, 2> normalized{};
  std::array<double, 3> bearing{};
  CentralCameraCalibration fisheye = frame(200, 100.0);
  fisheye.projection = CentralCameraProjection::Equidistant;
  ASSERT_TRUE(observationDirections(fisheye, {200.0 + 100.0 * std::acos(-1.0) / 2.0 - 100.0, 100.0}, &normalized,
                                    &bearing));
  EXPECT_NEAR(bearing[0], 1.0, 1e-9);  // 90 degrees off axis
  EXPECT_NEAR(bearing[2], 0.0, 1e-9);
  EXPECT_NEAR(normalized[0], std::acos(-1.0) / 2.0, 1e-9);
  EXPECT_FALSE(observationDirections(frame(100, 100.0), {std::numeric_limits<double>::quiet_NaN(), 1.0}, &normalized,
                                     &bearing));
  EXPECT_THROW(observationDirections(frame(100, 100.0), {1.0, 1.0}, nullptr, &bearing), RuntimeAssertError);
}

}  // namespace
}  // namespace halvestra::algorithms::sfm
