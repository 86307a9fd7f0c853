#include "algorithms/sfm/insertion/camera_insertion_geometry_audit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "algorithms/sfm/core/sfm_log_line.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {
namespace {

using base::rassert::RuntimeAssertError;

TriangulatedPoint pointAt(std::int32_t id, double x, double y, double z) {
  TriangulatedPoint point;
  point.track_id = id;
  point.x = x;
  point.y = y;
  point.z = z;
  return point;
}

// A pinhole group (f 100, principal point (100, 100), no distortion) shared by the candidate 5 at the
// origin and the registered images 1 at (1, 0, 0) and 2 at (0, 1, 0), all looking down +z. A point at
// (x, y, 10) projects to (100 + 10 x, 100 + 10 y) in the candidate.
class AuditFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    CameraInsertionCalibrationGroup group;
    group.group_id = 0;
    group.calibration.width = 200;
    group.calibration.height = 200;
    group.calibration.f = 100.0;
    group.calibration.cx = 100.0;
    group.calibration.cy = 100.0;
    calibrations_.groups.push_back(group);
    for (const std::int32_t image : {1, 2, 5}) calibrations_.group_by_image[image] = 0;
    registered_ = {RegisteredCamera{1, {1, 0, 0, 0, 1, 0, 0}}, RegisteredCamera{2, {1, 0, 0, 0, 0, 1, 0}}};
    evidence_.candidate_image_id = 5;
  }

  static std::array<double, 2> pixelOf(const InsertionVector3& point, const InsertionVector3& center) {
    return {100.0 + 100.0 * (point[0] - center[0]) / (point[2] - center[2]),
            100.0 + 100.0 * (point[1] - center[1]) / (point[2] - center[2])};
  }

  // A track at the point, seen by the candidate (its pixel shifted by candidate_error along x) and by the
  // listed anchors exactly.
  void addTrack(std::int32_t id, const InsertionVector3& point, const std::vector<std::int32_t>& anchors,
                double candidate_error, bool has_point, double weight = 1.0) {
    CameraInsertionEvidenceTrack track;
    track.track_id = id;
    track.pixel = pixelOf(point, {0, 0, 0});
    track.pixel[0] += candidate_error;
    track.has_point = has_point;
    track.point = point;
    if (weight != 1.0) track.evidence = CorrespondenceEvidence{CorrespondenceEvidenceSource::FiducialGeometry, weight, 3};
    for (const std::int32_t image : anchors) {
      CameraInsertionAnchor anchor;
      anchor.image_id = image;
      anchor.pixel = pixelOf(point, image == 1 ? InsertionVector3{1, 0, 0} : InsertionVector3{0, 1, 0});
      track.anchors.push_back(anchor);
    }
    evidence_.tracks.push_back(track);
    points_.push_back(pointAt(id, point[0], point[1], point[2]));
  }

  CameraInsertionGeometryAuditTally tally(double huber = 3.0, double gate = 4.0,
                                          const std::vector<TriangulatedPoint>& reference = {}) const {
    return tallyCameraInsertionGeometryAudit(evidence_, pose_, points_, registered_, calibrations_, huber, gate,
                                             reference);
  }

  CameraInsertionCalibrationState calibrations_;
  std::vector<RegisteredCamera> registered_;
  CameraInsertionEvidence evidence_;
  std::vector<TriangulatedPoint> points_;
  InsertionPose pose_{1, 0, 0, 0, 0, 0, 0};
};

TEST(ProjectionErrorTest, ValidBehindAndError) {
  CentralCameraCalibration calibration;
  calibration.width = 200;
  calibration.height = 200;
  calibration.f = 100.0;
  calibration.cx = 100.0;
  calibration.cy = 100.0;
  const InsertionPose pose{1, 0, 0, 0, 0, 0, 0};
  const ProjectionError good = projectionError(pose, {0.3, 0.4, 10.0}, calibration, {100.0, 100.0});
  EXPECT_TRUE(good.valid);
  EXPECT_FALSE(good.behind);
  EXPECT_NEAR(good.error_px, 5.0, 1e-9);
  const ProjectionError behind = projectionError(pose, {0.0, 0.0, -10.0}, calibration, {100.0, 100.0});
  EXPECT_FALSE(behind.valid);
  EXPECT_TRUE(behind.behind);
  EXPECT_EQ(behind.error_px, -1.0);
}

TEST(AuditKeysTest, CohortAndAnchorSetKey) {
  CameraInsertionEvidenceTrack track;
  track.has_point = true;
  track.anchors.resize(3);
  track.anchors[0].image_id = 17;
  track.anchors[1].image_id = 4;
  track.anchors[2].image_id = 9;
  EXPECT_EQ(auditTrackCohort(track), "old_a3");
  EXPECT_EQ(auditAnchorSetKey(track), "old_a3_anchors_4_9_17");
  track.has_point = false;
  track.anchors.resize(2);
  EXPECT_EQ(auditAnchorSetKey(track), "new_a2_anchors_4_17");
}

