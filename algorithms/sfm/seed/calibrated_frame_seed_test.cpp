#include "algorithms/sfm/seed/calibrated_frame_seed.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "algorithms/sfm/core/sfm_log_line.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {
namespace {

// A distorted frame camera with its principal point in pixels from the top-left corner.
CentralCameraCalibration distortedCamera(double f, double k1) {
  CentralCameraCalibration camera;
  camera.width = 1000;
  camera.height = 750;
  camera.f = f;
  camera.cx = 507.0;
  camera.cy = 371.0;
  camera.b1 = 2.0;
  camera.k1 = k1;
  camera.p1 = 1e-4;
  return camera;
}

double angleOf(const geometry::Matrix3& a, const geometry::Matrix3& b) {
  double trace = 0.0;  // of a b^T
  for (int i = 0; i < 9; ++i) {
    trace += a[i] * b[i];
  }
  return std::acos(std::clamp((trace - 1.0) / 2.0, -1.0, 1.0)) * 180.0 / M_PI;
}

// Points 4 to 9 units ahead of camera a, seen by camera b at x_b = R x_a + t (R: 10 degrees about y).
struct CalibratedPair {
  CentralCameraCalibration camera_a = distortedCamera(900.0, -0.08);
  CentralCameraCalibration camera_b = distortedCamera(950.0, 0.05);
  geometry::Matrix3 rotation{};
  std::array<double, 3> translation{-1.0, 0.1, 0.05};
  std::vector<geometry::Point2> pixels_a;
  std::vector<geometry::Point2> pixels_b;

  explicit CalibratedPair(std::size_t count) {
    const double angle = 10.0 * M_PI / 180.0;
    rotation = {std::cos(angle), 0.0, std::sin(angle), 0.0, 1.0, 0.0, -std::sin(angle), 0.0, std::cos(angle)};
    std::mt19937_64 random(11);
    std::uniform_real_distribution<double> lateral(-1.5, 1.5);
    std::uniform_real_distribution<double> depth(4.0, 9.0);
    const FrameCalibrationParameters ia = makeFrameCalibrationParameters(camera_a);
    const FrameCalibrationParameters ib = makeFrameCalibrationParameters(camera_b);
    while (pixels_a.size() < count) {
      const double x[3] = {lateral(random), lateral(random) * 0.7, depth(random)};
      double xb[3];
      for (int r = 0; r < 3; ++r) {
        xb[r] = rotation[r * 3] * x[0] + rotation[r * 3 + 1] * x[1] + rotation[r * 3 + 2] * x[2] + translation[r];
      }
      geometry::Point2 a{};
      geometry::Point2 b{};
      projectNormalizedFramePoint(x[0] / x[2], x[1] / x[2], ia.data(), &a[0], &a[1]);
      projectNormalizedFramePoint(xb[0] / xb[2], xb[1] / xb[2], ib.data(), &b[0], &b[1]);
      pixels_a.push_back(a);
      pixels_b.push_back(b);
    }
  }
};

std::vector<CorrespondenceEvidence> fiducialEvidence(std::size_t count, std::uint64_t groups) {
  std::vector<CorrespondenceEvidence> evidence(count);
  for (std::size_t i = 0; i < count; ++i) {
    evidence[i] = {CorrespondenceEvidenceSource::FiducialGeometry, 20.0, 1 + i % groups};
  }
  return evidence;
}

TEST(CalibratedFrameSeedTest, RecoversTheDistortedPairAndVerifiesEveryRowInPixels) {
  const CalibratedPair pair(120);
  std::vector<std::string> lines;
  std::mutex mutex;
  const ScopedSfmLogSink capture([&](std::string_view line) {
    const std::lock_guard lock(mutex);
    lines.emplace_back(line);
  });
  const CalibratedFrameSeed seed = estimateCalibratedFrameSeed(pair.pixels_a, pair.pixels_b, pair.camera_a, pair.camera_b, {});
  ASSERT_EQ(seed.failure, "");
  EXPECT_LT(angleOf(seed.rotation, pair.rotation), 0.01);
  const double norm = std::hypot(pair.translation[0], pair.translation[1], pair.translation[2]);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(seed.translation[i], pair.translation[i] / norm, 1e-3);
  }
  EXPECT_EQ(seed.inlier_count, 120U);
  EXPECT_EQ(seed.verified_rows.size(), 120U);
  EXPECT_EQ(seed.verified_points.points.size(), 120U);
  EXPECT_EQ(seed.verified_points.point_count, 120U);
  EXPECT_EQ(seed.verified_points.positive_depth_count, 120U);
  EXPECT_EQ(seed.weighted_support, 120.0);
  EXPECT_LT(seed.verified_points.p95_reprojection_error, 0.01);
  EXPECT_EQ(seed.angular_mask_inliers, 120);
  EXPECT_EQ(seed.unprojection_rejected + seed.invalid_depth_or_numeric + seed.pixel_rejected, 0);
  // Points live in camera a's frame at the scale of a unit baseline.
  const auto& first = seed.verified_points.points.front();
  EXPECT_GT(first.z * norm, 4.0 - 1e-6);
  EXPECT_LT(first.z * norm, 9.0 + 1e-6);
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0].rfind("[calibrated-frame-seed] backend=opengv_nister_owned_ransac input=120 invertible=120 "
                           "unprojection_rejected=0 angular_mask_inliers=120 verified=120 weighted_support=120 "
                           "invalid_depth_or_numeric=0 pixel_rejected=0 mean_pixel_gate=3 normalized_threshold=",
                           0),
            0U)
      << lines[0];
  EXPECT_NE(lines[0].find(" tag_dependent=0 final_four_tag_check=1 ransac_iterations="), std::string::npos);
  EXPECT_NE(lines[0].find(" failure= fallback=0 seed=2391 elapsed_ms="), std::string::npos);
}

