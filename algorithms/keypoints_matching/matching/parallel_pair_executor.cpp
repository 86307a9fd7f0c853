#include "algorithms/keypoints_matching/matching/parallel_pair_executor.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <numeric>

#include "algorithms/keypoints_matching/matching/matching_backend.h"
#include "base/parallel/indexed_worker_pipeline.h"

namespace halvestra::algorithms::detail {
namespace {

// What a worker thread holds for its whole life: its device and its matching back end.
struct WorkerBinding {
  explicit WorkerBinding(const GpuWorkerDevice& device) : device_scope(device), backend(device.gpu_api) {}
  GpuWorkerDeviceScope device_scope;
  ScopedMatchingBackend backend;
};

}  // namespace

std::vector<PairBatchRange> planParallelPairBatchRanges(std::size_t pair_count, std::size_t worker_count) {
  RASSERT(worker_count > 0U, 0x0b7e4c29f3a6d185ULL, pair_count, worker_count);
  std::vector<PairBatchRange> ranges;
  if (pair_count == 0U) {
    return ranges;
  }
  const std::size_t batch_count = std::min(pair_count, worker_count);
  const std::size_t base = pair_count / batch_count;
  const std::size_t remainder = pair_count % batch_count;
  ranges.reserve(batch_count);
  std::size_t begin = 0;
  for (std::size_t i = 0; i < batch_count; ++i) {
    const std::size_t count = base + (i < remainder ? 1U : 0U);
    RASSERT(count > 0U && count <= pair_count - begin, 0x6f3d8a01c5e2b947ULL, i, count, begin, pair_count);
    ranges.push_back(PairBatchRange{begin, begin + count});
    begin += count;
  }
  RASSERT(begin == pair_count && ranges.size() == batch_count, 0xc91a5d7e24b0f368ULL, begin, pair_count,
          ranges.size(), batch_count);
  return ranges;
}

std::uint64_t checkedPairWorkUnits(std::uint64_t first_bytes, std::uint64_t second_bytes) {
  RASSERT(first_bytes <= std::numeric_limits<std::uint64_t>::max() &&
              second_bytes <= std::numeric_limits<std::uint64_t>::max() &&
              (first_bytes == 0U || second_bytes <= std::numeric_limits<std::uint64_t>::max() / first_bytes),
          0x2a84f6c3e1d9b057ULL, first_bytes, second_bytes);
  return first_bytes * second_bytes;
}

PairBatchPlan planParallelPairBatches(std::size_t pair_count, const GpuWorkerExecutionConfig& config,
                                      const std::vector<ImageIndexPair>& pairs,
                                      const std::vector<ImageMatchingData>& images) {
  RASSERT(!config.devices.empty(), 0x94e0b3a7d25c6f18ULL, pair_count);
  const std::size_t worker_count = buildGpuWorkerSpecs(config).size();
  PairBatchPlan plan;
  plan.ranges = planParallelPairBatchRanges(pair_count, worker_count);
  plan.range_work_units.assign(plan.ranges.size(), 0U);
  for (std::size_t range_index = 0; range_index < plan.ranges.size(); ++range_index) {
    for (std::size_t k = plan.ranges[range_index].begin; k < plan.ranges[range_index].end; ++k) {
      const ImageIndexPair& pair = pairs.at(k);
      const std::uint64_t pair_work = checkedPairWorkUnits(images.at(pair.first).descriptors_binary_packed.size(),
                                                           images.at(pair.second).descriptors_binary_packed.size());
      RASSERT(pair_work <= std::numeric_limits<std::uint64_t>::max() - plan.range_work_units.at(range_index),
              0x5d17c8e0b3f2a964ULL, range_index, pair_work, plan.range_work_units.at(range_index));
      plan.range_work_units[range_index] += pair_work;
    }
  }
  const std::vector<std::uint64_t> worker_weights = buildGpuWorkerWeights(config);
  RASSERT(worker_weights.size() == worker_count, 0xe7a3062f9c4b1d85ULL, worker_weights.size(), worker_count);

  std::vector<std::size_t> range_order(plan.ranges.size());
  std::iota(range_order.begin(), range_order.end(), 0U);
  std::stable_sort(range_order.begin(), range_order.end(), [&](std::size_t left, std::size_t right) {
    return plan.range_work_units[left] > plan.range_work_units[right];
  });
  std::vector<std::size_t> worker_order(worker_count);
  std::iota(worker_order.begin(), worker_order.end(), 0U);
  std::stable_sort(worker_order.begin(), worker_order.end(),
                   [&](std::size_t left, std::size_t right) { return worker_weights[left] > worker_weights[right]; });
  plan.owners.assign(plan.ranges.size(), 0U);
  for (std::size_t rank = 0; rank < range_order.size(); ++rank) {
    RASSERT(rank < worker_order.size() && range_order.at(rank) < plan.ranges.size(), 0x18c6f4a9d0e27b53ULL, rank,
            worker_order.size(), plan.ranges.size());
    plan.owners[range_order[rank]] = worker_order[rank];
  }
  return plan;
}

std::vector<GpuStageWorkerTelemetry> runParallelGpuPairItems(
    std::string_view stage_name, GpuWorkerProgressStage stage, std::size_t item_count,
    const GpuWorkerExecutionConfig& config, const std::function<void(std::size_t)>& run_item,
    const std::function<std::uint64_t(std::size_t)>& work_units, const std::vector<std::uint64_t>* fixed_owners) {
  RASSERT(!config.devices.empty(), 0x3bf09e6d7a2c4158ULL, item_count);
  const std::vector<base::parallel::IndexedWorkerSpec> worker_specs = buildGpuWorkerSpecs(config);
  std::vector<std::uint64_t> item_work(item_count);
  for (std::size_t item = 0; item < item_count; ++item) {
    item_work[item] = work_units(item);
  }
  std::vector<std::uint64_t> owners;
  if (fixed_owners != nullptr) {
    RASSERT(fixed_owners->size() == item_count, 0x72d5a1e8c09f3b64ULL, fixed_owners->size(), item_count);
    owners = *fixed_owners;
    for (std::size_t item = 0; item < item_count; ++item) {
      RASSERT(owners.at(item) < worker_specs.size(), 0xb4096fc2e7d1a835ULL, item, owners.at(item),
              worker_specs.size());
    }
  } else {
    owners = base::parallel::planIndexedWorkerOwners(item_work, worker_specs.size(), buildGpuWorkerWeights(config));
  }

  base::parallel::IndexedWorkerPipelineOptions options;
  options.queue_capacity_per_worker = config.queue_capacity_per_worker;
  options.stop_token = config.stop;
  if (config.progress) {
    options.progress = [&config, stage](std::uint64_t completed, std::uint64_t total) {
      config.progress(stage, static_cast<std::size_t>(completed), static_cast<std::size_t>(total));
    };
  }
  const auto factory = [&](std::uint64_t worker) -> base::parallel::IndexedItemProcessor {
    RASSERT(worker < worker_specs.size(), 0x0e6c93b5f4a8d217ULL, worker, worker_specs.size());
    const std::uint64_t device_index = worker_specs[worker].device_group_index;
    RASSERT(device_index < config.devices.size(), 0x8f52d0a7b3e6c194ULL, device_index, config.devices.size());
    auto binding = std::make_shared<WorkerBinding>(config.devices[device_index]);
    return [binding, &run_item](std::uint64_t item) { run_item(static_cast<std::size_t>(item)); };
  };
  const std::vector<base::parallel::IndexedWorkerTelemetry> telemetry =
      base::parallel::runDeterministicIndexedWorkerPipeline(
          item_count, worker_specs, owners, options, factory,
          [&item_work](std::uint64_t item) { return item_work.at(item); });
  return makeGpuStageTelemetry(stage_name, config, telemetry);
}

void reportCompletedPairs(const PairBatchPlan& plan, std::vector<GpuStageWorkerTelemetry>& telemetry) {
  std::vector<std::size_t> completed_pairs_by_worker(telemetry.size(), 0U);
  for (std::size_t range_index = 0; range_index < plan.ranges.size(); ++range_index) {
    const std::size_t worker = plan.owners.at(range_index);
    const std::size_t range_size = plan.ranges[range_index].end - plan.ranges[range_index].begin;
    RASSERT(worker < completed_pairs_by_worker.size() &&
                range_size <= std::numeric_limits<std::size_t>::max() - completed_pairs_by_worker.at(worker),
            0x4a7e1c60d9f3b285ULL, worker, completed_pairs_by_worker.size(), range_size);
    completed_pairs_by_worker[worker] += range_size;
  }
  for (GpuStageWorkerTelemetry& worker : telemetry) {
    RASSERT(worker.worker_index < completed_pairs_by_worker.size(), 0xf1b83d27a5c06e49ULL, worker.worker_index,
            completed_pairs_by_worker.size());
    worker.completed_items = completed_pairs_by_worker[worker.worker_index];
  }
}

}  // namespace halvestra::algorithms::detail