TEST_F(AuditFixture, EveryTrackCountsUnderAllItsCohortAndItsAnchorSet) {
  addTrack(10, {0.0, 0.0, 10.0}, {1, 2}, 2.0, true);
  addTrack(11, {0.5, 0.2, 10.0}, {1}, 5.0, true);
  addTrack(12, {-0.5, 0.1, 10.0}, {1, 2}, 12.0, false);
  addTrack(13, {0.1, -0.3, 10.0}, {2}, 8.0, false, 0.5);
  const CameraInsertionGeometryAuditTally t = tally();

  const std::vector<std::string> cohorts{"new_a1", "new_a2", "old_a1", "old_a2"};
  const std::vector<std::string> anchor_sets{"new_a1_anchors_2", "new_a2_anchors_1_2", "old_a1_anchors_1",
                                             "old_a2_anchors_1_2"};
  ASSERT_EQ(t.track_cohorts.size(), 9U);
  const AuditTrackCohortStats& all = t.track_cohorts.at("all");
  for (const auto* keys : {&cohorts, &anchor_sets}) {
    std::uint64_t tracks = 0;
    std::uint64_t le8 = 0;
    std::uint64_t inliers = 0;
    for (const std::string& key : *keys) {
      tracks += t.track_cohorts.at(key).tracks;
      le8 += t.track_cohorts.at(key).all_observations_le_8px;
      inliers += t.track_cohorts.at(key).all_observations_inliers;
    }
    EXPECT_EQ(tracks, all.tracks);
    EXPECT_EQ(le8, all.all_observations_le_8px);
    EXPECT_EQ(inliers, all.all_observations_inliers);
  }
  EXPECT_EQ(all.tracks, 4U);
  EXPECT_EQ(all.all_valid, 4U);
  EXPECT_EQ(all.all_observations_inliers, 1U);  // only track 10 stays within 4 px
  EXPECT_EQ(all.all_observations_le_8px, 3U);   // 8 exactly counts; 12 does not
  EXPECT_EQ(all.all_observations_le_16px, 4U);
  // The old tracks' audited points equal their existing points exactly.
  EXPECT_EQ(all.old_xyz_exact, 2U);
  EXPECT_EQ(all.old_motion, (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(all.reference_motion.size(), 0U);

  // Observation populations: ("all", -1) is the sum of the (cohort, -1) ones and of the (cohort, image) ones.
  const AuditPopulationStats& everything = t.populations.at({"all", -1});
  EXPECT_EQ(everything.observations, 10U);  // 4 candidate + 6 anchor observations
  std::uint64_t by_cohort = 0;
  std::uint64_t by_image = 0;
  for (const auto& [key, stats] : t.populations) {
    if (key.first == "all") continue;
    (key.second == -1 ? by_cohort : by_image) += stats.observations;
  }
  EXPECT_EQ(by_cohort, 10U);
  EXPECT_EQ(by_image, 10U);
  // Huber 3: the anchors add 0; errors 2 and 5 add 2 and 10.5; 12 adds 3 (12 - 1.5) = 31.5; 8 at weight 0.5
  // adds 0.5 x 19.5.
  EXPECT_NEAR(everything.weighted_robust_cost, 2.0 + 10.5 + 31.5 + 0.5 * 19.5, 1e-6);
  EXPECT_NEAR(everything.valid_weight, 3 * 1.0 + 2 * 1.0 + 3 * 1.0 + 2 * 0.5, 1e-12);
  EXPECT_EQ(everything.inliers, 7U);  // six exact anchors and the 2 px candidate observation
  // Ordering: the population keys are sorted by text, then image id.
  auto key = t.populations.begin();
  EXPECT_EQ(key->first, (std::pair<std::string, std::int32_t>{"all", -1}));
  ++key;
  EXPECT_EQ(key->first, (std::pair<std::string, std::int32_t>{"new_a1", -1}));
}

TEST_F(AuditFixture, InvalidObservationsMovedPointsAndReferences) {
  addTrack(20, {0.0, 0.0, 10.0}, {1}, 0.0, true);
  addTrack(21, {0.2, 0.2, 10.0}, {1}, 0.0, true);
  // Track 20's audited point lies behind every camera; track 21's moved by (0, 0, 1).
  points_[0] = pointAt(20, 0.0, 0.0, -5.0);
  points_[1] = pointAt(21, 0.2, 0.2, 11.0);
  const std::vector<TriangulatedPoint> reference{pointAt(21, 0.2, 0.2, 11.0),
                                                 pointAt(99, 0.0, 0.0, 0.0)};
  const CameraInsertionGeometryAuditTally t = tally(3.0, 100.0, reference);
  const AuditTrackCohortStats& all = t.track_cohorts.at("all");
  EXPECT_EQ(all.tracks, 2U);
  EXPECT_EQ(all.all_valid, 1U);
  EXPECT_EQ(all.all_observations_inliers, 1U);
  EXPECT_EQ(all.largest_errors_px.size(), 1U);
  EXPECT_EQ(all.old_xyz_exact, 0U);
  ASSERT_EQ(all.old_motion.size(), 2U);
  EXPECT_NEAR(all.old_motion[1], 1.0, 1e-12);
  EXPECT_EQ(all.reference_xyz_exact, 1U);  // only track 21 is among the reference points
  EXPECT_EQ(all.reference_motion, (std::vector<double>{0.0}));
  const AuditPopulationStats& everything = t.populations.at({"all", -1});
  EXPECT_EQ(everything.behind, 2U);
  EXPECT_EQ(everything.errors_px.size(), 2U);

  // A NaN coordinate is never exact.
  points_[1].x = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(tally(3.0, 100.0, reference).track_cohorts.at("all").reference_xyz_exact, 0U);
}

TEST_F(AuditFixture, TheCandidatePoseReplacesARegisteredOne) {
  addTrack(30, {0.0, 0.0, 10.0}, {1}, 0.0, true);
  registered_.push_back(RegisteredCamera{5, {1, 0, 0, 0, 3, 0, 0}});  // a stale pose of the candidate image
  const CameraInsertionGeometryAuditTally t = tally();
  EXPECT_EQ(t.populations.at({"old_a1", 5}).errors_px, (std::vector<double>{0.0}));
}

TEST_F(AuditFixture, BrokenInputsRaise) {
  addTrack(40, {0.0, 0.0, 10.0}, {1}, 0.0, true);
  std::vector<TriangulatedPoint> twice = points_;
  twice.push_back(points_[0]);
  EXPECT_THROW(tallyCameraInsertionGeometryAudit(evidence_, pose_, twice, registered_, calibrations_, 3, 4, {}),
               RuntimeAssertError);
  EXPECT_THROW(tallyCameraInsertionGeometryAudit(evidence_, pose_, points_, registered_, calibrations_, 3, 4, twice),
               RuntimeAssertError);
  EXPECT_THROW(tallyCameraInsertionGeometryAudit(evidence_, pose_, {}, registered_, calibrations_, 3, 4, {}),
               RuntimeAssertError);
  EXPECT_THROW(tallyCameraInsertionGeometryAudit(evidence_, pose_, points_, {}, calibrations_, 3, 4, {}),
               RuntimeAssertError);
  CameraInsertionCalibrationState no_anchor_group = calibrations_;
  no_anchor_group.group_by_image.erase(1);
  EXPECT_THROW(tallyCameraInsertionGeometryAudit(evidence_, pose_, points_, registered_, no_anchor_group, 3, 4, {}),
               RuntimeAssertError);
}

TEST_F(AuditFixture, LinesInKeyOrderEndingObservational) {
  addTrack(50, {0.0, 0.0, 10.0}, {1}, 1.0, true);
  addTrack(51, {0.0, 0.0, 10.0}, {2}, 0.0, false);
  points_[1].z = -10.0;  // the new track projects nowhere
  std::vector<std::string> lines;
  {
    ScopedSfmLogSink sink([&lines](std::string_view line) { lines.emplace_back(line); });
    logCameraInsertionGeometryAudit("bundle_dlt_metric_pnp", evidence_, pose_, points_, registered_, calibrations_,
                                    3.0, 4.0, {});
  }
  // Populations: (all,-1), (new_a1,-1), (new_a1,2), (new_a1,5), (old_a1,-1), (old_a1,1), (old_a1,5); track
  // cohorts: all, new_a1, new_a1_anchors_2, old_a1, old_a1_anchors_1; the end line.
  ASSERT_EQ(lines.size(), 7U + 5U + 1U);
  for (const std::string& line : lines) {
    EXPECT_NE(line.find(" stage=bundle_dlt_metric_pnp candidate=5"), std::string::npos) << line;
    EXPECT_NE(line.find(" seed=2391 mode=observational_only\n"), std::string::npos) << line;
  }
  EXPECT_EQ(lines[0].rfind("[camera-insertion-population] stage=bundle_dlt_metric_pnp candidate=5 cohort=all image=-1 "
                           "observations=4 valid=2 behind=2 numerical=0 inliers=2 median_px=",
                           0),
            0U)
      << lines[0];
  EXPECT_NE(lines[1].find("cohort=new_a1 image=-1 observations=2 valid=0 behind=2 numerical=0 inliers=0 median_px=-1 "
                          "p95_px=-1 weighted_robust_cost=0 valid_weight=0 cost_per_valid=-1 huber_px=3 gate_px=4"),
            std::string::npos)
      << lines[1];
  EXPECT_EQ(lines[7].rfind("[camera-insertion-population-tracks] stage=bundle_dlt_metric_pnp candidate=5 cohort=all "
                           "tracks=2 all_valid=1 all_observations_inliers=1 all_observations_le_8px=1 "
                           "all_observations_le_16px=1 max_residual_median_px=1 old_xyz_exact=1 old_xyz_count=1 "
                           "old_motion_median=0 reference_xyz_exact=0 reference_xyz_count=0 "
                           "reference_motion_median=-1 gate_px=4 seed=2391",
                           0),
            0U)
      << lines[7];
  EXPECT_EQ(lines.back().rfind("[camera-insertion-population-end] stage=bundle_dlt_metric_pnp candidate=5 "
                               "elapsed_seconds=",
                               0),
            0U);
}

}  // namespace
}  // namespace halvestra::algorithms::sfm
