#include "algorithms/sfm/geometry/pairwise_relative_pose_estimation.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "algorithms/sfm/core/camera_model.h"
#include "algorithms/sfm/core/sfm_log_line.h"
#include "algorithms/sfm/core/testing/synthetic_scene.h"
#include "algorithms/sfm/geometry/testing/geometry_test_fixture.h"
#include "algorithms/sfm/geometry/testing/surveyed_pairs.h"
#include "base/testing/failure_text.h"

namespace halvestra::algorithms::sfm {
namespace {

using Matrix3 = std::array<double, 9>;
using Vector3 = std::array<double, 3>;

constexpr auto kFiducial = CorrespondenceEvidenceSource::FiducialGeometry;

using geometry::testing::multiply;
using geometry::testing::transpose;

double rotationErrorDegrees(const Matrix3& a, const Matrix3& b) {
  return geometry::testing::rotationDifferenceDegrees(a, b);
}

double directionErrorDegrees(const Vector3& a, const Vector3& b) {
  return geometry::testing::directionDifferenceDegrees(a, b);
}

// ---------------------------------------------------------------------------------------------------
// Synthetic pairs from the scene kit: two neighbouring cameras of an orbit, a 70-degree frame camera in
// normalized coordinates and bearings, or a 190-degree equidistant fisheye in bearings seeing a shell of
// points around it, with pixel noise and gross outliers.

struct SyntheticPair {
  Matrix3 rotation{};
  Vector3 translation{};
  std::vector<NormalizedCorrespondence> normalized;  // frame pairs only
  std::vector<BearingCorrespondence> bearings;
  std::vector<bool> outlier;
  double focal = 0.0;  // pixels per normalized unit (frame) or per radian (fisheye)
};

enum class Lens { Pinhole, Fisheye190 };

struct PairConfig {
  Lens lens = Lens::Pinhole;
  std::size_t count = 400;        // the first count correspondences of the pair
  double outlier_fraction = 0.3;  // share of correspondences with an outlier in either view
  double noise_pixels = 0.3;      // Gaussian noise per pixel coordinate
  std::uint64_t seed = 11;
};

// The unit bearing of a pixel of the kit's camera.
Vector3 bearingOfPixel(const CentralCameraCalibration& calibration, double u, double v, bool* ok) {
  double x = 0.0;
  double y = 0.0;
  *ok = undistortFramePixel(calibration, u, v, FrameUndistortOptions{50, 1e-10}, &x, &y);
  if (calibration.projection == CentralCameraProjection::Frame) {
    return {x, y, 1.0};
  }
  const double theta = std::hypot(x, y);  // equidistant: the ideal-plane radius is the angle
  if (theta == 0.0) {
    return {0.0, 0.0, 1.0};
  }
  return {std::sin(theta) * x / theta, std::sin(theta) * y / theta, std::cos(theta)};
}

SyntheticPair makePair(const PairConfig& config) {
  sfm::testing::SyntheticSceneConfig scene_config;
  scene_config.camera_count = 12;
  scene_config.point_count = 1200;
  scene_config.noise_sigma_pixels = config.noise_pixels;
  // An outlier in either view spoils the correspondence.
  scene_config.outlier_fraction = 1.0 - std::sqrt(1.0 - config.outlier_fraction);
  scene_config.seed = config.seed;
  if (config.lens == Lens::Pinhole) {
    scene_config.projection = CentralCameraProjection::Frame;
    scene_config.field_of_view_degrees = 70.0;
    scene_config.point_layout = sfm::testing::SyntheticPointLayout::Ball;
    scene_config.scene_radius = 6.0;  // the points fill most of the field of view
  } else {
    scene_config.projection = CentralCameraProjection::Equidistant;
    scene_config.field_of_view_degrees = 190.0;
    scene_config.point_layout = sfm::testing::SyntheticPointLayout::Shell;
  }
  const sfm::testing::SyntheticScene scene = sfm::testing::makeSyntheticScene(scene_config);
  const CentralCameraCalibration& calibration = scene.calibration;

  SyntheticPair pair;
  pair.focal = calibration.f;
  geometry::testing::relativePoseOfKitCameras(scene, 0, 1, &pair.rotation, &pair.translation);

  // Observations come by point, then by camera.
  for (std::size_t i = 0; i + 1 < scene.observations.size() && pair.bearings.size() < config.count; ++i) {
    const sfm::testing::SyntheticObservation& a = scene.observations[i];
    const sfm::testing::SyntheticObservation& b = scene.observations[i + 1];
    if (a.camera != 0 || b.camera != 1 || a.point != b.point) {
      continue;
    }
    bool ok_a = false;
    bool ok_b = false;
    const Vector3 bearing_a = bearingOfPixel(calibration, a.u, a.v, &ok_a);
    const Vector3 bearing_b = bearingOfPixel(calibration, b.u, b.v, &ok_b);
    if (!ok_a || !ok_b) {
      continue;
    }
    pair.bearings.push_back({bearing_a, bearing_b});
    if (config.lens == Lens::Pinhole) {
      pair.normalized.push_back({{bearing_a[0], bearing_a[1]}, {bearing_b[0], bearing_b[1]}});
    }
    pair.outlier.push_back(a.outlier || b.outlier);
  }
  EXPECT_EQ(pair.bearings.size(), config.count) << "the scene must give the pair enough correspondences";
  return pair;
}

RelativePoseConfig configFor(const SyntheticPair& pair) {
  const double focal = pair.focal;
  RelativePoseConfig config;
  config.min_inliers = 8;
  // Three quarters of a pixel, 2.5 times the noise: OpenGV's refinement weighs each residual with its
  // square on top of a residual that already grows with the squared angle, so wrong matches that pass a
  // looser threshold pull the pose far more than they would in a least-squares fit.
  config.ransac_threshold_normalized = 0.75 / focal;
  config.ransac_confidence = 0.999;
  config.ransac_max_iterations = 1000;
  config.ransac_seed = 2391;
  return config;
}

void expectRecovered(const RelativePoseResult& result, const SyntheticPair& pair, double degrees) {
  ASSERT_TRUE(result.success) << result.reason;
  EXPECT_EQ(result.reason, "OK");
  EXPECT_LT(rotationErrorDegrees(result.rotation, pair.rotation), degrees);
  EXPECT_LT(directionErrorDegrees(result.translation, pair.translation), 20.0 * degrees);
  const double length = std::sqrt(result.translation[0] * result.translation[0] +
                                  result.translation[1] * result.translation[1] +
                                  result.translation[2] * result.translation[2]);
  EXPECT_NEAR(length, 1.0, 1e-9);
  EXPECT_TRUE(std::is_sorted(result.inliers.begin(), result.inliers.end()));
  EXPECT_EQ(result.inlier_count, static_cast<std::int32_t>(result.inliers.size()));
  EXPECT_DOUBLE_EQ(result.inlier_ratio, static_cast<double>(result.inlier_count) / pair.bearings.size());
  std::size_t outliers_accepted = 0;
  for (const std::int32_t index : result.inliers) {
    outliers_accepted += pair.outlier[static_cast<std::size_t>(index)] ? 1U : 0U;
  }
  // Wrong matches that happen to lie on their epipolar lines cannot be told apart.
  EXPECT_LE(outliers_accepted, pair.bearings.size() / 50U);
}

// ---------------------------------------------------------------------------------------------------
// Recovery on synthetic pairs with 30 % outliers

// The bearing estimator refines its best model on the inliers and meets 0.1 degree on either lens.
TEST(RelativePoseSyntheticTest, PinholeAndFisheyePairsOnBearings) {
  for (const Lens lens : {Lens::Pinhole, Lens::Fisheye190}) {
    for (std::uint64_t seed = 1; seed <= 5; ++seed) {
      PairConfig scene;
      scene.lens = lens;
      scene.seed = seed;
      const SyntheticPair pair = makePair(scene);
      if (lens == Lens::Fisheye190) {
        std::size_t behind_image_plane = 0;
        for (const BearingCorrespondence& correspondence : pair.bearings) {
          behind_image_plane += (correspondence.a[2] < 0.0 || correspondence.b[2] < 0.0) ? 1U : 0U;
        }
        ASSERT_GT(behind_image_plane, 5U) << "the pair must use the field beyond 180 degrees";
      }
      SCOPED_TRACE(::testing::Message() << "lens " << static_cast<int>(lens) << " seed " << seed);
      const RelativePoseResult result = estimateRelativePoseBearings(pair.bearings, configFor(pair));
      expectRecovered(result, pair, 0.1);
      EXPECT_GT(result.iterations, 0);
      EXPECT_LT(result.iterations, 1000);
    }
  }
}

// OpenCV's essential-matrix estimators return the model of their best minimal sample without a final
// refinement, so they are held to a looser bound.
TEST(RelativePoseSyntheticTest, PinholePairOnNormalizedPoints) {
  const SyntheticPair pair = makePair(PairConfig{});
  RelativePoseConfig config = configFor(pair);
  for (const bool usac : {false, true}) {
    config.use_usac = usac;
    const RelativePoseResult result = estimateRelativePose(pair.normalized, config);
    SCOPED_TRACE(usac ? "usac" : "classic");
    expectRecovered(result, pair, 1.0);
    EXPECT_EQ(result.iterations, 0);
    EXPECT_DOUBLE_EQ(result.inlier_weight, result.inlier_count);
    EXPECT_DOUBLE_EQ(result.inlier_weight_ratio, result.inlier_ratio);
  }
}

TEST(RelativePoseSyntheticTest, SameSeedSameResult) {
  PairConfig scene;
  scene.lens = Lens::Fisheye190;
  const SyntheticPair fisheye = makePair(scene);
  const SyntheticPair pinhole = makePair(PairConfig{});
  RelativePoseConfig config = configFor(fisheye);
  const RelativePoseResult first = estimateRelativePoseBearings(fisheye.bearings, config);
  const RelativePoseResult second = estimateRelativePoseBearings(fisheye.bearings, config);
  EXPECT_EQ(first.rotation, second.rotation);
  EXPECT_EQ(first.translation, second.translation);
  EXPECT_EQ(first.inliers, second.inliers);
  EXPECT_EQ(first.iterations, second.iterations);
  config.ransac_seed = 99;
  const RelativePoseResult other = estimateRelativePoseBearings(fisheye.bearings, config);
  EXPECT_NE(other.iterations == first.iterations && other.rotation == first.rotation, true)
      << "another seed draws other samples";

  const RelativePoseConfig pinhole_config = configFor(pinhole);
  const RelativePoseResult a = estimateRelativePose(pinhole.normalized, pinhole_config);
  const RelativePoseResult b = estimateRelativePose(pinhole.normalized, pinhole_config);
  EXPECT_EQ(a.rotation, b.rotation);
  EXPECT_EQ(a.inliers, b.inliers);
}

TEST(RelativePoseSyntheticTest, SeedZeroOnTheClassicPathIsTheAllOnesSeed) {
  const SyntheticPair pair = makePair(PairConfig{});
  RelativePoseConfig config = configFor(pair);
  config.ransac_seed = 0;
  const RelativePoseResult zero = estimateRelativePose(pair.normalized, config);
  config.ransac_seed = 0xFFFFFFFFULL;
  const RelativePoseResult all_ones = estimateRelativePose(pair.normalized, config);
  EXPECT_EQ(zero.rotation, all_ones.rotation);
  EXPECT_EQ(zero.inliers, all_ones.inliers);
}

// ---------------------------------------------------------------------------------------------------
// Counts, evidence and failures of estimateRelativePose

TEST(RelativePoseTest, CorrespondenceCountsAndMinimumSupport) {
  PairConfig scene;
  scene.outlier_fraction = 0.0;
  scene.count = 8;
  const SyntheticPair pair = makePair(scene);
  RelativePoseConfig config = configFor(pair);
  config.min_inliers = 0;
  const std::span<const NormalizedCorrespondence> eight(pair.normalized);
  const RelativePoseResult seven = estimateRelativePose(eight.first(7), config);
  EXPECT_EQ(seven.reason, "INSUFFICIENT_CORRESPONDENCES");
  EXPECT_EQ(seven.correspondences, 7);
  EXPECT_EQ(seven.rotation, (Matrix3{1, 0, 0, 0, 1, 0, 0, 0, 1}));
  EXPECT_NE(estimateRelativePose(eight, config).reason, "INSUFFICIENT_CORRESPONDENCES");
  config.min_inliers = 9;
  EXPECT_EQ(estimateRelativePose(eight, config).reason, "INSUFFICIENT_CORRESPONDENCES");
  EXPECT_EQ(estimateRelativePoseBearings(std::span(pair.bearings).first(7), config).reason,
            "INSUFFICIENT_CORRESPONDENCES");
}

TEST(RelativePoseTest, NaturalEvidenceChangesNothing) {
  const SyntheticPair pair = makePair(PairConfig{});
  const std::vector<CorrespondenceEvidence> naturals(pair.normalized.size());
  const RelativePoseConfig config = configFor(pair);
  const RelativePoseResult plain = estimateRelativePose(pair.normalized, config);
  const RelativePoseResult with_evidence = estimateRelativePose(pair.normalized, config, naturals);
  EXPECT_EQ(with_evidence.rotation, plain.rotation);
  EXPECT_EQ(with_evidence.inliers, plain.inliers);
  EXPECT_DOUBLE_EQ(with_evidence.inlier_weight, with_evidence.inlier_count);
  EXPECT_EQ(with_evidence.inlier_fiducial_groups, 0U);

  const RelativePoseResult bearings_plain = estimateRelativePoseBearings(pair.bearings, config);
  const RelativePoseResult bearings_natural = estimateRelativePoseBearings(pair.bearings, config, naturals);
  EXPECT_EQ(bearings_natural.rotation, bearings_plain.rotation);
  EXPECT_EQ(bearings_natural.iterations, bearings_plain.iterations);
}

// Every third correspondence is a fiducial of weight 2.5; groups of three consecutive fiducials.
std::vector<CorrespondenceEvidence> fiducialEvidence(std::size_t count) {
  return geometry::testing::fiducialEvidenceEvery(count, 3, 2.5, 3);
}

TEST(RelativePoseTest, WeightedSupportBeforeEstimation) {
  PairConfig scene;
  scene.outlier_fraction = 0.0;
  scene.noise_pixels = 0.0;
  scene.count = 12;
  const SyntheticPair pair = makePair(scene);
  // Twelve correspondences whose weights sum to 7.5.
  std::vector<CorrespondenceEvidence> evidence(12, CorrespondenceEvidence{kFiducial, 0.625, 1});
  for (std::size_t i = 0; i < evidence.size(); ++i) {
    evidence[i].semantic_group = 1 + i;
  }
  RelativePoseConfig config = configFor(pair);
  config.min_inliers = 8;
  EXPECT_EQ(estimateRelativePose(pair.normalized, config, evidence).reason, "INSUFFICIENT_WEIGHTED_CORRESPONDENCES");
  EXPECT_EQ(estimateRelativePoseBearings(pair.bearings, config, evidence).reason,
            "INSUFFICIENT_WEIGHTED_CORRESPONDENCES");
  config.min_inliers = 7;
  const RelativePoseResult proceeds = estimateRelativePose(pair.normalized, config, evidence);
  EXPECT_NE(proceeds.reason, "INSUFFICIENT_WEIGHTED_CORRESPONDENCES");
  EXPECT_TRUE(proceeds.success) << proceeds.reason;
  EXPECT_DOUBLE_EQ(proceeds.inlier_weight, 0.625 * proceeds.inlier_count);
  EXPECT_EQ(proceeds.inlier_fiducial_groups, static_cast<std::uint64_t>(proceeds.inlier_count));
}

TEST(RelativePoseTest, WeightedEvidenceRecoversThePoseAndCountsGroups) {
  const SyntheticPair pair = makePair(PairConfig{});
  const std::vector<CorrespondenceEvidence> evidence = fiducialEvidence(pair.normalized.size());
  const RelativePoseConfig config = configFor(pair);
  const RelativePoseResult normalized = estimateRelativePose(pair.normalized, config, evidence);
  ASSERT_TRUE(normalized.success) << normalized.reason;
  EXPECT_LT(rotationErrorDegrees(normalized.rotation, pair.rotation), 0.5);
  EXPECT_GT(normalized.inlier_weight, normalized.inlier_count);
  EXPECT_GT(normalized.inlier_fiducial_groups, 15U);
  EXPECT_LT(normalized.inlier_weight_ratio, 1.0);

  const RelativePoseResult bearings = estimateRelativePoseBearings(pair.bearings, config, evidence);
  expectRecovered(bearings, pair, 0.1);
  EXPECT_GT(bearings.inlier_fiducial_groups, 15U);
  std::vector<std::uint8_t> mask(evidence.size(), 0U);
  for (const std::int32_t index : bearings.inliers) {
    mask[static_cast<std::size_t>(index)] = 1U;
  }
  EXPECT_DOUBLE_EQ(bearings.inlier_weight, inlierEvidenceWeight(evidence, mask));
  EXPECT_DOUBLE_EQ(bearings.inlier_weight_ratio, bearings.inlier_weight / totalEvidenceWeight(evidence));
}

TEST(RelativePoseTest, TooFewFiducialGroups) {
  const SyntheticPair pair = makePair(PairConfig{});
  const std::vector<CorrespondenceEvidence> evidence = fiducialEvidence(pair.normalized.size());
  RelativePoseConfig config = configFor(pair);
  config.minimum_inlier_fiducial_groups = 1000;
  // The weighted fundamental RANSAC drops every hypothesis short of the groups.
  EXPECT_EQ(estimateRelativePose(pair.normalized, config, evidence).reason,
            "WEIGHTED_ESSENTIAL_MATRIX_FAILED:WEIGHTED_F_ESTIMATION_FAILED");
  const RelativePoseResult bearings = estimateRelativePoseBearings(pair.bearings, config, evidence);
  EXPECT_FALSE(bearings.success);
  EXPECT_EQ(bearings.reason, "INSUFFICIENT_DISTINCT_FIDUCIAL_INLIERS");
  EXPECT_LT(rotationErrorDegrees(bearings.rotation, pair.rotation), 0.1) << "the pose stays filled";

  // Unweighted input has no fiducial groups at all.
  config.minimum_inlier_fiducial_groups = 4;
  const RelativePoseResult plain = estimateRelativePoseBearings(pair.bearings, config);
  EXPECT_EQ(plain.reason, "INSUFFICIENT_DISTINCT_FIDUCIAL_INLIERS");
  EXPECT_GT(plain.inlier_count, 100);
}

TEST(RelativePoseTest, TooLittleInlierWeightKeepsThePose) {
  const SyntheticPair pair = makePair(PairConfig{});
  std::vector<CorrespondenceEvidence> evidence = fiducialEvidence(pair.normalized.size());
  RelativePoseConfig config = configFor(pair);
  // The outliers carry most of the weight, so the inliers cannot reach it.
  double outlier_weight = 0.0;
  for (std::size_t i = 0; i < evidence.size(); ++i) {
    if (pair.outlier[i]) {
      evidence[i] = {kFiducial, 40.0, 500 + i};
      outlier_weight += 40.0;
    }
  }
  config.min_inliers = static_cast<std::int32_t>(outlier_weight);
  const RelativePoseResult result = estimateRelativePose(pair.normalized, config, evidence);
  ASSERT_EQ(result.reason, "INSUFFICIENT_WEIGHTED_INLIERS");
  EXPECT_FALSE(result.success);
  EXPECT_GT(result.inlier_count, 0);
  EXPECT_FALSE(result.inliers.empty());
  EXPECT_NE(result.rotation, (Matrix3{1, 0, 0, 0, 1, 0, 0, 0, 1}));
}

TEST(RelativePoseTest, BrokenPreconditions) {
  const SyntheticPair pair = makePair(PairConfig{});
  const RelativePoseConfig config = configFor(pair);
  const std::vector<CorrespondenceEvidence> short_evidence = fiducialEvidence(pair.normalized.size() - 1);
  EXPECT_EQ(halvestra::testing::assertCondition([&] { estimateRelativePose(pair.normalized, config, short_evidence); }),
            "evidence.size() == correspondences.size()");
  EXPECT_EQ(halvestra::testing::assertCondition([&] { estimateRelativePoseBearings(pair.bearings, config, short_evidence); }),
            "evidence.size() == correspondences.size()");
  // Natural evidence of the wrong length is refused by the bearing estimator too.
  const std::vector<CorrespondenceEvidence> short_naturals(3);
  EXPECT_EQ(halvestra::testing::assertCondition([&] { estimateRelativePoseBearings(pair.bearings, config, short_naturals); }),
            "evidence.size() == correspondences.size()");

  const char* const config_condition =
      "config.ransac_max_iterations > 0 && std::isfinite(config.ransac_threshold_normalized) && "
      "config.ransac_threshold_normalized > 0.0 && std::isfinite(config.ransac_confidence) && "
      "config.ransac_confidence > 0.0 && config.ransac_confidence < 1.0";
  for (int field = 0; field < 4; ++field) {
    RelativePoseConfig bad = config;
    if (field == 0) bad.ransac_max_iterations = 0;
    if (field == 1) bad.ransac_threshold_normalized = 0.0;
    if (field == 2) bad.ransac_confidence = 1.0;
    if (field == 3) bad.ransac_threshold_normalized = std::numeric_limits<double>::quiet_NaN();
    halvestra::testing::expectRaise([&] { estimateRelativePoseBearings(pair.bearings, bad); }, config_condition);
  }

  std::vector<BearingCorrespondence> zero = pair.bearings;
  zero[5].b = {0.0, 0.0, 0.0};
  EXPECT_NE(halvestra::testing::expectRaise([&] { estimateRelativePoseBearings(zero, config); },
                                 "std::isfinite(norm) && norm > 1e-12")
                .find("5 0"),
            std::string::npos);
}

// ---------------------------------------------------------------------------------------------------
// The bearing RANSAC loop

TEST(RelativePoseBearingsTest, BackendLabel) {
  EXPECT_EQ(centralRelativePoseBackendName(), "opengv_nister_owned_ransac");
  EXPECT_EQ(centralRelativePoseBackendName().size(), 26U);
  EXPECT_TRUE(centralRelativePoseBackendAvailable());
}

TEST(RelativePoseBearingsTest, SkippedSamplesStillCount) {
  const SyntheticPair pair = makePair(PairConfig{});
  std::vector<CorrespondenceEvidence> evidence(pair.bearings.size());
  evidence[0] = {kFiducial, 2.0, 7};  // one fiducial: no sample covers two groups
  RelativePoseConfig config = configFor(pair);
  config.ransac_max_iterations = 25;
  config.minimum_sample_fiducial_groups = 2;
  const RelativePoseResult result = estimateRelativePoseBearings(pair.bearings, config, evidence);
  EXPECT_EQ(result.iterations, 25);
  EXPECT_EQ(result.reason, "ESSENTIAL_MATRIX_FAILED");
  EXPECT_EQ(result.inlier_count, 0);
}

TEST(RelativePoseBearingsTest, PerfectDataStopsAtOnce) {
  PairConfig scene;
  scene.outlier_fraction = 0.0;
  scene.noise_pixels = 0.0;
  const SyntheticPair pair = makePair(scene);
  const RelativePoseResult result = estimateRelativePoseBearings(pair.bearings, configFor(pair));
  ASSERT_TRUE(result.success) << result.reason;
  EXPECT_EQ(result.iterations, 1);
  EXPECT_EQ(result.inlier_count, static_cast<std::int32_t>(pair.bearings.size()));
  EXPECT_LT(rotationErrorDegrees(result.rotation, pair.rotation), 1e-6);
  EXPECT_LT(directionErrorDegrees(result.translation, pair.translation), 1e-5);
}

TEST(RelativePoseBearingsTest, HugeIterationEstimatesAreLoggedAndLeaveTheLimit) {
  // Unrelated directions: the best model holds little more than its own sample, so the required
  // iterations far exceed the int32 range.
  testing::SceneRandom random(3);
  std::vector<BearingCorrespondence> noise(160);
  for (BearingCorrespondence& correspondence : noise) {
    correspondence.a = {random.uniform(-1.0, 1.0), random.uniform(-1.0, 1.0), 1.0};
    correspondence.b = {random.uniform(-1.0, 1.0), random.uniform(-1.0, 1.0), 1.0};
  }
  RelativePoseConfig config;
  config.ransac_threshold_normalized = 0.001;
  config.ransac_max_iterations = 30;
  std::vector<std::string> lines;
  RelativePoseResult result;
  {
    ScopedSfmLogCapture sink([&](std::string_view line) { lines.emplace_back(line); });
    result = estimateRelativePoseBearings(noise, config);
  }
  EXPECT_EQ(result.iterations, 30);
  EXPECT_GE(result.oversized_estimates, 1);
  EXPECT_FALSE(result.success);
  ASSERT_EQ(lines.size(), 1U);
  const std::string expected_start =
      "[central-relative-ransac] adaptive_limit_policy=bounded_before_cast correspondences=160 "
      "configured_max_iterations=30 iterations=30 oversized_estimates=" +
      std::to_string(result.oversized_estimates) + " best_inliers=";
  EXPECT_EQ(lines[0].substr(0, expected_start.size()), expected_start);
  EXPECT_NE(lines[0].find(" confidence=0.999 threshold_normalized=0.001 seed=2391 elapsed_ms="), std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[0].back(), '\n');
}

// ---------------------------------------------------------------------------------------------------
// Real photos with surveyed cameras, matched with OpenCV's SIFT and a ratio test as a yardstick.

const std::filesystem::path kDataDir = HALVESTRA_TEST_DATA_DIR;

using testing::SurveyedPair;

class RelativePoseRealPairsTest : public ::testing::Test {
 protected:
  static const std::vector<SurveyedPair>& pairs() {
    static const std::vector<SurveyedPair> matched = [] {
      std::vector<SurveyedPair> all;
      all.push_back(testing::matchSurveyedPair(kDataDir, "fountain-p11", "0000", "0001"));
      all.push_back(testing::matchSurveyedPair(kDataDir, "fountain-p11", "0004", "0005"));
      all.push_back(testing::matchSurveyedPair(kDataDir, "herzjesu-p8", "0005", "0006"));
      return all;
    }();
    return matched;
  }
};

TEST_F(RelativePoseRealPairsTest, RecoversTheSurveyedRelativeRotation) {
  RelativePoseConfig config;
  config.min_inliers = 8;
  config.ransac_threshold_normalized = 0.001;  // about 1.4 pixels
  config.ransac_confidence = 0.999;
  config.ransac_max_iterations = 1000;
  config.ransac_seed = 2391;
  for (const SurveyedPair& pair : pairs()) {
    ASSERT_GT(pair.normalized.size(), 1000U) << pair.name;
    const Matrix3 surveyed = pair.relativeRotation();
    const Vector3 direction = pair.translationDirection();
    struct Run {
      const char* name;
      RelativePoseResult result;
    };
    RelativePoseConfig usac = config;
    usac.use_usac = true;
    const Run runs[] = {{"normalized", estimateRelativePose(pair.normalized, config)},
                        {"normalized usac", estimateRelativePose(pair.normalized, usac)},
                        {"bearings", estimateRelativePoseBearings(pair.bearings, config)}};
    std::cout << pair.name << ": " << pair.normalized.size() << " matches;";
    for (const Run& run : runs) {
      ASSERT_TRUE(run.result.success) << pair.name << " " << run.name << " " << run.result.reason;
      const double error = rotationErrorDegrees(run.result.rotation, surveyed);
      EXPECT_LT(error, 0.5) << pair.name << " " << run.name;
      EXPECT_LT(directionErrorDegrees(run.result.translation, direction), 5.0) << pair.name << " " << run.name;
      EXPECT_GT(run.result.inlier_ratio, 0.8) << pair.name << " " << run.name;
      std::cout << " " << run.name << " " << error << " degrees (" << run.result.inlier_count << " inliers)";
    }
    std::cout << "\n";
  }
}

}  // namespace
}  // namespace halvestra::algorithms::sfm
