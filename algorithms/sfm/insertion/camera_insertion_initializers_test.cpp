#include "algorithms/sfm/insertion/camera_insertion_initializers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "algorithms/sfm/core/testing/synthetic_scene.h"
#include "algorithms/sfm/dataset/testing/synthetic_sfm_dataset.h"
#include "algorithms/sfm/tracks/testing/track_test_support.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {
namespace {

using base::rassert::RuntimeAssertError;

// --- Line intersection ------------------------------------------------------------------------------------

BearingAnchor line(InsertionVector3 center, InsertionVector3 direction, std::int32_t support = 10) {
  BearingAnchor anchor;
  anchor.center = center;
  anchor.direction = direction;
  anchor.support = support;
  return anchor;
}

TEST(IntersectLinesRobustTest, MeetingLinesGiveTheirCommonPoint) {
  const InsertionVector3 target{1.0, 2.0, 3.0};
  std::vector<BearingAnchor> lines;
  for (const InsertionVector3& c : {InsertionVector3{0, 0, 0}, InsertionVector3{5, 0, 0}, InsertionVector3{0, 7, 1}}) {
    lines.push_back(line(c, {target[0] - c[0], target[1] - c[1], target[2] - c[2]}));
  }
  InsertionVector3 center{};
  std::vector<double> residuals;
  ASSERT_TRUE(intersectLinesRobust(lines, &center, &residuals));
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(center[i], target[i], 1e-9);
  ASSERT_EQ(residuals.size(), 3U);
  for (const double r : residuals) EXPECT_NEAR(r, 0.0, 1e-9);

  // Three more good lines and one that misses by 5 units: the reweighting pulls the centre back towards
  // the target (five passes leave it about 0.15 away).
  for (const InsertionVector3& c : {InsertionVector3{-6, 1, 2}, InsertionVector3{3, -8, 0}, InsertionVector3{2, 2, -9}}) {
    lines.push_back(line(c, {target[0] - c[0], target[1] - c[1], target[2] - c[2]}));
  }
  lines.push_back(line({10, 10, 10}, {target[0] - 10, target[1] - 10 + 5.0, target[2] - 10}));
  ASSERT_TRUE(intersectLinesRobust(lines, &center, &residuals));
  const double robust_error = std::hypot(center[0] - target[0], center[1] - target[1], center[2] - target[2]);
  EXPECT_LT(robust_error, 0.25);
  EXPECT_GT(residuals[6], 2.0);
}

TEST(IntersectLinesRobustTest, DegenerateInputs) {
  InsertionVector3 center{};
  std::vector<double> residuals;
  EXPECT_FALSE(intersectLinesRobust({line({0, 0, 0}, {1, 0, 0})}, &center, &residuals));
  EXPECT_FALSE(intersectLinesRobust({line({0, 0, 0}, {1, 0, 0}), line({0, 1, 0}, {0, 0, 0})}, &center, &residuals));
  // Parallel lines leave the system singular.
  EXPECT_FALSE(intersectLinesRobust({line({0, 0, 0}, {1, 0, 0}), line({0, 1, 0}, {1, 0, 0})}, &center, &residuals));
  EXPECT_THROW(intersectLinesRobust({}, nullptr, &residuals), RuntimeAssertError);
}

// --- Bearing pairs and the cross-initializer test -------------------------------------------------------------

TEST(BearingPairSelectionTest, EvenlySpacedIndices) {
  const std::vector<std::size_t> kept = evenlySpacedPairIndices(1000, 200);
  ASSERT_EQ(kept.size(), 200U);
  for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i], i * 999U / 199U);
  EXPECT_EQ(kept[1], 5U);
  EXPECT_EQ(kept.back(), 999U);
  EXPECT_EQ(evenlySpacedPairIndices(8, 1000), (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(evenlySpacedPairIndices(9, 2), (std::vector<std::size_t>{0, 8}));
  EXPECT_EQ(evenlySpacedPairIndices(9, 1), (std::vector<std::size_t>{0}));  // no division by zero
}

TEST(CrossInitializerTest, FlagsAWeakPnpWithALooseCentre) {
  struct Case {
    bool pnp_available;
    std::int32_t support;
    double weighted_support;
    double line_ratio;
    bool ambiguous;
  };
  const Case cases[] = {
      {true, 20, 100.0, 0.3, true},    // ratio 0.2 < 0.25, centre loose
      {true, 25, 100.0, 0.3, false},   // ratio 0.25 is not weak
      {true, 20, 100.0, 0.25, false},  // a line ratio of 0.25 is not loose
      {false, 20, 100.0, 0.3, false},  // an unavailable PnP is never ambiguous
      {true, 50, 0.0, 0.3, true},      // no weighted support: the ratio is 0
  };
  for (const Case& c : cases) {
    CameraInsertionInitializer pnp;
    pnp.available = c.pnp_available;
    pnp.reason = c.pnp_available ? "AVAILABLE" : "PNP_FAILED";
    pnp.support = c.support;
    pnp.input_weighted_support = c.weighted_support;
    CameraInsertionInitializer bearing;
    bearing.kind = 1;
    bearing.available = true;
    bearing.reason = "AVAILABLE";
    bearing.line_median_scene_ratio = c.line_ratio;
    applyCrossInitializerTest(pnp, bearing, CameraInsertionInitializerConfig{});
    EXPECT_EQ(pnp.cross_ambiguous, c.ambiguous) << c.support << " " << c.line_ratio;
    EXPECT_EQ(bearing.cross_ambiguous, c.ambiguous);
    EXPECT_EQ(bearing.reason, c.ambiguous ? "AVAILABLE_CROSS_INITIALIZER_AMBIGUOUS_WEAK_PNP_AND_CENTER" : "AVAILABLE");
    EXPECT_EQ(pnp.available, c.pnp_available);
    EXPECT_TRUE(bearing.available);
  }
}

// --- The synthetic kit -------------------------------------------------------------------------------------

// Twelve orbit cameras, 0 to 9 registered at their true poses, every track with a true point; candidate 10.
class InitializerScene : public ::testing::Test {
 protected:
  void build(double noise, std::int32_t camera_count = 12, std::int32_t registered = 10) {
    testing::SyntheticSceneConfig config;
    config.camera_count = camera_count;
    config.point_count = 600;
    config.noise_sigma_pixels = noise;
    config.seed = 17;
    scene_ = testing::makeSyntheticScene(config);
    data_ = std::make_unique<testing::SyntheticSfmDataset>(scene_);
    calibrations_ = makeCameraInsertionCalibrationState(data_->calibration_state, emptyIntrinsicsMask());
    cameras_.clear();
    for (std::int32_t i = 0; i < registered; ++i) {
      cameras_.push_back(RegisteredCamera{i, scene_.poses[static_cast<std::size_t>(i)]});
    }
    points_.clear();
    for (const Track& track : data_->tracks) {
      TriangulatedPoint point;
      point.track_id = static_cast<std::int32_t>(track.track_id);
      const auto& p = scene_.points[track.track_id];
      point.x = p[0];
      point.y = p[1];
      point.z = p[2];
      points_.push_back(point);
    }
  }

  CameraInsertionEvidence evidence(std::int32_t candidate) const {
    return buildCameraInsertionEvidence(candidate, cameras_, points_, data_->tracks, data_->keypoints, calibrations_,
                                        nullptr, {});
  }

  double rotationError(const CameraInsertionInitializer& initializer, std::int32_t image) const {
    const testing::Pose& truth = scene_.poses[static_cast<std::size_t>(image)];
    return testing::rotationAngleDegrees(initializer.rotation, {truth[0], truth[1], truth[2], truth[3]});
  }

  double centerError(const CameraInsertionInitializer& initializer, std::int32_t image) const {
    const testing::Pose& truth = scene_.poses[static_cast<std::size_t>(image)];
    return std::hypot(initializer.center[0] - truth[4], initializer.center[1] - truth[5],
                      initializer.center[2] - truth[6]);
  }

  testing::SyntheticScene scene_;
  std::unique_ptr<testing::SyntheticSfmDataset> data_;
  CameraInsertionCalibrationState calibrations_;
  std::vector<RegisteredCamera> cameras_;
  std::vector<TriangulatedPoint> points_;
};

// Both default kinds pose the candidate within half a degree at half a pixel of noise, and the strict anchor
// PnP does too when enabled; the bearing kind's anchors agree on the rotation.
TEST_F(InitializerScene, AllKindsPoseTheCandidateOnTheSyntheticKit) {
  build(0.5);
  const CameraInsertionEvidence candidate = evidence(10);
  ASSERT_TRUE(candidate.valid) << candidate.reason;
  CameraInsertionInitializerConfig config;
  config.anchor_retriangulated_pnp_enabled = true;
  const std::vector<CameraInsertionInitializer> initializers =
      generateCameraInsertionInitializers(candidate, cameras_, calibrations_, config);
  ASSERT_EQ(initializers.size(), 3U);
  for (std::size_t k = 0; k < 3; ++k) {
    const CameraInsertionInitializer& initializer = initializers[k];
    EXPECT_EQ(initializer.kind, static_cast<std::int32_t>(k));
    ASSERT_TRUE(initializer.available) << cameraInsertionInitializerKindName(initializer.kind) << " "
                                       << initializer.reason;
    EXPECT_EQ(initializer.reason, "AVAILABLE");
    EXPECT_LT(rotationError(initializer, 10), 0.5) << k;
    EXPECT_LT(centerError(initializer, 10), 0.1) << k;
    EXPECT_GE(initializer.elapsed_seconds, 0.0);
  }
  const CameraInsertionInitializer& pnp = initializers[0];
  EXPECT_EQ(pnp.input_tracks, static_cast<std::int32_t>(candidate.tracks.size()));  // every track has a point
  EXPECT_GT(pnp.support, pnp.input_tracks / 2);
  const CameraInsertionInitializer& bearing = initializers[1];
  EXPECT_EQ(bearing.anchors, 4);  // maximum_bearing_anchors
  EXPECT_EQ(bearing.bearing_edge_jobs, 4);
  EXPECT_EQ(bearing.rotation_cluster, 4);
  EXPECT_LT(bearing.rotation_max_deg, 0.5);
  EXPECT_GT(bearing.line_scene_scale, 0.0);
  EXPECT_LT(bearing.line_median_scene_ratio, 0.05);
  EXPECT_EQ(bearing.input_tracks, static_cast<std::int32_t>(candidate.tracks.size()));
  const CameraInsertionInitializer& strict = initializers[2];
  EXPECT_EQ(strict.input_tracks, static_cast<std::int32_t>(candidate.tracks.size()));
  EXPECT_EQ(strict.anchors, static_cast<std::int32_t>(candidate.anchor_images));
  EXPECT_GT(strict.support, 50);
}

// The bearing edges run as indexed jobs: the result is the same for one worker and for four.
TEST_F(InitializerScene, BearingResultDoesNotDependOnTheWorkerCount) {
  build(0.5);
  const CameraInsertionEvidence candidate = evidence(11);
  CameraInsertionInitializerConfig one;
  CameraInsertionInitializerConfig four;
  four.maximum_bearing_edge_workers = 4;
  const auto a = generateCameraInsertionInitializers(candidate, cameras_, calibrations_, one);
  const auto b = generateCameraInsertionInitializers(candidate, cameras_, calibrations_, four);
  ASSERT_TRUE(a[1].available) << a[1].reason;
  EXPECT_EQ(a[1].rotation, b[1].rotation);
  EXPECT_EQ(a[1].center, b[1].center);
  EXPECT_EQ(a[1].support, b[1].support);
  EXPECT_EQ(a[1].line_p95, b[1].line_p95);
  EXPECT_EQ(a[1].bearing_edge_workers, 1);
  EXPECT_GE(b[1].bearing_edge_workers, 1);
  EXPECT_EQ(a[0].rotation, b[0].rotation);
}

TEST_F(InitializerScene, InvalidEvidenceSkipsTheConfigurationCheck) {
  build(0.0);
  CameraInsertionEvidence invalid;
  invalid.reason = "NO_CANONICAL_TRACK_EVIDENCE";
  CameraInsertionInitializerConfig bad;
  bad.deterministic_seed = 7;
  bad.anchor_retriangulated_pnp_enabled = true;
  const auto initializers = generateCameraInsertionInitializers(invalid, cameras_, calibrations_, bad);
  ASSERT_EQ(initializers.size(), 3U);
  for (const CameraInsertionInitializer& initializer : initializers) {
    EXPECT_FALSE(initializer.available);
    EXPECT_EQ(initializer.reason, "NO_CANONICAL_TRACK_EVIDENCE");
  }
  EXPECT_THROW(generateCameraInsertionInitializers(evidence(10), cameras_, calibrations_, bad), RuntimeAssertError);
  CameraInsertionInitializerConfig iterations;
  iterations.pnp_max_iterations = 101;
  EXPECT_THROW(generateCameraInsertionInitializers(evidence(10), cameras_, calibrations_, iterations),
               RuntimeAssertError);
}

// Four points of large fiducial weight, or five natural ones with min_corr 6, are too few for the PnP.
TEST_F(InitializerScene, TooFewPnpCorrespondences) {
  build(0.0);
  CameraInsertionEvidence candidate = evidence(10);
  for (std::size_t i = 0; i < candidate.tracks.size(); ++i) candidate.tracks[i].has_point = i < 4;
  for (std::size_t i = 0; i < 4; ++i) {
    candidate.tracks[i].evidence = CorrespondenceEvidence{CorrespondenceEvidenceSource::FiducialGeometry, 20.0, 3};
  }
  CameraInsertionInitializerConfig config;
  auto initializers = generateCameraInsertionInitializers(candidate, cameras_, calibrations_, config);
  EXPECT_EQ(initializers[0].reason, "INSUFFICIENT_PNP_CORRESPONDENCES");
  EXPECT_EQ(initializers[0].input_tracks, 4);
  EXPECT_TRUE(initializers[1].available) << initializers[1].reason;  // the bearing kind does not need points

  CameraInsertionEvidence five = evidence(10);
  for (std::size_t i = 0; i < five.tracks.size(); ++i) five.tracks[i].has_point = i < 5;
  initializers = generateCameraInsertionInitializers(five, cameras_, calibrations_, config);
  EXPECT_EQ(initializers[0].reason, "INSUFFICIENT_PNP_CORRESPONDENCES");
  EXPECT_DOUBLE_EQ(initializers[0].input_weighted_support, 5.0);
}

// An anchor edge of seven pairs never becomes a job, whatever its weight; with a single registered camera
// the bearing kind has too few anchors.
TEST_F(InitializerScene, EdgesNeedEightPairs) {
  build(0.0);
  CameraInsertionEvidence candidate = evidence(10);
  std::int32_t kept = 0;
  std::vector<CameraInsertionEvidenceTrack> tracks;
  for (CameraInsertionEvidenceTrack& track : candidate.tracks) {
    // Keep image 9 on seven tracks only, with heavy weight; image 8 everywhere.
    std::vector<CameraInsertionAnchor> anchors;
    for (const CameraInsertionAnchor& anchor : track.anchors) {
      if (anchor.image_id == 8 || (anchor.image_id == 9 && kept < 7)) anchors.push_back(anchor);
    }
    const bool has9 = std::any_of(anchors.begin(), anchors.end(), [](const auto& a) { return a.image_id == 9; });
    kept += has9 ? 1 : 0;
    if (has9) track.evidence = CorrespondenceEvidence{CorrespondenceEvidenceSource::FiducialGeometry, 40.0, 1};
    track.anchors = anchors;
    if (!anchors.empty()) tracks.push_back(track);
  }
  candidate.tracks = tracks;
  ASSERT_EQ(kept, 7);
  const auto initializers = generateCameraInsertionInitializers(candidate, cameras_, calibrations_, {});
  EXPECT_EQ(initializers[1].bearing_edge_jobs, 1);
  EXPECT_EQ(initializers[1].reason, "INSUFFICIENT_BEARING_ANCHORS");
  EXPECT_EQ(initializers[1].anchors, 1);
}

// The provenance line counts the PnP correspondences in front of the camera and within the gate; with
// exact observations every correspondence is in front and within 4 px.
TEST_F(InitializerScene, ProvenanceLineOfTheMetricPnp) {
  build(0.0);
  const CameraInsertionEvidence candidate = evidence(10);
  CameraInsertionInitializerConfig config;
  config.diagnostic_provenance = true;
  const testing::CapturedLog log;
  const auto initializers = generateCameraInsertionInitializers(candidate, cameras_, calibrations_, config);
  ASSERT_TRUE(initializers[0].available);
  const auto lines = log.linesStartingWith("[camera-insertion-pnp-provenance] image_id=10 input=");
  ASSERT_EQ(lines.size(), 1U);
  const std::string n = std::to_string(candidate.tracks.size());
  EXPECT_NE(lines[0].find(" returned_front=" + n + " returned_behind=0 returned_front_4px=" + n + " "), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find(" pnp_gate_px=4 seed=2391 mode=observational_only"), std::string::npos) << lines[0];
  EXPECT_TRUE(log.linesStartingWith("[camera-insertion-bearing-audit]").empty());  // only for image 39
}

// The observer sees the metric PnP input of a frame candidate and may change the solver; the bearing
// audit lines appear for candidate 39 with exactly three registered cameras.
TEST_F(InitializerScene, ObserverAndBearingAudit) {
  build(0.0, 40, 0);
  for (std::int32_t i : {0, 1, 2}) cameras_.push_back(RegisteredCamera{i, scene_.poses[static_cast<std::size_t>(i)]});
  const CameraInsertionEvidence candidate = evidence(39);
  ASSERT_TRUE(candidate.valid) << candidate.reason;
  CameraInsertionInitializerConfig config;
  config.diagnostic_provenance = true;
  std::int32_t observed_image = -1;
  std::size_t observed_points = 0;
  config.pnp_candidate_observer = [&](std::int32_t image, std::span<const geometry::Point3> points,
                                      std::span<const geometry::Point2> rays, geometry::PnpRansacConfig& options,
                                      double focal) {
    observed_image = image;
    observed_points = points.size();
    EXPECT_EQ(rays.size(), points.size());
    EXPECT_GT(focal, 0.0);
    options.solver = geometry::PnpSolver::OpenCvOwnedSerial;
  };
  const testing::CapturedLog log;
  const auto initializers = generateCameraInsertionInitializers(candidate, cameras_, calibrations_, config);
  EXPECT_EQ(observed_image, 39);
  EXPECT_EQ(observed_points, candidate.tracks.size());
  ASSERT_TRUE(initializers[0].available) << initializers[0].reason;
  EXPECT_EQ(initializers[0].pnp_solver_used, static_cast<std::int32_t>(geometry::PnpSolver::OpenCvOwnedSerial));
  ASSERT_TRUE(initializers[1].available) << initializers[1].reason;
  EXPECT_EQ(initializers[1].anchors, 3);
  const auto audit = log.linesStartingWith("[camera-insertion-bearing-audit] stage=initializer candidate=39 anchor=");
  ASSERT_EQ(audit.size(), 3U);
  EXPECT_NE(audit[0].find(" rotation_cluster_gate_deg=5 "), std::string::npos) << audit[0];
  EXPECT_NE(audit[2].find(" seed=2391 mode=observational_only"), std::string::npos) << audit[2];
}

// Fisheye images beyond 180 degrees: the metric PnP runs on bearings through the Kneip solver and every
// bearing edge is full-sphere; both pose the candidate within half a degree.
TEST_F(InitializerScene, FullSphereCandidate) {
  testing::SyntheticSceneConfig config;
  config.camera_count = 12;
  config.point_count = 600;
  config.projection = CentralCameraProjection::Equidistant;
  config.field_of_view_degrees = 190.0;
  config.point_layout = testing::SyntheticPointLayout::Shell;
  config.noise_sigma_pixels = 0.5;
  config.seed = 23;
  scene_ = testing::makeSyntheticScene(config);
  data_ = std::make_unique<testing::SyntheticSfmDataset>(scene_);
  calibrations_ = makeCameraInsertionCalibrationState(data_->calibration_state, emptyIntrinsicsMask());
  cameras_.clear();
  for (std::int32_t i = 0; i < 10; ++i) cameras_.push_back(RegisteredCamera{i, scene_.poses[static_cast<std::size_t>(i)]});
  points_.clear();
  for (const Track& track : data_->tracks) {
    const auto& p = scene_.points[track.track_id];
    TriangulatedPoint point;
    point.track_id = static_cast<std::int32_t>(track.track_id);
    point.x = p[0];
    point.y = p[1];
    point.z = p[2];
    points_.push_back(point);
  }
  const CameraInsertionEvidence candidate = evidence(10);
  ASSERT_TRUE(candidate.valid) << candidate.reason;
  const auto initializers = generateCameraInsertionInitializers(candidate, cameras_, calibrations_, {});
  for (std::size_t k = 0; k < 2; ++k) {
    ASSERT_TRUE(initializers[k].available) << k << " " << initializers[k].reason;
    EXPECT_LT(rotationError(initializers[k], 10), 0.5) << k;
    EXPECT_LT(centerError(initializers[k], 10), 0.2) << k;
  }
  EXPECT_EQ(initializers[0].pnp_solver_used, static_cast<std::int32_t>(geometry::PnpSolver::OpenGvKneip));
  EXPECT_EQ(initializers[1].anchors, 4);
}

// --- Strict anchor triangulation ----------------------------------------------------------------------------

TEST_F(InitializerScene, StrictAnchorTriangulationHoldsOutTheSeededAnchor) {
  build(0.0);
  const CameraInsertionEvidence candidate = evidence(10);
  RegisteredCameraIndex index;
  for (const RegisteredCamera& camera : cameras_) index.emplace(camera.image_id, camera);
  CameraInsertionInitializerConfig config;
  // A track with three or more anchors: its held-out anchor is (2391 + id * 0x9E3779B97F4A7C15) mod k.
  const auto three = std::find_if(candidate.tracks.begin(), candidate.tracks.end(),
                                  [](const CameraInsertionEvidenceTrack& t) { return t.anchors.size() >= 3U; });
  ASSERT_NE(three, candidate.tracks.end());
  CameraInsertionEvidenceTrack track = *three;
  track.anchors.resize(3);
  const std::size_t held_out =
      static_cast<std::size_t>((2391U + static_cast<std::uint64_t>(track.track_id) * 0x9E3779B97F4A7C15ULL) % 3U);
  StrictAnchorTriangulationStats stats;
  InsertionVector3 point{};
  ASSERT_TRUE(triangulateStrictAnchorPoint(track, index, calibrations_, config, &point, &stats));
  const auto& truth = scene_.points[static_cast<std::size_t>(track.track_id)];
  EXPECT_NEAR(point[0], truth[0], 1e-6);
  EXPECT_NEAR(point[2], truth[2], 1e-6);
  EXPECT_EQ(stats.accepted, 1);
  EXPECT_EQ(stats.two_anchor_input, 0);

  // Moving the held-out anchor's pixel by 5 px leaves the triangulated point alone and fails the held-out
  // test; moving another anchor's pixel moves the point instead and fails later.
  CameraInsertionEvidenceTrack moved = track;
  moved.anchors[held_out].pixel[0] += 5.0;
  ASSERT_FALSE(triangulateStrictAnchorPoint(moved, index, calibrations_, config, &point, &stats));
  EXPECT_EQ(stats.held_out_rejected, 1);
  EXPECT_NEAR(point[0], truth[0], 1e-6);
  moved = track;
  moved.anchors[(held_out + 1) % 3].pixel[0] += 30.0;
  EXPECT_FALSE(triangulateStrictAnchorPoint(moved, index, calibrations_, config, &point, &stats));
  EXPECT_EQ(stats.held_out_rejected + stats.mean_rejected + stats.max_rejected, 2);
  EXPECT_EQ(stats.considered, 3);

  // Two anchors: below the default minimum of 3; with a minimum of 2 both are used and nothing is held out.
  CameraInsertionEvidenceTrack two = track;
  two.anchors.pop_back();
  StrictAnchorTriangulationStats two_stats;
  EXPECT_FALSE(triangulateStrictAnchorPoint(two, index, calibrations_, config, &point, &two_stats));
  EXPECT_EQ(two_stats.insufficient, 1);
  config.anchor_retriangulated_minimum_observations = 2;
  EXPECT_TRUE(triangulateStrictAnchorPoint(two, index, calibrations_, config, &point, &two_stats));
  EXPECT_EQ(two_stats.two_anchor_input, 1);
  EXPECT_EQ(two_stats.two_anchor_accepted, 1);

  // A wide angle requirement rejects the track; an anchor without a registered camera is an invariant.
  config.anchor_retriangulated_minimum_angle_deg = 179.0;
  EXPECT_FALSE(triangulateStrictAnchorPoint(two, index, calibrations_, config, &point, &two_stats));
  EXPECT_EQ(two_stats.low_angle, 1);
  index.erase(two.anchors[0].image_id);
  EXPECT_THROW(triangulateStrictAnchorPoint(two, index, calibrations_, config, &point, &two_stats),
               RuntimeAssertError);
  EXPECT_THROW(triangulateStrictAnchorPoint(two, index, calibrations_, config, nullptr, &two_stats),
               RuntimeAssertError);
}

}  // namespace
}  // namespace halvestra::algorithms::sfm
