#include "algorithms/sfm/calibration/square_tag_calibration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "algorithms/sfm/core/testing/synthetic_scene.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {
namespace {

using base::rassert::RuntimeAssertError;

constexpr std::int32_t kTag36h11 = 3;

CentralCameraCalibration prior(double f, std::int32_t width = 1600, std::int32_t height = 1200) {
  CentralCameraCalibration calibration;
  calibration.width = width;
  calibration.height = height;
  calibration.f = f;
  calibration.cx = 0.5 * width;
  calibration.cy = 0.5 * height;
  return calibration;
}

// Tags of side 1 seen by a camera with focal f and radial k1 (principal point at the image centre):
// tag_count identities, each seen in image_count images at a random tilted pose, with Gaussian noise.
// Only views whose corners all land inside the image at an undistorted radius below max_radius are kept.
std::vector<SquareTagObservation> syntheticTags(double f, double k1, int tag_count, int image_count, double noise,
                                                std::uint64_t seed, double max_radius = 1.2) {
  testing::SceneRandom random(seed);
  std::vector<SquareTagObservation> out;
  const double width = 1600.0;
  const double height = 1200.0;
  const std::array<std::array<double, 3>, 4> square{{{-0.5, -0.5, 0.0}, {0.5, -0.5, 0.0}, {0.5, 0.5, 0.0}, {-0.5, 0.5, 0.0}}};
  for (int tag = 0; tag < tag_count; ++tag) {
    for (int image = 0; image < image_count; ++image) {
      for (int attempt = 0; attempt < 1000; ++attempt) {
        // Rotation: tilt up to 50 degrees about a random horizontal axis, then a random roll.
        const double tilt = random.uniform(0.35, 0.9);
        const double heading = random.uniform(0.0, 2.0 * M_PI);
        const double roll = random.uniform(0.0, 2.0 * M_PI);
        const std::array<double, 4> q_roll{std::cos(roll / 2), 0.0, 0.0, std::sin(roll / 2)};
        const std::array<double, 4> q_tilt{std::cos(tilt / 2), std::cos(heading) * std::sin(tilt / 2),
                                           std::sin(heading) * std::sin(tilt / 2), 0.0};
        const std::array<double, 9> r = testing::rotationFromQuaternion(testing::quaternionProduct(q_tilt, q_roll));
        const double depth = random.uniform(3.0, 7.0);
        const std::array<double, 3> t{random.uniform(-0.7, 0.7) * depth, random.uniform(-0.5, 0.5) * depth, depth};
        SquareTagObservation observation;
        observation.family = kTag36h11;
        observation.tag_id = tag;
        observation.image_index = static_cast<std::uint64_t>(image);
        bool ok = true;
        for (std::size_t c = 0; c < 4; ++c) {
          const auto& p = square[c];
          const double x = r[0] * p[0] + r[1] * p[1] + t[0];
          const double y = r[3] * p[0] + r[4] * p[1] + t[1];
          const double z = r[6] * p[0] + r[7] * p[1] + t[2];
          const double xn = x / z;
          const double yn = y / z;
          const double r2 = xn * xn + yn * yn;
          const double scale = 1.0 + k1 * r2;
          const double u = f * xn * scale + 0.5 * width + noise * random.gaussian();
          const double v = f * yn * scale + 0.5 * height + noise * random.gaussian();
          ok = ok && z > 0.0 && std::sqrt(r2) < max_radius && u >= 0.0 && u < width && v >= 0.0 && v < height;
          observation.corners[c] = {u, v};
        }
        if (ok) {
          out.push_back(observation);
          break;
        }
      }
    }
  }
  return out;
}

TEST(SquareTagCalibrationTest, RecoversFocalAndRadialFromSyntheticTags) {
  const double true_f = 1000.0;
  const double true_k1 = 0.1;
  const CentralCameraCalibration initial = prior(true_f / (1.1 * 1.1));
  const std::vector<SquareTagObservation> tags = syntheticTags(true_f, true_k1, 8, 5, 0.1, 3);
  ASSERT_EQ(tags.size(), 40U);
  const SquareTagCalibrationResult result = calibrateFromSquareTags(initial, tags);
  ASSERT_TRUE(result.accepted) << policySummary(result);
  EXPECT_EQ(result.reason, "ACCEPTED_COHERENT_F_K1");
  EXPECT_NEAR(result.calibration.f, true_f, 0.01 * true_f);
  EXPECT_NEAR(result.calibration.k1, true_k1, 0.01);
  EXPECT_EQ(result.winner.exponent, 2);
  EXPECT_EQ(result.input, 40U);
  EXPECT_EQ(result.admitted, 40U);
  EXPECT_EQ(result.fold_observations, (std::array<std::uint64_t, 3>{40, 20, 20}));
  EXPECT_EQ(result.fold_identities, (std::array<std::uint64_t, 3>{8, 4, 4}));
  ASSERT_EQ(result.profile.size(), 91U);
  EXPECT_EQ(result.profile.front().exponent, -8);
  EXPECT_EQ(result.profile.front().k1, -0.2);
  EXPECT_EQ(result.profile.back().exponent, 4);
  EXPECT_EQ(result.profile.back().k1, 0.8);
  for (std::size_t fold = 0; fold < 3; ++fold) {
    EXPECT_EQ(result.fold_confidence_exponents[fold], (std::vector<std::int32_t>{2})) << fold;
    EXPECT_GE(result.fold_confidence_delta_sse[fold], 0.0625 * 3.841);
  }
  // Everything else of the input calibration is kept.
  EXPECT_EQ(result.calibration.cx, initial.cx);
  EXPECT_EQ(result.calibration.width, initial.width);
  const std::string summary = policySummary(result);
  EXPECT_NE(summary.find("policy=owner_square_profile_f_k1_v1 accepted=1 reason=ACCEPTED_COHERENT_F_K1 input=40 "),
            std::string::npos);
  EXPECT_NE(summary.find(" noise_floor_px=0.25 profile_cutoff=3.8410000000000002 min_identities_per_fold=3 "),
            std::string::npos);
  EXPECT_NE(summary.find(" pose_iterations=40 pose_epsilon=1e-10 pose_branches=both_IPPE"), std::string::npos);
  EXPECT_NE(summary.find(" fold1_confidence_exponents=2, fold2_observations=20"), std::string::npos);
}

TEST(SquareTagCalibrationTest, IncoherentProfilesKeepTheInput) {
  struct Case {
    const char* name;
    double true_f;
    double true_k1;
    double initial_f;
    const char* reason_part;
  };
  const std::vector<Case> cases{
      {"winner at the grid's top", 1000.0, 0.1, 1000.0 / std::pow(1.1, 4), "GRID_BOUNDARY"},
      {"winner at the largest radial value", 1000.0, 0.8, 1000.0 / 1.21, "GRID_BOUNDARY"},
      {"initial focal already right", 1000.0, 0.1, 1000.0, "fold0:INITIAL_NOT_EXCLUDED"},
      {"distortion folds over before the corners", 700.0, -0.1, 700.0 / 1.21, "NONINVERTIBLE_IMAGE_DOMAIN"},
  };
  for (const Case& c : cases) {
    const CentralCameraCalibration initial = prior(c.initial_f);
    const SquareTagCalibrationResult result =
        calibrateFromSquareTags(initial, syntheticTags(c.true_f, c.true_k1, 6, 3, 0.1, 9, 0.9));
    EXPECT_FALSE(result.accepted) << c.name;
    EXPECT_NE(result.reason.find(c.reason_part), std::string::npos) << c.name << ": " << result.reason;
    EXPECT_EQ(result.calibration, initial) << c.name;
  }
}

TEST(SquareTagCalibrationTest, UnsupportedPriorsAreKeptWithoutLookingAtTags) {
  CentralCameraCalibration off_centre = prior(900.0);
  off_centre.cx += 0.5;
  CentralCameraCalibration distorted = prior(900.0);
  distorted.p4 = 1e-9;
  CentralCameraCalibration fisheye = prior(900.0);
  fisheye.projection = CentralCameraProjection::Equidistant;
  for (const CentralCameraCalibration& initial : {off_centre, distorted, fisheye}) {
    const SquareTagCalibrationResult result = calibrateFromSquareTags(initial, syntheticTags(1000.0, 0.1, 6, 2, 0.0, 1));
    EXPECT_EQ(result.reason, "UNSUPPORTED_PRIOR_KEEP_INPUT");
    EXPECT_EQ(result.admitted, 0U);
    EXPECT_TRUE(result.profile.empty());
    EXPECT_EQ(result.calibration, initial);
  }
  CentralCameraCalibration empty = prior(900.0, 0, 1200);
  EXPECT_THROW(calibrateFromSquareTags(empty, {}), RuntimeAssertError);
  CentralCameraCalibration no_focal = prior(std::nan(""));
  EXPECT_THROW(calibrateFromSquareTags(no_focal, {}), RuntimeAssertError);
}

TEST(SquareTagCalibrationTest, AdmissionCountsDuplicatesInvalidQuadsAndIdentities) {
  std::vector<SquareTagObservation> tags = syntheticTags(1000.0, 0.0, 6, 2, 0.0, 4);
  ASSERT_EQ(tags.size(), 12U);  // tags 0..5 in images 0 and 1: three even and three odd identities
  const CentralCameraCalibration initial = prior(1000.0 / 1.21);
  {
    const SquareTagCalibrationResult result = calibrateFromSquareTags(initial, tags);
    EXPECT_NE(result.reason, "INSUFFICIENT_INDEPENDENT_SQUARES_KEEP_INPUT");
    EXPECT_EQ(result.fold_identities, (std::array<std::uint64_t, 3>{6, 3, 3}));
  }
  // Tag 0 seen twice in image 1: every observation of tag 0 goes, and two even identities are too few.
  std::vector<SquareTagObservation> duplicated = tags;
  duplicated.push_back(tags[1]);
  {
    const SquareTagCalibrationResult result = calibrateFromSquareTags(initial, duplicated);
    EXPECT_EQ(result.duplicate, 3U);
    EXPECT_EQ(result.admitted, 10U);
    EXPECT_EQ(result.reason, "INSUFFICIENT_INDEPENDENT_SQUARES_KEEP_INPUT");
    EXPECT_EQ(result.fold_identities, (std::array<std::uint64_t, 3>{5, 2, 3}));
  }
  // Invalid observations: a QR and a circular family, unknown family, a corner on the right border, a
  // reflex corner, a repeated corner and an area below one square pixel.
  SquareTagObservation good = tags[0];
  good.image_index = 7;
  std::vector<SquareTagObservation> invalid;
  for (const std::int32_t family : {25, 22, 26}) {
    SquareTagObservation o = good;
    o.family = family;
    invalid.push_back(o);
  }
  SquareTagObservation border = good;
  border.corners[1][0] = 1600.0;
  SquareTagObservation reflex = good;
  reflex.corners = {{{100, 100}, {200, 100}, {120, 120}, {100, 200}}};
  SquareTagObservation repeated = good;
  repeated.corners[2] = repeated.corners[1];
  SquareTagObservation tiny = good;
  tiny.corners = {{{100, 100}, {100.9, 100}, {100.9, 100.9}, {100, 100.9}}};
  invalid.insert(invalid.end(), {border, reflex, repeated, tiny});
  for (std::size_t i = 0; i < invalid.size(); ++i) {
    invalid[i].image_index = 7 + i;  // one image each, so none of them is a duplicate
  }
  std::vector<SquareTagObservation> with_invalid = tags;
  with_invalid.insert(with_invalid.end(), invalid.begin(), invalid.end());
  const SquareTagCalibrationResult result = calibrateFromSquareTags(initial, with_invalid);
  EXPECT_EQ(result.invalid, invalid.size());
  EXPECT_EQ(result.admitted, 12U);
  // The same quadrilateral in the other winding is valid.
  SquareTagObservation reversed = good;
  reversed.image_index = 30;
  std::reverse(reversed.corners.begin(), reversed.corners.end());
  std::vector<SquareTagObservation> with_reversed = tags;
  with_reversed.push_back(reversed);
  EXPECT_EQ(calibrateFromSquareTags(initial, with_reversed).admitted, 13U);
}

TEST(SquareTagCalibrationTest, ConfidenceCutOffHasANoiseFloor) {
  EXPECT_DOUBLE_EQ(squareTagConfidenceDelta(1.0, 3), 0.25 * 3.841);   // variance 1.0 / 4
  EXPECT_DOUBLE_EQ(squareTagConfidenceDelta(0.2, 3), 0.0625 * 3.841);  // 0.05 raised to the floor
  EXPECT_DOUBLE_EQ(squareTagConfidenceDelta(0.5, 0), 0.5 * 3.841);     // never divided by less than one
}

TEST(SquareTagCalibrationTest, PoseEliminatedErrorIsZeroForAnExactTagAndInfiniteForGarbage) {
  const std::vector<SquareTagObservation> tags = syntheticTags(800.0, 0.0, 1, 1, 0.0, 2);
  ASSERT_EQ(tags.size(), 1U);
  const std::array<double, 9> k{800.0, 0.0, 800.0, 0.0, 800.0, 600.0, 0.0, 0.0, 1.0};
  EXPECT_LT(poseEliminatedError(tags[0], k, {}), 1e-6);
  EXPECT_GT(poseEliminatedError(tags[0], {1100.0, 0.0, 800.0, 0.0, 1100.0, 600.0, 0.0, 0.0, 1.0}, {}), 1e-3);
}

}  // namespace
}  // namespace halvestra::algorithms::sfm
