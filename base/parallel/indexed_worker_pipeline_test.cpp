#include "base/parallel/indexed_worker_pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/core/rassert.h"
#include "base/gpu/libgpu/cleanup_error.h"
#include "base/parallel/exception_dispatcher.h"

namespace halvestra::base::parallel {
namespace {

using namespace std::chrono_literals;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(RatioLessTest, ComparesFractionsExactly) {
  struct Row {
    std::uint64_t ln, ld, rn, rd;
    bool less;
  };
  const Row rows[] = {
      {1, 3, 2, 6, false},          {2, 6, 1, 3, false},          {kMax, kMax - 1, kMax - 1, kMax - 2, true},
      {kMax - 1, kMax - 2, kMax, kMax - 1, false}, {0, 5, 0, 7, false}, {0, 5, 1, kMax, true},
      {1, 2, 2, 3, true},           {2, 3, 1, 2, false},          {5, 1, 4, 1, false},
      {7, 5, 10, 7, true},          {kMax, 1, kMax, 2, false},    {3, 7, 3, 7, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(ratioLess(row.ln, row.ld, row.rn, row.rd), row.less)
        << row.ln << "/" << row.ld << " < " << row.rn << "/" << row.rd;
  }
  EXPECT_THROW(ratioLess(1, 0, 1, 1), rassert::RuntimeAssertError);
}

TEST(PlanIndexedWorkerOwnersTest, WorkedExamples) {
  EXPECT_EQ(planIndexedWorkerOwners({5, 5, 3}, 2, {}), (std::vector<std::uint64_t>{0, 1, 0}));
  EXPECT_EQ(planIndexedWorkerOwners({1, 1, 1, 1}, 2, {2, 1}), (std::vector<std::uint64_t>{0, 1, 0, 0}));
  // Heaviest first: item 3 goes first to worker 0, then items 1 and 0 to the lighter workers.
  EXPECT_EQ(planIndexedWorkerOwners({4, 6, 1, 9}, 3, {}), (std::vector<std::uint64_t>{2, 1, 2, 0}));
  EXPECT_TRUE(planIndexedWorkerOwners({}, 3, {}).empty());
}

TEST(PlanIndexedWorkerOwnersTest, RefusesBadWeightsAndOverflow) {
  EXPECT_THROW(planIndexedWorkerOwners({1}, 0, {}), rassert::RuntimeAssertError);
  EXPECT_THROW(planIndexedWorkerOwners({1}, 2, {1}), rassert::RuntimeAssertError);
  EXPECT_THROW(planIndexedWorkerOwners({1}, 2, {1, 0}), rassert::RuntimeAssertError);
  EXPECT_THROW(planIndexedWorkerOwners({kMax, 1}, 1, {}), rassert::RuntimeAssertError);
}

std::vector<IndexedWorkerSpec> specs(std::size_t count) {
  std::vector<IndexedWorkerSpec> result;
  for (std::size_t i = 0; i < count; ++i) {
    result.push_back({"w" + std::to_string(i), 10 + i});
  }
  return result;
}

TEST(IndexedWorkerPipelineTest, RunsPlanInOrderWithTelemetryAndProgress) {
  const std::vector<std::uint64_t> units = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3};
  const auto owners = planIndexedWorkerOwners(units, 3, {});
  std::vector<std::vector<std::uint64_t>> seen(3);
  std::vector<std::uint64_t> progress;
  IndexedWorkerPipelineOptions options;
  options.queue_capacity_per_worker = 1;
  options.progress = [&](std::uint64_t done, std::uint64_t count) {
    EXPECT_EQ(count, units.size());
    progress.push_back(done);
  };
  const auto telemetry = runDeterministicIndexedWorkerPipeline(
      units.size(), specs(3), owners, options,
      [&](std::uint64_t worker) -> IndexedItemProcessor {
        return [&, worker](std::uint64_t item) {
          EXPECT_EQ(owners[item], worker);
          seen[worker].push_back(item);
        };
      },
      [&](std::uint64_t item) { return units[item]; });

  ASSERT_EQ(telemetry.size(), 3U);
  for (std::uint64_t worker = 0; worker < 3; ++worker) {
    std::vector<std::uint64_t> expected;
    std::uint64_t expected_units = 0;
    for (std::uint64_t item = 0; item < units.size(); ++item) {
      if (owners[item] == worker) {
        expected.push_back(item);
        expected_units += units[item];
      }
    }
    EXPECT_EQ(seen[worker], expected);
    EXPECT_EQ(telemetry[worker].name, "w" + std::to_string(worker));
    EXPECT_EQ(telemetry[worker].worker_index, worker);
    EXPECT_EQ(telemetry[worker].device_group_index, 10 + worker);
    EXPECT_EQ(telemetry[worker].items, expected.size());
    EXPECT_EQ(telemetry[worker].completed_work_units, expected_units);
  }
  // Calls are serialised but may arrive out of order; every count is reported once.
  std::sort(progress.begin(), progress.end());
  std::vector<std::uint64_t> expected_progress(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    expected_progress[i] = i + 1;
  }
  EXPECT_EQ(progress, expected_progress);
}

TEST(IndexedWorkerPipelineTest, ZeroItemsStillStartsEveryWorker) {
  std::atomic<int> factories{0};
  const auto telemetry = runDeterministicIndexedWorkerPipeline(
      0, specs(2), {}, {},
      [&](std::uint64_t) -> IndexedItemProcessor {
        factories.fetch_add(1);
        return [](std::uint64_t) { FAIL(); };
      },
      [](std::uint64_t) { return std::uint64_t{1}; });
  EXPECT_EQ(factories.load(), 2);
  ASSERT_EQ(telemetry.size(), 2U);
  EXPECT_EQ(telemetry[1].name, "w1");
  EXPECT_EQ(telemetry[1].items, 0U);
}

TEST(IndexedWorkerPipelineTest, PreconditionsAndEarlyStop) {
  const auto factory = [](std::uint64_t) -> IndexedItemProcessor { return [](std::uint64_t) {}; };
  const auto units = [](std::uint64_t) { return std::uint64_t{1}; };
  EXPECT_THROW(runDeterministicIndexedWorkerPipeline(2, specs(1), {0}, {}, factory, units),
               rassert::RuntimeAssertError);
  EXPECT_THROW(runDeterministicIndexedWorkerPipeline(1, specs(1), {1}, {}, factory, units),
               rassert::RuntimeAssertError);
  EXPECT_THROW(runDeterministicIndexedWorkerPipeline(1, {}, {0}, {}, factory, units), rassert::RuntimeAssertError);

  std::stop_source stop;
  stop.request_stop();
  IndexedWorkerPipelineOptions options;
  options.stop_token = stop.get_token();
  bool factory_called = false;
  EXPECT_THROW(runDeterministicIndexedWorkerPipeline(
                   1, specs(1), {0}, options,
                   [&](std::uint64_t) -> IndexedItemProcessor {
                     factory_called = true;
                     return [](std::uint64_t) {};
                   },
                   units),
               CooperativeCancellationError);
  EXPECT_FALSE(factory_called);
}

// A gate that holds worker 0 inside an item until the test opens it.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool open = false;

