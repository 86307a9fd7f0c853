// Host-to-device and device-to-host throughput of the Vulkan staging transfers. Runs on the first
// Vulkan device the engine accepts (software devices when HALVESTRA_VK_ALLOW_SOFTWARE_DEVICE=1).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/gpu/libgpu/context.h"
#include "base/gpu/libgpu/shared_device_buffer.h"
#include "bench/vulkan_bench_device.h"

namespace {

constexpr std::size_t kBytes = std::size_t{64} << 20U;

void transfer(benchmark::State& state, bool upload) {
  const std::optional<std::uint64_t> index = halvestra::bench::firstUsableVulkanDevice();
  if (!index) {
    state.SkipWithError("no usable Vulkan device");
    return;
  }
  gpu::Context context;
  context.initVulkan(*index);
  context.activate();
  {
    gpu::shared_device_buffer buffer;
    buffer.resize(kBytes);
    std::vector<unsigned char> host(kBytes, 7);
    for (auto _ : state) {
      if (upload) {
        buffer.write(host.data(), kBytes);
      } else {
        buffer.read(host.data(), kBytes);
      }
      benchmark::DoNotOptimize(host.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kBytes));
  }
  gpu::detachCurrentContext();
  gpu::Context::clearGlobalVulkanInstance();
}

void BM_VulkanHostToDevice64MiB(benchmark::State& state) { transfer(state, true); }
void BM_VulkanDeviceToHost64MiB(benchmark::State& state) { transfer(state, false); }

BENCHMARK(BM_VulkanHostToDevice64MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VulkanDeviceToHost64MiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
