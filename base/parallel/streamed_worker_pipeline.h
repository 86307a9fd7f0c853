#pragma once

// Load, process, deliver over a numbered list of items: loader threads read each item's input, the
// worker that the plan names processes it, and the calling thread hands the results to a sink strictly
// in item order (0, 1, 2, ...). A sliding window bounds the items between issue and delivery, and the
// payload bytes held in flight are counted.
//
//   runStreamedWorkerPipeline(count, specs, owners, options,
//       [&](std::uint64_t item) { return load(item); },                      // loader
//       [&](std::uint64_t worker) { return makeProcessor(worker); },          // worker factory
//       [&](std::uint64_t item, Result&& result) { store(item, result); },    // sink, in order
//       [](const Loaded& loaded) { return loaded.file_bytes; },               // source bytes
//       UnmeasuredStreamedPayload{}, [](const Result& r) { return r.size(); });
//
// The processor returned by the factory is called as processor(item, Loaded&&) and returns the
// completed payload.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/core/rassert.h"
#include "base/gpu/libgpu/cleanup_error.h"
#include "base/parallel/bounded_blocking_queue.h"
#include "base/parallel/exception_dispatcher.h"
#include "base/parallel/indexed_worker_pipeline.h"
#include "base/parallel/stop_dispatch.h"
#include "base/time/active_wall_time.h"
#include "base/time/elapsed_seconds.h"

namespace halvestra::base::parallel {

// Passed in place of a measuring function: payloads of that kind lease 0 bytes.
struct UnmeasuredStreamedPayload {};

struct StreamedWorkerPipelineOptions {
  std::uint64_t io_threads = 2;         // requested loader threads; > 0
  std::uint64_t maximum_in_flight = 8;  // items issued to loading but not yet delivered; > 0
  std::stop_token stop_token;           // cooperative stop; may be empty
  std::function<void(std::uint64_t delivered, std::uint64_t item_count)> progress;  // after each delivery
  ExceptionDispatcher* dispatcher = nullptr;          // outside dispatcher to join; null: a private one
  std::function<void(std::uint64_t item)> on_load_start;  // on a loader thread, before loading
};

struct StreamedWorkerPipelineTelemetry {
  std::vector<IndexedWorkerTelemetry> workers;  // one per IndexedWorkerSpec, in their order
  std::uint64_t io_threads = 0;                 // loader threads actually started
  std::uint64_t maximum_in_flight = 0;          // window actually used
  std::uint64_t loaded_bytes = 0;               // source bytes the loaders reported
  std::uint64_t payload_peak_bytes = 0;         // highest in-flight payload byte count
  double io_wall_active_seconds = 0.0;          // wall time with at least one loader loading
  double io_pop_wait_seconds = 0.0;             // loaders waiting for an index
  double io_push_wait_seconds = 0.0;            // loaders waiting on full worker queues (summed)
  double sink_active_seconds = 0.0;             // delivering (sink calls and releasing the item)
  double sink_pop_wait_seconds = 0.0;           // delivering thread waiting for a completed item
  double sink_push_wait_seconds = 0.0;          // workers waiting on the full completed queue
};

namespace streamed_detail {

// Payload bytes currently held between loading and delivery, and their peak.
struct InFlightBytes {
  std::atomic<std::uint64_t> current{0};
  std::atomic<std::uint64_t> peak{0};
};

// Counts a payload's bytes for as long as it lives.
class Lease {
 public:
  Lease() = default;
  Lease(InFlightBytes& counter, std::uint64_t bytes);
  Lease(Lease&& other) noexcept : counter_(std::exchange(other.counter_, nullptr)), bytes_(other.bytes_) {}
  Lease& operator=(Lease&& other) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() { release(); }

 private:
  void release() noexcept;

