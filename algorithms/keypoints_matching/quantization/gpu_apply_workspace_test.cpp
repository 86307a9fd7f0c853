#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "algorithms/keypoints_matching/quantization/cuda_apply_workspace.h"
#include "algorithms/keypoints_matching/quantization/descriptors_quantization.h"
#include "algorithms/keypoints_matching/quantization/pca_itq_apply_workspace.h"
#include "algorithms/keypoints_matching/quantization/testing/emulated_cuda_apply_device.h"
#include "algorithms/keypoints_matching/quantization/testing/quantization_test_support.h"
#include "algorithms/keypoints_matching/quantization/vulkan_apply_workspace.h"
#include "base/gpu/libgpu/gpu_test_support.h"
#include "base/gpu/libgpu/shared_vulkan_context.h"
#include "base/gpu/libgpu/vulkan/embedded_shader.h"
#include "base/gpu/libgpu/vulkan/kernel_catalogue_check.h"
#include "base/gpu/libgpu/vulkan/vulkan_test_support.h"
#include "base/testing/scoped_environment.h"

namespace halvestra::algorithms {
namespace {

using detail::CudaApplyWorkspace;
using detail::PcaItqApplyWorkspace;
using testing::captureOutput;
using testing::EmulatedCudaApplyDevice;
using testing::exactCodes;
using testing::exactModel;
using testing::exactRows;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::vector<std::uint8_t> applyWith(PcaItqApplyWorkspace& workspace, const std::vector<float>& values, std::size_t rows,
                                    const DescriptorQuantizationModel& model, std::int32_t bits) {
  return workspace.apply(values.data(), static_cast<std::int64_t>(rows), 128, model.mean, model.components,
                         model.rotations, model.block_bit_count, bits);
}

// What an apply that must refuse prints on standard error; it must return nothing.
std::string refusal(PcaItqApplyWorkspace& workspace, const std::vector<float>& values,
                    const DescriptorQuantizationModel& model, std::int64_t rows, std::int32_t d, std::int32_t k,
                    std::int32_t bits) {
  std::vector<std::uint8_t> codes = {1};
  const testing::CapturedOutput printed = captureOutput(
      [&] { codes = workspace.apply(values.data(), rows, d, model.mean, model.components, model.rotations, k, bits); });
  EXPECT_TRUE(codes.empty());
  return printed.err;
}

// Random-model rows and their CPU codes, for the comparisons across back ends.
struct RandomCase {
  DescriptorQuantizationModel model;
  std::vector<float> values;
  std::size_t rows = 0;
};

RandomCase randomCase(std::int32_t bits, std::size_t rows, std::uint32_t seed) {
  RandomCase c;
  c.model = testing::randomModel(bits, seed);
  c.values = decodeHalfDescriptorRows(testing::syntheticDescriptorRows(rows, seed + 1));
  c.rows = rows;
  return c;
}

std::vector<std::uint8_t> cpuCodes(const RandomCase& c, std::int32_t bits) {
  return applyPcaItq(c.values.data(), static_cast<std::int64_t>(c.rows), 128, c.model.mean, c.model.components,
                     c.model.rotations, c.model.block_bit_count, bits);
}

TEST(QuantizationKernelsTest, KernelsObeyTheCatalogueRules) {
  std::size_t quantization_kernels = 0;
  for (const avk2::EmbeddedShaderProgram* program : avk2::embeddedShaderCatalogue()) {
    EXPECT_THAT(halvestra::testing::catalogueRuleViolations(*program), ::testing::IsEmpty()) << program->name();
    const std::string name = program->name();
    quantization_kernels += name.find("_itq_") != std::string::npos || name == "020_center_project_comp" ||
                                    name == "030_rotate_comp" || name == "040_pack_binary_comp"
                                ? 1U
                                : 0U;
  }
  EXPECT_EQ(quantization_kernels, 6U);
}

// --- CUDA host side on the emulated device ------------------------------------------------------------

TEST(CudaApplyWorkspaceTest, CodesAreExactWhereValuesAreAndMatchTheCpuElsewhere) {
  for (const std::int32_t bits : {64, 128, 192, 256, 512}) {
    SCOPED_TRACE(bits);
    EmulatedCudaApplyDevice device;
    {
      const DescriptorQuantizationModel model = exactModel(bits);
      const std::vector<float> values = exactRows(5);
      const std::unique_ptr<CudaApplyWorkspace> workspace = CudaApplyWorkspace::create(device, 5, 128, 128, bits);
      ASSERT_NE(workspace, nullptr);
      EXPECT_EQ(applyWith(*workspace, values, 5, model, bits), exactCodes(values, 5, bits));

      const RandomCase c = randomCase(bits, 5, 40U + static_cast<std::uint32_t>(bits));
      const std::vector<std::uint8_t> gpu = applyWith(*workspace, c.values, 5, c.model, bits);
      const std::vector<double> rotated = testing::rotatedValues(c.values, 5, c.model, bits);
      EXPECT_EQ(testing::codeBitsDifferingAwayFromZero(gpu, cpuCodes(c, bits), rotated, 5, bits, 1e-5), 0U);
    }
    EXPECT_EQ(device.liveAllocations(), 0U);
  }
}

TEST(CudaApplyWorkspaceTest, BlocksAreUsedInOrderAndSurplusBlocksIgnored) {
  EmulatedCudaApplyDevice device;
  DescriptorQuantizationModel model = exactModel(512);
  const std::vector<float> values = exactRows(3);
  const std::unique_ptr<CudaApplyWorkspace> workspace = CudaApplyWorkspace::create(device, 3, 128, 128, 512);
  ASSERT_NE(workspace, nullptr);
  // 256 bits from a four-block model: blocks 0 and 1 only.
  EXPECT_EQ(applyWith(*workspace, values, 3, model, 256), exactCodes(values, 3, 256));
  EXPECT_EQ(device.calls("launchRotate"), 2);
  EXPECT_EQ(device.calls("launchPackBinary"), 2);
  // Fewer rows than allocated, a narrower width: nothing of the earlier call shows.
  EXPECT_EQ(applyWith(*workspace, values, 2, model, 64), exactCodes(values, 2, 64));
  // Too few blocks leave the remaining bits 0.
  model.rotations.resize(1);
  std::vector<std::uint8_t> expected = exactCodes(values, 3, 256);
  for (std::size_t r = 0; r < 3; ++r) {
    std::fill(expected.begin() + static_cast<std::ptrdiff_t>(r * 32 + 16),
              expected.begin() + static_cast<std::ptrdiff_t>(r * 32 + 32), 0U);
  }
  EXPECT_EQ(applyWith(*workspace, values, 3, model, 256), expected);
}

TEST(CudaApplyWorkspaceTest, RefusedShapesAllocateNothing) {
  EmulatedCudaApplyDevice device;
  struct Shape {
    std::int64_t rows;
    std::int32_t d;
    std::int32_t k;
    std::int32_t bits;
  };
  for (const Shape& shape :
       {Shape{0, 128, 128, 256}, Shape{2147483648LL, 128, 128, 256}, Shape{10, 129, 128, 256}, Shape{10, 0, 128, 256},
        Shape{10, 128, 129, 256}, Shape{10, 128, 0, 256}, Shape{10, 128, 128, 513}, Shape{10, 128, 128, 0}}) {
    const testing::CapturedOutput printed = captureOutput(
        [&] { EXPECT_EQ(CudaApplyWorkspace::create(device, shape.rows, shape.d, shape.k, shape.bits), nullptr); });
    EXPECT_EQ(printed.err, "");
  }
  EXPECT_EQ(device.calls("allocate"), 0);
}

TEST(CudaApplyWorkspaceTest, AFailedAllocationNamesItselfAndReleasesTheOthers) {
  const char* labels[] = {"preallocate descriptors", "preallocate mean",     "preallocate components",
                          "preallocate projected",   "preallocate rotation", "preallocate rotated",
                          "preallocate packed"};
  for (int failing = 1; failing <= 7; ++failing) {
    EmulatedCudaApplyDevice device;
    device.failCall("allocate", failing, 2);
    const testing::CapturedOutput printed =
        captureOutput([&] { EXPECT_EQ(CudaApplyWorkspace::create(device, 10, 128, 128, 256), nullptr); });
    EXPECT_EQ(printed.err,
              std::string("ERROR [GPU quantize]: ") + labels[failing - 1] + " \u2014 emulated device error 2\n");
    EXPECT_EQ(device.calls("allocate"), failing);
    EXPECT_EQ(device.liveAllocations(), 0U);
  }
}

TEST(CudaApplyWorkspaceTest, ApplyFailuresPrintTheirStepAndReturnNothing) {
  const DescriptorQuantizationModel model = exactModel(256);
  const std::vector<float> values = exactRows(4);
  struct Failure {
    const char* operation;
    int occurrence;
    const char* step;
  };
  for (const Failure& failure :
       {Failure{"copyToDevice", 1, "H2D descriptors"}, Failure{"copyToDevice", 2, "H2D mean"},
        Failure{"copyToDevice", 3, "H2D components_t"}, Failure{"clear", 1, "memset packed"},
        Failure{"launchCenterProject", 1, "Q020 launch"}, Failure{"copyToDevice", 5, "H2D rotation"},
        Failure{"launchRotate", 2, "Q030 launch"}, Failure{"launchPackBinary", 1, "Q040 launch"},
        Failure{"synchronize", 1, "sync"}, Failure{"copyToHost", 1, "D2H packed"}}) {
    EmulatedCudaApplyDevice device;
    const std::unique_ptr<CudaApplyWorkspace> workspace = CudaApplyWorkspace::create(device, 4, 128, 128, 256);
    ASSERT_NE(workspace, nullptr);
    device.failCall(failure.operation, failure.occurrence, 719);
    std::vector<std::uint8_t> codes = {1};
    const testing::CapturedOutput printed =
        captureOutput([&] { codes = applyWith(*workspace, values, 4, model, 256); });
    EXPECT_TRUE(codes.empty()) << failure.step;
    EXPECT_EQ(printed.err,
              std::string("ERROR [GPU quantize]: ") + failure.step + " \u2014 emulated device error 719\n");
  }
}

TEST(CudaApplyWorkspaceTest, ApplyRefusesWhatDoesNotFitTheWorkspace) {
  EmulatedCudaApplyDevice device;
  DescriptorQuantizationModel model = exactModel(256);
  const std::vector<float> values = exactRows(6);
  const std::unique_ptr<CudaApplyWorkspace> workspace = CudaApplyWorkspace::create(device, 5, 128, 128, 256);
  ASSERT_NE(workspace, nullptr);
  const auto run = [&](std::int64_t rows, std::int32_t d, std::int32_t k, std::int32_t bits) {
    return refusal(*workspace, values, model, rows, d, k, bits);
  };
  EXPECT_EQ(run(0, 128, 128, 256), "");
  EXPECT_EQ(run(-3, 128, 128, 256), "");
  EXPECT_EQ(run(4, 0, 128, 256), "ERROR [GPU quantize]: invalid dims\n");
  EXPECT_EQ(run(4, 128, 128, 0), "ERROR [GPU quantize]: invalid dims\n");
  const std::string bounds = "ERROR [GPU quantize]: preallocated workspace bounds exceeded\n";
  EXPECT_EQ(run(6, 128, 128, 256), bounds);
  EXPECT_EQ(run(4, 64, 128, 256), bounds);
  EXPECT_EQ(run(4, 128, 64, 256), bounds);
  EXPECT_EQ(run(4, 128, 128, 512), bounds);
  model.rotations[0].pop_back();
  EXPECT_EQ(run(4, 128, 128, 256), "ERROR [GPU quantize]: rotation[0] size mismatch (16383)\n");
  model = exactModel(256);
  model.mean.pop_back();
  EXPECT_THAT(run(4, 128, 128, 256), StartsWith("ERROR [GPU quantize]: model shape mismatch"));
  // Only the rotation check comes after the projection was launched.
  EXPECT_EQ(device.calls("launchCenterProject"), 1);
}

// --- The real CUDA entry points on a machine without a driver -------------------------------------------

TEST(CudaApplyEntryPointsTest, FailCleanlyWithoutADriver) {
  if (halvestra::testing::cudaDriverPresent()) {
    GTEST_SKIP() << "a CUDA driver is present";
  }
  const RandomCase c = randomCase(256, 10, 3);
  std::vector<std::uint8_t> codes = {1};
  testing::CapturedOutput printed = captureOutput([&] {
    EXPECT_EQ(detail::createCudaApplyWorkspace(10, 128, 128, 256), nullptr);
    codes = detail::applyPcaItqCudaOnce(c.values.data(), 10, 128, c.model.mean, c.model.components, c.model.rotations,
                                        128, 256);
  });
  EXPECT_TRUE(codes.empty());
  const std::vector<std::string> lines = testing::linesStartingWith(printed.err, "ERROR [GPU quantize]: ");
  ASSERT_EQ(lines.size(), 2U) << printed.err;
  EXPECT_THAT(lines[0], StartsWith("ERROR [GPU quantize]: preallocate descriptors \u2014 "));
  EXPECT_GT(lines[0].size(), std::string("ERROR [GPU quantize]: preallocate descriptors \u2014 ").size());
  EXPECT_EQ(lines[1], lines[0]);
  // No rows: nothing is tried.
  printed = captureOutput([&] {
    EXPECT_TRUE(detail::applyPcaItqCudaOnce(c.values.data(), 0, 128, c.model.mean, c.model.components,
                                            c.model.rotations, 128, 256)
                    .empty());
  });
  EXPECT_EQ(printed.err, "");
}

// --- Vulkan ------------------------------------------------------------------------------------------------

class GpuApplyOnVulkanTest : public ::testing::Test {
 protected:
  void SetUp() override { HALVESTRA_REQUIRE_VULKAN_DEVICE(device_); }
  std::uint64_t device_ = 0;
};

TEST_F(GpuApplyOnVulkanTest, CodesAreExactWhereValuesAreAndMatchTheCpuElsewhere) {
  testing::runOnVulkanWorker(device_, [&] {
    for (const std::int32_t bits : {64, 128, 192, 256, 512}) {
      SCOPED_TRACE(bits);
      const DescriptorQuantizationModel model = exactModel(bits);
      const std::vector<float> values = exactRows(5);
      const std::vector<std::uint8_t> exact = detail::applyPcaItqVulkanOnce(
          values.data(), 5, 128, model.mean, model.components, model.rotations, 128, bits);
      EXPECT_EQ(exact, exactCodes(values, 5, bits));

      // 300 rows: not a whole number of 256-invocation groups.
      const RandomCase c = randomCase(bits, 300, 60U + static_cast<std::uint32_t>(bits));
      const std::vector<std::uint8_t> gpu = detail::applyPcaItqVulkanOnce(
          c.values.data(), 300, 128, c.model.mean, c.model.components, c.model.rotations, 128, bits);
      const std::vector<double> rotated = testing::rotatedValues(c.values, 300, c.model, bits);
      EXPECT_EQ(testing::codeBitsDifferingAwayFromZero(gpu, cpuCodes(c, bits), rotated, 300, bits, 1e-5), 0U);
    }
  });
}

TEST_F(GpuApplyOnVulkanTest, AWorkspaceServesSmallerCallsWithoutTraces) {
  testing::runOnVulkanWorker(device_, [&] {
    const RandomCase c = randomCase(256, 257, 9);
    const std::unique_ptr<PcaItqApplyWorkspace> workspace = detail::createVulkanApplyWorkspace(257, 128, 128, 256);
    ASSERT_NE(workspace, nullptr);
    const std::vector<std::uint8_t> full = applyWith(*workspace, c.values, 257, c.model, 256);
    ASSERT_EQ(full.size(), 257U * 32U);
    // One row at 128 bits, then at 256 bits: the same bytes as the first row of the full call.
    const std::vector<std::uint8_t> one = applyWith(*workspace, c.values, 1, c.model, 128);
    EXPECT_EQ(one, std::vector<std::uint8_t>(full.begin(), full.begin() + 16));
    EXPECT_EQ(applyWith(*workspace, c.values, 1, c.model, 256),
              std::vector<std::uint8_t>(full.begin(), full.begin() + 32));
    // Surplus rotation blocks are ignored.
    DescriptorQuantizationModel three = c.model;
    three.rotations.push_back(three.rotations[0]);
    EXPECT_EQ(applyWith(*workspace, c.values, 257, three, 256), full);
  });
}

TEST_F(GpuApplyOnVulkanTest, RefusalsPrintTheirReason) {
  testing::runOnVulkanWorker(device_, [&] {
    const auto create = [](std::int64_t rows, std::int32_t d, std::int32_t k, std::int32_t bits) {
      std::unique_ptr<PcaItqApplyWorkspace> workspace;
      const testing::CapturedOutput printed =
          captureOutput([&] { workspace = detail::createVulkanApplyWorkspace(rows, d, k, bits); });
      return std::make_pair(workspace != nullptr, printed.err);
    };
    for (const auto& [rows, d, k, bits] :
         std::vector<std::tuple<std::int64_t, std::int32_t, std::int32_t, std::int32_t>>{
             {0, 128, 128, 256}, {10, 129, 128, 256}, {10, 128, 128, 513}, {10, 128, 0, 256}}) {
      EXPECT_EQ(create(rows, d, k, bits), std::make_pair(false, std::string()));
    }
    // The pack kernel writes whole words per row: widths of 1, 2, 3, 5 ... bytes would corrupt codes.
    for (const std::int32_t bits : {8, 16, 24, 40, 100}) {
      EXPECT_EQ(create(10, 128, 128, bits),
                std::make_pair(false, "ERROR [VK quantize]: code bytes per row must be a multiple of 4 (maximum_bits=" +
                                          std::to_string(bits) + ")\n"));
    }
    for (const std::int32_t bits : {32, 96, 256, 512}) {
      EXPECT_EQ(create(10, 128, 128, bits), std::make_pair(true, std::string())) << bits;
    }
    EXPECT_EQ(create(33554432, 128, 128, 256),
              std::make_pair(false, std::string("ERROR [VK quantize]: maximum_rows=33554432 passes the kernels' 32-bit "
                                                "indices\n")));

    DescriptorQuantizationModel model = exactModel(256);
    const std::vector<float> values = exactRows(6);
    const std::unique_ptr<PcaItqApplyWorkspace> workspace = detail::createVulkanApplyWorkspace(5, 128, 128, 256);
    ASSERT_NE(workspace, nullptr);
    const auto run = [&](std::int64_t rows, std::int32_t d, std::int32_t k, std::int32_t bits) {
      return refusal(*workspace, values, model, rows, d, k, bits);
    };
    EXPECT_EQ(run(0, 128, 128, 256), "");
    EXPECT_EQ(run(4, 128, 128, -1), "ERROR [VK quantize]: invalid dims\n");
    const std::string bounds = "ERROR [VK quantize]: preallocated workspace bounds/context mismatch\n";
    EXPECT_EQ(run(6, 128, 128, 256), bounds);
    EXPECT_EQ(run(4, 128, 64, 256), bounds);
    EXPECT_EQ(run(4, 128, 128, 512), bounds);
    EXPECT_EQ(run(4, 128, 128, 8), "ERROR [VK quantize]: code bytes per row must be a multiple of 4 (bits=8)\n");
    model.rotations[1].pop_back();
    EXPECT_EQ(run(4, 128, 128, 256), "ERROR [VK quantize]: rotation[1] size mismatch (16383)\n");
    model = exactModel(256);
    model.components.pop_back();
    EXPECT_THAT(run(4, 128, 128, 256), StartsWith("ERROR [VK quantize]: model shape mismatch"));
  });
}

TEST_F(GpuApplyOnVulkanTest, AWorkspaceIsBoundToItsContext) {
  halvestra::testing::ScopedEnvironment guards("HALVESTRA_VK_GUARDS", "1");
  const DescriptorQuantizationModel model = exactModel(128);
  const std::vector<float> values = exactRows(3);
  std::thread([&] {
    std::unique_ptr<PcaItqApplyWorkspace> workspace;
    {
      gpu::VulkanWorkerContextScope first(device_);
      workspace = detail::createVulkanApplyWorkspace(3, 128, 128, 128);
      ASSERT_NE(workspace, nullptr);
      EXPECT_EQ(applyWith(*workspace, values, 3, model, 128), exactCodes(values, 3, 128));
    }
    // The thread's next worker context is another context: the workspace refuses to run on it.
    gpu::VulkanWorkerContextScope second(device_);
    std::vector<std::uint8_t> codes = {1};
    const testing::CapturedOutput printed =
        captureOutput([&] { codes = applyWith(*workspace, values, 3, model, 128); });
    EXPECT_TRUE(codes.empty());
    EXPECT_EQ(printed.err, "ERROR [VK quantize]: preallocated workspace bounds/context mismatch\n");
    // Its own buffers are still released through its own context.
    workspace.reset();
    EXPECT_EQ(
        detail::applyPcaItqVulkanOnce(values.data(), 3, 128, model.mean, model.components, model.rotations, 128, 128),
        exactCodes(values, 3, 128));
  }).join();
}

}  // namespace
}  // namespace halvestra::algorithms
