#include "algorithms/sfm/standalone_quality_seed.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <utility>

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

// Two pinhole views of random points 4 to 8 units ahead; the second camera turned about y by
// `degrees` and moved sideways by `baseline`.
struct TwoViewScene {
  std::vector<Track> tracks;
  std::vector<std::vector<std::pair<double, double>>> points{2};
  PinholeByImage pinhole{{0, {800.0, 320.0, 240.0, 0.0, 0.0}}, {1, {800.0, 320.0, 240.0, 0.0, 0.0}}};
  geometry::Matrix3 rotation{};

  TwoViewScene(double degrees, double baseline) {
    const double angle = degrees * M_PI / 180.0;
    rotation = {std::cos(angle), 0.0, std::sin(angle), 0.0, 1.0, 0.0, -std::sin(angle), 0.0, std::cos(angle)};
    const std::array<double, 3> t{-baseline, 0.0, 0.0};
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> lateral(-2.0, 2.0);
    std::uniform_real_distribution<double> depth(4.0, 8.0);
    for (std::uint64_t k = 0; k < 200; ++k) {
      const std::array<double, 3> x{lateral(random), lateral(random), depth(random)};
      std::array<double, 3> xb{};
      for (int r = 0; r < 3; ++r) {
        xb[r] = rotation[r * 3] * x[0] + rotation[r * 3 + 1] * x[1] + rotation[r * 3 + 2] * x[2] + t[r];
      }
      points[0].emplace_back(800.0 * x[0] / x[2] + 320.0, 800.0 * x[1] / x[2] + 240.0);
      points[1].emplace_back(800.0 * xb[0] / xb[2] + 320.0, 800.0 * xb[1] / xb[2] + 240.0);
      Track track;
      track.track_id = 100 + k;
      track.observations = {{0, k}, {1, k}};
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

}  // namespace
}  // namespace halvestra::algorithms::sfm
