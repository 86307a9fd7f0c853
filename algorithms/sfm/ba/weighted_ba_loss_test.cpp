#include "algorithms/sfm/ba/weighted_ba_loss.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {
namespace {

using base::rassert::RuntimeAssertError;

TEST(WeightedBaLoss, NaturalWeightReturnsTheNaturalLossItself) {
  auto huber = std::make_shared<ba::HuberLoss>(2.0);
  const WeightedBaLoss losses(huber);
  EXPECT_EQ(losses.forWeight(1.0).get(), huber.get());
  EXPECT_EQ(losses.ladderSize(), 12U);
}

TEST(WeightedBaLoss, LadderWeightsMatchIntegerUnitsBitForBit) {
  const WeightedBaLoss losses(std::make_shared<ba::HuberLoss>(2.0));
  const auto& a = losses.forWeight(10.0 / 9.0);
  EXPECT_EQ(a.get(), losses.forWeight(2800.0 / 2520.0).get());
  EXPECT_EQ(a.get(), losses.forWeight(40.0 / 36.0).get());
  EXPECT_EQ(losses.forWeight(3600.0 / 2520.0).get(), losses.forWeight(40.0 / 28.0).get());
  const auto& forty = losses.forWeight(40.0);
  const std::array<double, 3> scaled = forty->evaluate(9.0);
  const std::array<double, 3> natural = losses.forWeight(1.0)->evaluate(9.0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_DOUBLE_EQ(scaled[static_cast<std::size_t>(i)], 40.0 * natural[static_cast<std::size_t>(i)]);
  }
  EXPECT_NO_THROW(losses.forWeight(6.0));
  EXPECT_NO_THROW(losses.forWeight(20.0));
  EXPECT_EQ(losses.forWeight(20.0).get(), losses.forWeight(20.0).get());
}

TEST(WeightedBaLoss, UnknownWeightsThrowWithoutFallback) {
  const WeightedBaLoss losses(std::make_shared<ba::HuberLoss>(2.0));
  for (const double weight : {3.0, 0.5, 0.0, 41.0, std::nan(""), std::nextafter(40.0 / 36.0, 2.0)}) {
    try {
      losses.forWeight(weight);
      ADD_FAILURE() << "no error for " << weight;
    } catch (const RuntimeAssertError& error) {
      EXPECT_NE(error.message().find(" 12"), std::string::npos) << error.message();
    }
  }
  EXPECT_THROW(WeightedBaLoss(nullptr), RuntimeAssertError);
}

}  // namespace
}  // namespace halvestra::algorithms::sfm
