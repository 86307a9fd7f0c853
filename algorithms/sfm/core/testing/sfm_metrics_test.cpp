#include "algorithms/sfm/core/testing/sfm_metrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace halvestra::algorithms::sfm::testing {
namespace {

SimilarityTransform knownSimilarity() {
  SimilarityTransform s;
  s.scale = 2.5;
  const double a = 30.0 * std::numbers::pi / 180.0;
  // 30 degrees about z, then a quarter turn about x: a proper rotation with no symmetry to hide behind.
  const std::array<double, 9> rz{std::cos(a), -std::sin(a), 0.0, std::sin(a), std::cos(a), 0.0, 0.0, 0.0, 1.0};
  const std::array<double, 9> rx{1.0, 0.0, 0.0, 0.0, 0.0, -1.0, 0.0, 1.0, 0.0};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      double sum = 0.0;
      for (int k = 0; k < 3; ++k) {
        sum += rx[static_cast<std::size_t>(r * 3 + k)] * rz[static_cast<std::size_t>(k * 3 + c)];
      }
      s.rotation[static_cast<std::size_t>(r * 3 + c)] = sum;
    }
  }
  s.translation = {4.0, -1.0, 7.5};
  return s;
}

SyntheticScene smallOrbit(double noise = 0.0) {
  SyntheticSceneConfig config;
  config.camera_count = 10;
  config.point_count = 200;
  config.noise_sigma_pixels = noise;
  config.seed = 3;
  return makeSyntheticScene(config);
}

TEST(SfmMetricsTest, SimilarityFitRecoversAKnownTransform) {
  const SimilarityTransform truth = knownSimilarity();
  SceneRandom random(11);
  std::vector<Point3> from;
  std::vector<Point3> to;
  for (int i = 0; i < 20; ++i) {
    from.push_back({random.uniform(-5.0, 5.0), random.uniform(-5.0, 5.0), random.uniform(-5.0, 5.0)});
    to.push_back(truth.apply(from.back()));
  }
  const std::optional<SimilarityTransform> fit = fitSimilarity(from, to);
  ASSERT_TRUE(fit.has_value());
  EXPECT_NEAR(fit->scale, 2.5, 1e-12);
  for (std::size_t i = 0; i < 9; ++i) {
    EXPECT_NEAR(fit->rotation[i], truth.rotation[i], 1e-12) << i;
  }
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_NEAR(fit->translation[i], truth.translation[i], 1e-10) << i;
  }
  // Too few, unequal or degenerate point sets give no fit.
  EXPECT_FALSE(fitSimilarity({from[0], from[1]}, {to[0], to[1]}).has_value());
  EXPECT_FALSE(fitSimilarity(from, {to.begin(), to.end() - 1}).has_value());
  const std::vector<Point3> line{{0.0, 0.0, 0.0}, {1.0, 1.0, 1.0}, {2.0, 2.0, 2.0}, {5.0, 5.0, 5.0}};
  EXPECT_FALSE(fitSimilarity(line, line).has_value());
  const std::vector<Point3> same(4, Point3{1.0, 2.0, 3.0});
  EXPECT_FALSE(fitSimilarity(same, same).has_value());
}

