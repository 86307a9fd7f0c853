#include "algorithms/sfm/seed/standalone_quality_seed.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <utility>

#include "algorithms/sfm/core/sfm_log_line.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {
namespace {

TriangulatedPoint seedPoint(std::int32_t track_id, double x, double y, double z) {
  TriangulatedPoint point;
  point.track_id = track_id;
  point.x = x;
  point.y = y;
  point.z = z;
  return point;
}

StandaloneQualitySeedResult twoPointSeed() {
  StandaloneQualitySeedResult seed;
  seed.points.push_back(seedPoint(7, 1.0, 2.0, 3.0));
  seed.points.push_back(seedPoint(3, -1.0, 0.5, 4.0));
  seed.cameras.push_back({.image_id = 4, .pose = {1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0}});
  seed.cameras.push_back({.image_id = 1, .pose = {0.9, 0.1, 0.0, 0.0, 1.0, 0.0, 0.0}});
  return seed;
}

TEST(SeedStateHashesTest, EmptySeedHashesToTheBasis) {
  StandaloneQualitySeedResult seed;
  seed.point_state_canonical_hash = 5;
  populateSeedStateHashes(&seed);
  EXPECT_EQ(seed.point_track_id_canonical_hash, 1469598103934665603ULL);
  EXPECT_EQ(seed.point_state_canonical_hash, 1469598103934665603ULL);
  EXPECT_EQ(seed.camera_state_canonical_hash, 1469598103934665603ULL);
  EXPECT_THROW(populateSeedStateHashes(nullptr), base::rassert::RuntimeAssertError);
}

TEST(SeedStateHashesTest, ListOrderDoesNotMatterButLastPlaceDoes) {
  StandaloneQualitySeedResult seed = twoPointSeed();
  populateSeedStateHashes(&seed);
  StandaloneQualitySeedResult swapped = twoPointSeed();
  std::swap(swapped.points[0], swapped.points[1]);
  std::swap(swapped.cameras[0], swapped.cameras[1]);
  populateSeedStateHashes(&swapped);
  EXPECT_EQ(swapped.point_track_id_canonical_hash, seed.point_track_id_canonical_hash);
  EXPECT_EQ(swapped.point_state_canonical_hash, seed.point_state_canonical_hash);
  EXPECT_EQ(swapped.camera_state_canonical_hash, seed.camera_state_canonical_hash);
  EXPECT_EQ(swapped.points[0].track_id, 3);  // the lists keep their own order

  StandaloneQualitySeedResult nudged = twoPointSeed();
  nudged.points[1].z = std::nextafter(4.0, 5.0);
  nudged.cameras[0].pose[6] = -0.0;
  populateSeedStateHashes(&nudged);
  EXPECT_EQ(nudged.point_track_id_canonical_hash, seed.point_track_id_canonical_hash);
  EXPECT_NE(nudged.point_state_canonical_hash, seed.point_state_canonical_hash);
  EXPECT_NE(nudged.camera_state_canonical_hash, seed.camera_state_canonical_hash);  // -0.0 differs from 0.0
}

TEST(SeedStateHashesTest, NegativeIdIsSignExtendedToEightBytes) {
  StandaloneQualitySeedResult seed;
  seed.points.push_back(seedPoint(-1, 0.0, 0.0, 0.0));
  populateSeedStateHashes(&seed);
  base::Fnv1a64 expected;
  for (int byte = 0; byte < 8; ++byte) {
    expected.addByte(0xFF);
  }
  EXPECT_EQ(seed.point_track_id_canonical_hash, expected.value());
}

// Pinhole views of 200 random points 4 to 8 units ahead of the first camera; camera v > 0 turned
// about y by degrees[v - 1] and moved sideways by baselines[v - 1]. Every track sees every view.
struct TwoViewScene {
  std::vector<Track> tracks;
  std::vector<std::vector<std::pair<double, double>>> points;
  PinholeByImage pinhole;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> sizes;
  geometry::Matrix3 rotation{};  // of camera 1
  std::vector<geometry::Matrix3> rotations;  // world to camera, row-major, per view

  TwoViewScene(double degrees, double baseline) : TwoViewScene(std::vector{degrees}, std::vector{baseline}) {}

  TwoViewScene(const std::vector<double>& degrees, const std::vector<double>& baselines) {
    const std::size_t views = degrees.size() + 1;
    points.resize(views);
    rotations = {{1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0}};
    std::vector<std::array<double, 3>> translations{{0.0, 0.0, 0.0}};
    for (std::size_t v = 0; v < degrees.size(); ++v) {
      const double angle = degrees[v] * M_PI / 180.0;
      rotations.push_back({std::cos(angle), 0.0, std::sin(angle), 0.0, 1.0, 0.0, -std::sin(angle), 0.0, std::cos(angle)});
      translations.push_back({-baselines[v], 0.0, 0.0});
    }
    rotation = rotations[1];
    for (std::size_t v = 0; v < views; ++v) {
      pinhole[static_cast<std::int32_t>(v)] = {800.0, 320.0, 240.0, 0.0, 0.0};
      sizes.emplace_back(640, 480);
    }
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> lateral(-2.0, 2.0);
    std::uniform_real_distribution<double> depth(4.0, 8.0);
    for (std::uint64_t k = 0; k < 200; ++k) {
      const std::array<double, 3> x{lateral(random), lateral(random), depth(random)};
      Track track;
      track.track_id = 100 + k;
      for (std::size_t v = 0; v < views; ++v) {
        const auto& r = rotations[v];
        std::array<double, 3> xv{};
        for (int row = 0; row < 3; ++row) {
          xv[row] = r[row * 3] * x[0] + r[row * 3 + 1] * x[1] + r[row * 3 + 2] * x[2] + translations[v][row];
        }
        points[v].emplace_back(800.0 * xv[0] / xv[2] + 320.0, 800.0 * xv[1] / xv[2] + 240.0);
        track.observations.push_back({v, k});
      }
      tracks.push_back(track);
    }
  }
};

double rotationErrorDegrees(const geometry::Matrix3& a, const geometry::Matrix3& b) {
  double trace = 0.0;  // trace of a * b^T
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      trace += a[r * 3 + c] * b[r * 3 + c];
    }
  }
  return std::acos(std::clamp((trace - 1.0) / 2.0, -1.0, 1.0)) * 180.0 / M_PI;
}