  InFlightBytes* counter_ = nullptr;
  std::uint64_t bytes_ = 0;
};

template <class Payload>
struct Item {
  std::uint64_t index = 0;
  Payload payload;
  Lease lease;
};

template <class Measure, class Payload>
std::uint64_t measure(Measure& measure_function, const Payload& payload) {
  if constexpr (std::is_same_v<std::decay_t<Measure>, UnmeasuredStreamedPayload>) {
    return 0;
  } else {
    return static_cast<std::uint64_t>(measure_function(payload));
  }
}

void addLoadedBytes(std::atomic<std::uint64_t>& total, std::uint64_t bytes);
void checkPreconditions(std::uint64_t item_count, const std::vector<IndexedWorkerSpec>& specs,
                        const std::vector<std::uint64_t>& owners, const StreamedWorkerPipelineOptions& options);

}  // namespace streamed_detail

template <class Loader, class WorkerFactory, class Sink, class SourceBytes, class MeasureLoaded,
          class MeasureCompleted>
StreamedWorkerPipelineTelemetry runStreamedWorkerPipeline(
    std::uint64_t item_count, const std::vector<IndexedWorkerSpec>& specs, const std::vector<std::uint64_t>& owners,
    const StreamedWorkerPipelineOptions& options, Loader&& loader, WorkerFactory&& worker_factory, Sink&& sink,
    SourceBytes&& source_bytes, MeasureLoaded&& measure_loaded, MeasureCompleted&& measure_completed) {
  using LoadedPayload = std::decay_t<std::invoke_result_t<Loader&, std::uint64_t>>;
  using Processor = std::decay_t<std::invoke_result_t<WorkerFactory&, std::uint64_t>>;
  using CompletedPayload = std::decay_t<std::invoke_result_t<Processor&, std::uint64_t, LoadedPayload&&>>;
  using Loaded = streamed_detail::Item<LoadedPayload>;
  using Completed = streamed_detail::Item<CompletedPayload>;

  streamed_detail::checkPreconditions(item_count, specs, owners, options);
  if (options.stop_token.stop_requested()) {
    throw CooperativeCancellationError();
  }

  StreamedWorkerPipelineTelemetry telemetry;
  telemetry.workers.resize(specs.size());
  if (item_count == 0) {
    return telemetry;
  }
  const std::uint64_t window = std::min(options.maximum_in_flight, item_count);
  const std::uint64_t loader_count = std::min(window, options.io_threads);
  telemetry.maximum_in_flight = window;
  telemetry.io_threads = loader_count;

  std::unique_ptr<ExceptionDispatcher> private_dispatcher;
  if (options.dispatcher == nullptr) {
    private_dispatcher = std::make_unique<ExceptionDispatcher>();
  }
  ExceptionDispatcher& dispatcher = options.dispatcher != nullptr ? *options.dispatcher : *private_dispatcher;

  // Declared before every container of leased items, so that it outlives them all.
  streamed_detail::InFlightBytes in_flight;
  std::atomic<std::uint64_t> loaded_bytes{0};
  BoundedBlockingQueue<std::uint64_t> index_queue(dispatcher, window);
  BoundedBlockingQueue<Completed> completed_queue(dispatcher, window);
  std::vector<std::unique_ptr<BoundedBlockingQueue<Loaded>>> worker_queues;
  worker_queues.reserve(specs.size());
  for (std::size_t worker = 0; worker < specs.size(); ++worker) {
    worker_queues.push_back(std::make_unique<BoundedBlockingQueue<Loaded>>(dispatcher, window));
  }
  StopDispatch stop_dispatch(options.stop_token, dispatcher);
  time::ActiveWallTime io_active;
  std::vector<std::optional<Completed>> slots(window);

  const auto loader_body = [&] {
    try {
      while (std::optional<std::uint64_t> index = index_queue.pop()) {
        if (options.stop_token.stop_requested()) {
          throw CooperativeCancellationError();
        }
        if (options.on_load_start) {
          options.on_load_start(*index);
          if (options.stop_token.stop_requested()) {
            throw CooperativeCancellationError();
          }
        }
        std::optional<LoadedPayload> payload;
        {
          time::ActiveWallTimeScope active(io_active);
          payload.emplace(loader(*index));
        }
        streamed_detail::addLoadedBytes(loaded_bytes, static_cast<std::uint64_t>(source_bytes(*payload)));
        RASSERT(*index < owners.size(), 0x198f6727e01bd356ULL, *index, owners.size());
        const std::uint64_t owner = owners[*index];
        streamed_detail::Lease lease(in_flight, streamed_detail::measure(measure_loaded, *payload));
        if (!worker_queues[owner]->push(Loaded{*index, std::move(*payload), std::move(lease)})) {
          break;
        }
      }
    } catch (...) {
      dispatcher.dispatchCurrentException();
    }
  };

  const auto worker_body = [&](std::uint64_t worker) {
    ::gpu::CleanupErrorCapture capture;
    try {
      Processor processor = worker_factory(worker);
      IndexedWorkerTelemetry& record = telemetry.workers[worker];
      record.name = specs[worker].name;
      record.device_group_index = specs[worker].device_group_index;
      record.worker_index = worker;
      BoundedBlockingQueue<Loaded>& queue = *worker_queues[worker];
      while (std::optional<Loaded> loaded = queue.pop()) {
        if (options.stop_token.stop_requested()) {
          throw CooperativeCancellationError();
        }
        const auto started = std::chrono::steady_clock::now();
        CompletedPayload result = processor(loaded->index, std::move(loaded->payload));
        capture.rethrowIfCaptured();
        record.active_seconds += time::secondsSince(started);
        record.items += 1;
        streamed_detail::Lease lease(in_flight, streamed_detail::measure(measure_completed, result));
        if (!completed_queue.push(Completed{loaded->index, std::move(result), std::move(lease)})) {
          break;
        }
        loaded.reset();
      }
    } catch (...) {
      dispatcher.dispatchCurrentException();
    }
    dispatcher.dispatch(capture.capturedError());
  };

  std::vector<std::thread> loader_threads;
  std::vector<std::thread> worker_threads;
  try {
    worker_threads.reserve(specs.size());
    for (std::uint64_t worker = 0; worker < specs.size(); ++worker) {
      worker_threads.emplace_back(worker_body, worker);
    }
    loader_threads.reserve(loader_count);
    for (std::uint64_t loader_index = 0; loader_index < loader_count; ++loader_index) {
      loader_threads.emplace_back(loader_body);
    }

    std::uint64_t issued = 0;
    for (; issued < window; ++issued) {
      if (!index_queue.push(issued)) {
        break;
      }
    }
    std::uint64_t next = 0;
    bool delivering = true;
    while (delivering && next < item_count && !dispatcher.failed()) {
      std::optional<Completed> item = completed_queue.pop();
      if (!item) {
        break;
      }
      RASSERT(item->index >= next && item->index < issued && item->index - next < window, 0x3db96f621ad685d9ULL,
              item->index, next, issued, window);
      std::optional<Completed>& slot = slots[item->index % window];
      RASSERT(!slot.has_value(), 0x772b1e73765a1be4ULL, item->index);
      slot = std::move(item);
      while (delivering) {
        std::optional<Completed>& ready = slots[next % window];
        if (!ready.has_value()) {
          break;
        }
        if (options.stop_token.stop_requested()) {
          throw CooperativeCancellationError();
        }
        RASSERT(ready->index == next, 0xafd82ec47867e0f8ULL, ready->index, next);
        const auto started = std::chrono::steady_clock::now();
        sink(next, std::move(ready->payload));
        ready.reset();
        telemetry.sink_active_seconds += time::secondsSince(started);
        ++next;
        if (options.progress) {
          options.progress(next, item_count);
        }
        if (issued < item_count) {
          if (!index_queue.push(issued)) {
            delivering = false;
          } else {
            ++issued;
          }
        }
      }
    }
    if (!dispatcher.failed()) {
      RASSERT(next == item_count, 0xc39951d1f57dee4fULL, next, item_count);
    }
  } catch (...) {
    dispatcher.dispatchCurrentException();
  }

  index_queue.close();
  for (std::thread& thread : loader_threads) {
    thread.join();
  }
  for (auto& queue : worker_queues) {
    queue->close();
  }
  for (std::thread& thread : worker_threads) {
    thread.join();
  }
  stop_dispatch.disarm();
  if (options.stop_token.stop_requested()) {
    stop_dispatch.dispatchPrepared();
  }
  dispatcher.rethrowIfFailed();

  telemetry.loaded_bytes = loaded_bytes.load();
  telemetry.payload_peak_bytes = in_flight.peak.load();
  telemetry.io_wall_active_seconds = io_active.seconds();
  telemetry.io_pop_wait_seconds = index_queue.popWaitSeconds();
  telemetry.sink_pop_wait_seconds = completed_queue.popWaitSeconds();
  telemetry.sink_push_wait_seconds = completed_queue.pushWaitSeconds();
  for (std::size_t worker = 0; worker < worker_queues.size(); ++worker) {
    telemetry.workers[worker].pop_wait_seconds = worker_queues[worker]->popWaitSeconds();
    telemetry.workers[worker].push_wait_seconds = worker_queues[worker]->pushWaitSeconds();
    telemetry.io_push_wait_seconds += worker_queues[worker]->pushWaitSeconds();
  }
  return telemetry;
}

}  // namespace halvestra::base::parallel
