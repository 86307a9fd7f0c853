#include "base/parallel/indexed_worker_pipeline.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <thread>

#include "base/core/rassert.h"
#include "base/gpu/libgpu/cleanup_error.h"
#include "base/parallel/bounded_blocking_queue.h"
#include "base/parallel/exception_dispatcher.h"
#include "base/parallel/stop_dispatch.h"
#include "base/time/elapsed_seconds.h"

namespace halvestra::base::parallel {

bool ratioLess(std::uint64_t left_numerator, std::uint64_t left_denominator, std::uint64_t right_numerator,
               std::uint64_t right_denominator) {
  RASSERT(left_denominator > 0U && right_denominator > 0U, 0x5a347c75958632beULL, left_denominator,
          right_denominator);
  std::uint64_t ln = left_numerator;
  std::uint64_t ld = left_denominator;
  std::uint64_t rn = right_numerator;
  std::uint64_t rd = right_denominator;
  bool flipped = false;
  while (true) {
    const std::uint64_t q1 = ln / ld;
    const std::uint64_t q2 = rn / rd;
    if (q1 != q2) {
      return flipped ? q1 > q2 : q1 < q2;
    }
    const std::uint64_t r1 = ln % ld;
    const std::uint64_t r2 = rn % rd;
    if (r1 == 0 && r2 == 0) {
      return false;
    }
    if (r1 == 0) {
      return !flipped;
    }
    if (r2 == 0) {
      return flipped;
    }
    ln = ld;
    ld = r1;
    rn = rd;
    rd = r2;
    flipped = !flipped;
  }
}

std::vector<std::uint64_t> planIndexedWorkerOwners(const std::vector<std::uint64_t>& work_units,
                                                   std::uint64_t worker_count,
                                                   const std::vector<std::uint64_t>& worker_weights) {
  RASSERT(worker_count > 0U && (worker_weights.empty() || worker_weights.size() == worker_count),
          0x4938562fca493f98ULL, worker_count, worker_weights.size());
  for (std::size_t worker = 0; worker < worker_weights.size(); ++worker) {
    RASSERT(worker_weights[worker] > 0U, 0x5946c7106eaa0187ULL, worker);
  }
  const auto weight = [&](std::size_t worker) -> std::uint64_t {
    return worker_weights.empty() ? 1U : worker_weights[worker];
  };

  std::vector<std::size_t> order(work_units.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return work_units[a] > work_units[b]; });

  std::vector<std::uint64_t> worker_load(worker_count, 0);
  std::vector<std::uint64_t> owners(work_units.size(), 0);
  for (const std::size_t item : order) {
    std::size_t selected_worker = 0;
    for (std::size_t worker = 1; worker < worker_count; ++worker) {
      if (ratioLess(worker_load[worker], weight(worker), worker_load[selected_worker], weight(selected_worker))) {
        selected_worker = worker;
      }
    }
    owners[item] = selected_worker;
    RASSERT(work_units[item] <= std::numeric_limits<std::uint64_t>::max() - worker_load[selected_worker],
            0x1a3c1007d90f9575ULL, item, work_units[item], worker_load[selected_worker]);
    worker_load[selected_worker] += work_units[item];
  }
  return owners;
}

