#include "base/parallel/streamed_worker_pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace halvestra::base::parallel {
namespace {

using namespace std::chrono_literals;

std::vector<IndexedWorkerSpec> specs(std::size_t count) {
  std::vector<IndexedWorkerSpec> result;
  for (std::size_t i = 0; i < count; ++i) {
    result.push_back({"worker" + std::to_string(i), i});
  }
  return result;
}

std::vector<std::uint64_t> roundRobin(std::uint64_t items, std::uint64_t workers) {
  std::vector<std::uint64_t> owners(items);
  for (std::uint64_t i = 0; i < items; ++i) {
    owners[i] = i % workers;
  }
  return owners;
}

struct Loaded {
  std::uint64_t item = 0;
  std::vector<char> bytes;
};

const auto kSourceBytes = [](const Loaded& loaded) { return loaded.bytes.size(); };

TEST(StreamedWorkerPipelineTest, DeliversEveryItemInOrderWithTelemetry) {
  constexpr std::uint64_t kItems = 200;
  std::vector<std::uint64_t> delivered;
  std::vector<std::uint64_t> progress;
  StreamedWorkerPipelineOptions options;
  options.io_threads = 3;
  options.maximum_in_flight = 7;
  options.progress = [&](std::uint64_t done, std::uint64_t count) {
    EXPECT_EQ(count, kItems);
    progress.push_back(done);
  };
  const auto telemetry = runStreamedWorkerPipeline(
      kItems, specs(3), roundRobin(kItems, 3), options,
      [](std::uint64_t item) {
        if (item % 7 == 0) {
          std::this_thread::sleep_for(200us);  // vary completion order
        }
        return Loaded{item, std::vector<char>(item % 5)};
      },
      [](std::uint64_t worker) {
        return [worker](std::uint64_t item, Loaded&& loaded) {
          EXPECT_EQ(item % 3, worker);
          EXPECT_EQ(loaded.item, item);
          return item * 10;
        };
      },
      [&](std::uint64_t item, std::uint64_t result) {
        EXPECT_EQ(result, item * 10);
        delivered.push_back(item);
      },
      kSourceBytes, UnmeasuredStreamedPayload{}, UnmeasuredStreamedPayload{});

  ASSERT_EQ(delivered.size(), kItems);
  for (std::uint64_t i = 0; i < kItems; ++i) {
    EXPECT_EQ(delivered[i], i);
    EXPECT_EQ(progress[i], i + 1);
  }
  std::uint64_t expected_bytes = 0;
  for (std::uint64_t i = 0; i < kItems; ++i) {
    expected_bytes += i % 5;
  }
  EXPECT_EQ(telemetry.loaded_bytes, expected_bytes);
  EXPECT_EQ(telemetry.payload_peak_bytes, 0U) << "unmeasured payloads lease nothing";
  EXPECT_EQ(telemetry.maximum_in_flight, 7U);
  EXPECT_EQ(telemetry.io_threads, 3U);
  ASSERT_EQ(telemetry.workers.size(), 3U);
  std::uint64_t items = 0;
  for (std::uint64_t w = 0; w < 3; ++w) {
    EXPECT_EQ(telemetry.workers[w].name, "worker" + std::to_string(w));
    EXPECT_EQ(telemetry.workers[w].worker_index, w);
    EXPECT_EQ(telemetry.workers[w].completed_work_units, 0U);
    items += telemetry.workers[w].items;
  }
  EXPECT_EQ(items, kItems);
}

TEST(StreamedWorkerPipelineTest, ZeroItemsStartsNothing) {
  bool called = false;
  const auto telemetry = runStreamedWorkerPipeline(
      0, specs(2), {}, {},
      [&](std::uint64_t) {
        called = true;
        return 0;
      },
      [&](std::uint64_t) {
        called = true;
        return [](std::uint64_t, int&&) { return 0; };
      },
      [&](std::uint64_t, int) { called = true; }, [](int) { return 0; }, UnmeasuredStreamedPayload{},
      UnmeasuredStreamedPayload{});
  EXPECT_FALSE(called);
  EXPECT_EQ(telemetry.workers.size(), 2U);
  EXPECT_EQ(telemetry.io_threads, 0U);
  EXPECT_EQ(telemetry.maximum_in_flight, 0U);
}

// The threads of this process, as the kernel lists them.
std::size_t processThreadCount() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

TEST(StreamedWorkerPipelineTest, WindowIsReducedToTheItemCount) {
  StreamedWorkerPipelineOptions options;
  options.io_threads = 8;
  options.maximum_in_flight = 8;
  // Every loader and worker thread lives until the last item is delivered, so the sink sees them all:
  // one worker and as many loaders as items, not as many as requested.
  const std::size_t before = processThreadCount();
  std::vector<std::size_t> during;
  const auto telemetry = runStreamedWorkerPipeline(
      3, specs(1), {0, 0, 0}, options, [](std::uint64_t item) { return item; },
      [](std::uint64_t) { return [](std::uint64_t, std::uint64_t&& v) { return v; }; },
      [&](std::uint64_t, std::uint64_t) { during.push_back(processThreadCount()); },
      [](std::uint64_t) { return 0; }, UnmeasuredStreamedPayload{}, UnmeasuredStreamedPayload{});
  EXPECT_EQ(telemetry.maximum_in_flight, 3U);
  EXPECT_EQ(telemetry.io_threads, 3U);
  EXPECT_EQ(during, std::vector<std::size_t>(3, before + 1U + 3U)) << "threads before the run: " << before;
}

TEST(StreamedWorkerPipelineTest, OutOfOrderCompletionIsDeliveredInOrder) {
  // Item 2 completes first, then item 0, then item 1.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::uint64_t> completion;
  const std::vector<std::uint64_t> order = {2, 0, 1};
  std::vector<std::uint64_t> delivered;
  StreamedWorkerPipelineOptions options;
  options.io_threads = 3;
  options.maximum_in_flight = 3;
  runStreamedWorkerPipeline(
      3, specs(3), {0, 1, 2}, options, [](std::uint64_t item) { return item; },
      [&](std::uint64_t) {
        return [&](std::uint64_t item, std::uint64_t&&) {
          std::unique_lock lock(mutex);
          changed.wait(lock, [&] { return order[completion.size()] == item; });
          completion.push_back(item);
          changed.notify_all();
          return item;
        };
      },
      [&](std::uint64_t item, std::uint64_t) { delivered.push_back(item); }, [](std::uint64_t) { return 0; },
      UnmeasuredStreamedPayload{}, UnmeasuredStreamedPayload{});
  EXPECT_EQ(completion, order);
  EXPECT_EQ(delivered, (std::vector<std::uint64_t>{0, 1, 2}));
}

TEST(StreamedWorkerPipelineTest, WindowOfOneKeepsOneItemInFlight) {
  std::atomic<std::int64_t> in_flight{0};
  std::atomic<std::int64_t> highest{0};
  StreamedWorkerPipelineOptions options;
  options.io_threads = 4;
  options.maximum_in_flight = 1;
  const auto telemetry = runStreamedWorkerPipeline(
      20, specs(1), roundRobin(20, 1), options,
      [&](std::uint64_t item) {
        const std::int64_t now = in_flight.fetch_add(1) + 1;
        std::int64_t seen = highest.load();
        while (now > seen && !highest.compare_exchange_weak(seen, now)) {
        }
        return Loaded{item, std::vector<char>(100)};
      },
      [](std::uint64_t) { return [](std::uint64_t, Loaded&&) { return std::string(10, 'x'); }; },
      [&](std::uint64_t, std::string&&) { in_flight.fetch_sub(1); }, kSourceBytes,
      [](const Loaded& loaded) { return loaded.bytes.size(); }, [](const std::string& s) { return s.size(); });
  EXPECT_EQ(highest.load(), 1);
  EXPECT_EQ(telemetry.io_threads, 1U);
  // The worker returns an item's loaded lease only after its completed one was taken, so both count
  // for a moment (110); the next item may already be loaded by then (at most 200).
  EXPECT_GE(telemetry.payload_peak_bytes, 110U);
  EXPECT_LE(telemetry.payload_peak_bytes, 200U);
  EXPECT_EQ(telemetry.loaded_bytes, 2000U);
}

TEST(StreamedWorkerPipelineTest, SinkFailureStopsEverythingAfterThePrefix) {
  std::vector<std::uint64_t> delivered;
  StreamedWorkerPipelineOptions options;
  options.maximum_in_flight = 4;
  try {
    runStreamedWorkerPipeline(
        1000, specs(2), roundRobin(1000, 2), options, [](std::uint64_t item) { return item; },
        [](std::uint64_t) { return [](std::uint64_t, std::uint64_t&& v) { return v; }; },
        [&](std::uint64_t item, std::uint64_t) {
          if (item == 5) {
            throw std::runtime_error("sink failed on 5");
          }
          delivered.push_back(item);
        },
        [](std::uint64_t) { return 0; }, UnmeasuredStreamedPayload{}, UnmeasuredStreamedPayload{});
    FAIL() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "sink failed on 5");
  }
  EXPECT_EQ(delivered, (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
}

TEST(StreamedWorkerPipelineTest, LoaderAndWorkerFailuresAreRethrown) {
  const auto run = [](bool fail_loader) {
    runStreamedWorkerPipeline(
        50, specs(2), roundRobin(50, 2), {},
        [fail_loader](std::uint64_t item) {
          if (fail_loader && item == 17) {
            throw std::runtime_error("loader failed");
          }
          return item;
        },
        [fail_loader](std::uint64_t) {
          return [fail_loader](std::uint64_t item, std::uint64_t&& v) {
            if (!fail_loader && item == 23) {
              throw std::runtime_error("worker failed");
            }
            return v;
          };
        },
        [](std::uint64_t, std::uint64_t) {}, [](std::uint64_t) { return 0; }, UnmeasuredStreamedPayload{},
        UnmeasuredStreamedPayload{});
  };
  const auto failure_text = [&](bool fail_loader) -> std::string {
    try {
      run(fail_loader);
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "no failure";
  };
  EXPECT_EQ(failure_text(true), "loader failed");
  EXPECT_EQ(failure_text(false), "worker failed");
}

TEST(StreamedWorkerPipelineTest, StopRequestEndsWithCancellation) {
  std::stop_source stop;
  StreamedWorkerPipelineOptions options;
  options.stop_token = stop.get_token();
  std::atomic<std::uint64_t> delivered{0};
  EXPECT_THROW(runStreamedWorkerPipeline(
                   100000, specs(2), roundRobin(100000, 2), options, [](std::uint64_t item) { return item; },
                   [](std::uint64_t) { return [](std::uint64_t, std::uint64_t&& v) { return v; }; },
                   [&](std::uint64_t item, std::uint64_t) {
                     delivered.fetch_add(1);
                     if (item == 10) {
                       stop.request_stop();
                     }
                   },
                   [](std::uint64_t) { return 0; }, UnmeasuredStreamedPayload{}, UnmeasuredStreamedPayload{}),
               CooperativeCancellationError);
  EXPECT_LT(delivered.load(), 100000U);
}

TEST(StreamedWorkerPipelineTest, JoinsAnOutsideDispatcher) {
  ExceptionDispatcher outside;
  outside.dispatch(std::make_exception_ptr(std::logic_error("failed elsewhere")));
  StreamedWorkerPipelineOptions options;
  options.dispatcher = &outside;
  bool delivered = false;
  EXPECT_THROW(runStreamedWorkerPipeline(
                   10, specs(1), roundRobin(10, 1), options, [](std::uint64_t item) { return item; },
                   [](std::uint64_t) { return [](std::uint64_t, std::uint64_t&& v) { return v; }; },
                   [&](std::uint64_t, std::uint64_t) { delivered = true; }, [](std::uint64_t) { return 0; },
                   UnmeasuredStreamedPayload{}, UnmeasuredStreamedPayload{}),
               std::logic_error);
  EXPECT_FALSE(delivered);
}

TEST(StreamedWorkerPipelineTest, PreconditionsAreChecked) {
  const auto run = [](std::uint64_t items, std::vector<std::uint64_t> owners, std::size_t spec_count,
                      StreamedWorkerPipelineOptions options) {
    runStreamedWorkerPipeline(
        items, specs(spec_count), owners, options, [](std::uint64_t item) { return item; },
        [](std::uint64_t) { return [](std::uint64_t, std::uint64_t&& v) { return v; }; },
        [](std::uint64_t, std::uint64_t) {}, [](std::uint64_t) { return 0; }, UnmeasuredStreamedPayload{},
        UnmeasuredStreamedPayload{});
  };
  StreamedWorkerPipelineOptions no_io;
  no_io.io_threads = 0;
  StreamedWorkerPipelineOptions no_window;
  no_window.maximum_in_flight = 0;
  EXPECT_THROW(run(1, {0}, 0, {}), rassert::RuntimeAssertError);
  EXPECT_THROW(run(2, {0}, 1, {}), rassert::RuntimeAssertError);
  EXPECT_THROW(run(1, {1}, 1, {}), rassert::RuntimeAssertError);
  EXPECT_THROW(run(1, {0}, 1, no_io), rassert::RuntimeAssertError);
  EXPECT_THROW(run(1, {0}, 1, no_window), rassert::RuntimeAssertError);
}

}  // namespace
}  // namespace halvestra::base::parallel