TEST(SeedGeometryEvaluationTest, RecoversTheRelativePoseOfAWideBaselinePair) {
  const TwoViewScene scene(8.0, 1.0);
  SeedPairCandidate candidate;
  candidate.img_a = 0;
  candidate.img_b = 1;
  candidate.score = 42.0;
  const SeedGeometryEvaluation evaluation =
      evaluateGeometry(candidate, scene.tracks, SeedCoordinateView(scene.points), scene.pinhole);
  ASSERT_EQ(evaluation.failure, "");
  EXPECT_EQ(evaluation.proxy_score, 42.0);
  EXPECT_EQ(evaluation.shared_tracks, 200);
  EXPECT_GE(evaluation.common_robust_inliers, 190);
  EXPECT_LT(rotationErrorDegrees(evaluation.pose.rotation, scene.rotation), 0.5);
  EXPECT_GT(evaluation.positive_depth_fraction, 0.95);
  EXPECT_GT(evaluation.angle_median, 5.0);
  EXPECT_LT(evaluation.homography_ratio, 0.7);
  EXPECT_GT(evaluation.two_view_score, 0.5);
  EXPECT_EQ(evaluation.pair_observations.size(), static_cast<std::size_t>(evaluation.common_robust_inliers));
}

TEST(SeedGeometryEvaluationTest, PureRotationScoresBelowATranslatedPair) {
  const TwoViewScene rotated(8.0, 0.0);
  const TwoViewScene translated(8.0, 1.0);
  SeedPairCandidate candidate;
  candidate.img_a = 0;
  candidate.img_b = 1;
  const SeedGeometryEvaluation pure =
      evaluateGeometry(candidate, rotated.tracks, SeedCoordinateView(rotated.points), rotated.pinhole);
  const SeedGeometryEvaluation moved =
      evaluateGeometry(candidate, translated.tracks, SeedCoordinateView(translated.points), translated.pinhole);
  // A pure rotation either fails outright or keeps a near-zero parallax and a dominant homography.
  ASSERT_EQ(moved.failure, "");
  if (pure.failure.empty()) {
    EXPECT_LT(pure.angle_p25, 0.3);
    EXPECT_GT(pure.homography_ratio, 0.9);
    EXPECT_LT(pure.two_view_score, 0.5 * moved.two_view_score);
  }

}

TEST(SeedGeometryEvaluationTest, FailuresAtTheBoundaries) {
  TwoViewScene scene(8.0, 1.0);
  SeedPairCandidate candidate;
  candidate.img_a = 0;
  candidate.img_b = 1;
  PinholeByImage only_a{{0, scene.pinhole.at(0)}};
  EXPECT_EQ(evaluateGeometry(candidate, scene.tracks, SeedCoordinateView(scene.points), only_a).failure,
            "MISSING_INTRINSICS");
  scene.tracks.resize(7);
  EXPECT_EQ(evaluateGeometry(candidate, scene.tracks, SeedCoordinateView(scene.points), scene.pinhole).failure,
            "NOT_ENOUGH_CORRESPONDENCES");
}

