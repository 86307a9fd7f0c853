#include "algorithms/sfm/ba/reprojection_factor.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

#include "algorithms/sfm/ba/testing/factor_checks.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm::ba {
namespace {

using base::rassert::RuntimeAssertError;

struct PinholeBlocks {
  std::array<double, 7> pose{0.97, 0.05, -0.1, 0.2, 0.1, -0.3, 5.0};  // world to camera
  std::array<double, 4> point{0.4, -0.2, 1.0, 0.9};
  std::array<double, 5> intrinsics{800.0, 320.0, 240.0, -0.08, 0.02};
  const double* parameters[3] = {pose.data(), point.data(), intrinsics.data()};
};

std::array<double, 2> residualsAt(const ReprojectionFactor& factor, const PinholeBlocks& b) {
  std::array<double, 2> r{};
  EXPECT_TRUE(factor.evaluate(b.parameters, r.data(), nullptr));
  return r;
}

TEST(ReprojectionFactor, JacobiansMatchCentralDifferences) {
  for (const double w : {0.9, 0.0, 2.0}) {
    PinholeBlocks b;
    b.point[3] = w;
    const ReprojectionFactor factor(350.0, 200.0, 1.3);
    testing::expectJacobiansMatchCentralDifferences(factor, {b.pose.data(), b.point.data(), b.intrinsics.data()},
                                                    {7, 4, 5}, 1e-6, "w " + std::to_string(w));
    std::array<double, 14> jp{};
    double* pose_only[3] = {jp.data(), nullptr, nullptr};
    double r[2];
    ASSERT_TRUE(factor.evaluate(b.parameters, r, pose_only));
    if (w == 0.0) {
      // A point at infinity is only rotated: no translation columns.
      for (int row = 0; row < 2; ++row) {
        for (int i = 4; i < 7; ++i) {
          EXPECT_EQ(jp[static_cast<std::size_t>(row * 7 + i)], 0.0);
        }
      }
    }
  }
}

TEST(ReprojectionFactor, DepthAndFinitenessRules) {
  PinholeBlocks b;
  b.pose = {1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  b.point = {0.0, 0.0, 1e-15, 1.0};
  const ReprojectionFactor factor(0.0, 0.0, 1.0);
  double r[2] = {7.0, 7.0};
  EXPECT_FALSE(factor.evaluate(b.parameters, r, nullptr));
  EXPECT_EQ(r[0], 7.0);
  b.point[2] = 2e-15;
  EXPECT_TRUE(factor.evaluate(b.parameters, r, nullptr));
  b.point[2] = 1.0;
  b.pose[1] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(factor.evaluate(b.parameters, r, nullptr));
}

TEST(ReprojectionFactor, PartialJacobianRequestsAndUnnormalisedQuaternion) {
  PinholeBlocks b;
  const ReprojectionFactor factor(300.0, 250.0, 1.0);
  std::array<double, 8> jx;
  std::array<double, 10> jk;
  jx.fill(-9.0);
  jk.fill(-9.0);
  double* some[3] = {nullptr, jx.data(), jk.data()};
  double r[2];
  ASSERT_TRUE(factor.evaluate(b.parameters, r, some));
  EXPECT_NE(jx[0], -9.0);
  EXPECT_NE(jk[0], -9.0);
  const std::array<double, 2> before = residualsAt(factor, b);
  for (int i = 0; i < 4; ++i) {
    b.pose[static_cast<std::size_t>(i)] *= 2.0;
  }
  const std::array<double, 2> after = residualsAt(factor, b);
  EXPECT_NE(before[0], after[0]);
}

TEST(PriorFactors, ResidualsJacobiansAndNames) {
  const std::array<double, 5> k{1010.0, 320.0, 240.0, -0.12, 0.03};
  const double* parameters[1] = {k.data()};
  const FocalPriorFactor focal(1000.0, 5.0);
  double r = 0.0;
  std::array<double, 5> j{};
  double* jacobians[1] = {j.data()};
  ASSERT_TRUE(focal.evaluate(parameters, &r, jacobians));
  EXPECT_DOUBLE_EQ(r, 2.0);
  EXPECT_EQ(j, (std::array<double, 5>{0.2, 0.0, 0.0, 0.0, 0.0}));
  EXPECT_EQ(focal.kind(), FactorKind::FocalPrior);
  EXPECT_EQ(focal.name(), "FocalPrior(f0=1000.000000)");
  const K1PriorFactor k1(-0.1, 0.05);
  ASSERT_TRUE(k1.evaluate(parameters, &r, jacobians));
  EXPECT_DOUBLE_EQ(r, -0.4);
  EXPECT_EQ(j, (std::array<double, 5>{0.0, 0.0, 0.0, 20.0, 0.0}));
  EXPECT_EQ(k1.name(), "K1Prior(target=-0.100000 sigma=0.050000)");
  const K2PriorFactor k2(0.0, 0.01);
  ASSERT_TRUE(k2.evaluate(parameters, &r, nullptr));
  EXPECT_DOUBLE_EQ(r, 3.0);
  EXPECT_EQ(k2.kind(), FactorKind::RadialPrior);
  EXPECT_FALSE(k2.hasExactJacobians());
  EXPECT_FALSE(k2.isReprojection());
  const ReprojectionFactor reprojection(100.0, 200.0, 2.0);
  EXPECT_EQ(reprojection.name(), "ReprojectionFactor(obs=100.000000,200.000000)");
  EXPECT_TRUE(reprojection.hasExactJacobians());
  double observed[2];
  EXPECT_FALSE(reprojection.observation(2, observed));
  EXPECT_THROW(ReprojectionFactor(100.0, 200.0, 0.0), RuntimeAssertError);
  EXPECT_THROW(FocalPriorFactor(1000.0, 0.0), RuntimeAssertError);
  EXPECT_THROW(K1PriorFactor(0.0, -1.0), RuntimeAssertError);
  EXPECT_THROW(K2PriorFactor(0.0, std::nan("")), RuntimeAssertError);
}

}  // namespace
}  // namespace halvestra::algorithms::sfm::ba
