#include "algorithms/sfm/ba/metashape_reprojection_factor.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "algorithms/sfm/ba/ceres_forward_mode_jacobian.h"
#include "algorithms/sfm/ba/testing/factor_checks.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm::ba {
namespace {

using base::rassert::RuntimeAssertError;

constexpr double kWidth = 1200.0;
constexpr double kHeight = 900.0;

struct Blocks {
  std::array<double, 7> pose{0.96, 0.1, -0.2, 0.15, 0.3, -0.2, -4.0};
  std::array<double, 4> point{0.2, -0.1, 0.5, 0.8};
  std::array<double, 13> intrinsics{700.0, 3.0, -2.0, 0.5, -0.2, -0.05, 0.01, -1e-3, 1e-4, 2e-4, -3e-4, 0.02, -0.01};
  const double* parameters[3] = {pose.data(), point.data(), intrinsics.data()};
};

// Residuals of the factor at the blocks; the projection of the blocks' point.
std::array<double, 2> residualsAt(const MetashapeReprojectionFactor& factor, const Blocks& b) {
  std::array<double, 2> r{};
  EXPECT_TRUE(factor.evaluate(b.parameters, r.data(), nullptr));
  return r;
}

MetashapeReprojectionFactor exactFactor(CentralCameraProjection projection, const Blocks& b, double sigma) {
  double u = 0.0;
  double v = 0.0;
  EXPECT_TRUE(projectHomogeneousPoint(projection, b.pose.data(), b.point.data(), b.intrinsics.data(), kWidth, kHeight,
                                      false, &u, &v));
  return MetashapeReprojectionFactor(u, v, sigma, kWidth, kHeight, projection);
}

TEST(MetashapeReprojectionFactor, ResidualsAreObservedMinusPredictedInSigmaUnits) {
  const Blocks b;
  const MetashapeReprojectionFactor exact = exactFactor(CentralCameraProjection::Frame, b, 2.0);
  const std::array<double, 2> zero = residualsAt(exact, b);
  EXPECT_EQ(zero[0], 0.0);
  EXPECT_EQ(zero[1], 0.0);
  const MetashapeReprojectionFactor shifted(exact.observedU() + 1.0, exact.observedV(), 2.0, kWidth, kHeight,
                                            CentralCameraProjection::Frame);
  const std::array<double, 2> r = residualsAt(shifted, b);
  EXPECT_DOUBLE_EQ(r[0], 0.5);
  EXPECT_DOUBLE_EQ(r[1], 0.0);
  EXPECT_EQ(shifted.kind(), FactorKind::MetashapeReprojection);
  EXPECT_EQ(shifted.residualCount(), 2);
  EXPECT_EQ(shifted.parameterSlots(), (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(shifted.isReprojection());
  EXPECT_TRUE(shifted.hasExactJacobians());
  EXPECT_EQ(shifted.name(), "MetashapeReprojection");
  EXPECT_THROW(MetashapeReprojectionFactor(1.0, 1.0, 0.0, kWidth, kHeight, CentralCameraProjection::Frame),
               RuntimeAssertError);
  EXPECT_THROW(MetashapeReprojectionFactor(1.0, 1.0, std::nan(""), kWidth, kHeight, CentralCameraProjection::Frame),
               RuntimeAssertError);
}

TEST(MetashapeReprojectionFactor, ObservationAndInvalidProjectionResiduals) {
  const MetashapeReprojectionFactor factor(10.0, 20.0, 1.0, kWidth, kHeight, CentralCameraProjection::Equisolid);
  double out[3] = {-1.0, -1.0, -1.0};
  EXPECT_FALSE(factor.observation(3, out));
  EXPECT_EQ(out[0], -1.0);
  EXPECT_FALSE(factor.observation(2, nullptr));
  EXPECT_TRUE(factor.observation(2, out));
  EXPECT_EQ(out[0], 10.0);
  EXPECT_EQ(out[1], 20.0);
  double fallback[2] = {0.0, 0.0};
  EXPECT_FALSE(factor.invalidProjectionResiduals(3, fallback));
  EXPECT_TRUE(factor.invalidProjectionResiduals(2, fallback));
  EXPECT_EQ(fallback[0], 10.0);
  EXPECT_EQ(fallback[1], 20.0);
}

TEST(MetashapeReprojectionFactor, PointBehindAFrameCameraDoesNotEvaluate) {
  Blocks b;
  b.pose[6] = 4.0;  // the camera now stands beyond the point along its axis
  const MetashapeReprojectionFactor factor(1.0, 1.0, 1.0, kWidth, kHeight, CentralCameraProjection::Frame);
  double r[2];
  double jp[14];
  double jx[8];
  double jk[26];
  double* jacobians[3] = {jp, jx, jk};
  EXPECT_FALSE(factor.evaluate(b.parameters, r, nullptr));
  EXPECT_FALSE(factor.evaluate(b.parameters, r, jacobians));
}

TEST(MetashapeReprojectionFactor, OnlyRequestedJacobiansAreWritten) {
  const Blocks b;
  const MetashapeReprojectionFactor factor(600.0, 500.0, 1.5, kWidth, kHeight, CentralCameraProjection::Frame);
  std::array<double, 14> jp;
  std::array<double, 8> jx;
  std::array<double, 26> jk;
  jp.fill(-7.0);
  jx.fill(-7.0);
  jk.fill(-7.0);
  double r[2];
  double* pose_only[3] = {jp.data(), nullptr, nullptr};
  ASSERT_TRUE(factor.evaluate(b.parameters, r, pose_only));
  EXPECT_NE(jp[0], -7.0);
  EXPECT_EQ(jx[0], -7.0);
  EXPECT_EQ(jk[0], -7.0);
  jp.fill(-7.0);
  double* intrinsics_only[3] = {nullptr, nullptr, jk.data()};
  ASSERT_TRUE(factor.evaluate(b.parameters, r, intrinsics_only));
  EXPECT_EQ(jp[0], -7.0);
  EXPECT_EQ(jx[0], -7.0);
  EXPECT_NE(jk[0], -7.0);
}

// Forward-mode Jacobians (both the 11- and the 24-component paths) match central differences of the
// residuals, the quaternion taken as four free numbers, for every lens, a fisheye point beyond 90 degrees
// included.
TEST(MetashapeReprojectionFactor, JacobiansMatchCentralDifferences) {
  struct Case {
    CentralCameraProjection projection;
    std::array<double, 4> point;
  };
  const Case cases[] = {
      {CentralCameraProjection::Frame, {0.2, -0.1, 0.5, 0.8}},
      {CentralCameraProjection::Equidistant, {0.2, -0.1, 0.5, 0.8}},
      {CentralCameraProjection::Equisolid, {0.2, -0.1, 0.5, 0.8}},
      {CentralCameraProjection::Equidistant, {3.0, 1.0, -5.0, 1.0}},  // behind the image plane
  };
  for (const Case& c : cases) {
    Blocks b;
    b.point = c.point;
    if (c.projection != CentralCameraProjection::Frame) {
      b.intrinsics[0] = 300.0;
    }
    const MetashapeReprojectionFactor factor(610.0, 440.0, 1.7, kWidth, kHeight, c.projection);
    testing::expectJacobiansMatchCentralDifferences(factor, {b.pose.data(), b.point.data(), b.intrinsics.data()},
                                                    {7, 4, 13}, 1e-6,
                                                    "projection " + std::to_string(static_cast<int>(c.projection)));
    // The 11-component path (no intrinsics Jacobian) gives the same pose Jacobian.
    double r[2];
    std::array<double, 14> jp{};
    std::array<double, 8> jx{};
    std::array<double, 26> jk{};
    double* all[3] = {jp.data(), jx.data(), jk.data()};
    ASSERT_TRUE(factor.evaluate(b.parameters, r, all));
    std::array<double, 14> jp_light{};
    double* light[3] = {jp_light.data(), nullptr, nullptr};
    ASSERT_TRUE(factor.evaluate(b.parameters, r, light));
    EXPECT_EQ(jp_light, jp);
  }
}

TEST(ForwardModeJacobian, SeedingAndExportChecks) {
  using Jet = ceres::Jet<double, 5>;
  const double values[3] = {1.0, 2.0, 3.0};
  Jet jets[3];
  initializeForwardJetBlock<5>(values, 3, 2, jets);
  EXPECT_EQ(jets[1].a, 2.0);
  EXPECT_EQ(jets[1].v[3], 1.0);
  EXPECT_EQ(jets[1].v[2], 0.0);
  initializeForwardJetBlock<5>(values, 3, -1, jets);
  EXPECT_EQ(jets[2].v.squaredNorm(), 0.0);
  EXPECT_THROW(initializeForwardJetBlock<5>(values, 3, 3, jets), RuntimeAssertError);
  EXPECT_THROW(initializeForwardJetBlock<5>(nullptr, 3, 0, jets), RuntimeAssertError);
  Jet r[2] = {Jet(1.0, 0), Jet(2.0, 4)};
  double residuals[2];
  double block[4] = {};
  double* jacobians[2] = {nullptr, block};
  exportTwoResidualForwardJacobians<5, 2>(r, {3, 2}, {0, 3}, residuals, jacobians);
  EXPECT_EQ(residuals[1], 2.0);
  EXPECT_EQ(block[0], 0.0);
  EXPECT_EQ(block[3], 1.0);  // row 1, column 1: derivative 4 of the second residual
  double* bad[2] = {block, nullptr};
  EXPECT_THROW((exportTwoResidualForwardJacobians<5, 2>(r, {3, 2}, {-1, 3}, residuals, bad)), RuntimeAssertError);
  EXPECT_THROW((exportTwoResidualForwardJacobians<5, 2>(r, {3, 2}, {0, 3}, residuals, nullptr)), RuntimeAssertError);
}

}  // namespace
}  // namespace halvestra::algorithms::sfm::ba