TEST(CalibratedFrameSeedTest, OutliersAndPixelsThatDoNotUndistortAreCountedNotVerified) {
  CalibratedPair pair(60);
  // Rows 3 and 17 are moved off their epipolar lines; row 40's pixel in image a is finite but so far out
  // that the distortion cannot be inverted there.
  pair.pixels_b[3][1] += 40.0;
  pair.pixels_b[17][0] -= 35.0;
  pair.pixels_b[17][1] += 25.0;
  pair.pixels_a[40] = {1e300, -1e300};
  const CalibratedFrameSeed seed = estimateCalibratedFrameSeed(pair.pixels_a, pair.pixels_b, pair.camera_a, pair.camera_b, {});
  ASSERT_EQ(seed.failure, "");
  EXPECT_EQ(seed.unprojection_rejected, 1);
  EXPECT_EQ(seed.inlier_mask[40], 0);
  EXPECT_EQ(seed.inlier_mask[3], 0);
  EXPECT_EQ(seed.inlier_mask[17], 0);
  EXPECT_EQ(seed.pixel_rejected + seed.invalid_depth_or_numeric, 2);
  EXPECT_EQ(seed.inlier_count, 57U);
  for (std::size_t k = 0; k < seed.verified_rows.size(); ++k) {
    EXPECT_EQ(seed.inlier_mask[seed.verified_rows[k]], 1);
    EXPECT_LE(seed.verified_points.reprojection_errors[k], kCalibratedFrameSeedPixelGate);
  }
}

TEST(CalibratedFrameSeedTest, TagDependentPosesNeedFourDistinctTags) {
  const CalibratedPair small(9);
  // Nine natural rows are tag-dependent: natural evidence cannot supply four tags.
  EXPECT_EQ(estimateCalibratedFrameSeed(small.pixels_a, small.pixels_b, small.camera_a, small.camera_b, {}).failure,
            "INSUFFICIENT_DISTINCT_FIDUCIAL_INLIERS");
  const CalibratedPair ten(10);
  EXPECT_EQ(estimateCalibratedFrameSeed(ten.pixels_a, ten.pixels_b, ten.camera_a, ten.camera_b, {}).failure, "");

  const CalibratedPair pair(40);
  const std::vector<CorrespondenceEvidence> four = fiducialEvidence(40, 4);
  const CalibratedFrameSeed tagged = estimateCalibratedFrameSeed(pair.pixels_a, pair.pixels_b, pair.camera_a, pair.camera_b, four);
  EXPECT_EQ(tagged.failure, "");
  EXPECT_EQ(tagged.weighted_support, 40 * 20.0);
  // With three tags no minimal sample covers four: the relative pose finds no hypothesis at all.
  const std::vector<CorrespondenceEvidence> three = fiducialEvidence(40, 3);
  const CalibratedFrameSeed short_of_tags =
      estimateCalibratedFrameSeed(pair.pixels_a, pair.pixels_b, pair.camera_a, pair.camera_b, three);
  EXPECT_EQ(short_of_tags.failure, "ESSENTIAL_MATRIX_FAILED");
  EXPECT_TRUE(short_of_tags.verified_rows.empty());
  EXPECT_EQ(short_of_tags.rotation, (geometry::Matrix3{1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0}));
}

TEST(CalibratedFrameSeedTest, BrokenInputsRaise) {
  const CalibratedPair pair(12);
  const std::span<const geometry::Point2> shorter(pair.pixels_b.data(), 11);
  EXPECT_THROW(estimateCalibratedFrameSeed(pair.pixels_a, shorter, pair.camera_a, pair.camera_b, {}),
               base::rassert::RuntimeAssertError);
  const std::vector<CorrespondenceEvidence> evidence(5);
  EXPECT_THROW(estimateCalibratedFrameSeed(pair.pixels_a, pair.pixels_b, pair.camera_a, pair.camera_b, evidence),
               base::rassert::RuntimeAssertError);
  CentralCameraCalibration fisheye = pair.camera_b;
  fisheye.projection = CentralCameraProjection::Equidistant;
  CentralCameraCalibration folded = pair.camera_b;
  folded.b1 = -folded.f;
  CentralCameraCalibration unfinite = pair.camera_b;
  unfinite.p4 = std::numeric_limits<double>::infinity();
  for (const CentralCameraCalibration& invalid : {fisheye, folded, unfinite}) {
    EXPECT_FALSE(validCalibratedFrameSeedCalibration(invalid));
    EXPECT_THROW(estimateCalibratedFrameSeed(pair.pixels_a, pair.pixels_b, pair.camera_a, invalid, {}),
                 base::rassert::RuntimeAssertError);
  }
  std::vector<geometry::Point2> not_a_number = pair.pixels_a;
  not_a_number[2][1] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_THROW(estimateCalibratedFrameSeed(not_a_number, pair.pixels_b, pair.camera_a, pair.camera_b, {}),
               base::rassert::RuntimeAssertError);
  // A camera without a size (the pinhole fallback of the seed) is valid.
  CentralCameraCalibration sizeless = pair.camera_a;
  sizeless.width = 0;
  sizeless.height = 0;
  EXPECT_TRUE(validCalibratedFrameSeedCalibration(sizeless));
}

}  // namespace
}  // namespace halvestra::algorithms::sfm
