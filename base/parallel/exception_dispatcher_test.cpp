#include "base/parallel/exception_dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace halvestra::base::parallel {
namespace {

struct CountingTarget final : ExceptionCancellationTarget {
  std::atomic<int> cancels{0};
  void cancel() noexcept override { cancels.fetch_add(1); }
};

TEST(ExceptionDispatcherTest, NullDispatchChangesNothing) {
  ExceptionDispatcher dispatcher;
  CountingTarget target;
  dispatcher.addTarget(&target);
  dispatcher.dispatch(nullptr);
  EXPECT_FALSE(dispatcher.failed());
  EXPECT_EQ(target.cancels.load(), 0);
  EXPECT_NO_THROW(dispatcher.rethrowIfFailed());
}

TEST(ExceptionDispatcherTest, ConcurrentFailuresRecordExactlyOne) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 20; ++round) {
    ExceptionDispatcher dispatcher;
    CountingTarget first_target;
    CountingTarget second_target;
    dispatcher.addTarget(&first_target);
    dispatcher.addTarget(&second_target);
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        try {
          throw std::runtime_error("worker " + std::to_string(t));
        } catch (...) {
          dispatcher.dispatchCurrentException();
        }
      });
    }
    for (auto& thread : threads) {
      thread.join();
    }
    EXPECT_TRUE(dispatcher.failed());
    EXPECT_EQ(first_target.cancels.load(), 1);
    EXPECT_EQ(second_target.cancels.load(), 1);
    std::string first_text;
    try {
      dispatcher.rethrowIfFailed();
    } catch (const std::runtime_error& e) {
      first_text = e.what();
    }
    EXPECT_EQ(first_text.rfind("worker ", 0), 0U);
    // Every later call rethrows the same recorded failure.
    EXPECT_THROW(
        {
          try {
            dispatcher.rethrowIfFailed();
          } catch (const std::runtime_error& e) {
            EXPECT_EQ(first_text, e.what());
            throw;
          }
        },
        std::runtime_error);
  }
}

TEST(ExceptionDispatcherTest, TargetsRegisteredAfterFailureAreCancelledAtOnce) {
  ExceptionDispatcher dispatcher;
  CountingTarget early;
  dispatcher.addTarget(&early);
  dispatcher.addTarget(&early);  // one registration only
  dispatcher.dispatch(std::make_exception_ptr(std::logic_error("x")));
  EXPECT_EQ(early.cancels.load(), 1);

  CountingTarget late;
  dispatcher.addTarget(&late);
  EXPECT_EQ(late.cancels.load(), 1);
  dispatcher.addTarget(&late);  // already registered, still cancelled again
  EXPECT_EQ(late.cancels.load(), 2);

  CountingTarget never_added;
  dispatcher.removeTarget(&never_added);
  dispatcher.removeTarget(&early);
  dispatcher.dispatch(std::make_exception_ptr(std::logic_error("second")));
  EXPECT_EQ(early.cancels.load(), 1);
  EXPECT_THROW(dispatcher.rethrowIfFailed(), std::logic_error);
}

TEST(ExceptionDispatcherTest, CancellationErrorText) {
  try {
    throw CooperativeCancellationError();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "processing canceled");
  }
}

}  // namespace
}  // namespace halvestra::base::parallel
