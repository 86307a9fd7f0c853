#include "base/parallel/parallel_for.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace halvestra::base::parallel {
namespace {

TEST(ParallelFor, CoversEveryIndexExactlyOnce) {
  for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{1000}, std::size_t{100003}}) {
    SCOPED_TRACE(count);
    std::vector<std::atomic<int>> visits(count);
    parallelForChunks(count, 16, [&](std::size_t begin, std::size_t end) {
      ASSERT_LE(begin, end);
      for (std::size_t i = begin; i < end; ++i) {
        visits[i].fetch_add(1);
      }
    });
    for (std::size_t i = 0; i < count; ++i) {
      ASSERT_EQ(visits[i].load(), 1) << i;
    }
  }
}

TEST(ParallelFor, RunsSmallRangesOnTheCallingThread) {
  const std::thread::id caller = std::this_thread::get_id();
  std::thread::id ran_on;
  parallelForChunks(10, 64, [&](std::size_t begin, std::size_t end) {
    EXPECT_EQ(begin, 0U);
    EXPECT_EQ(end, 10U);
    ran_on = std::this_thread::get_id();
  });
  EXPECT_EQ(ran_on, caller);
  EXPECT_EQ(parallelForThreadCount(10, 64), 1U);
  EXPECT_EQ(parallelForThreadCount(100, 0), std::min<std::size_t>(100, std::max(1U, std::thread::hardware_concurrency())));
}

TEST(ParallelFor, RethrowsTheFirstFailureAfterEveryChunkFinished) {
  std::atomic<std::size_t> finished{0};
  EXPECT_THROW(parallelForChunks(1 << 16, 1, [&](std::size_t begin, std::size_t end) {
                 if (begin == 0) {
                   throw std::runtime_error("first chunk");
                 }
                 finished.fetch_add(end - begin);
               }),
               std::runtime_error);
  const std::size_t threads = parallelForThreadCount(1 << 16, 1);
  EXPECT_EQ(finished.load(), (1U << 16) - (1U << 16) / threads);
}

}  // namespace
}  // namespace halvestra::base::parallel