TEST(SeedGeometryEvaluationTest, CalibratedFrameSeedReplacesFundamentalMatrixAndPoseRecovery) {
  TwoViewScene scene(8.0, 1.0);
  SeedPairCandidate candidate;
  candidate.img_a = 0;
  candidate.img_b = 1;
  const SeedCoordinateView view(scene.points);
  std::vector<std::string> lines;
  std::mutex mutex;
  const ScopedSfmLogSink capture([&](std::string_view line) {
    const std::lock_guard lock(mutex);
    lines.emplace_back(line);
  });
  const SeedGeometryEvaluation evaluation = evaluateGeometry(candidate, scene.tracks, view, scene.pinhole, {}, true);
  ASSERT_EQ(evaluation.failure, "");
  EXPECT_EQ(evaluation.fundamental_inliers, 0);
  EXPECT_EQ(evaluation.recover_pose_inliers, 200);
  EXPECT_EQ(evaluation.common_robust_inliers, 200);
  EXPECT_EQ(evaluation.triangulation.points.size(), 200U);
  EXPECT_LT(rotationErrorDegrees(evaluation.pose.rotation, scene.rotation), 0.01);
  EXPECT_LT(evaluation.reprojection_p95_px, 0.01);  // pixels, from the calibrated seed's own check
  EXPECT_GT(evaluation.two_view_score, 0.5);
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[0].rfind("[calibrated-frame-seed] ", 0), 0U);
  EXPECT_EQ(lines[1], "[sfm-seed-candidate] image_a=0 image_b=1 backend=opengv_nister_owned_ransac input=200 "
                      "angular_inliers=200 verified=200 support=200 invalid_depth_or_numeric=0 pixel_rejected=0 "
                      "mean_pixel_gate=3 unprojection_rejected=0 failure= seed=2391 fallback=0\n");

  // Nine natural correspondences make the pair tag-dependent: the calibrated seed's own code comes back.
  scene.tracks.resize(9);
  const SeedGeometryEvaluation few = evaluateGeometry(candidate, scene.tracks, view, scene.pinhole, {}, true);
  EXPECT_EQ(few.failure, "INSUFFICIENT_DISTINCT_FIDUCIAL_INLIERS");
  EXPECT_EQ(few.shared_tracks, 9);
  EXPECT_NE(lines.back().find(" failure=INSUFFICIENT_DISTINCT_FIDUCIAL_INLIERS seed=2391"), std::string::npos);
}

TEST(SeedThirdViewTest, FindsTheThirdCameraOfTheScene) {
  const TwoViewScene scene({8.0, -10.0, 0.0}, {1.0, -1.5, 0.0});
  SeedPairCandidate candidate;
  candidate.img_a = 0;
  candidate.img_b = 1;
  const SeedCoordinateView view(scene.points);
  SeedGeometryEvaluation evaluation = evaluateGeometry(candidate, scene.tracks, view, scene.pinhole);
  ASSERT_EQ(evaluation.failure, "");
  const SeedThirdViewCheck check = evaluateThirdView(evaluation, scene.tracks, view, scene.pinhole, scene.sizes);
  ASSERT_TRUE(check.found) << check.failure;
  EXPECT_EQ(check.third_image, 2);  // image 3 sits at the first camera's centre: no parallax
  EXPECT_EQ(check.correspondences, static_cast<std::int32_t>(evaluation.pair_observations.size()));
  EXPECT_GE(check.reprojection_inliers, check.correspondences - 5);
  EXPECT_LT(check.reprojection_p95_px, 1.0);
  EXPECT_GT(check.third_view_score, 0.25);

  // Without a size entry the third image is never tried.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> two_sizes(scene.sizes.begin(), scene.sizes.begin() + 2);
  EXPECT_EQ(evaluateThirdView(evaluation, scene.tracks, view, scene.pinhole, two_sizes).failure, "NO_GOOD_THIRD_VIEW");

  SeedGeometryEvaluation failed = evaluation;
  failed.failure = "TOO_FEW_COMMON_ROBUST_INLIERS";
  EXPECT_EQ(evaluateThirdView(failed, scene.tracks, view, scene.pinhole, scene.sizes).failure, "NO_VALID_TWO_VIEW_SEED");
  SeedGeometryEvaluation few = evaluation;
  few.pair_observations.resize(5);
  EXPECT_EQ(evaluateThirdView(few, scene.tracks, view, scene.pinhole, scene.sizes).failure, "TOO_FEW_SEED_POINTS");
  few.pair_observations = evaluation.pair_observations;
  few.pair_observations.resize(6);
  EXPECT_NE(evaluateThirdView(few, scene.tracks, view, scene.pinhole, scene.sizes).failure, "TOO_FEW_SEED_POINTS");
}

