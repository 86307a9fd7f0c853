#include "algorithms/sfm/insertion/indexed_candidate_jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {
namespace {

using base::rassert::RuntimeAssertError;

TEST(IndexedCandidateJobsTest, BudgetIsCheckedBeforeTheJobCount) {
  EXPECT_THROW(runIndexedCandidateJobs(0, 0, [](std::uint64_t) {}), RuntimeAssertError);
  EXPECT_THROW(runIndexedCandidateJobs(3, 0, [](std::uint64_t) {}), RuntimeAssertError);
  bool ran = false;
  runIndexedCandidateJobs(0, 5, [&](std::uint64_t) { ran = true; });
  EXPECT_FALSE(ran);
}

TEST(IndexedCandidateJobsTest, OneWorkerRunsInOrderOnTheCallingThread) {
  std::vector<std::uint64_t> order;
  std::set<std::thread::id> threads;
  runIndexedCandidateJobs(3, 1, [&](std::uint64_t i) {
    order.push_back(i);
    threads.insert(std::this_thread::get_id());
  });
  EXPECT_EQ(order, (std::vector<std::uint64_t>{0, 1, 2}));
  ASSERT_EQ(threads.size(), 1U);
  EXPECT_EQ(*threads.begin(), std::this_thread::get_id());
}

TEST(IndexedCandidateJobsTest, OneWorkerStopsAtTheFirstFailure) {
  std::vector<std::uint64_t> order;
  EXPECT_THROW(runIndexedCandidateJobs(5, 1,
                                       [&](std::uint64_t i) {
                                         order.push_back(i);
                                         if (i == 2) throw std::runtime_error("job 2");
                                       }),
               std::runtime_error);
  EXPECT_EQ(order, (std::vector<std::uint64_t>{0, 1, 2}));
}

// Budget 8 with 3 jobs starts 3 threads (none of them the caller) and runs every index once.
TEST(IndexedCandidateJobsTest, WorkersAreCappedByTheJobCount) {
  std::mutex mutex;
  std::set<std::thread::id> threads;
  std::vector<std::atomic<int>> runs(3);
  std::atomic<int> waiting{0};
  runIndexedCandidateJobs(3, 8, [&](std::uint64_t i) {
    ++runs[i];
    {
      const std::lock_guard<std::mutex> lock(mutex);
      threads.insert(std::this_thread::get_id());
    }
    // Hold every job until all three run at once, so each thread takes exactly one index.
    ++waiting;
    while (waiting.load() < 3) std::this_thread::yield();
  });
  EXPECT_EQ(threads.size(), 3U);
  EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
  for (const auto& count : runs) EXPECT_EQ(count.load(), 1);
}

TEST(IndexedCandidateJobsTest, SeveralWorkersFinishEveryJobBeforeRethrowing) {
  std::vector<std::atomic<int>> runs(5);
  try {
    runIndexedCandidateJobs(5, 3, [&](std::uint64_t i) {
      ++runs[i];
      if (i == 2) throw std::runtime_error("job 2");
    });
    FAIL() << "no failure came back";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "job 2");
  }
  for (const auto& count : runs) EXPECT_EQ(count.load(), 1);

  try {
    runIndexedCandidateJobs(5, 4, [&](std::uint64_t i) {
      if (i == 2 || i == 4) throw std::runtime_error("job " + std::to_string(i));
    });
    FAIL() << "no failure came back";
  } catch (const std::runtime_error& error) {
    const std::string text = error.what();
    EXPECT_TRUE(text == "job 2" || text == "job 4") << text;
  }
}

TEST(IndexedCandidateJobsTest, SlotsAreTheSameForAnyBudget) {
  for (const std::uint64_t budget : {1U, 2U, 7U, 64U}) {
    std::vector<std::uint64_t> slots(100, 0);
    runIndexedCandidateJobs(slots.size(), budget, [&](std::uint64_t i) { slots[i] = i * i; });
    for (std::uint64_t i = 0; i < slots.size(); ++i) EXPECT_EQ(slots[i], i * i) << budget;
  }
}

}  // namespace
}  // namespace halvestra::algorithms::sfm
