#include "algorithms/keypoints_matching/gpu_worker_execution.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/failure_text.h"

namespace halvestra::algorithms {
namespace {

using base::gpu::GpuExecutionApi;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

GpuWorkerExecutionConfig twoDevices(int per_device) {
  GpuWorkerExecutionConfig config;
  config.devices = {GpuWorkerDevice{GpuExecutionApi::Vulkan, 0, "A", 0}, GpuWorkerDevice{GpuExecutionApi::Cuda, 0, "B", 5}};
  config.gpu_workers_per_device = per_device;
  return config;
}

TEST(GpuWorkerExecution, NamesWeighsAndRefusesWorkerSets) {
  const auto specs = buildGpuWorkerSpecs(twoDevices(2));
  ASSERT_EQ(specs.size(), 4U);
  EXPECT_EQ(specs[0].name, "A-worker0");
  EXPECT_EQ(specs[1].name, "A-worker1");
  EXPECT_EQ(specs[3].name, "B-worker1");
  EXPECT_EQ(specs[3].device_group_index, 1U);
  EXPECT_THAT(buildGpuWorkerWeights(twoDevices(2)), ElementsAre(1, 1, 5, 5));
  for (const int bad : {0, 3}) {
    EXPECT_THAT(halvestra::testing::assertCondition([&] { buildGpuWorkerSpecs(twoDevices(bad)); }),
                HasSubstr("config.gpu_workers_per_device == 1"));
  }
  GpuWorkerExecutionConfig odd = twoDevices(1);
  odd.devices[1].gpu_api = static_cast<GpuExecutionApi>(4);
  EXPECT_THAT(halvestra::testing::assertCondition([&] { buildGpuWorkerSpecs(odd); }), HasSubstr("gpu_api"));
  EXPECT_EQ(gpuWorkerProgressStageName(GpuWorkerProgressStage::CoarseMatching), "coarse_matching");
  EXPECT_EQ(gpuWorkerProgressStageName(static_cast<GpuWorkerProgressStage>(7)), "invalid");
}

TEST(GpuWorkerExecution, SummaryLinesPerDeviceOfTheNamedStage) {
  const GpuWorkerExecutionConfig config = twoDevices(1);
  std::vector<base::parallel::IndexedWorkerTelemetry> workers(2);
  workers[0].worker_index = 0;
  workers[0].device_group_index = 0;
  workers[0].items = 3;
  workers[0].completed_work_units = 300;
  workers[0].active_seconds = 1.5;
  workers[1].worker_index = 1;
  workers[1].device_group_index = 1;
  workers[1].items = 1;
  workers[1].completed_work_units = 100;
  std::vector<GpuStageWorkerTelemetry> telemetry = makeGpuStageTelemetry("detection", config, workers);
  const auto other = makeGpuStageTelemetry("quantization_apply", config, workers);
  telemetry.insert(telemetry.end(), other.begin(), other.end());
  // The CUDA device sorts first although it is listed second.
  EXPECT_THAT(gpuStageTelemetryLogLines("detection", telemetry),
              ElementsAre("stage=gpu_worker_summary name=detection gpu_api=cuda backend_device_id=0 device_name=B "
                          "workers=1 completed_items=1 completed_work_units=100 work_share_percent=25.000000 "
                          "active_seconds=0.000000 pop_wait_seconds=0.000000 push_wait_seconds=0.000000",
                          "stage=gpu_worker_summary name=detection gpu_api=vulkan backend_device_id=0 device_name=A "
                          "workers=1 completed_items=3 completed_work_units=300 work_share_percent=75.000000 "
                          "active_seconds=1.500000 pop_wait_seconds=0.000000 push_wait_seconds=0.000000"));
  workers[0].completed_work_units = 0;
  workers[1].completed_work_units = 0;
  for (const std::string& line : gpuStageTelemetryLogLines("detection", makeGpuStageTelemetry("detection", config, workers))) {
    EXPECT_THAT(line, HasSubstr("work_share_percent=0.000000"));
  }
  workers[1].device_group_index = 2;
  EXPECT_THAT(halvestra::testing::assertCondition([&] { makeGpuStageTelemetry("detection", config, workers); }),
              HasSubstr("group_index < config.devices.size()"));
}

}  // namespace
}  // namespace halvestra::algorithms