TEST(SeedThirdViewTest, GridCoverageAndProjection) {
  const std::vector<geometry::Point2> corners{{0.0, 0.0}, {639.0, 479.0}, {700.0, -5.0}};
  EXPECT_DOUBLE_EQ(gridCoverage4x4(corners, 640, 480), 3 * 0.0625);
  EXPECT_EQ(gridCoverage4x4(corners, 0, 480), 0.0);
  const geometry::Matrix3 identity{1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
  const geometry::Point2 pixel = projectPinholePoint({1.0, 0.5, 2.0}, identity, {0.0, 0.0, 0.0}, 100.0, 10.0, 20.0);
  EXPECT_DOUBLE_EQ(pixel[0], 60.0);
  EXPECT_DOUBLE_EQ(pixel[1], 45.0);
  EXPECT_TRUE(std::isnan(projectPinholePoint({1.0, 0.5, -2.0}, identity, {0.0, 0.0, 0.0}, 100.0, 0.0, 0.0)[0]));
}

// Relative rotation x_b = R x_a of a seed's second camera (stored camera to world in camera a's frame).
geometry::Matrix3 seedRelativeRotation(const RegisteredCamera& camera) {
  const double w = camera.pose[0], x = camera.pose[1], y = camera.pose[2], z = camera.pose[3];
  const geometry::Matrix3 camera_to_world{1 - 2 * (y * y + z * z), 2 * (x * y - w * z),     2 * (x * z + w * y),
                                          2 * (x * y + w * z),     1 - 2 * (x * x + z * z), 2 * (y * z - w * x),
                                          2 * (x * z - w * y),     2 * (y * z + w * x),     1 - 2 * (x * x + y * y)};
  return {camera_to_world[0], camera_to_world[3], camera_to_world[6], camera_to_world[1], camera_to_world[4],
          camera_to_world[7], camera_to_world[2], camera_to_world[5], camera_to_world[8]};
}

TEST(StandaloneQualitySeedTest, SeedsATwentyImageSceneAndIgnoresWorkerCount) {
  std::vector<double> degrees;
  std::vector<double> baselines;
  for (int v = 1; v < 20; ++v) {
    degrees.push_back(-12.0 + static_cast<double>(v % 7) * 4.0);
    baselines.push_back(-1.5 + static_cast<double>((v * 3) % 10) * 0.35);
  }
  degrees[1] = degrees[0] + 6.0;  // images 1 and 2 share a centre: a pure rotation pair
  baselines[1] = baselines[0];
  const TwoViewScene scene(degrees, baselines);
  SfmKeypointMap keypoints;
  keypoints.dense_coordinates = scene.points;
  const CovisibilityReport covisibility = computeCovisibilityReport(scene.tracks, 20, CovisibilityStorage::Dense);
  std::vector<std::int32_t> owners(20);
  for (std::int32_t i = 0; i < 20; ++i) {
    owners[static_cast<std::size_t>(i)] = i;
  }
  const StandaloneQualitySeedResult one = initializeStandaloneQualitySeed(
      owners, scene.tracks, covisibility, keypoints, scene.pinhole, scene.sizes, -1, -1, 50, 20, 1);
  ASSERT_TRUE(one.success) << one.failure_reason;
  ASSERT_EQ(one.cameras.size(), 2U);
  EXPECT_EQ(one.cameras[0].pose, (std::array<double, 7>{1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0}));
  EXPECT_FALSE(one.image_a == 1 && one.image_b == 2);
  EXPECT_GE(one.third_image, 0);
  EXPECT_GT(one.calibration_validated_points, 150);
  // Truth: x_b = R_b R_a^T x_a.
  const auto& ra = scene.rotations[static_cast<std::size_t>(one.image_a)];
  const auto& rb = scene.rotations[static_cast<std::size_t>(one.image_b)];
  geometry::Matrix3 truth{};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      for (int k = 0; k < 3; ++k) {
        truth[r * 3 + c] += rb[r * 3 + k] * ra[c * 3 + k];
      }
    }
  }
  EXPECT_LT(rotationErrorDegrees(seedRelativeRotation(one.cameras[1]), truth), 0.5);
  for (const auto& report : one.candidate_reports) {
    EXPECT_FALSE(report.image_a == 1 && report.image_b == 2 && report.selected);
  }

  const StandaloneQualitySeedResult eight = initializeStandaloneQualitySeed(
      owners, scene.tracks, covisibility, keypoints, scene.pinhole, scene.sizes, -1, -1, 50, 20, 8);
  EXPECT_EQ(eight.point_track_id_canonical_hash, one.point_track_id_canonical_hash);
  EXPECT_EQ(eight.point_state_canonical_hash, one.point_state_canonical_hash);
  EXPECT_EQ(eight.camera_state_canonical_hash, one.camera_state_canonical_hash);

  // A forced pair that is a pure rotation yields no valid geometry.
  const StandaloneQualitySeedResult forced = initializeStandaloneQualitySeed(
      owners, scene.tracks, covisibility, keypoints, scene.pinhole, scene.sizes, 2, 1, 50, 20, 2);
  EXPECT_FALSE(forced.success);
  EXPECT_EQ(forced.failure_reason, "NO_VALID_GEOMETRY_SEED");
}

// The twenty-image scene of the seed tests: views turned and moved along a row, images 1 and 2 sharing a
// centre (a pure rotation pair).
TwoViewScene twentyImageScene() {
  std::vector<double> degrees;
  std::vector<double> baselines;
  for (int v = 1; v < 20; ++v) {
    degrees.push_back(-12.0 + static_cast<double>(v % 7) * 4.0);
    baselines.push_back(-1.5 + static_cast<double>((v * 3) % 10) * 0.35);
  }
  degrees[1] = degrees[0] + 6.0;
  baselines[1] = baselines[0];
  return TwoViewScene(degrees, baselines);
}

std::vector<std::int32_t> allImages(std::int32_t count) {
  std::vector<std::int32_t> owners(static_cast<std::size_t>(count));
  for (std::int32_t i = 0; i < count; ++i) {
    owners[static_cast<std::size_t>(i)] = i;
  }
  return owners;
}

// Lines of the SfM log captured while the object lives.
struct CapturedLines {
  std::vector<std::string> lines;
  std::mutex mutex;
  ScopedSfmLogSink capture{[this](std::string_view line) {
    const std::lock_guard lock(mutex);
    lines.emplace_back(line);
  }};

  std::vector<std::string> starting(std::string_view prefix) {
    const std::lock_guard lock(mutex);
    std::vector<std::string> found;
    for (const std::string& line : lines) {
      if (line.rfind(prefix, 0) == 0) {
        found.push_back(line);
      }
    }
    return found;
  }

  // Exactly one seed policy line, with this beginning and this end.
  void expectOnePolicyLine(std::string_view begin, std::string_view end) {
    const std::vector<std::string> policy = starting("[sfm-seed-policy] profile=");
    ASSERT_EQ(policy.size(), 1U);
    EXPECT_EQ(policy[0].rfind(begin, 0), 0U) << policy[0];
    EXPECT_TRUE(policy[0].size() >= end.size() && policy[0].substr(policy[0].size() - end.size()) == end) << policy[0];
  }
};

