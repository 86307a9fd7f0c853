#include "algorithms/sfm/core/ransac_iteration_limit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/testing/failure_text.h"

namespace halvestra::algorithms::sfm {
namespace {

constexpr const char* kLimitCondition =
    "current_limit > 0 && completed_iterations > 0 && completed_iterations <= current_limit && "
    "!std::isnan(estimated_required_iterations) && estimated_required_iterations >= 0.0";

TEST(RansacIterationLimitTest, ShrinksOnlyAndNeverBelowCompleted) {
  struct Case {
    std::int32_t limit;
    std::int32_t completed;
    double estimate;
    std::int32_t expected;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {1000, 10, 1e12, 1000},    // far beyond int32: compared before the conversion
      {1000, 10, 3.2, 10},       // below the iterations already run
      {1000, 10, 57.0, 57},      // exact
      {1000, 10, 56.01, 57},     // rounded up
      {1000, 10, inf, 1000},     // infinity never reaches the conversion
      {1000, 10, 999.5, 1000},   // rounds up onto the limit
      {1000, 10, 0.0, 10},       // zero estimate
      {1000, 1000, 5.0, 1000},   // the last iteration
      {1, 1, 2147483648.0, 1},   // 2^31 estimate
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reducedRansacIterationLimit(c.limit, c.completed, c.estimate), c.expected)
        << c.limit << " " << c.completed << " " << c.estimate;
  }
}

TEST(RansacIterationLimitTest, BrokenArgumentsAreInvariantFailures) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  halvestra::testing::expectRaise([&] { reducedRansacIterationLimit(1000, 10, nan); }, kLimitCondition);
  halvestra::testing::expectRaise([&] { reducedRansacIterationLimit(1000, 10, -1.0); }, kLimitCondition);
  halvestra::testing::expectRaise([&] { reducedRansacIterationLimit(0, 0, 1.0); }, kLimitCondition);
  halvestra::testing::expectRaise([&] { reducedRansacIterationLimit(10, 0, 1.0); }, kLimitCondition);
  halvestra::testing::expectRaise([&] { reducedRansacIterationLimit(10, 11, 1.0); }, kLimitCondition);
}

TEST(RansacIterationLimitTest, LimitAfterANewBestHypothesis) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  bool oversized = true;
  // All inliers: stop after the completed iterations.
  EXPECT_EQ(ransacLimitAfterNewBest(1000, 7, 1.0, 3, 0.99, &oversized), 7);
  EXPECT_FALSE(oversized);
  // Half inliers, samples of 3: log(0.01) / log(1 - 1/8) = 34.5 -> 35.
  EXPECT_EQ(ransacLimitAfterNewBest(1000, 7, 0.5, 3, 0.99, &oversized), 35);
  EXPECT_FALSE(oversized);
  // Four inliers among 50,000 with samples of 6 need more iterations than an int32 can count.
  EXPECT_EQ(ransacLimitAfterNewBest(1000, 7, 4.0 / 50000.0, 6, 0.999, &oversized), 1000);
  EXPECT_TRUE(oversized);
  // Nothing to learn from no inliers or a NaN share.
  EXPECT_EQ(ransacLimitAfterNewBest(1000, 7, 0.0, 3, 0.99, &oversized), 1000);
  EXPECT_EQ(ransacLimitAfterNewBest(1000, 7, nan, 3, 0.99), 1000);
}

}  // namespace
}  // namespace halvestra::algorithms::sfm
