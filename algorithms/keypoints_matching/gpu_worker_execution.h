#pragma once

// The GPU worker set of a feature-processing stage (detection, quantization, matching): one or two
// worker threads per enabled GPU. How the set is described, how its workers are named and weighted,
// how a worker thread binds itself to its device, and how per-worker pipeline telemetry becomes the
// per-device summary lines every stage prints.
//
//   const auto specs = buildGpuWorkerSpecs(config);          // "A-worker0", "A-worker1", "B-worker0", ...
//   const auto owners = planIndexedWorkerOwners(work, specs.size(), buildGpuWorkerWeights(config));
//   ... on worker thread w: GpuWorkerDeviceScope scope(config.devices[specs[w].device_group_index]);

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/gpu/gpu_execution_api.h"
#include "base/parallel/indexed_worker_pipeline.h"

namespace gpu {
class VulkanWorkerContextScope;
namespace cuda {
class ScopedCudaDevice;
}  // namespace cuda
}  // namespace gpu

namespace halvestra::algorithms {

enum class GpuWorkerProgressStage : std::int32_t {
  Detection = 0,
  BasicMatching = 1,
  BasicFirstMatching = 2,
  BasicSupplementalMatching = 3,
  CoarseMatching = 4,
  FineMatching = 5,
  Quantization = 6,
};

struct GpuWorkerDevice {
  // API of the device.
  base::gpu::GpuExecutionApi gpu_api = base::gpu::GpuExecutionApi::Vulkan;
  // CUDA ordinal or Vulkan device id.
  std::uint64_t backend_device_id = 0;
  // Name shown in worker names and telemetry.
  std::string name;
  // Relative share of work; 0 and 1 both mean 1.
  std::uint64_t weight = 1;
};

struct GpuWorkerExecutionConfig {
  // Enabled GPUs, in the order the workers are created; must not be empty where workers are built.
  std::vector<GpuWorkerDevice> devices;
  // Workers per device: 1 or 2.
  int gpu_workers_per_device = 1;
  // Per-worker queue capacity of the indexed worker pipelines.
  std::size_t queue_capacity_per_worker = 4;
  // Cooperative cancellation shared by every pipeline started for this configuration.
  std::stop_token stop;
  // Fine-grained progress (stage, done, total); called from several threads; may be empty.
  std::function<void(GpuWorkerProgressStage, std::size_t, std::size_t)> progress;
};

struct GpuStageWorkerTelemetry {
  // Stage name, e.g. "detection".
  std::string stage;
  // Name of the worker's device.
  std::string device_name;
  // API of the device.
  base::gpu::GpuExecutionApi gpu_api = base::gpu::GpuExecutionApi::Vulkan;
  // Device id.
  std::uint64_t backend_device_id = 0;
  // Worker position in the list of worker specs (buildGpuWorkerSpecs).
  std::size_t worker_index = 0;
  // Items the worker finished.
  std::size_t completed_items = 0;
  // Work units of those items.
  std::uint64_t completed_work_units = 0;
  // Time spent processing.
  double active_seconds = 0.0;
  // Time waiting for input.
  double pop_wait_seconds = 0.0;
  // Time the producers waited to hand this worker items.
  double push_wait_seconds = 0.0;
};

// One spec per device and worker slot, named device name + "-worker" + slot, grouped by device index.
std::vector<base::parallel::IndexedWorkerSpec> buildGpuWorkerSpecs(const GpuWorkerExecutionConfig& config);
// One weight per worker spec: the device's weight when it is 2 or more, else 1.
std::vector<std::uint64_t> buildGpuWorkerWeights(const GpuWorkerExecutionConfig& config);
// One record per worker entry of the pipeline telemetry, in that order.
std::vector<GpuStageWorkerTelemetry> makeGpuStageTelemetry(
    std::string_view stage, const GpuWorkerExecutionConfig& config,
    const std::vector<base::parallel::IndexedWorkerTelemetry>& workers);
// One "stage=gpu_worker_summary ..." line per device (API, then id, ascending) of the named stage.
std::vector<std::string> gpuStageTelemetryLogLines(std::string_view stage,
                                                   const std::vector<GpuStageWorkerTelemetry>& telemetry);
// The log name of a progress stage; "invalid" for an unknown value.
std::string_view gpuWorkerProgressStageName(GpuWorkerProgressStage stage);

// Binds the calling thread to one device for the scope's life: a Vulkan worker context, or a CUDA
// device scope that restores the thread's previous device. Destroy it on the thread that made it.
class GpuWorkerDeviceScope {
 public:
  explicit GpuWorkerDeviceScope(const GpuWorkerDevice& device);
  GpuWorkerDeviceScope(const GpuWorkerDeviceScope&) = delete;
  GpuWorkerDeviceScope& operator=(const GpuWorkerDeviceScope&) = delete;
  ~GpuWorkerDeviceScope();

 private:
  std::unique_ptr<gpu::VulkanWorkerContextScope> vulkan_;
  std::unique_ptr<gpu::cuda::ScopedCudaDevice> cuda_;
};

}  // namespace halvestra::algorithms