StandaloneQualitySeedResult seedScene(const TwoViewScene& scene, const SfmKeypointMap& keypoints,
                                      const SfmFrameCalibrationByImage& frames, std::int32_t workers, bool calibrated,
                                      std::int32_t forced_a = -1, std::int32_t forced_b = -1) {
  const auto count = static_cast<std::int32_t>(scene.points.size());
  const CovisibilityReport covisibility =
      computeCovisibilityReport(scene.tracks, static_cast<std::uint64_t>(count), CovisibilityStorage::Dense);
  StandaloneQualitySeedResult result;
  result.image_a = 99;  // reset by the call
  initializeStandaloneQualitySeed(result, allImages(count), scene.tracks, covisibility, {}, keypoints, scene.pinhole,
                                  frames, scene.sizes, forced_a, forced_b, 50, 20, workers, calibrated);
  return result;
}

geometry::Matrix3 truthRelativeRotation(const TwoViewScene& scene, std::int32_t image_a, std::int32_t image_b) {
  const auto& ra = scene.rotations[static_cast<std::size_t>(image_a)];
  const auto& rb = scene.rotations[static_cast<std::size_t>(image_b)];
  geometry::Matrix3 truth{};  // R_b R_a^T
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      for (int k = 0; k < 3; ++k) {
        truth[r * 3 + c] += rb[r * 3 + k] * ra[c * 3 + k];
      }
    }
  }
  return truth;
}

TEST(StandaloneQualitySeedTest, CalibratedFrameSeedingFindsTheSceneAndIgnoresWorkerCount) {
  const TwoViewScene scene = twentyImageScene();
  SfmKeypointMap keypoints;
  keypoints.dense_coordinates = scene.points;
  CapturedLines captured;
  const StandaloneQualitySeedResult one = seedScene(scene, keypoints, {}, 1, true);
  ASSERT_TRUE(one.success) << one.failure_reason;
  EXPECT_EQ(one.geometry_model, "normalized_frame");
  EXPECT_FALSE(one.image_a == 1 && one.image_b == 2);
  EXPECT_GE(one.third_image, 0);
  EXPECT_GT(one.calibration_validated_points, 150);
  EXPECT_LT(rotationErrorDegrees(seedRelativeRotation(one.cameras[1]), truthRelativeRotation(scene, one.image_a, one.image_b)),
            0.5);
  for (const StandaloneSeedCandidateReport& report : one.candidate_reports) {
    EXPECT_EQ(report.fundamental_inliers, 0);  // the calibrated seed estimates no fundamental matrix
    EXPECT_GT(report.recover_pose_inliers, 0);
  }
  // One candidate line per geometry job that reached the calibrated seed, one calibrated-seed line each.
  const std::vector<std::string> candidates = captured.starting("[sfm-seed-candidate] image_a=");
  EXPECT_GE(candidates.size(), one.candidate_reports.size());
  EXPECT_EQ(candidates.size(), captured.starting("[calibrated-frame-seed] ").size());
  for (const std::string& line : candidates) {
    EXPECT_NE(line.find(" backend=opengv_nister_owned_ransac input="), std::string::npos) << line;
    EXPECT_NE(line.find(" mean_pixel_gate=3 unprojection_rejected="), std::string::npos) << line;
    EXPECT_EQ(line.substr(line.size() - 22), " seed=2391 fallback=0\n") << line;
  }
  captured.expectOnePolicyLine("[sfm-seed-policy] profile=geometry_third_calibrated_frame_v4 geometry_model=normalized_frame "
                               "calibrated_frame_seed=1 effective_backend=opengv_nister_owned_ransac "
                               "returned_pose_pixel_gate=3 fallback=0 central_unweighted_sampling="
                               "mt19937_64_mulhi_rejection_v1 projection_dispatch=canonical_calibration image_a=",
                               " seed=2391 external_reference_evidence=0 detected_fiducial_evidence=source_aware_weighted\n");
  EXPECT_EQ(captured.starting("[sfm-seed-policy] weighted_evidence natural_tracks=200 fiducial_correspondence_tracks=0 "
                              "fiducial_tag_identities=0 fiducial_weight_policy=source_exact square_corner_weight=20 "
                              "circular_center_weight=40 circular_corner_budget=40 tag_dependent_seed_minimum_tags=4 "
                              "tag_dependent_pnp_minimum_tags=3 seed=2391\n")
                .size(),
            1U);

  const StandaloneQualitySeedResult eight = seedScene(scene, keypoints, {}, 8, true);
  EXPECT_EQ(eight.point_track_id_canonical_hash, one.point_track_id_canonical_hash);
  EXPECT_EQ(eight.point_state_canonical_hash, one.point_state_canonical_hash);
  EXPECT_EQ(eight.camera_state_canonical_hash, one.camera_state_canonical_hash);

  // Frame calibrations with a centred principal point give the pinhole cameras' seed.
  SfmFrameCalibrationByImage frames;
  for (const auto& [image, pinhole] : scene.pinhole) {
    CentralCameraCalibration frame;
    frame.width = 640;
    frame.height = 480;
    frame.f = pinhole.f;
    frame.cx = pinhole.cx - 320.0;
    frame.cy = pinhole.cy - 240.0;
    frames[image] = frame;
  }
  const StandaloneQualitySeedResult framed = seedScene(scene, keypoints, frames, 3, true);
  EXPECT_EQ(framed.image_a, one.image_a);
  EXPECT_EQ(framed.image_b, one.image_b);
  EXPECT_EQ(framed.point_track_id_canonical_hash, one.point_track_id_canonical_hash);
  EXPECT_EQ(frameSeedCamera(frames, 4, scene.pinhole.at(4)).cx, 320.0);
  EXPECT_EQ(frameSeedCamera({}, 4, {700.0, 300.0, 200.0, 0.1, 0.0}).width, 0);

  // Unlike the fundamental matrix, the calibrated seed accepts a forced pure-rotation pair (every
  // translation explains it), but its parallax scores it far below the chosen pair.
  const StandaloneQualitySeedResult forced = seedScene(scene, keypoints, {}, 2, true, 2, 1);
  ASSERT_TRUE(forced.success) << forced.failure_reason;
  EXPECT_EQ(forced.image_a, 1);
  EXPECT_EQ(forced.image_b, 2);
  ASSERT_EQ(forced.candidate_reports.size(), 1U);
  EXPECT_LT(forced.candidate_reports[0].angle_p25, 0.3);
  EXPECT_LT(forced.candidate_reports[0].two_view_score, 0.5 * one.candidate_reports[0].two_view_score);
}

