// Planner throughput and the cost of one hand-off through the bounded queue.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "base/parallel/bounded_blocking_queue.h"
#include "base/parallel/indexed_worker_pipeline.h"

namespace {

using namespace halvestra::base::parallel;

void BM_PlanIndexedWorkerOwners(benchmark::State& state) {
  const auto items = static_cast<std::size_t>(state.range(0));
  const auto workers = static_cast<std::uint64_t>(state.range(1));
  std::mt19937_64 random(2391);
  std::uniform_int_distribution<std::uint64_t> units(1, 1000000);
  std::vector<std::uint64_t> work_units(items);
  for (auto& value : work_units) {
    value = units(random);
  }
  std::vector<std::uint64_t> weights(workers);
  for (std::uint64_t w = 0; w < workers; ++w) {
    weights[w] = 1 + w % 3;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(planIndexedWorkerOwners(work_units, workers, weights));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(items));
}
BENCHMARK(BM_PlanIndexedWorkerOwners)->Args({1000000, 8})->Unit(benchmark::kMillisecond);

// Two threads bounce one item back and forth through two capacity-1 queues.
void BM_QueuePingPong(benchmark::State& state) {
  constexpr std::uint64_t kRounds = 10000;
  for (auto _ : state) {
    ExceptionDispatcher dispatcher;
    BoundedBlockingQueue<std::uint64_t> ping(dispatcher, 1);
    BoundedBlockingQueue<std::uint64_t> pong(dispatcher, 1);
    std::thread echo([&] {
      while (auto item = ping.pop()) {
        pong.push(*item + 1);
      }
    });
    std::uint64_t value = 0;
    for (std::uint64_t round = 0; round < kRounds; ++round) {
      ping.push(value);
      value = *pong.pop();
    }
    ping.close();
    echo.join();
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRounds));
}
BENCHMARK(BM_QueuePingPong)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
