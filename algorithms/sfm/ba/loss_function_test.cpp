#include "algorithms/sfm/ba/loss_function.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm::ba {
namespace {

using base::rassert::RuntimeAssertError;

TEST(LossFunctions, HuberBranchesAndContinuity) {
  const HuberLoss huber(2.0);
  const std::array<double, 3> inside = huber.evaluate(4.0);
  EXPECT_EQ(inside[0], 4.0);
  EXPECT_EQ(inside[1], 1.0);
  EXPECT_EQ(inside[2], 0.0);
  const std::array<double, 3> outside = huber.evaluate(9.0);
  EXPECT_DOUBLE_EQ(outside[0], 8.0);
  EXPECT_DOUBLE_EQ(outside[1], 2.0 / 3.0);
  EXPECT_DOUBLE_EQ(outside[2], -1.0 / 27.0);
  const std::array<double, 3> just_above = huber.evaluate(std::nextafter(4.0, 5.0));
  EXPECT_NEAR(just_above[0], 4.0, 1e-12);
  EXPECT_NEAR(just_above[1], 1.0, 1e-12);
  EXPECT_EQ(huber.name(), "HuberLoss(\u03b4=2.000000)");
  // A zero threshold sends every positive s to the outer branch with slope 0.
  const HuberLoss flat(0.0);
  EXPECT_EQ(flat.evaluate(0.0)[1], 1.0);
  EXPECT_EQ(flat.evaluate(1.0)[1], 0.0);
}

TEST(LossFunctions, ScaledLossFactory) {
  const auto huber = std::make_shared<HuberLoss>(2.0);
  EXPECT_EQ(scaledLoss(huber, 1.0).get(), huber.get());
  const std::shared_ptr<const LossFunction> scaled = scaledLoss(huber, 20.0);
  EXPECT_NE(scaled.get(), huber.get());
  for (const double s : {1.0, 4.0, 9.0, 100.0}) {
    const std::array<double, 3> a = scaled->evaluate(s);
    const std::array<double, 3> b = huber->evaluate(s);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_DOUBLE_EQ(a[i], 20.0 * b[i]);
    }
  }
  EXPECT_EQ(scaled->name(), "ScaledLoss(weight=20.000000,inner=HuberLoss(\u03b4=2.000000))");
  for (const double weight :
       {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    EXPECT_THROW(scaledLoss(huber, weight), RuntimeAssertError) << weight;
    EXPECT_THROW(ScaledLoss(huber, weight), RuntimeAssertError) << weight;
  }
  EXPECT_THROW(scaledLoss(nullptr, 2.0), RuntimeAssertError);
  EXPECT_THROW(ScaledLoss(nullptr, 2.0), RuntimeAssertError);
}

}  // namespace
}  // namespace halvestra::algorithms::sfm::ba
