#include "algorithms/sfm/ba/backends/ceres/ceres_adapters.h"

#include <gtest/gtest.h>

#include <cmath>

#include "algorithms/sfm/ba/metashape_reprojection_factor.h"

namespace halvestra::algorithms::sfm::ba::ceres_backend {
namespace {

TEST(CeresEuclideanPointChart, PlusMovesTheWorldPoint) {
  const CeresEuclideanPointChart chart;
  EXPECT_EQ(chart.GlobalSize(), 4);
  EXPECT_EQ(chart.LocalSize(), 3);
  const double x[4] = {0.5, -0.5, 0.5, 0.5};
  const double zero[3] = {0.0, 0.0, 0.0};
  double out[4];
  ASSERT_TRUE(chart.Plus(x, zero, out));
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(out[i], x[i]);
  }
  const double origin[4] = {0.0, 0.0, 0.0, 1.0};
  const double step[3] = {1.0, 2.0, 2.0};
  ASSERT_TRUE(chart.Plus(origin, step, out));
  const double root10 = std::sqrt(10.0);
  EXPECT_NEAR(out[0], 1.0 / root10, 1e-15);
  EXPECT_NEAR(out[1], 2.0 / root10, 1e-15);
  EXPECT_NEAR(out[2], 2.0 / root10, 1e-15);
  EXPECT_NEAR(out[3], 1.0 / root10, 1e-15);
  // A negative W: the world point (X/W, Y/W, Z/W) still moves by delta and W stays negative.
  const double negative[4] = {-0.5, 0.5, -0.5, -0.5};
  ASSERT_TRUE(chart.Plus(negative, step, out));
  EXPECT_LT(out[3], 0.0);
  EXPECT_NEAR(out[0] / out[3], 1.0 + 1.0, 1e-12);
  EXPECT_NEAR(out[1] / out[3], -1.0 + 2.0, 1e-12);
  EXPECT_NEAR(out[2] / out[3], 1.0 + 2.0, 1e-12);
}

TEST(CeresEuclideanPointChart, RefusesStorageThatIsNotNormalised) {
  const CeresEuclideanPointChart chart;
  const double off[4] = {0.5, -0.5, 0.5, 0.5 + 1e-9};
  const double infinite[4] = {1.0, 0.0, 0.0, 0.0};
  const double step[3] = {0.1, 0.0, 0.0};
  const double nan_step[3] = {std::nan(""), 0.0, 0.0};
  const double x[4] = {0.5, -0.5, 0.5, 0.5};
  double out[4];
  double jacobian[12];
  EXPECT_FALSE(chart.Plus(off, step, out));
  EXPECT_FALSE(chart.ComputeJacobian(off, jacobian));
  EXPECT_FALSE(chart.Plus(infinite, step, out));
  EXPECT_FALSE(chart.ComputeJacobian(infinite, jacobian));
  EXPECT_FALSE(chart.Plus(x, nan_step, out));
  EXPECT_FALSE(isNormalizedFiniteHomogeneous(off));
  EXPECT_TRUE(isNormalizedFiniteHomogeneous(x));
}

TEST(CeresEuclideanPointChart, JacobianIsTheDerivativeOfPlus) {
  const CeresEuclideanPointChart chart;
  const double n = std::sqrt(0.04 + 0.09 + 0.36 + 0.81);
  const double x[4] = {0.2 / n, -0.3 / n, 0.6 / n, -0.9 / n};
  double jacobian[12];
  ASSERT_TRUE(chart.ComputeJacobian(x, jacobian));
  for (int j = 0; j < 3; ++j) {
    double plus[4];
    double minus[4];
    double step[3] = {0.0, 0.0, 0.0};
    step[j] = 1e-6;
    ASSERT_TRUE(chart.Plus(x, step, plus));
    step[j] = -1e-6;
    ASSERT_TRUE(chart.Plus(x, step, minus));
    for (int i = 0; i < 4; ++i) {
      EXPECT_NEAR(jacobian[i * 3 + j], (plus[i] - minus[i]) / 2e-6, 1e-9) << i << "," << j;
    }
  }
}

TEST(CeresAdapters, ForwardToTheWrappedObjects) {
  const HuberLoss huber(1.5);
  const CeresLossAdapter loss(&huber);
  for (const double s : {0.5, 2.25, 10.0}) {
    double rho[3];
    loss.Evaluate(s, rho);
    const std::array<double, 3> expected = huber.evaluate(s);
    EXPECT_EQ(rho[0], expected[0]);
    EXPECT_EQ(rho[1], expected[1]);
    EXPECT_EQ(rho[2], expected[2]);
  }
  const FreezeSubsetManifold subset(std::make_unique<EuclideanManifold>(13), {0, 5});
  const CeresManifoldAdapter manifold(&subset);
  EXPECT_EQ(manifold.GlobalSize(), 13);
  EXPECT_EQ(manifold.LocalSize(), 2);
  std::vector<double> x(13, 1.0);
  const double delta[2] = {0.5, -0.25};
  std::vector<double> out(13);
  ASSERT_TRUE(manifold.Plus(x.data(), delta, out.data()));
  EXPECT_EQ(out[0], 1.5);
  EXPECT_EQ(out[5], 0.75);
  std::vector<double> jacobian(26);
  ASSERT_TRUE(manifold.ComputeJacobian(x.data(), jacobian.data()));
  EXPECT_NEAR(jacobian[0 * 2 + 0], 1.0, 1e-9);
  EXPECT_NEAR(jacobian[5 * 2 + 1], 1.0, 1e-9);

  const MetashapeReprojectionFactor factor(10.0, 20.0, 1.0, 100.0, 100.0, CentralCameraProjection::Frame);
  const CeresFactorAdapter cost(&factor, {7, 4, 13});
  EXPECT_EQ(cost.num_residuals(), 2);
  EXPECT_EQ(cost.parameter_block_sizes(), (std::vector<int32_t>{7, 4, 13}));
  const double pose[7] = {1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  const double behind[4] = {0.0, 0.0, -1.0, 1.0};
  double k[13] = {50.0};
  const double* parameters[3] = {pose, behind, k};
  double residuals[2];
  EXPECT_FALSE(cost.Evaluate(parameters, residuals, nullptr));
  const double front[4] = {0.0, 0.0, 1.0, 1.0};
  parameters[1] = front;
  ASSERT_TRUE(cost.Evaluate(parameters, residuals, nullptr));
  EXPECT_DOUBLE_EQ(residuals[0], 10.0 - 50.0);
}

}  // namespace
}  // namespace halvestra::algorithms::sfm::ba::ceres_backend