// The scene's keypoints as a sparse store with extents beyond the stored rows; with holes, every other
// image misses the keypoint of track 17.
SfmKeypointMap sparseKeypoints(const TwoViewScene& scene, bool holes) {
  SfmKeypointMap keypoints;
  for (std::size_t image = 0; image < scene.points.size(); ++image) {
    keypoints.source_row_extents.push_back(scene.points[image].size() + 5);
    for (std::size_t k = 0; k < scene.points[image].size(); ++k) {
      if (holes && image % 2 == 0 && k == 17) {
        continue;
      }
      keypoints.map[image][k] = scene.points[image][k];
    }
  }
  return keypoints;
}

TEST(StandaloneQualitySeedTest, SparseKeypointStoreIsValidatedAndReadInPlace) {
  const TwoViewScene scene = twentyImageScene();
  SfmKeypointMap dense;
  dense.dense_coordinates = scene.points;
  const SfmKeypointMap sparse = sparseKeypoints(scene, false);
  CapturedLines captured;
  const StandaloneQualitySeedResult from_sparse = seedScene(scene, sparse, {}, 4, false);
  ASSERT_TRUE(from_sparse.success) << from_sparse.failure_reason;
  std::vector<std::string> lines = captured.starting("[standalone-seed] ");
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0], "[standalone-seed] sparse_virtual_coordinate_view original_id_extent_images=20 present_rows=4000 "
                      "dense_bridge_allocated_slots=0 seed=2391\n");
  const StandaloneQualitySeedResult from_dense = seedScene(scene, dense, {}, 4, false);
  ASSERT_TRUE(from_dense.success);
  EXPECT_EQ(captured.starting("[standalone-seed] ").size(), 1U);  // the dense path writes no such line
  EXPECT_EQ(from_sparse.image_a, from_dense.image_a);
  EXPECT_EQ(from_sparse.image_b, from_dense.image_b);
  EXPECT_EQ(from_sparse.point_state_canonical_hash, from_dense.point_state_canonical_hash);
  EXPECT_EQ(from_sparse.camera_state_canonical_hash, from_dense.camera_state_canonical_hash);

  // A keypoint missing from its row is an absent correspondence, not a not-a-number pixel.
  const StandaloneQualitySeedResult with_holes = seedScene(scene, sparseKeypoints(scene, true), {}, 4, false);
  ASSERT_TRUE(with_holes.success) << with_holes.failure_reason;
  lines = captured.starting("[standalone-seed] ");
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_NE(lines[1].find(" present_rows=3990 "), std::string::npos) << lines[1];
  for (const TriangulatedPoint& point : with_holes.points) {
    EXPECT_TRUE(std::isfinite(point.x) && std::isfinite(point.y) && std::isfinite(point.z));
  }
  if (with_holes.image_a % 2 == 0 || with_holes.image_b % 2 == 0) {
    for (const TriangulatedPoint& point : with_holes.points) {
      EXPECT_NE(point.track_id, 117);
    }
  }

  SfmKeypointMap short_extents = sparse;
  short_extents.source_row_extents.pop_back();
  SfmKeypointMap stray_row = sparse;
  stray_row.map[20][0] = {1.0, 1.0};
  SfmKeypointMap beyond_extent = sparse;
  beyond_extent.map[3][205] = {1.0, 1.0};
  for (const SfmKeypointMap* broken : {&short_extents, &stray_row, &beyond_extent}) {
    EXPECT_THROW(seedScene(scene, *broken, {}, 1, false), base::rassert::RuntimeAssertError);
  }
  SfmKeypointMap at_extent = sparse;
  at_extent.map[3][204] = {1.0, 1.0};
  EXPECT_TRUE(seedScene(scene, at_extent, {}, 1, false).success);
}

