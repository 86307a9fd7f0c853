#pragma once

// The parallel GPU pair executor: spreads the per-pair GPU work of one matching stage over the GPU
// workers of a GpuWorkerExecutionConfig and hands the results back in item order, whatever the timing
// of the threads. Every item's owner is fixed before any thread starts and depends only on the inputs,
// each worker runs its items in ascending order on its own thread (bound to its device, with its
// device's matching back end), and results are stored by item index.
//
//   // one job per pair, owners planned from the work units and worker weights:
//   auto run = detail::runParallelGpuPairJobs("fine_matching", GpuWorkerProgressStage::FineMatching,
//       pairs.size(), workers, [&](std::size_t k) { return matchOnePair(k); }, work_of_pair, nullptr);
//   // one contiguous range of pairs per worker, heaviest range to the strongest worker:
//   auto run = detail::runParallelGpuPairBatches("coarse_matching", GpuWorkerProgressStage::CoarseMatching,
//       pairs.size(), workers, [&](detail::PairBatchRange r) { return matchRange(r); }, pairs, images);
//   for (auto& slot : run.ordered_results) { ... *slot ... }
//
// A failing job cancels the run; the first failure is rethrown on the calling thread after every
// worker has joined. A stop requested on the configuration's token ends the call with
// CooperativeCancellationError.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "algorithms/keypoints_matching/gpu_worker_execution.h"
#include "algorithms/keypoints_matching/matching_types.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::detail {

template <typename T>
struct ParallelPairExecutionResult {
  std::vector<std::optional<T>> ordered_results;          // one slot per item, in item order; all filled on success
  std::vector<GpuStageWorkerTelemetry> worker_telemetry;  // one record per worker, in worker order
};

// A half-open range [begin, end) of indices into the caller's pair list.
struct PairBatchRange {
  std::size_t begin = 0;  // first pair of the range
  std::size_t end = 0;    // one past the last pair

  friend bool operator==(const PairBatchRange&, const PairBatchRange&) = default;
};

// min(pair count, worker count) contiguous ranges from 0 whose sizes differ by at most one, the larger
// ones first: 10 pairs on 4 workers give [0,3) [3,6) [6,8) [8,10). No pairs: none.
std::vector<PairBatchRange> planParallelPairBatchRanges(std::size_t pair_count, std::size_t worker_count);

// The work estimate of a pair: the product of its two images' descriptor row counts; fails when it
// does not fit 64 bits.
std::uint64_t checkedPairWorkUnits(std::uint64_t first_bytes, std::uint64_t second_bytes);

// How a batch stage's pairs are spread: the ranges, their work units and their owners.
struct PairBatchPlan {
  std::vector<PairBatchRange> ranges;           // from planParallelPairBatchRanges
  std::vector<std::uint64_t> range_work_units;  // per range: the sum of its pairs' work units
  std::vector<std::uint64_t> owners;            // per range: the worker that runs it
};

// Ranges for the workers of `workers` (devices must not be empty); by rank, the range with the most
// work goes to the worker with the largest weight (stable on ties: lower index first).
PairBatchPlan planParallelPairBatches(std::size_t pair_count, const GpuWorkerExecutionConfig& workers,
                                      const std::vector<ImageIndexPair>& pairs,
                                      const std::vector<ImageMatchingData>& images);

// The type-erased core of runParallelGpuPairJobs: runs run_item(item) for every item on its owner's
// thread and returns the per-worker telemetry.
std::vector<GpuStageWorkerTelemetry> runParallelGpuPairItems(
    std::string_view stage_name, GpuWorkerProgressStage stage, std::size_t item_count,
    const GpuWorkerExecutionConfig& workers, const std::function<void(std::size_t)>& run_item,
    const std::function<std::uint64_t(std::size_t)>& work_units, const std::vector<std::uint64_t>* fixed_owners);