TEST(SfmMetricsTest, PosesDifferingByASimilarityCompareAsEqual) {
  const SyntheticScene scene = smallOrbit();
  const SimilarityTransform moved = knownSimilarity();
  std::vector<std::optional<Pose>> estimated(scene.poses.size());
  for (std::size_t i = 0; i < scene.poses.size(); ++i) {
    estimated[i] = moved.applyToPose(scene.poses[i]);
  }
  estimated[4].reset();  // an unregistered image is left out
  PoseErrors errors = comparePoses(scene.poses, estimated);
  ASSERT_TRUE(errors.aligned);
  EXPECT_EQ(errors.compared, scene.poses.size() - 1U);
  EXPECT_NEAR(errors.alignment.scale, 1.0 / 2.5, 1e-12);
  EXPECT_LT(errors.rotation_max_deg, 1e-6);
  EXPECT_LT(errors.centre_max, 1e-9);

  // One camera turned by 2 degrees about its own axis: the largest error is that turn; the median is 0.
  Pose& turned = *estimated[7];
  const double half = 1.0 * std::numbers::pi / 180.0;
  const std::array<double, 4> q =
      quaternionProduct({turned[0], turned[1], turned[2], turned[3]}, {std::cos(half), 0.0, 0.0, std::sin(half)});
  std::copy(q.begin(), q.end(), turned.begin());
  errors = comparePoses(scene.poses, estimated);
  EXPECT_NEAR(errors.rotation_max_deg, 2.0, 1e-6);
  EXPECT_LT(errors.rotation_median_deg, 1e-6);
  ASSERT_EQ(errors.images.size(), errors.compared);
  ASSERT_EQ(errors.rotation_errors_deg.size(), errors.compared);
  ASSERT_EQ(errors.centre_errors.size(), errors.compared);
  EXPECT_EQ(errors.images[6], 7U);  // image 4 is not compared
  EXPECT_NEAR(errors.rotation_errors_deg[6], 2.0, 1e-6);
  EXPECT_LT(errors.rotation_errors_deg[0], 1e-6);

  // One centre moved 1 unit away from its place: the median stays small, the largest error does not.
  (*estimated[2])[4] += 2.5;  // the estimate is 2.5 times the true scale
  errors = comparePoses(scene.poses, estimated);
  EXPECT_GT(errors.centre_max, 0.5);
  EXPECT_LT(errors.centre_median, 0.5 * errors.centre_max);

  // Two cameras cannot fix a similarity.
  std::vector<std::optional<Pose>> two(scene.poses.size());
  two[0] = scene.poses[0];
  two[1] = scene.poses[1];
  EXPECT_FALSE(comparePoses(scene.poses, two).aligned);
}

TEST(SfmMetricsTest, FocalAndReprojectionErrors) {
  EXPECT_NEAR(relativeFocalError(1.21 * 1500.0, 1500.0), 0.21, 1e-12);
  EXPECT_NEAR(relativeFocalError(1500.0 / 1.21, 1500.0), 1.0 - 1.0 / 1.21, 1e-12);

  const SyntheticScene exact = smallOrbit();
  std::vector<std::optional<Pose>> poses(exact.poses.begin(), exact.poses.end());
  std::vector<std::optional<Point3>> points(exact.points.begin(), exact.points.end());
  ReprojectionErrors errors = reprojectionErrors(exact, poses, points, exact.lens_calibrations);
  EXPECT_EQ(errors.count, exact.observations.size());
  EXPECT_EQ(errors.failed, 0U);
  EXPECT_LT(errors.max, 1e-6);

  // Noise shows up at its size; missing cameras and points are skipped.
  const SyntheticScene noisy = smallOrbit(0.5);
  poses.assign(noisy.poses.begin(), noisy.poses.end());
  points.assign(noisy.points.begin(), noisy.points.end());
  errors = reprojectionErrors(noisy, poses, points, noisy.lens_calibrations);
  EXPECT_NEAR(errors.rms, 0.5 * std::sqrt(2.0), 0.1);
  poses[0].reset();
  points[1].reset();
  std::size_t kept = 0;
  for (const SyntheticObservation& o : noisy.observations) {
    kept += o.camera != 0U && o.point != 1U ? 1U : 0U;
  }
  EXPECT_EQ(reprojectionErrors(noisy, poses, points, noisy.lens_calibrations).count, kept);

  // A focal length off by 1.21 moves every off-centre projection.
  std::vector<CentralCameraCalibration> wrong = exact.lens_calibrations;
  wrong[0].f *= 1.21;
  poses.assign(exact.poses.begin(), exact.poses.end());
  points.assign(exact.points.begin(), exact.points.end());
  EXPECT_GT(reprojectionErrors(exact, poses, points, wrong).rms, 10.0);
}

}  // namespace
}  // namespace halvestra::algorithms::sfm::testing