std::vector<IndexedWorkerTelemetry> runDeterministicIndexedWorkerPipeline(
    std::uint64_t item_count, const std::vector<IndexedWorkerSpec>& worker_specs,
    const std::vector<std::uint64_t>& owner_by_item, const IndexedWorkerPipelineOptions& options,
    const IndexedWorkerFactory& worker_factory, const IndexedItemWorkUnits& item_work_units) {
  RASSERT(item_count == owner_by_item.size() && !worker_specs.empty() && options.queue_capacity_per_worker > 0U,
          0x83add2a19ec02680ULL, item_count, owner_by_item.size(), worker_specs.size(),
          options.queue_capacity_per_worker);
  for (std::size_t item = 0; item < owner_by_item.size(); ++item) {
    RASSERT(owner_by_item[item] < worker_specs.size(), 0x762012eace18a7fbULL, item, owner_by_item[item],
            worker_specs.size());
  }
  if (options.stop_token.stop_requested()) {
    throw CooperativeCancellationError();
  }

  ExceptionDispatcher dispatcher;
  std::vector<std::unique_ptr<BoundedBlockingQueue<std::uint64_t>>> queues;
  queues.reserve(worker_specs.size());
  for (std::size_t worker = 0; worker < worker_specs.size(); ++worker) {
    queues.push_back(
        std::make_unique<BoundedBlockingQueue<std::uint64_t>>(dispatcher, options.queue_capacity_per_worker));
  }
  std::vector<IndexedWorkerTelemetry> telemetry(worker_specs.size());
  std::atomic<std::uint64_t> completed{0};
  std::mutex progress_mutex;

  StopDispatch stop_dispatch(options.stop_token, dispatcher);

  const auto worker_body = [&](std::uint64_t worker) {
    ::gpu::CleanupErrorCapture capture;
    try {
      RASSERT(worker < queues.size() && worker < telemetry.size() && worker < worker_specs.size(),
              0xf5f217a725c9c6aaULL, worker, queues.size(), telemetry.size(), worker_specs.size());
      IndexedItemProcessor processor = worker_factory(worker);
      IndexedWorkerTelemetry& worker_telemetry = telemetry[worker];
      worker_telemetry.name = worker_specs[worker].name;
      worker_telemetry.device_group_index = worker_specs[worker].device_group_index;
      worker_telemetry.worker_index = worker;
      BoundedBlockingQueue<std::uint64_t>& queue = *queues[worker];
      while (std::optional<std::uint64_t> item = queue.pop()) {
        if (options.stop_token.stop_requested()) {
          throw CooperativeCancellationError();
        }
        RASSERT(*item < item_count, 0x4c48d5447fba466bULL, *item, item_count);
        const auto started = std::chrono::steady_clock::now();
        processor(*item);
        capture.rethrowIfCaptured();
        worker_telemetry.active_seconds += time::secondsSince(started);
        worker_telemetry.items += 1;
        const std::uint64_t item_units = item_work_units(*item);
        RASSERT(item_units <= std::numeric_limits<std::uint64_t>::max() - worker_telemetry.completed_work_units,
                0x3d8943aa176fa896ULL, item_units, worker_telemetry.completed_work_units);
        worker_telemetry.completed_work_units += item_units;
        const std::uint64_t done = completed.fetch_add(1, std::memory_order_acq_rel) + 1;
        if (options.progress) {
          std::lock_guard lock(progress_mutex);
          options.progress(done, item_count);
        }
      }
    } catch (...) {
      dispatcher.dispatchCurrentException();
    }
    dispatcher.dispatch(capture.capturedError());
  };

  std::vector<std::thread> threads;
  threads.reserve(worker_specs.size());
  for (std::uint64_t worker = 0; worker < worker_specs.size() && !dispatcher.failed(); ++worker) {
    try {
      threads.emplace_back(worker_body, worker);
    } catch (...) {
      dispatcher.dispatchCurrentException();
      break;
    }
  }

  if (!dispatcher.failed()) {
    for (std::uint64_t item = 0; item < item_count; ++item) {
      if (options.stop_token.stop_requested()) {
        dispatcher.dispatch(std::make_exception_ptr(CooperativeCancellationError()));
        break;
      }
      const std::uint64_t owner = owner_by_item[item];
      RASSERT(owner < queues.size(), 0x7f598766378e18daULL, owner, queues.size());
      if (!queues[owner]->push(item)) {
        break;
      }
    }
  }

  for (auto& queue : queues) {
    queue->close();
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  stop_dispatch.disarm();
  const bool stop_requested = options.stop_token.stop_requested();
  if (stop_requested && !dispatcher.failed()) {
    stop_dispatch.dispatchPrepared();
  }

  for (std::size_t worker = 0; worker < queues.size(); ++worker) {
    RASSERT(worker < telemetry.size(), 0x18fffc697a7fd7c4ULL, worker, telemetry.size());
    telemetry[worker].pop_wait_seconds = queues[worker]->popWaitSeconds();
    telemetry[worker].push_wait_seconds = queues[worker]->pushWaitSeconds();
  }

  dispatcher.rethrowIfFailed();
  if (stop_requested) {
    throw CooperativeCancellationError();
  }
  RASSERT(completed.load(std::memory_order_acquire) == item_count, 0xf3693d9d457988e7ULL,
          completed.load(std::memory_order_acquire), item_count);
  return telemetry;
}

}  // namespace halvestra::base::parallel
