#include "base/time/active_wall_time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/core/rassert.h"
#include "base/time/elapsed_seconds.h"

namespace halvestra::base::time {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;


TEST(ActiveWallTimeTest, OverlappingWorkCountsOnce) {
  ActiveWallTime active;
  const auto outer_start = Clock::now();
  active.enter();  // first user
  std::this_thread::sleep_for(40ms);
  active.enter();  // second user overlaps the first
  std::this_thread::sleep_for(40ms);
  active.leave();
  std::this_thread::sleep_for(40ms);
  active.leave();
  const auto outer_end = Clock::now();
  const double seconds = active.seconds();
  EXPECT_GE(seconds, 0.12);
  EXPECT_LE(seconds, secondsBetween(outer_start, outer_end));
}

TEST(ActiveWallTimeTest, IdleGapsCountNotAtAll) {
  ActiveWallTime active;
  const auto outer_start = Clock::now();
  active.enter();
  std::this_thread::sleep_for(30ms);
  active.leave();
  const auto gap_start = Clock::now();
  std::this_thread::sleep_for(120ms);
  const auto gap_end = Clock::now();
  active.enter();
  std::this_thread::sleep_for(30ms);
  active.leave();
  const auto outer_end = Clock::now();
  const double seconds = active.seconds();
  EXPECT_GE(seconds, 0.06);
  EXPECT_LE(seconds, secondsBetween(outer_start, outer_end) - secondsBetween(gap_start, gap_end));
}

TEST(ActiveWallTimeTest, UnbalancedUseIsAnInvariantFailure) {
  ActiveWallTime active;
  EXPECT_THROW(active.leave(), rassert::RuntimeAssertError);
  active.enter();
  try {
    active.seconds();
    FAIL();
  } catch (const rassert::RuntimeAssertError& e) {
    EXPECT_EQ(e.condition(), "active_ == 0U");
    EXPECT_EQ(e.message(), "1");
  }
  active.leave();
  EXPECT_GE(active.seconds(), 0.0);
}

}  // namespace
}  // namespace halvestra::base::time