// Replaces every record's completed_items by the pairs of the ranges its worker owns.
void reportCompletedPairs(const PairBatchPlan& plan, std::vector<GpuStageWorkerTelemetry>& telemetry);

// Runs job(item) for items 0 .. item_count - 1 on the GPU workers. work_units(item) is asked for every
// item on the calling thread first. fixed_owners: one worker index per item, or null to plan owners
// from the work units and the worker weights.
template <typename Job, typename WorkUnits>
auto runParallelGpuPairJobs(std::string_view stage_name, GpuWorkerProgressStage stage, std::size_t item_count,
                            const GpuWorkerExecutionConfig& workers, Job&& job, WorkUnits&& work_units,
                            const std::vector<std::uint64_t>* fixed_owners)
    -> ParallelPairExecutionResult<std::invoke_result_t<Job&, std::size_t>> {
  using Result = std::invoke_result_t<Job&, std::size_t>;
  ParallelPairExecutionResult<Result> result;
  result.ordered_results.resize(item_count);
  result.worker_telemetry = runParallelGpuPairItems(
      stage_name, stage, item_count, workers,
      [&](std::size_t item) {
        RASSERT(item < result.ordered_results.size(), 0x51c7e09a3bd4f268ULL, item, result.ordered_results.size());
        result.ordered_results[item].emplace(job(item));
      },
      [&](std::size_t item) -> std::uint64_t { return work_units(item); }, fixed_owners);
  return result;
}

// Cuts the pair list into one contiguous range per worker (fewer when there are fewer pairs), runs
// batch(range) once per range and reports progress and per-worker counts in pairs. pairs and images
// give the work estimate (rows of the first image x rows of the second, summed per range).
template <typename Batch>
auto runParallelGpuPairBatches(std::string_view stage_name, GpuWorkerProgressStage stage, std::size_t pair_count,
                               const GpuWorkerExecutionConfig& workers, Batch&& batch,
                               const std::vector<ImageIndexPair>& pairs, const std::vector<ImageMatchingData>& images)
    -> ParallelPairExecutionResult<std::invoke_result_t<Batch&, PairBatchRange>> {
  using Result = std::invoke_result_t<Batch&, PairBatchRange>;
  const PairBatchPlan plan = planParallelPairBatches(pair_count, workers, pairs, images);
  GpuWorkerExecutionConfig quiet = workers;
  quiet.progress = nullptr;
  std::atomic<std::size_t> completed_pairs{0};
  ParallelPairExecutionResult<Result> result;
  result.ordered_results.resize(plan.ranges.size());
  result.worker_telemetry = runParallelGpuPairItems(
      stage_name, stage, plan.ranges.size(), quiet,
      [&](std::size_t item) {
        RASSERT(item < result.ordered_results.size(), 0xa86e2f157c09d3b4ULL, item, result.ordered_results.size());
        const std::size_t range_index = item;
        RASSERT(range_index < plan.ranges.size(), 0x3e0b94d6a1c5f782ULL, range_index, plan.ranges.size());
        const PairBatchRange range = plan.ranges[range_index];
        Result batch_result = batch(range);
        const std::size_t completed = completed_pairs.fetch_add(range.end - range.begin) + (range.end - range.begin);
        RASSERT(completed <= pair_count, 0xd4f1a7b2e6093c58ULL, completed, pair_count);
        if (workers.progress) {
          workers.progress(stage, completed, pair_count);
        }
        result.ordered_results[item].emplace(std::move(batch_result));
      },
      [&](std::size_t item) -> std::uint64_t {
        const std::size_t range_index = item;
        RASSERT(range_index < plan.range_work_units.size(), 0x7c2a5e8f10b6d943ULL, range_index,
                plan.range_work_units.size());
        return plan.range_work_units[range_index];
      },
      &plan.owners);
  reportCompletedPairs(plan, result.worker_telemetry);
  return result;
}

}  // namespace halvestra::algorithms::detail
