#include "algorithms/sfm/core/indexed_parallel_jobs.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace halvestra::algorithms::sfm {
namespace {

using base::rassert::RuntimeAssertError;

TEST(IndexedParallelJobs, BadArgumentsRaiseBeforeAnyJob) {
  struct Case {
    std::uint64_t job_count;
    std::int32_t maximum_workers;
  };
  for (const Case c : {Case{0U, 0}, Case{0U, -3}, Case{5U, 0}, Case{std::uint64_t{1} << 63U, 4},
                       Case{std::numeric_limits<std::uint64_t>::max(), 1}}) {
    int calls = 0;
    try {
      runBoundedIndexedOpenMpJobs(c.job_count, c.maximum_workers, [&calls](std::uint64_t) { ++calls; });
      ADD_FAILURE() << "no assertion for " << c.job_count << " jobs on " << c.maximum_workers;
    } catch (const RuntimeAssertError& error) {
      EXPECT_EQ(error.condition(),
                "maximum_workers >= 1 && job_count <= static_cast<std::size_t>( "
                "std::numeric_limits<std::int64_t>::max())");
      EXPECT_EQ(error.message(), std::to_string(c.maximum_workers) + " " + std::to_string(c.job_count));
      EXPECT_EQ(error.function(), "runBoundedIndexedOpenMpJobs");
    }
    EXPECT_EQ(calls, 0);
  }
}

TEST(IndexedParallelJobs, NoJobsReturnOne) {
  int calls = 0;
  EXPECT_EQ(runBoundedIndexedOpenMpJobs(0U, 8, [&calls](std::uint64_t) { ++calls; }), 1);
  EXPECT_EQ(calls, 0);
}

// One worker: every job on the calling thread, in increasing index order.
TEST(IndexedParallelJobs, OneWorkerRunsInOrderOnTheCallingThread) {
  const std::thread::id caller = std::this_thread::get_id();
  std::vector<std::uint64_t> order;
  bool elsewhere = false;
  const std::int32_t team = runBoundedIndexedOpenMpJobs(7U, 1, [&](std::uint64_t i) {
    order.push_back(i);
    elsewhere = elsewhere || std::this_thread::get_id() != caller;
  });
  EXPECT_EQ(team, 1);
  EXPECT_FALSE(elsewhere);
  EXPECT_EQ(order, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6}));
}

// Every index exactly once, each thread's indices in increasing order, at most min(jobs, workers)
// threads, and the team size reported.
TEST(IndexedParallelJobs, EveryIndexOnceOnABoundedTeam) {
  struct Case {
    std::uint64_t jobs;
    std::int32_t workers;
  };
  for (const Case c : {Case{5U, 8}, Case{1U, 4}, Case{13U, 3}, Case{64U, 4}}) {
    std::vector<std::atomic<int>> runs(c.jobs);
    std::vector<int> thread_of(c.jobs, -1);
    const std::int32_t team = runBoundedIndexedOpenMpJobs(c.jobs, c.workers, [&](std::uint64_t i) {
      runs[i].fetch_add(1);
      thread_of[i] = omp_get_thread_num();
    });
    EXPECT_GE(team, 1);
    EXPECT_LE(static_cast<std::uint64_t>(team), std::min<std::uint64_t>(c.jobs, static_cast<std::uint64_t>(c.workers)));
    for (std::uint64_t i = 0; i < c.jobs; ++i) {
      EXPECT_EQ(runs[i].load(), 1) << i;
      EXPECT_GE(thread_of[i], 0);
      EXPECT_LT(thread_of[i], team);
      // Static schedule: one contiguous block per thread, in thread order.
      if (i > 0) {
        EXPECT_LE(thread_of[i - 1], thread_of[i]) << i;
      }
    }
  }
}

// Jobs 5 and 2 fail on different threads, 5 first in time: the caller gets job 2's exception, and every
// other job (also a later one on a failing thread) has run.
TEST(IndexedParallelJobs, LowestFailingIndexWinsWhateverTheTiming) {
  std::vector<int> written(8, 0);
  std::atomic<bool> five_thrown{false};
  try {
    runBoundedIndexedOpenMpJobs(8U, 4, [&](std::uint64_t i) {
      if (i == 5) {
        five_thrown.store(true);
        throw std::runtime_error("job 5");
      }
      if (i == 2) {
        // Wait (bounded) until job 5 has thrown, when it runs on another thread.
        for (int spin = 0; spin < 2000 && !five_thrown.load() && omp_get_num_threads() > 1; ++spin) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        throw std::runtime_error("job 2");
      }
      written[i] = 1;
    });
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "job 2");
  }
  EXPECT_EQ(written, (std::vector<int>{1, 1, 0, 1, 1, 0, 1, 1}));
}

// Jobs 3 and 7 of 10 throw: job 3's exception escapes for every worker count, whichever threads ran
// the two jobs, and every other job still ran.
TEST(IndexedParallelJobs, JobThreeWinsOverJobSevenForEveryWorkerCount) {
  for (const std::int32_t workers : {1, 2, 3, 4, 5, 7, 8, 10, 16}) {
    std::vector<std::atomic<int>> runs(10);
    try {
      runBoundedIndexedOpenMpJobs(10U, workers, [&runs](std::uint64_t i) {
        runs[i].fetch_add(1);
        if (i == 7) {
          throw std::runtime_error("job 7");
        }
        if (i == 3) {
          throw std::runtime_error("job 3");
        }
      });
      ADD_FAILURE() << "no exception with " << workers << " workers";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "job 3") << workers;
    }
    for (std::size_t i = 0; i < runs.size(); ++i) {
      EXPECT_EQ(runs[i].load(), 1) << workers << " workers, job " << i;
    }
  }
}

// An exception not derived from std::exception is captured and rethrown too, also with one worker,
// where the later jobs of the same thread still run.
TEST(IndexedParallelJobs, AnyExceptionTypeIsRethrown) {
  struct Odd {
    int value;
  };
  for (const std::int32_t workers : {1, 3}) {
    std::vector<int> written(6, 0);
    try {
      runBoundedIndexedOpenMpJobs(6U, workers, [&](std::uint64_t i) {
        if (i == 1 || i == 4) {
          throw Odd{static_cast<int>(i)};
        }
        written[i] = 1;
      });
      ADD_FAILURE() << "no exception";
    } catch (const Odd& odd) {
      EXPECT_EQ(odd.value, 1);
    }
    EXPECT_EQ(written, (std::vector<int>{1, 0, 1, 1, 0, 1})) << workers;
  }
}

// Inside an enclosing parallel region the runtime may grant a team of one: every index still runs.
TEST(IndexedParallelJobs, NestedCallsStillRunEveryIndex) {
  std::vector<std::atomic<int>> runs(2 * 10);
  int outer_team = 0;
#pragma omp parallel num_threads(2)
  {
    const auto outer = static_cast<std::uint64_t>(omp_get_thread_num());
#pragma omp single
    outer_team = omp_get_num_threads();
    runBoundedIndexedOpenMpJobs(10U, 4, [&](std::uint64_t i) { runs[outer * 10 + i].fetch_add(1); });
  }
  ASSERT_GE(outer_team, 1);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    EXPECT_EQ(runs[i].load(), i < static_cast<std::size_t>(outer_team) * 10U ? 1 : 0) << i;
  }
}

}  // namespace
}  // namespace halvestra::algorithms::sfm