TEST(StandaloneQualitySeedTest, DenseCoordinatesPreferTheDenseListAndNeedWholeRows) {
  SfmKeypointMap keypoints;
  keypoints.dense_coordinates = {{{1.0, 2.0}}, {}};
  keypoints.map[0][0] = {9.0, 9.0};
  keypoints.map[1][1] = {5.0, 6.0};
  keypoints.map[1][0] = {3.0, 4.0};
  keypoints.map[2][0] = {7.0, 8.0};
  const std::vector<std::int32_t> owners{0, 1};
  const auto dense = denseCoordinates(owners, 3, keypoints);
  ASSERT_EQ(dense.size(), 3U);
  EXPECT_EQ(dense[0], (std::vector<std::pair<double, double>>{{1.0, 2.0}}));
  EXPECT_EQ(dense[1], (std::vector<std::pair<double, double>>{{3.0, 4.0}, {5.0, 6.0}}));
  EXPECT_TRUE(dense[2].empty());  // not an owner
  keypoints.map[1].erase(0);
  EXPECT_THROW(denseCoordinates(owners, 3, keypoints), base::rassert::RuntimeAssertError);
  const std::vector<std::int32_t> outside{0, 3};
  EXPECT_THROW(denseCoordinates(outside, 3, keypoints), base::rassert::RuntimeAssertError);
}

TEST(StandaloneQualitySeedTest, FisheyeOwnersTakeTheCentralPath) {
  const TwoViewScene scene = twentyImageScene();
  SfmKeypointMap keypoints;
  keypoints.dense_coordinates = scene.points;
  SfmFrameCalibrationByImage frames;
  for (const auto& [image, pinhole] : scene.pinhole) {
    CentralCameraCalibration frame;
    frame.width = 640;
    frame.height = 480;
    frame.f = pinhole.f;
    frames[image] = frame;
  }
  frames[7].projection = CentralCameraProjection::Equisolid;
  CapturedLines captured;
  const StandaloneQualitySeedResult central = seedScene(scene, keypoints, frames, 2, false);
  // The hierarchical mini-group seed runs over the owners and its seed becomes the result.
  EXPECT_TRUE(central.success) << central.failure_reason;
  EXPECT_EQ(central.geometry_model, "central_unit_bearing");
  EXPECT_EQ(central.failure_reason, "");
  EXPECT_GE(central.third_image, 0);
  ASSERT_EQ(central.cameras.size(), 2U);
  EXPECT_EQ(central.cameras[0].pose, (std::array<double, 7>{1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0}));
  EXPECT_FALSE(central.points.empty());
  EXPECT_NE(central.point_state_canonical_hash, base::kFnv1aBasis);
  EXPECT_NE(central.camera_state_canonical_hash, base::kFnv1aBasis);
  EXPECT_TRUE(captured.starting("[sfm-seed-candidate]").empty());
  captured.expectOnePolicyLine("[sfm-seed-policy] profile=geometry_third_projection_aware_v3 "
                               "geometry_model=central_unit_bearing projection_dispatch=canonical_calibration "
                               "effective_backend=opengv_nister_owned_ransac central_unweighted_sampling="
                               "mt19937_64_mulhi_rejection_v1 image_a=",
                               " failure_reason= proxy_candidates=50 "
                               "third_candidates=20 seed=2391 external_reference_evidence=0 "
                               "detected_fiducial_evidence=source_aware_weighted\n");
}

TEST(StandaloneQualitySeedTest, BrokenPreconditionsRaise) {
  const TwoViewScene scene = twentyImageScene();
  SfmKeypointMap keypoints;
  keypoints.dense_coordinates = scene.points;
  const CovisibilityReport covisibility = computeCovisibilityReport(scene.tracks, 20, CovisibilityStorage::Dense);
  const std::vector<std::int32_t> owners = allImages(20);
  StandaloneQualitySeedResult result;
  const auto seed = [&](std::span<const std::int32_t> images, const PinholeByImage& pinhole,
                        const SfmFrameCalibrationByImage& frames, std::int32_t a, std::int32_t b, std::uint64_t proxies,
                        std::uint64_t thirds) {
    initializeStandaloneQualitySeed(result, images, scene.tracks, covisibility, {}, keypoints, pinhole, frames,
                                    scene.sizes, a, b, proxies, thirds, 1, false);
  };
  using base::rassert::RuntimeAssertError;
  const std::vector<std::int32_t> some{0, 3, 5};
  EXPECT_THROW(seed(some, scene.pinhole, {}, 0, 4, 50, 20), RuntimeAssertError);  // forced image not an owner
  EXPECT_THROW(seed(some, scene.pinhole, {}, 3, 3, 50, 20), RuntimeAssertError);
  EXPECT_THROW(seed(some, scene.pinhole, {}, 3, -1, 50, 20), RuntimeAssertError);
  EXPECT_THROW(seed(owners, scene.pinhole, {}, -1, -1, 5, 6), RuntimeAssertError);
  const std::vector<std::int32_t> unsorted{3, 0};
  EXPECT_THROW(seed(unsorted, scene.pinhole, {}, -1, -1, 50, 20), RuntimeAssertError);
  PinholeByImage fewer = scene.pinhole;
  fewer.erase(19);
  EXPECT_THROW(seed(some, fewer, {}, -1, -1, 50, 20), RuntimeAssertError);
  const SfmFrameCalibrationByImage one_frame{{0, CentralCameraCalibration{}}};
  EXPECT_THROW(seed(some, scene.pinhole, one_frame, -1, -1, 50, 20), RuntimeAssertError);
  // Owners 0, 3 and 5 alone: the pair is found among them only.
  seed(some, scene.pinhole, {}, 5, 3, 50, 20);
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.image_a, 3);
  EXPECT_EQ(result.image_b, 5);
}

