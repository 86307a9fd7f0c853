#include "algorithms/keypoints_matching/gpu_worker_execution.h"

#include <cstdio>
#include <limits>
#include <map>
#include <utility>

#include "base/core/rassert.h"
#include "base/gpu/libgpu/cuda/multi_gpu/device.h"
#include "base/gpu/libgpu/shared_vulkan_context.h"

namespace halvestra::algorithms {

namespace {

std::string_view apiName(base::gpu::GpuExecutionApi api) {
  switch (api) {
    case base::gpu::GpuExecutionApi::Cuda:
      return "cuda";
    case base::gpu::GpuExecutionApi::Vulkan:
      return "vulkan";
  }
  return "invalid";
}

std::string fixed6(double value) {
  char text[64];
  std::snprintf(text, sizeof(text), "%.6f", value);
  return text;
}

}  // namespace

std::vector<base::parallel::IndexedWorkerSpec> buildGpuWorkerSpecs(const GpuWorkerExecutionConfig& config) {
  RASSERT(config.gpu_workers_per_device == 1 || config.gpu_workers_per_device == 2, 0x5e9b2c07a4f13d86ULL,
          "gpu_workers_per_device", config.gpu_workers_per_device, "devices", config.devices.size());
  std::vector<base::parallel::IndexedWorkerSpec> specs;
  specs.reserve(config.devices.size() * static_cast<std::size_t>(config.gpu_workers_per_device));
  for (std::size_t device = 0; device < config.devices.size(); ++device) {
    RASSERT(config.devices[device].gpu_api == base::gpu::GpuExecutionApi::Cuda || config.devices[device].gpu_api == base::gpu::GpuExecutionApi::Vulkan,
            0xa13f8e6d20c5b947ULL, "device", device, "api", static_cast<std::int32_t>(config.devices[device].gpu_api),
            "id", config.devices[device].backend_device_id);
    for (int slot = 0; slot < config.gpu_workers_per_device; ++slot) {
      specs.push_back(base::parallel::IndexedWorkerSpec{config.devices[device].name + "-worker" + std::to_string(slot),
                                                        device});
    }
  }
  return specs;
}

std::vector<std::uint64_t> buildGpuWorkerWeights(const GpuWorkerExecutionConfig& config) {
  std::vector<std::uint64_t> weights;
  for (const base::parallel::IndexedWorkerSpec& spec : buildGpuWorkerSpecs(config)) {
    RASSERT(spec.device_group_index < config.devices.size(), 0x2c64d9f1b08a7e35ULL, spec.device_group_index,
            config.devices.size());
    const std::uint64_t weight = config.devices[spec.device_group_index].weight;
    weights.push_back(weight >= 2U ? weight : 1U);
  }
  return weights;
}

std::vector<GpuStageWorkerTelemetry> makeGpuStageTelemetry(
    std::string_view stage, const GpuWorkerExecutionConfig& config,
    const std::vector<base::parallel::IndexedWorkerTelemetry>& workers) {
  std::vector<GpuStageWorkerTelemetry> records;
  records.reserve(workers.size());
  for (const base::parallel::IndexedWorkerTelemetry& worker : workers) {
    RASSERT(worker.device_group_index < config.devices.size(), 0x7f03b5e8c2d19a64ULL, "worker", worker.worker_index,
            "group", worker.device_group_index, "devices", config.devices.size());
    const GpuWorkerDevice& device = config.devices[worker.device_group_index];
    GpuStageWorkerTelemetry record;
    record.stage = std::string(stage);
    record.device_name = device.name;
    record.gpu_api = device.gpu_api;
    record.backend_device_id = device.backend_device_id;
    record.worker_index = worker.worker_index;
    record.completed_items = worker.items;
    record.completed_work_units = worker.completed_work_units;
    record.active_seconds = worker.active_seconds;
    record.pop_wait_seconds = worker.pop_wait_seconds;
    record.push_wait_seconds = worker.push_wait_seconds;
    records.push_back(std::move(record));
  }
  return records;
}

std::vector<std::string> gpuStageTelemetryLogLines(std::string_view stage,
                                                   const std::vector<GpuStageWorkerTelemetry>& telemetry) {
  struct Aggregate {
    std::string device_name;
    std::size_t workers = 0;
    std::size_t items = 0;
    std::uint64_t work_units = 0;
    double active = 0.0;
    double pop_wait = 0.0;
    double push_wait = 0.0;
  };
  std::map<std::pair<std::int32_t, std::uint64_t>, Aggregate> groups;
  double total = 0.0;
  for (const GpuStageWorkerTelemetry& worker : telemetry) {
    if (worker.stage != stage) {
      continue;
    }
    Aggregate& aggregate = groups[{static_cast<std::int32_t>(worker.gpu_api), worker.backend_device_id}];
    aggregate.device_name = worker.device_name;
    aggregate.workers += 1;
    aggregate.items += worker.completed_items;
    RASSERT(worker.completed_work_units <= std::numeric_limits<std::uint64_t>::max() - aggregate.work_units,
            0xd8e27a4b195c03f6ULL, worker.completed_work_units, aggregate.work_units);
    aggregate.work_units += worker.completed_work_units;
    aggregate.active += worker.active_seconds;
    aggregate.pop_wait += worker.pop_wait_seconds;
    aggregate.push_wait += worker.push_wait_seconds;
    total += static_cast<double>(worker.completed_work_units);
  }
  std::vector<std::string> lines;
  for (const auto& [key, aggregate] : groups) {
    const double share = total > 0.0 ? static_cast<double>(aggregate.work_units) * 100.0 / total : 0.0;
    lines.push_back("stage=gpu_worker_summary name=" + std::string(stage) +
                    " gpu_api=" + std::string(apiName(static_cast<base::gpu::GpuExecutionApi>(key.first))) +
                    " backend_device_id=" + std::to_string(key.second) + " device_name=" + aggregate.device_name +
                    " workers=" + std::to_string(aggregate.workers) + " completed_items=" +
                    std::to_string(aggregate.items) + " completed_work_units=" + std::to_string(aggregate.work_units) +
                    " work_share_percent=" + fixed6(share) + " active_seconds=" + fixed6(aggregate.active) +
                    " pop_wait_seconds=" + fixed6(aggregate.pop_wait) + " push_wait_seconds=" +
                    fixed6(aggregate.push_wait));
  }
  return lines;
}

std::string_view gpuWorkerProgressStageName(GpuWorkerProgressStage stage) {
  switch (stage) {
    case GpuWorkerProgressStage::Detection:
      return "detection";
    case GpuWorkerProgressStage::BasicMatching:
      return "basic_matching";
    case GpuWorkerProgressStage::BasicFirstMatching:
      return "basic_first_matching";
    case GpuWorkerProgressStage::BasicSupplementalMatching:
      return "basic_supplemental_matching";
    case GpuWorkerProgressStage::CoarseMatching:
      return "coarse_matching";
    case GpuWorkerProgressStage::FineMatching:
      return "fine_matching";
    case GpuWorkerProgressStage::Quantization:
      return "quantization";
  }
  return "invalid";
}

GpuWorkerDeviceScope::GpuWorkerDeviceScope(const GpuWorkerDevice& device) {
  if (device.gpu_api == base::gpu::GpuExecutionApi::Vulkan) {
    vulkan_ = std::make_unique<gpu::VulkanWorkerContextScope>(device.backend_device_id);
    return;
  }
  if (device.gpu_api == base::gpu::GpuExecutionApi::Cuda) {
    RASSERT(device.backend_device_id <= static_cast<std::uint64_t>(std::numeric_limits<int>::max()),
            0x46b1f8e03d7c925aULL, device.backend_device_id);
    cuda_ = std::make_unique<gpu::cuda::ScopedCudaDevice>(static_cast<int>(device.backend_device_id));
    return;
  }
  RASSERT(false, 0x0f59c3a6e7d2148bULL, device.name);
}

GpuWorkerDeviceScope::~GpuWorkerDeviceScope() = default;

}  // namespace halvestra::algorithms
