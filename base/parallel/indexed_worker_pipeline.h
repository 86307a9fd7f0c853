#pragma once

// Work split over a fixed set of workers (usually one or two per GPU). The planner gives every item
// an owner from the items' work units and the workers' weights only, never from timing, so a run on
// the same devices processes every item on the same worker in the same order every time.

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

namespace halvestra::base::parallel {

struct IndexedWorkerSpec {
  std::string name;                      // display name of the worker, for telemetry and logs
  std::uint64_t device_group_index = 0;  // device (or device group) the worker serves
};

struct IndexedWorkerTelemetry {
  std::string name;                          // copied from the worker's IndexedWorkerSpec when it starts
  std::uint64_t worker_index = 0;            // position of the worker in the list of IndexedWorkerSpec
  std::uint64_t device_group_index = 0;      // copied from the IndexedWorkerSpec
  std::uint64_t items = 0;                   // items processed
  std::uint64_t completed_work_units = 0;    // work units of the processed items (indexed pipeline only)
  double active_seconds = 0.0;               // seconds inside the item function
  double pop_wait_seconds = 0.0;             // seconds the worker waited on its empty input queue
  double push_wait_seconds = 0.0;            // seconds the producer waited on this worker's full queue
};

struct IndexedWorkerPipelineOptions {
  std::uint64_t queue_capacity_per_worker = 2;  // items the feeder may run ahead per worker; > 0
  std::stop_token stop_token;                   // cooperative stop; may be empty
  std::function<void(std::uint64_t completed, std::uint64_t item_count)> progress;  // may be empty
};

// True exactly when left_numerator / left_denominator < right_numerator / right_denominator as
// rational numbers; never multiplies, so it cannot overflow. Denominators must be > 0.
bool ratioLess(std::uint64_t left_numerator, std::uint64_t left_denominator, std::uint64_t right_numerator,
               std::uint64_t right_denominator);

// Greedy plan: heaviest item first (ties by ascending index) to the worker with the smallest
// load / weight (ties to the lowest worker index). Empty weights mean 1 for every worker.
std::vector<std::uint64_t> planIndexedWorkerOwners(const std::vector<std::uint64_t>& work_units,
                                                   std::uint64_t worker_count,
                                                   const std::vector<std::uint64_t>& worker_weights);

// Called on each worker's own thread with the worker index; returns that worker's private processor,
// which is then called once per item with the item index.
using IndexedItemProcessor = std::function<void(std::uint64_t item)>;
using IndexedWorkerFactory = std::function<IndexedItemProcessor(std::uint64_t worker)>;
using IndexedItemWorkUnits = std::function<std::uint64_t(std::uint64_t item)>;

// Runs a fixed plan on one thread per worker; the calling thread feeds every worker's queue in
// ascending item order. The first failure of any thread cancels everything and is rethrown after
// every thread has been joined; a stop request ends with CooperativeCancellationError.
std::vector<IndexedWorkerTelemetry> runDeterministicIndexedWorkerPipeline(
    std::uint64_t item_count, const std::vector<IndexedWorkerSpec>& worker_specs,
    const std::vector<std::uint64_t>& owner_by_item, const IndexedWorkerPipelineOptions& options,
    const IndexedWorkerFactory& worker_factory, const IndexedItemWorkUnits& item_work_units);

}  // namespace halvestra::base::parallel
