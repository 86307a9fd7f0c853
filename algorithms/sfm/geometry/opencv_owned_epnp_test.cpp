#include "algorithms/sfm/geometry/opencv_owned_epnp.h"

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "algorithms/sfm/core/testing/synthetic_scene.h"
#include "base/testing/failure_text.h"

namespace halvestra::algorithms::sfm::geometry {
namespace {

// Five world points in front of a random camera and their exact normalized projections.
struct FivePoints {
  std::vector<cv::Point3d> world;
  std::vector<cv::Point2d> image;
  cv::Matx33d rotation;
  cv::Vec3d translation;
};

FivePoints randomFivePoints(sfm::testing::SceneRandom& random, double noise = 0.0) {
  FivePoints sample;
  const cv::Vec3d omega(random.uniform(-2.0, 2.0), random.uniform(-2.0, 2.0), random.uniform(-2.0, 2.0));
  cv::Rodrigues(omega, sample.rotation);
  sample.translation = cv::Vec3d(random.uniform(-1.0, 1.0), random.uniform(-1.0, 1.0), random.uniform(-1.0, 1.0));
  for (int i = 0; i < 5; ++i) {
    const cv::Vec3d camera(random.uniform(-1.0, 1.0), random.uniform(-0.8, 0.8), random.uniform(3.0, 8.0));
    const cv::Vec3d world = sample.rotation.t() * (camera - sample.translation);
    sample.world.emplace_back(world[0], world[1], world[2]);
    sample.image.emplace_back(camera[0] / camera[2] + noise * random.gaussian(),
                              camera[1] / camera[2] + noise * random.gaussian());
  }
  return sample;
}

double largestDifference(const cv::Mat& a, const cv::Mat& b) { return cv::norm(a, b, cv::NORM_INF); }

// The owned solver on the source path keeps OpenCV's operation order: on five points it gives
// cv::solvePnP's EPnP pose to rounding, with exact and with noisy observations.
TEST(OpenCvOwnedEpnpTest, MatchesOpenCvEpnpOnFivePoints) {
  sfm::testing::SceneRandom random(17);
  double largest = 0.0;
  for (int trial = 0; trial < 300; ++trial) {
    const FivePoints sample = randomFivePoints(random, trial % 2 == 0 ? 0.0 : 2e-3);
    cv::Mat expected_rotation_vector;
    cv::Mat expected_translation;
    ASSERT_TRUE(cv::solvePnP(sample.world, sample.image, cv::Mat::eye(3, 3, CV_64F), cv::noArray(),
                             expected_rotation_vector, expected_translation, false, cv::SOLVEPNP_EPNP));

    OpenCvOwnedEpnp solver(cv::Mat::eye(3, 3, CV_64F), cv::Mat(sample.world), cv::Mat(sample.image));
    cv::Mat rotation;
    cv::Mat translation;
    const int selected = solver.compute_pose(rotation, translation, false);
    EXPECT_GE(selected, 1);
    EXPECT_LE(selected, 3);
    cv::Mat rotation_vector;
    cv::Rodrigues(rotation, rotation_vector);
    const double difference = std::max(largestDifference(rotation_vector, expected_rotation_vector),
                                       largestDifference(translation, expected_translation));
    EXPECT_LT(difference, 1e-10) << "trial " << trial;
    largest = std::max(largest, difference);
  }
  char text[32];
  std::snprintf(text, sizeof(text), "%.3g", largest);
  RecordProperty("largest_difference", text);
}

// The single-precision entry of the RANSAC against cv::solvePnP on the same float points.
TEST(OpenCvOwnedEpnpTest, SinglePrecisionEntryMatchesOpenCv) {
  sfm::testing::SceneRandom random(23);
  for (int trial = 0; trial < 100; ++trial) {
    const FivePoints sample = randomFivePoints(random, 1e-3);
    std::array<cv::Point3f, 5> world{};
    std::array<cv::Point2f, 5> image{};
    for (std::size_t i = 0; i < 5; ++i) {
      world[i] = cv::Point3f(sample.world[i]);
      image[i] = cv::Point2f(sample.image[i]);
    }
    OpenCvOwnedEpnpResult result;
    ASSERT_TRUE(solveOpenCvOwnedEpnp(world, image, &result, false));
    cv::Mat expected_rotation_vector;
    cv::Mat expected_translation;
    const std::vector<cv::Point3f> world_vector(world.begin(), world.end());
    const std::vector<cv::Point2f> image_vector(image.begin(), image.end());
    ASSERT_TRUE(cv::solvePnP(world_vector, image_vector, cv::Mat::eye(3, 3, CV_64F), cv::noArray(),
                             expected_rotation_vector, expected_translation, false, cv::SOLVEPNP_EPNP));
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(result.rotation_vector[static_cast<std::size_t>(i)], expected_rotation_vector.at<double>(i), 1e-10);
      EXPECT_NEAR(result.translation[static_cast<std::size_t>(i)], expected_translation.at<double>(i), 1e-10);
    }
    EXPECT_GE(result.selected_approximation, 1);
  }
}

// Exact correspondences give the true pose on both null-space paths; the pose puts the points in
// front and is a rotation, not a reflection.
TEST(OpenCvOwnedEpnpTest, ExactPointsGiveTheTruePoseOnBothPaths) {
  sfm::testing::SceneRandom random(29);
  for (int trial = 0; trial < 100; ++trial) {
    const FivePoints sample = randomFivePoints(random);
    for (const bool symmetric : {false, true}) {
      OpenCvOwnedEpnp solver(cv::Mat::eye(3, 3, CV_64F), cv::Mat(sample.world), cv::Mat(sample.image));
      cv::Mat rotation;
      cv::Mat translation;
      solver.compute_pose(rotation, translation, symmetric);
      EXPECT_LT(cv::norm(rotation, cv::Mat(sample.rotation), cv::NORM_INF), 1e-8) << trial << " " << symmetric;
      EXPECT_LT(cv::norm(translation, cv::Mat(sample.translation), cv::NORM_INF), 1e-8) << trial << " " << symmetric;
      EXPECT_NEAR(cv::determinant(rotation), 1.0, 1e-12);
      const cv::Mat camera_point = rotation * cv::Mat(cv::Vec3d(sample.world[0].x, sample.world[0].y,
                                                                 sample.world[0].z)) + translation;
      EXPECT_GT(camera_point.at<double>(2), 0.0);
    }
  }
}

// Points behind the camera after the null-space step (the image seen through the back) are flipped
// by the sign rule, so the pose still puts point 0 in front.
TEST(OpenCvOwnedEpnpTest, SignRuleKeepsTheFirstPointInFront) {
  sfm::testing::SceneRandom random(31);
  for (int trial = 0; trial < 50; ++trial) {
    FivePoints sample = randomFivePoints(random);
    // Mirror the points through the camera centre: same rays, negative depths.
    for (cv::Point3d& point : sample.world) {
      const cv::Vec3d camera = sample.rotation * cv::Vec3d(point.x, point.y, point.z) + sample.translation;
      const cv::Vec3d mirrored = sample.rotation.t() * (-camera - sample.translation);
      point = cv::Point3d(mirrored[0], mirrored[1], mirrored[2]);
    }
    OpenCvOwnedEpnp solver(cv::Mat::eye(3, 3, CV_64F), cv::Mat(sample.world), cv::Mat(sample.image));
    cv::Mat rotation;
    cv::Mat translation;
    solver.compute_pose(rotation, translation, false);
    const cv::Mat camera_point =
        rotation * cv::Mat(cv::Vec3d(sample.world[0].x, sample.world[0].y, sample.world[0].z)) + translation;
    EXPECT_GT(camera_point.at<double>(2), 0.0);
    EXPECT_NEAR(cv::determinant(rotation), 1.0, 1e-9);
  }
}

TEST(OpenCvOwnedEpnpTest, MixedPrecisionInputsGiveTheSameResult) {
  sfm::testing::SceneRandom random(37);
  const FivePoints sample = randomFivePoints(random, 1e-3);
  // Values representable in single precision, so every mix holds the same numbers.
  std::vector<cv::Point3f> world_f;
  std::vector<cv::Point2f> image_f;
  std::vector<cv::Point3d> world_d;
  std::vector<cv::Point2d> image_d;
  for (std::size_t i = 0; i < 5; ++i) {
    world_f.emplace_back(sample.world[i]);
    image_f.emplace_back(sample.image[i]);
    world_d.emplace_back(world_f.back());
    image_d.emplace_back(image_f.back());
  }
  const cv::Matx33d camera_d(700.0, 0.0, 320.5, 0.0, 710.0, 240.25, 0.0, 0.0, 1.0);
  const cv::Matx33f camera_f(700.0F, 0.0F, 320.5F, 0.0F, 710.0F, 240.25F, 0.0F, 0.0F, 1.0F);
  cv::Mat reference_rotation;
  cv::Mat reference_translation;
  OpenCvOwnedEpnp(cv::Mat(camera_d), cv::Mat(world_d), cv::Mat(image_d))
      .compute_pose(reference_rotation, reference_translation, false);
  const cv::Mat cameras[] = {cv::Mat(camera_d), cv::Mat(camera_f)};
  const cv::Mat worlds[] = {cv::Mat(world_d), cv::Mat(world_f)};
  const cv::Mat images[] = {cv::Mat(image_d), cv::Mat(image_f)};
  for (const cv::Mat& camera : cameras) {
    for (const cv::Mat& world : worlds) {
      for (const cv::Mat& image : images) {
        cv::Mat rotation;
        cv::Mat translation;
        OpenCvOwnedEpnp(camera, world, image).compute_pose(rotation, translation, false);
        EXPECT_EQ(cv::norm(rotation, reference_rotation, cv::NORM_INF), 0.0);
        EXPECT_EQ(cv::norm(translation, reference_translation, cv::NORM_INF), 0.0);
      }
    }
  }
}

TEST(OpenCvOwnedEpnpTest, OnlyFiveCorrespondences) {
  sfm::testing::SceneRandom random(41);
  FivePoints sample = randomFivePoints(random);
  std::vector<cv::Point3d> four(sample.world.begin(), sample.world.end() - 1);
  std::vector<cv::Point3d> six = sample.world;
  six.push_back(sample.world[0]);
  for (const std::vector<cv::Point3d>* world : {&four, &six}) {
    halvestra::testing::expectRaise(
        [&] { OpenCvOwnedEpnp(cv::Mat::eye(3, 3, CV_64F), cv::Mat(*world), cv::Mat(sample.image)); },
        "input_correspondences == kNumberOfCorrespondences");
  }
  halvestra::testing::expectRaise(
      [&] { solveOpenCvOwnedEpnp({}, {}, nullptr, false); }, "result != nullptr");
}

TEST(OpenCvOwnedEpnpQrTest, SolvesLeastSquaresAndStopsAtASingularColumn) {
  sfm::testing::SceneRandom random(43);
  FivePoints sample = randomFivePoints(random);
  OpenCvOwnedEpnp solver(cv::Mat::eye(3, 3, CV_64F), cv::Mat(sample.world), cv::Mat(sample.image));

  cv::Mat a(6, 4, CV_64F);
  cv::Mat b(6, 1, CV_64F);
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 4; ++j) {
      a.at<double>(i, j) = random.uniform(-1.0, 1.0);
    }
    b.at<double>(i) = random.uniform(-1.0, 1.0);
  }
  cv::Mat expected;
  cv::solve(a, b, expected, cv::DECOMP_SVD);
  cv::Mat a_work = a.clone();
  cv::Mat b_work = b.clone();
  cv::Mat x = cv::Mat::zeros(4, 1, CV_64F);
  solver.qr_solve(a_work, b_work, x);
  EXPECT_LT(cv::norm(x, expected, cv::NORM_INF), 1e-12);

  // An all-zero column ends the solve early: X keeps what it held.
  cv::Mat singular = a.clone();
  singular.col(2).setTo(0.0);
  b_work = b.clone();
  cv::Mat untouched = (cv::Mat_<double>(4, 1) << 7.0, 8.0, 9.0, 10.0);
  const cv::Mat before = untouched.clone();
  solver.qr_solve(singular, b_work, untouched);
  EXPECT_EQ(cv::norm(untouched, before, cv::NORM_INF), 0.0);

  cv::Mat too_tall(7, 4, CV_64F, cv::Scalar(1.0));
  cv::Mat tall_b(7, 1, CV_64F, cv::Scalar(1.0));
  halvestra::testing::expectRaise([&] { solver.qr_solve(too_tall, tall_b, x); },
                                  "nr <= static_cast<int>(A1.size()) && nc <= static_cast<int>(A2.size())");
}

}  // namespace
}  // namespace halvestra::algorithms::sfm::geometry