  void enterAndWait() {
    std::unique_lock lock(mutex);
    entered = true;
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
  }
  bool waitEntered(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return entered; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

// Worker 0 is held inside its first item; workers 1 to 3 wait on empty queues and the feeder waits on
// worker 0's full queue. Only the group's cancellation can wake them.
struct BlockedFourWorkers {
  static constexpr std::uint64_t kItems = 8;

  // Counts the idle workers whose processors were destroyed, i.e. that left their loop.
  struct IdleProcessorState {
    explicit IdleProcessorState(std::atomic<int>& finished) : finished_(finished) {}
    IdleProcessorState(const IdleProcessorState&) = delete;
    IdleProcessorState& operator=(const IdleProcessorState&) = delete;
    ~IdleProcessorState() { finished_.fetch_add(1); }
    std::atomic<int>& finished_;
  };

  Gate gate;
  std::atomic<int> finished_idle_workers{0};
  std::vector<std::uint64_t> owners = std::vector<std::uint64_t>(kItems, 0);
  std::future<void> run;

  BlockedFourWorkers() {
    owners[kItems - 1] = 1;  // workers 1 to 3 get nothing until the very end of the feed
  }
  ~BlockedFourWorkers() {
    gate.release();
    if (run.valid()) {
      run.wait();
    }
  }

  void start(IndexedWorkerPipelineOptions options, std::function<void(std::uint64_t)> on_worker1) {
    options.queue_capacity_per_worker = 1;
    run = std::async(std::launch::async, [this, options, on_worker1] {
      runDeterministicIndexedWorkerPipeline(
          kItems, specs(4), owners, options,
          [this, on_worker1](std::uint64_t worker) -> IndexedItemProcessor {
            if (worker == 0) {
              return [this](std::uint64_t item) {
                if (item == 0) {
                  gate.enterAndWait();
                }
              };
            }
            auto state = std::make_shared<IdleProcessorState>(finished_idle_workers);
            return [state, on_worker1, worker](std::uint64_t item) {
              if (worker == 1 && on_worker1) {
                on_worker1(item);
              }
            };
          },
          [](std::uint64_t) { return std::uint64_t{1}; });
    });
  }

  bool idleWorkersFinishWithin(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (finished_idle_workers.load() < 3) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      std::this_thread::sleep_for(100us);
    }
    return true;
  }
};

TEST(IndexedWorkerPipelineTest, StopWakesBlockedWorkersAndFeederAtOnce) {
  BlockedFourWorkers fixture;
  std::stop_source stop;
  IndexedWorkerPipelineOptions options;
  options.stop_token = stop.get_token();
  fixture.start(options, nullptr);
  ASSERT_TRUE(fixture.gate.waitEntered(10s));
  std::this_thread::sleep_for(20ms);  // let the feeder and the idle workers block
  ASSERT_EQ(fixture.finished_idle_workers.load(), 0);

  const auto requested = std::chrono::steady_clock::now();
  stop.request_stop();
  // The idle workers end while worker 0 is still held: the stop reached every queue at once.
  EXPECT_TRUE(fixture.idleWorkersFinishWithin(5s));
  const double wake_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - requested).count();
  RecordProperty("wake_milliseconds", static_cast<int>(wake_seconds * 1000.0));
  EXPECT_LT(wake_seconds, 1.0);  // typically well under a millisecond; loose for loaded CI machines
  fixture.gate.release();
  try {
    fixture.run.get();
    FAIL() << "no cancellation";
  } catch (const CooperativeCancellationError& e) {
    EXPECT_STREQ(e.what(), "processing canceled");
  }
}

TEST(IndexedWorkerPipelineTest, FirstFailureEndsTheOtherWorkersAndIsRethrown) {
  BlockedFourWorkers fixture;
  fixture.owners[1] = 1;  // worker 1 gets item 1 early and fails on it
  fixture.start({}, [&fixture](std::uint64_t) {
    fixture.gate.waitEntered(10s);  // fail only once worker 0 is held
    throw std::runtime_error("worker 1 failed");
  });
  ASSERT_TRUE(fixture.gate.waitEntered(10s));
  EXPECT_TRUE(fixture.idleWorkersFinishWithin(5s));
  fixture.gate.release();
  try {
    fixture.run.get();
    FAIL() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "worker 1 failed");
  }
}

TEST(IndexedWorkerPipelineTest, CleanupErrorOfAnItemFailsTheWorker) {
  try {
    runDeterministicIndexedWorkerPipeline(
        3, specs(1), {0, 0, 0}, {},
        [](std::uint64_t) -> IndexedItemProcessor {
          return [](std::uint64_t item) {
            if (item == 1) {
              try {
                throw std::runtime_error("release failed");
              } catch (...) {
                ::gpu::reportCleanupError("buffer_destructor");
              }
            }
          };
        },
        [](std::uint64_t) { return std::uint64_t{1}; });
    FAIL() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "release failed");
  }
}

}  // namespace
}  // namespace halvestra::base::parallel