TEST(SeedScoringFunctionsTest, StepsPercentilesAndMeans) {
  EXPECT_EQ(smoothStep(0.5, 0.0, 1.0), 0.5);
  EXPECT_EQ(smoothStep(2.0, 3.0, 3.0), 0.0);
  EXPECT_EQ(smoothStep(3.0, 3.0, 3.0), 1.0);
  // The homography term of a pair whose inliers all fit one homography, at low parallax.
  EXPECT_DOUBLE_EQ(1.0 - smoothStep(1.0, 0.7, 1.1) * (1.0 - smoothStep(0.2, 0.3, 2.5)), 0.15625);
  EXPECT_EQ(seedPercentile({}, 0.5), 0.0);
  EXPECT_EQ(seedPercentile({4.0, 1.0, 3.0, 2.0}, 0.5), 2.0);
  EXPECT_EQ(logSaturation(0.0, 10.0), 0.0);
  EXPECT_EQ(logSaturation(20.0, 10.0), 1.0);
  const std::pair<double, double> none[] = {{0.5, 0.0}};
  EXPECT_EQ(weightedGeometricMean(none), 0.0);
  const std::pair<double, double> two[] = {{4.0, 1.0}, {1.0, 1.0}};
  EXPECT_DOUBLE_EQ(weightedGeometricMean(two), 2.0);
  EXPECT_DOUBLE_EQ(rayAngleDegrees({1.0, 0.0, 0.0}, {0.0, 2.0, 0.0}), 90.0);
  EXPECT_EQ(rayAngleDegrees({0.0, 0.0, 0.0}, {0.0, 2.0, 0.0}), 0.0);
}

TEST(CentralSeedCopyTest, HierarchicalSeedBecomesTheCentralUnitBearingResult) {
  const HierarchicalMiniGroupSeedConfig config = centralSeedConfig(-1, -1, 12, 3);
  EXPECT_EQ(config.primary_pair_candidates, 3U);
  EXPECT_EQ(config.max_pair_candidates, 12U);
  EXPECT_EQ(config.deterministic_seed, 2391U);
  EXPECT_EQ(centralSeedConfig(5, 2, 12, 3).forced_image_b, 2);

  HierarchicalMiniGroupSeedResult seed;
  seed.success = true;
  seed.image_a = 1;
  seed.image_b = 4;
  seed.third_image = 2;
  seed.essential_inliers = 90;
  seed.cameras = {{1, {1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0}}, {4, {0.9, 0.1, 0.0, 0.0, 1.0, 0.0, 0.0}}};
  seed.points = {seedPoint(3, 0.0, 0.0, 5.0)};
  HierarchicalSeedCandidateReport failed;
  failed.image_a = 0;
  failed.image_b = 1;
  failed.geometry_model = "central_unit_bearing";
  failed.failure_reason = "INSUFFICIENT_CORRESPONDENCES";
  HierarchicalSeedCandidateReport chosen;
  chosen.image_a = 1;
  chosen.image_b = 4;
  chosen.correspondences = 120;
  chosen.geometry_model = "central_unit_bearing";
  chosen.essential_inliers = 90;
  chosen.essential_inlier_ratio = 0.75;
  chosen.third_image = 2;
  chosen.third_correspondences = 40;
  chosen.third_pnp_inliers = 30;
  chosen.selected = true;
  seed.candidate_reports = {failed, chosen};

  StandaloneQualitySeedResult result;
  result.candidate_reports.resize(5);
  copyHierarchicalSeed(seed, &result);
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.geometry_model, "central_unit_bearing");
  EXPECT_EQ(result.cameras, seed.cameras);
  EXPECT_EQ(result.points, seed.points);
  EXPECT_EQ(result.third_image, 2);
  ASSERT_EQ(result.candidate_reports.size(), 2U);
  EXPECT_EQ(result.candidate_reports[0].failure, "INSUFFICIENT_CORRESPONDENCES");
  EXPECT_EQ(result.candidate_reports[0].third_view_score, 0.0);
  const StandaloneSeedCandidateReport& copied = result.candidate_reports[1];
  EXPECT_TRUE(copied.selected);
  EXPECT_EQ(copied.shared_tracks, 120);
  EXPECT_EQ(copied.two_view_score, 0.75);
  EXPECT_EQ(copied.ratio, 0.75);
  EXPECT_EQ(copied.third_view_score, 0.75);
  EXPECT_EQ(copied.final_score, 0.75);
  EXPECT_EQ(copied.third_inlier_ratio, 0.75);
  EXPECT_EQ(copied.common_robust_inliers, 90);
  EXPECT_EQ(copied.support, 90.0);
  EXPECT_EQ(copied.geometry_model, "central_unit_bearing");
  EXPECT_THROW(copyHierarchicalSeed(seed, nullptr), base::rassert::RuntimeAssertError);
}

}  // namespace
}  // namespace halvestra::algorithms::sfm
