// Kernel launches per second on the Vulkan engine: back-to-back launches of a small kernel (4096
// elements), with the in-flight queue full, and the whole queue drained once per batch.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>

#include "base/gpu/libgpu/context.h"
#include "base/gpu/libgpu/shared_device_buffer.h"
#include "base/gpu/libgpu/vulkan/engine.h"
#include "base/gpu/libgpu/vulkan/kernel_source.h"
#include "base/gpu/libgpu/vulkan/test_kernels/test_kernels.h"
#include "bench/vulkan_bench_device.h"

namespace {

struct ScaleParameters {
  std::uint32_t count;
  float factor;
};

constexpr std::uint32_t kElements = 4096;

void BM_VulkanKernelLaunches(benchmark::State& state) {
  const std::optional<std::uint64_t> index = halvestra::bench::firstUsableVulkanDevice();
  if (!index) {
    state.SkipWithError("no usable Vulkan device");
    return;
  }
  gpu::Context context;
  context.initVulkan(*index);
  context.activate();
  {
    gpu::shared_device_buffer_typed<float> source(kElements);
    source.fill(1.0F);
    gpu::shared_device_buffer_typed<float> destination(kElements);
    avk2::KernelSource scale(avk2::kernels::gpu_test::program_010_scale);
    const avk2::PushConstant parameters(ScaleParameters{kElements, 2.0F});
    const gpu::WorkSize ws = gpu::WorkSize1DTo2D(256, kElements);
    scale.exec(parameters, ws, source, destination);  // compiles the kernel
    context.vk()->waitInflightComputeLaunches();
    for (auto _ : state) {
      scale.exec(parameters, ws, source, destination);
    }
    context.vk()->waitInflightComputeLaunches();
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.counters["launches_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  }
  gpu::detachCurrentContext();
  gpu::Context::clearGlobalVulkanInstance();
}

BENCHMARK(BM_VulkanKernelLaunches)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
