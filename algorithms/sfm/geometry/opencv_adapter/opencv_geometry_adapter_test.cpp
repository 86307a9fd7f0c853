#include "algorithms/sfm/geometry/opencv_adapter/opencv_geometry_adapter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "algorithms/sfm/geometry/testing/geometry_test_fixture.h"
#include "base/testing/failure_text.h"

namespace halvestra::algorithms::sfm::geometry {
namespace {

using testing::makePinholePair;
using testing::PinholePair;
using testing::PinholePairConfig;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The fundamental matrix of a pair in pixels: K^-T [t]x R K^-1.
Matrix3 trueFundamental(const PinholePair& pair) {
  const PinholeIntrinsics& k = pair.intrinsics;
  const Matrix3 k_inverse{1.0 / k.f, 0.0, -k.cx / k.f, 0.0, 1.0 / k.f, -k.cy / k.f, 0.0, 0.0, 1.0};
  const Matrix3 e = testing::essentialFrom(pair.rotation, pair.translation);
  return testing::multiply(testing::multiply(testing::transpose(k_inverse), e), k_inverse);
}

// ---------------------------------------------------------------------------------------------------
// Pinhole helpers

TEST(PinholeIntrinsicsTest, CameraMatrix) {
  EXPECT_EQ(cameraMatrixFromIntrinsics(1.0, 0.0, 0.0), (Matrix3{1, 0, 0, 0, 1, 0, 0, 0, 1}));
  EXPECT_EQ(cameraMatrixFromIntrinsics(800.0, 320.5, 240.25), (Matrix3{800, 0, 320.5, 0, 800, 240.25, 0, 0, 1}));
}

TEST(PinholeIntrinsicsTest, InitialGuessFromExif) {
  struct Case {
    std::uint64_t width;
    std::uint64_t height;
    std::optional<double> focal_mm;
    std::optional<double> pixels_per_mm;
    std::optional<double> equivalent_35mm;
    double f;
    std::int32_t source;
    const char* note;
  };
  const Case cases[] = {
      {4000, 3000, 4.5, 1000.0, std::nullopt, 4500.0, 0, ""},
      {4000, 3000, 4.5, 1000.0, 28.0, 4500.0, 0, ""},  // the first rule wins
      {4000, 3000, std::nullopt, std::nullopt, 28.0, 4000.0 * 28.0 / 36.0, 0,
       "35mm-equiv conversion used (sensor=FOV approximated); f=3111.11 px"},
      {4000, 3000, 4.5, kNaN, 28.0, 4000.0 * 28.0 / 36.0, 0,
       "35mm-equiv conversion used (sensor=FOV approximated); f=3111.11 px"},
      {3000, 4000, 4.5, 0.0, 36.0, 4000.0, 0, "35mm-equiv conversion used (sensor=FOV approximated); f=4000 px"},
      {4000, 3000, 1e300, 1e300, std::nullopt, 4000.0, 2,
       "No usable EXIF focal; falling back to max(width,height)=4000 px"},  // product overflows
      {4000, 3000, std::nullopt, std::nullopt, std::nullopt, 4000.0, 2,
       "No usable EXIF focal; falling back to max(width,height)=4000 px"},
      {0, 3000, std::nullopt, std::nullopt, 28.0, 3000.0, 2,
       "No usable EXIF focal; falling back to max(width,height)=3000 px"},  // no width: no conversion
      {4000, 3000, std::nullopt, std::nullopt, kInf, 4000.0, 2,
       "No usable EXIF focal; falling back to max(width,height)=4000 px"},
  };
  for (const Case& c : cases) {
    const InitialPinholeIntrinsics initial =
        initialPinholeIntrinsicsFromExif(c.width, c.height, c.focal_mm, c.pixels_per_mm, c.equivalent_35mm);
    EXPECT_DOUBLE_EQ(initial.intrinsics.f, c.f) << c.note;
    EXPECT_EQ(initial.focal_source, c.source) << c.note;
    EXPECT_EQ(initial.fallback, c.source == 2) << c.note;
    EXPECT_EQ(initial.note, c.note);
    EXPECT_EQ(initial.intrinsics.cx, static_cast<double>(c.width) / 2.0);
    EXPECT_EQ(initial.intrinsics.cy, static_cast<double>(c.height) / 2.0);
    EXPECT_EQ(initial.intrinsics.k1, 0.0);
    EXPECT_EQ(initial.intrinsics.k2, 0.0);
  }
}

TEST(PinholeIntrinsicsTest, UndistortWithoutDistortionIsTheNormalizedPoint) {
  const PinholeIntrinsics k{1000.0, 640.0, 480.0, 0.0, 0.0};
  double x = 0.0;
  double y = 0.0;
  ASSERT_TRUE(undistortPinholePixel(k, 1140.0, 230.0, &x, &y));
  EXPECT_EQ(x, 0.5);
  EXPECT_EQ(y, -0.25);
}

TEST(PinholeIntrinsicsTest, UndistortInvertsModerateDistortion) {
  const PinholeIntrinsics k{900.0, 512.3, 380.7, -0.12, 0.03};
  for (const Point2 point : {Point2{0.0, 0.0}, Point2{0.3, -0.2}, Point2{-0.55, 0.41}, Point2{0.7, 0.1}}) {
    const Point2 pixel = testing::projectPinhole(k, {point[0], point[1], 1.0});
    double x = kNaN;
    double y = kNaN;
    ASSERT_TRUE(undistortPinholePixel(k, pixel[0], pixel[1], &x, &y)) << point[0] << " " << point[1];
    EXPECT_NEAR(x, point[0], 1e-10);
    EXPECT_NEAR(y, point[1], 1e-10);
  }
}

TEST(PinholeIntrinsicsTest, UndistortRefusesBadInputAndFoldedModels) {
  const PinholeIntrinsics good{1000.0, 640.0, 480.0, 0.0, 0.0};
  double x = 7.0;
  double y = 8.0;
  EXPECT_FALSE(undistortPinholePixel(good, 1.0, 2.0, nullptr, &y));
  EXPECT_FALSE(undistortPinholePixel(good, 1.0, 2.0, &x, nullptr));
  EXPECT_FALSE(undistortPinholePixel(good, kNaN, 2.0, &x, &y));
  EXPECT_FALSE(undistortPinholePixel(good, 1.0, kInf, &x, &y));
  for (const PinholeIntrinsics& bad :
       {PinholeIntrinsics{0.0, 640.0, 480.0, 0.0, 0.0}, PinholeIntrinsics{-5.0, 640.0, 480.0, 0.0, 0.0},
        PinholeIntrinsics{kNaN, 640.0, 480.0, 0.0, 0.0}, PinholeIntrinsics{1000.0, kInf, 480.0, 0.0, 0.0},
        PinholeIntrinsics{1000.0, 640.0, kNaN, 0.0, 0.0}, PinholeIntrinsics{1000.0, 640.0, 480.0, kNaN, 0.0},
        PinholeIntrinsics{1000.0, 640.0, 480.0, 0.0, kInf}}) {
    EXPECT_FALSE(undistortPinholePixel(bad, 700.0, 500.0, &x, &y));
  }
  // k1 = -4, k2 = 2 maps the normalized point (1, 0) onto (-1, 0) through a negative scale; the
  // iteration settles there at once, but the model folds back (r * s shrinks with r), so the
  // solution is refused.
  const PinholeIntrinsics folded{100.0, 0.0, 0.0, -4.0, 2.0};
  EXPECT_FALSE(undistortPinholePixel(folded, -100.0, 0.0, &x, &y));
  // A distorted radius beyond what the model can reach has no solution at all.
  const PinholeIntrinsics barrel{100.0, 0.0, 0.0, -0.5, 0.0};
  EXPECT_FALSE(undistortPinholePixel(barrel, 60.0, 0.0, &x, &y));
  EXPECT_EQ(x, 7.0);
  EXPECT_EQ(y, 8.0);
}

// ---------------------------------------------------------------------------------------------------
// Epipolar errors

TEST(EpipolarErrorTest, DistanceToEpipolarLinesAndDegenerateLines) {
  // Sideways motion t = (1, 0, 0), no rotation: epipolar lines are the image rows.
  const Matrix3 sideways = testing::essentialFrom({1, 0, 0, 0, 1, 0, 0, 0, 1}, {1.0, 0.0, 0.0});
  const std::vector<Point2> first{{0.2, 0.1}, {-1.0, 2.0}};
  const std::vector<Point2> second{{5.0, 0.4}, {3.0, 2.0}};
  const std::vector<double> errors = symmetricEpipolarErrors(sideways, first, second);
  ASSERT_EQ(errors.size(), 2U);
  EXPECT_NEAR(errors[0], 0.3, 1e-12);
  EXPECT_NEAR(errors[1], 0.0, 1e-12);

  // Forward motion t = (0, 0, 1): the epipole is the image centre, whose epipolar line degenerates.
  const Matrix3 forward = testing::essentialFrom({1, 0, 0, 0, 1, 0, 0, 0, 1}, {0.0, 0.0, 1.0});
  const std::vector<Point2> at_epipole{{0.0, 0.0}};
  const std::vector<Point2> anywhere{{0.5, 0.5}};
  EXPECT_EQ(symmetricEpipolarErrors(forward, at_epipole, anywhere)[0], kInf);

  const std::vector<Point2> one{{0.0, 0.0}};
  EXPECT_EQ(halvestra::testing::assertCondition([&] { symmetricEpipolarErrors(forward, one, first); }),
            "first.size() == second.size()");
}

// ---------------------------------------------------------------------------------------------------
// Fundamental matrix

TEST(FundamentalMatrixTest, SizeFailuresAndBrokenArguments) {
  const std::vector<Point2> seven(7, Point2{0.0, 0.0});
  const std::vector<Point2> eight(8, Point2{0.0, 0.0});
  const std::vector<Point2> nine(9, Point2{0.0, 0.0});
  const FundamentalMatrixConfig config;
  EXPECT_EQ(estimateFundamentalMatrix(seven, nine, config).failure_reason, "NOT_ENOUGH_MATCHES");
  EXPECT_EQ(estimateFundamentalMatrix(eight, nine, config).failure_reason, "MISMATCHED_ARRAY_SIZES");

  FundamentalMatrixConfig no_iterations;
  no_iterations.maximum_iterations = 0;
  EXPECT_EQ(halvestra::testing::assertCondition([&] { estimateFundamentalMatrix(eight, eight, no_iterations); }),
            "config.maximum_iterations > 0");
  const std::vector<CorrespondenceEvidence> short_evidence(7);
  EXPECT_EQ(halvestra::testing::assertCondition([&] { estimateFundamentalMatrix(eight, eight, config, short_evidence); }),
            "evidence.size() == n");
}

TEST(FundamentalMatrixTest, OpenCvPathFindsTheInliersReproducibly) {
  PinholePairConfig scene;
  scene.outlier_fraction = 0.3;
  scene.noise_pixels = 0.3;
  const PinholePair pair = makePinholePair(scene);
  FundamentalMatrixConfig config;
  config.threshold = 1.5;
  const FundamentalMatrixResult result = estimateFundamentalMatrix(pair.pixels_a, pair.pixels_b, config);
  ASSERT_EQ(result.failure_reason, "");
  EXPECT_EQ(result.iterations, 0);
  EXPECT_EQ(result.inlier_weight, 0.0);
  ASSERT_EQ(result.inlier_mask.size(), pair.points.size());
  int true_inliers_found = 0;
  for (std::size_t i = 0; i < pair.points.size(); ++i) {
    if (pair.outlier[i]) {
      EXPECT_EQ(result.inlier_mask[i], 0U) << i;
    } else {
      true_inliers_found += result.inlier_mask[i];
    }
  }
  EXPECT_GE(true_inliers_found, 80);  // of 84
  EXPECT_EQ(result.inlier_count, true_inliers_found);
  EXPECT_DOUBLE_EQ(result.inlier_ratio, result.inlier_count / 120.0);
  // Percentiles over every correspondence: the median is an inlier's, the 95th an outlier's.
  EXPECT_LT(result.median_epipolar_error, 1.0);
  EXPECT_GT(result.p95_epipolar_error, 5.0);

  const FundamentalMatrixResult again = estimateFundamentalMatrix(pair.pixels_a, pair.pixels_b, config);
  EXPECT_EQ(again.fundamental, result.fundamental);
  EXPECT_EQ(again.inlier_mask, result.inlier_mask);
}

TEST(FundamentalMatrixTest, NaturalEvidenceTakesTheWeightedPathOnlyWithGroupRequirements) {
  const PinholePair pair = makePinholePair(PinholePairConfig{});
  const std::vector<CorrespondenceEvidence> naturals(pair.points.size());
  FundamentalMatrixConfig config;
  const FundamentalMatrixResult opencv = estimateFundamentalMatrix(pair.pixels_a, pair.pixels_b, config, naturals);
  EXPECT_EQ(opencv.failure_reason, "");
  EXPECT_EQ(opencv.iterations, 0);

  // With a sample-group minimum every natural sample falls short: all iterations run and fail.
  config.minimum_sample_fiducial_groups = 1;
  config.maximum_iterations = 37;
  const FundamentalMatrixResult weighted = estimateFundamentalMatrix(pair.pixels_a, pair.pixels_b, config, naturals);
  EXPECT_EQ(weighted.failure_reason, "WEIGHTED_F_ESTIMATION_FAILED");
  EXPECT_EQ(weighted.iterations, 37);
}

// Half the correspondences are fiducial with weight 2.5 in groups of four.
std::vector<CorrespondenceEvidence> mixedEvidence(std::size_t count) {
  return testing::fiducialEvidenceEvery(count, 2, 2.5, 4);
}

TEST(FundamentalMatrixTest, WeightedPathScoresInlierWeightAndReportsInlierPercentiles) {
  PinholePairConfig scene;
  scene.outlier_fraction = 0.25;
  scene.noise_pixels = 0.1;
  const PinholePair pair = makePinholePair(scene);
  const std::vector<CorrespondenceEvidence> evidence = mixedEvidence(pair.points.size());
  FundamentalMatrixConfig config;
  config.threshold = 1.5;
  config.maximum_iterations = 2000;
  const FundamentalMatrixResult result = estimateFundamentalMatrix(pair.pixels_a, pair.pixels_b, config, evidence);
  ASSERT_EQ(result.failure_reason, "");
  EXPECT_GT(result.iterations, 0);
  EXPECT_LT(result.iterations, 2000);  // the adaptive limit stopped early

  double expected_weight = 0.0;
  double total_weight = 0.0;
  for (std::size_t i = 0; i < pair.points.size(); ++i) {
    total_weight += evidence[i].weight;
    if (result.inlier_mask[i] != 0U) {
      EXPECT_FALSE(pair.outlier[i]) << i;
      expected_weight += evidence[i].weight;
    }
  }
  EXPECT_GE(result.inlier_count, 80);
  EXPECT_DOUBLE_EQ(result.inlier_weight, expected_weight);
  EXPECT_DOUBLE_EQ(result.inlier_weight_ratio, expected_weight / total_weight);
  EXPECT_GE(result.inlier_fiducial_groups, 12U);
  // Percentiles over the inliers only: both within the threshold.
  EXPECT_LE(result.median_epipolar_error, result.p95_epipolar_error);
  EXPECT_LE(result.p95_epipolar_error, config.threshold);
  // The winner agrees with the true geometry on the true inliers.
  const std::vector<double> truth_errors =
      symmetricEpipolarErrors(trueFundamental(pair), pair.pixels_a, pair.pixels_b);
  for (std::size_t i = 0; i < pair.points.size(); ++i) {
    if (result.inlier_mask[i] != 0U) {
      EXPECT_LT(truth_errors[i], 1.5) << i;
    }
  }

  const FundamentalMatrixResult again = estimateFundamentalMatrix(pair.pixels_a, pair.pixels_b, config, evidence);
  EXPECT_EQ(again.fundamental, result.fundamental);
  EXPECT_EQ(again.iterations, result.iterations);
  config.seed = 77;
  EXPECT_NE(estimateFundamentalMatrix(pair.pixels_a, pair.pixels_b, config, evidence).fundamental,
            result.fundamental);
}

TEST(FundamentalMatrixTest, WeightedPathStopsAfterOneIterationWhenEverythingFits) {
  const PinholePair pair = makePinholePair(PinholePairConfig{});  // exact, no outliers
  FundamentalMatrixConfig config;
  config.threshold = 1e-3;
  const FundamentalMatrixResult result =
      estimateFundamentalMatrix(pair.pixels_a, pair.pixels_b, config, mixedEvidence(pair.points.size()));
  ASSERT_EQ(result.failure_reason, "");
  EXPECT_EQ(result.iterations, 1);
  EXPECT_EQ(result.inlier_count, static_cast<std::int32_t>(pair.points.size()));
  EXPECT_DOUBLE_EQ(result.inlier_weight_ratio, 1.0);
}

TEST(FundamentalMatrixTest, WeightedPathRefusesTooFewInlierGroups) {
  const PinholePair pair = makePinholePair(PinholePairConfig{});
  FundamentalMatrixConfig config;
  config.maximum_iterations = 20;
  config.minimum_inlier_fiducial_groups = 100;  // there are only 15 groups
  const FundamentalMatrixResult result =
      estimateFundamentalMatrix(pair.pixels_a, pair.pixels_b, config, mixedEvidence(pair.points.size()));
  EXPECT_EQ(result.failure_reason, "WEIGHTED_F_ESTIMATION_FAILED");
  EXPECT_EQ(result.iterations, 20);
  EXPECT_TRUE(result.inlier_mask.empty());
}

// ---------------------------------------------------------------------------------------------------
// Pose recovery

TEST(EssentialPoseTest, RecoversTheRelativePoseFromPixels) {
  PinholePairConfig scene;
  scene.noise_pixels = 0.2;
  const PinholePair pair = makePinholePair(scene);
  const Matrix3 essential = testing::essentialFrom(pair.rotation, pair.translation);
  const EssentialPoseResult result =
      recoverPoseFromEssential(essential, pair.pixels_a, pair.pixels_b, pair.intrinsics, pair.intrinsics);
  ASSERT_EQ(result.failure_reason, "");
  EXPECT_GE(result.inlier_count, 115);
  EXPECT_EQ(result.inlier_mask.size(), pair.points.size());
  EXPECT_LT(testing::rotationDifferenceDegrees(result.rotation, pair.rotation), 1e-6);
  EXPECT_LT(testing::directionDifferenceDegrees(result.translation, pair.translation), 1e-6);
}

TEST(EssentialPoseTest, Failures) {
  const PinholePair pair = makePinholePair(PinholePairConfig{});
  const Matrix3 essential = testing::essentialFrom(pair.rotation, pair.translation);
  const std::vector<Point2> shorter(pair.pixels_b.begin(), pair.pixels_b.end() - 1);
  EXPECT_EQ(recoverPoseFromEssential(essential, pair.pixels_a, shorter, pair.intrinsics, pair.intrinsics)
                .failure_reason,
            "MISMATCHED_ARRAY_SIZES");
  for (const double focal : {0.0, -1.0, kNaN, kInf}) {
    PinholeIntrinsics bad = pair.intrinsics;
    bad.f = focal;
    EXPECT_EQ(recoverPoseFromEssential(essential, pair.pixels_a, pair.pixels_b, bad, pair.intrinsics).failure_reason,
              "INVALID_INTRINSICS");
    EXPECT_EQ(recoverPoseFromEssential(essential, pair.pixels_a, pair.pixels_b, pair.intrinsics, bad).failure_reason,
              "INVALID_INTRINSICS");
  }
  // Identical points in both views under a sideways motion have no parallax: no decomposition puts
  // any of them in front of both cameras at a finite distance.
  const EssentialPoseResult none =
      recoverPoseFromEssential(Matrix3{0, 0, 0, 0, 0, -1, 0, 1, 0}, pair.pixels_a, pair.pixels_a, pair.intrinsics,
                               pair.intrinsics);
  EXPECT_EQ(none.failure_reason, "RECOVER_POSE_FAILED");
  EXPECT_EQ(none.inlier_count, 0);
}

}  // namespace
}  // namespace halvestra::algorithms::sfm::geometry
