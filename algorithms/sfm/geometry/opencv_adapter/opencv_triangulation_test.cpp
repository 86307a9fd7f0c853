#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "algorithms/sfm/geometry/opencv_adapter/opencv_geometry_adapter.h"
#include "algorithms/sfm/geometry/testing/geometry_test_fixture.h"

namespace halvestra::algorithms::sfm::geometry {
namespace {

constexpr Matrix34 kIdentityView{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
constexpr Matrix34 kShiftedView{1, 0, 0, -1, 0, 1, 0, 0, 0, 0, 1, 0};  // camera centre at x = 1

TEST(TwoViewTriangulationTest, ExactPointInFront) {
  const std::vector<Point2> first{{0.0, 0.0}};
  const std::vector<Point2> second{{-0.2, 0.0}};  // (0, 0, 5) seen from x = 1
  testing::expectSingleTriangulatedPoint(triangulatePoints(kIdentityView, kShiftedView, first, second), 0.0, 0.0,
                                         5.0, 1e-9, 1e-12);
}

TEST(TwoViewTriangulationTest, PointBehindTheFirstViewGetsNoError) {
  // (0, 0, -5): seen at (0, 0) and, from x = 1, at (-1/-5, 0) = (0.2, 0).
  const std::vector<Point2> first{{0.0, 0.0}, {0.1, 0.05}};
  const std::vector<Point2> second{{0.2, 0.0}, {-0.1, 0.05}};  // the second point lies at z = 5
  const TriangulationResult result = triangulatePoints(kIdentityView, kShiftedView, first, second);
  ASSERT_EQ(result.points.size(), 2U);
  EXPECT_NEAR(result.points[0].z, -5.0, 1e-9);
  EXPECT_NEAR(result.points[1].z, 5.0, 1e-9);
  EXPECT_EQ(result.positive_depth_count, 1U);
  EXPECT_EQ(result.reprojection_errors.size(), 1U);
}

TEST(TwoViewTriangulationTest, PixelProjectionsAndPercentiles) {
  testing::PinholePairConfig scene;
  scene.point_count = 3;
  scene.noise_pixels = 1.0;
  const testing::PinholePair pair = testing::makePinholePair(scene);
  const PinholeIntrinsics& k = pair.intrinsics;
  // P1 = K [I | 0], P2 = K [R | t].
  const Matrix34 p1{k.f, 0, k.cx, 0, 0, k.f, k.cy, 0, 0, 0, 1, 0};
  Matrix34 p2{};
  const Matrix3& r = pair.rotation;
  const std::array<double, 3>& t = pair.translation;
  for (int col = 0; col < 4; ++col) {
    const auto c = static_cast<std::size_t>(col);
    const double x = col < 3 ? r[c] : t[0];
    const double y = col < 3 ? r[3 + c] : t[1];
    const double z = col < 3 ? r[6 + c] : t[2];
    p2[c] = k.f * x + k.cx * z;
    p2[4 + c] = k.f * y + k.cy * z;
    p2[8 + c] = z;
  }
  const TriangulationResult result = triangulatePoints(p1, p2, pair.pixels_a, pair.pixels_b);
  ASSERT_EQ(result.reprojection_errors.size(), 3U);
  EXPECT_EQ(result.positive_depth_count, 3U);
  std::vector<double> sorted = result.reprojection_errors;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(result.median_reprojection_error, sorted[1]);
  EXPECT_EQ(result.p95_reprojection_error, sorted[2]);  // floor(2.85) = 2
  for (const double error : sorted) {
    EXPECT_LT(error, 3.0);
    EXPECT_GT(error, 0.0);
  }
}

TEST(TwoViewTriangulationTest, EmptyInput) {
  const TriangulationResult result = triangulatePoints(kIdentityView, kShiftedView, {}, {});
  EXPECT_EQ(result.point_count, 0U);
  EXPECT_EQ(result.median_reprojection_error, 0.0);
}

}  // namespace
}  // namespace halvestra::algorithms::sfm::geometry
