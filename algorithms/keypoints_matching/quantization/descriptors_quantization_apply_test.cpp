#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "algorithms/keypoints_matching/quantization/descriptors_quantization.h"
#include "algorithms/keypoints_matching/quantization/testing/quantization_test_support.h"
#include "base/core/fnv1a.h"
#include "base/gpu/libgpu/gpu_test_support.h"
#include "base/gpu/libgpu/vulkan/vulkan_test_support.h"
#include "base/testing/failure_text.h"
#include "base/testing/scoped_environment.h"

namespace halvestra::algorithms {
namespace {

using base::gpu::GpuExecutionApi;
using halvestra::testing::expectRaise;
using halvestra::testing::ScopedEnvironment;
using testing::captureOutput;
using testing::exactCodes;
using testing::exactModel;
using testing::exactRows;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::joinCodes;
using testing::linesStartingWith;

constexpr const char* kModelInvariant =
    "model.descriptor_dim == kSiftDescriptorDimension && model.block_bit_count > 0 && model.mean.size() == "
    "static_cast<std::size_t>(model.descriptor_dim) && model.components.size() == "
    "static_cast<std::size_t>(model.block_bit_count) * static_cast<std::size_t>(model.descriptor_dim) && "
    "!model.rotations.empty() && !model.generated_bit_counts.empty() && model.generated_bit_counts.front() == "
    "model.config.bit_count";

class QuantizationApplyTest : public ::testing::Test {
 protected:
  ScopedEnvironment identity_{"HALVESTRA_MATCHING_IDENTITY_DIAGNOSTICS", nullptr};
};

TEST_F(QuantizationApplyTest, EmptySetsCarryTheirWidths) {
  struct Case {
    std::int32_t bits;
    std::int32_t additional;
  };
  for (const Case& c : {Case{64, 0}, Case{128, 0}, Case{192, 0}, Case{256, 128}, Case{512, 0}}) {
    const QuantizedDescriptorSet set = emptyQuantizedDescriptorSet(c.bits);
    EXPECT_EQ(set.primary_bits, c.bits);
    EXPECT_EQ(set.additional_bits, c.additional);
    EXPECT_TRUE(set.primary_codes.empty());
    EXPECT_TRUE(set.additional_codes.empty());
  }
  EXPECT_EQ(expectRaise([] { emptyQuantizedDescriptorSet(100); }, "isSupportedDescriptorBitCount(bit_count)"), "100");
}

TEST_F(QuantizationApplyTest, SignBitsAreSetLeastSignificantFirstAndNeverCleared) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> values = {1.0F, -1.0F, 0.0F, -0.0F, nan, 2.0F, -1e-38F, 3.0F, 5.0F, -5.0F};
  std::vector<std::uint8_t> code = {0x00, 0x00, 0x80};
  packSignBits(values.data(), static_cast<std::int32_t>(values.size()), 3, code.data());
  // Values 0, 2, 3, 5, 7, 8 set bits 3, 5, 6, 8, 10, 11.
  EXPECT_EQ(code, (std::vector<std::uint8_t>{0x68, 0x0D, 0x80}));
}

TEST_F(QuantizationApplyTest, CodesFollowTheBitLayoutForEveryWidth) {
  const std::vector<float> values = exactRows(4);
  for (const std::int32_t bits : {64, 128, 192, 256, 512}) {
    const DescriptorQuantizationModel model = exactModel(bits);
    EXPECT_EQ(applyPcaItq(values.data(), 4, 128, model.mean, model.components, model.rotations, 128, bits),
              exactCodes(values, 4, bits))
        << bits;
  }
  const DescriptorQuantizationModel model = exactModel(512);
  EXPECT_TRUE(applyPcaItq(values.data(), 0, 128, model.mean, model.components, model.rotations, 128, 512).empty());
  std::vector<float> short_mean(127);
  EXPECT_EQ(
      expectRaise([&] { applyPcaItq(values.data(), 4, 128, short_mean, model.components, model.rotations, 128, 512); },
                  "static_cast<long>(mean.size()) == descriptor_dim"),
      "127 128");
  expectRaise(
      [&] { applyPcaItq(values.data(), 4, 128, model.mean, model.components, model.rotations, 64, 512); },
      "components.size() == static_cast<std::size_t>(block_bit_count) * static_cast<std::size_t>(descriptor_dim)");
}

TEST_F(QuantizationApplyTest, ModelsAreValidatedBeforeUse) {
  const std::vector<SiftDescriptor> rows = testing::syntheticDescriptorRows(3, 1);
  DescriptorQuantizationModel model = exactModel(256);
  model.generated_bit_counts = {128, 256};
  expectRaise([&] { applyDescriptorQuantizationModel(rows, model); }, kModelInvariant);
  model = exactModel(256);
  model.mean.pop_back();
  expectRaise([&] { applyDescriptorQuantizationModel(rows, model); }, kModelInvariant);
  model = exactModel(256);
  model.rotations[1].resize(100);
  EXPECT_EQ(expectRaise([&] { applyDescriptorQuantizationModel(rows, model); },
                        "model.rotations.at(block).size() == static_cast<std::size_t>(model.block_bit_count) * "
                        "static_cast<std::size_t>(model.block_bit_count)"),
            "1 100 128");
  model = exactModel(512);
  model.rotations.resize(2);
  expectRaise([&] { applyDescriptorQuantizationModel(rows, model); },
              "isSupportedDescriptorBitCount(bitCount) && static_cast<std::size_t>( std::max(1, (bitCount + "
              "model.block_bit_count - 1) / model.block_bit_count)) <= model.rotations.size()");
  model = exactModel(256);
  model.config.bit_count = 96;
  model.generated_bit_counts = {96};
  expectRaise([&] { applyDescriptorQuantizationModel(rows, model); },
              "isSupportedDescriptorBitCount(bitCount) && static_cast<std::size_t>( std::max(1, (bitCount + "
              "model.block_bit_count - 1) / model.block_bit_count)) <= model.rotations.size()");
}

TEST_F(QuantizationApplyTest, AWideModelGivesItsNarrowCodesAsThePrefixOfItsWideOnes) {
  const DescriptorQuantizationModel model = testing::randomModel(256, 21);
  const std::vector<SiftDescriptor> rows = testing::syntheticDescriptorRows(40, 22);
  const QuantizedDescriptorSet set = applyDescriptorQuantizationModel(rows, model);
  EXPECT_EQ(set.primary_bits, 256);
  EXPECT_EQ(set.additional_bits, 128);
  ASSERT_EQ(set.primary_codes.size(), 40U);
  ASSERT_EQ(set.additional_codes.size(), 40U);
  for (std::size_t row = 0; row < 40; ++row) {
    ASSERT_EQ(set.primary_codes[row].size(), 32U);
    EXPECT_EQ(set.additional_codes[row],
              std::vector<std::uint8_t>(set.primary_codes[row].begin(), set.primary_codes[row].begin() + 16));
  }
  // Equal to the CPU mapping of the decoded rows.
  const std::vector<float> decoded = decodeHalfDescriptorRows(rows);
  EXPECT_EQ(joinCodes(set.primary_codes),
            applyPcaItq(decoded.data(), 40, 128, model.mean, model.components, model.rotations, 128, 256));

  const QuantizedDescriptorSet narrow = applyDescriptorQuantizationModel(rows, testing::randomModel(192, 21));
  EXPECT_EQ(narrow.primary_bits, 192);
  EXPECT_EQ(narrow.additional_bits, 0);
  EXPECT_EQ(narrow.primary_codes[0].size(), 24U);
  EXPECT_TRUE(narrow.additional_codes.empty());
}

TEST_F(QuantizationApplyTest, NoRowsGiveAnEmptySetAndBasisHashes) {
  ScopedEnvironment identity("HALVESTRA_MATCHING_IDENTITY_DIAGNOSTICS", "1");
  QuantizedDescriptorSet set;
  const testing::CapturedOutput printed =
      captureOutput([&] { set = applyDescriptorQuantizationModel({}, testing::randomModel(256, 2)); });
  EXPECT_EQ(set.primary_bits, 256);
  EXPECT_EQ(set.additional_bits, 128);
  EXPECT_TRUE(set.primary_codes.empty());
  EXPECT_TRUE(set.additional_codes.empty());
  const std::string basis = std::to_string(base::kFnv1aBasis);
  EXPECT_EQ(printed.out, "stage=diagnostic_packed_identity rows=0 raw_fp16_hash=" + basis +
                             " primary_bits=256 primary_hash=" + basis +
                             " additional_bits=128 additional_hash=" + basis + "\n");
  EXPECT_EQ(applyDescriptorQuantizationModel({}, testing::randomModel(512, 2)).additional_bits, 0);
}

TEST_F(QuantizationApplyTest, IdentityLineHashesInputAndCodes) {
  ScopedEnvironment identity("HALVESTRA_MATCHING_IDENTITY_DIAGNOSTICS", "1");
  const std::vector<SiftDescriptor> rows = testing::syntheticDescriptorRows(7, 3);
  QuantizedDescriptorSet set;
  const testing::CapturedOutput printed =
      captureOutput([&] { set = applyDescriptorQuantizationModel(rows, testing::randomModel(256, 4)); });
  const auto hash = [](const std::vector<std::uint8_t>& bytes) { return std::to_string(base::fnv1a64(bytes)); };
  base::Fnv1a64 raw;
  raw.addBytes(rows.data(), rows.size() * sizeof(SiftDescriptor));
  EXPECT_EQ(printed.out, "stage=diagnostic_packed_identity rows=7 raw_fp16_hash=" + std::to_string(raw.value()) +
                             " primary_bits=256 primary_hash=" + hash(joinCodes(set.primary_codes)) +
                             " additional_bits=128 additional_hash=" + hash(joinCodes(set.additional_codes)) + "\n");
}

TEST_F(QuantizationApplyTest, WorkspacesPlanTheirDeviceBytesAndBoundTheirRows) {
  const DescriptorQuantizationModel model = testing::randomModel(256, 5);
  const std::uint64_t bytes = 1000ULL * 32 + 4ULL * (128 * 2256 + 128 * 1001);
  for (const GpuExecutionApi api : {GpuExecutionApi::Cuda, GpuExecutionApi::Vulkan}) {
    const std::uint64_t total = api == GpuExecutionApi::Vulkan ? bytes + 4 : bytes;
    const int number = static_cast<int>(api);
    const testing::CapturedOutput printed =
        captureOutput([&] { DescriptorQuantizationApplyWorkspace workspace(model, 1000, api); });
    EXPECT_EQ(printed.out, "stage=quantization_workspace_plan maximum_rows=1000 explicit_device_buffer_bytes=" +
                               std::to_string(total) + " gpu_api=" + std::to_string(number) +
                               " cpu_apply=1\nstage=quantization_workspace preallocated=1 maximum_rows=1000 "
                               "descriptor_dim=128 block_bits=128 maximum_bits=256 gpu_api=" +
                               std::to_string(number) +
                               " training_gpu_api=0 device_buffers=0 device_buffer_bytes=0 "
                               "reuse=all_images_and_bundles cpu_apply=1\n");
  }
  // A model applied on the CPU never touches a GPU, whatever the worker's API.
  const std::vector<SiftDescriptor> rows = testing::syntheticDescriptorRows(11, 6);
  std::unique_ptr<DescriptorQuantizationApplyWorkspace> workspace;
  captureOutput(
      [&] { workspace = std::make_unique<DescriptorQuantizationApplyWorkspace>(model, 10, GpuExecutionApi::Cuda); });
  EXPECT_FALSE(workspace->holdsGpuApply());
  EXPECT_EQ(expectRaise([&] { workspace->apply(rows); }, "descriptors.size()<=maximum_rows_"), "11 10");
  const std::vector<SiftDescriptor> ten(rows.begin(), rows.begin() + 10);
  EXPECT_EQ(joinCodes(workspace->apply(ten).primary_codes),
            joinCodes(applyDescriptorQuantizationModel(ten, model).primary_codes));
}

TEST_F(QuantizationApplyTest, AWorkspaceOfNoRowsHoldsNoGpuApply) {
  const DescriptorQuantizationModel model = testing::randomModel(128, 7, false);
  std::unique_ptr<DescriptorQuantizationApplyWorkspace> workspace;
  const testing::CapturedOutput printed = captureOutput(
      [&] { workspace = std::make_unique<DescriptorQuantizationApplyWorkspace>(model, 0, GpuExecutionApi::Vulkan); });
  EXPECT_FALSE(workspace->holdsGpuApply());
  EXPECT_THAT(printed.out, HasSubstr(" device_buffers=0 device_buffer_bytes=0 "));
  EXPECT_EQ(workspace->apply({}).primary_bits, 128);
  const std::vector<SiftDescriptor> one = testing::syntheticDescriptorRows(1, 8);
  expectRaise([&] { workspace->apply(one); }, "descriptors.size()<=maximum_rows_");
}

TEST_F(QuantizationApplyTest, WorkspaceShapesAreValidated) {
  const char* shape =
      "maximum_rows<=static_cast<std::size_t>(std::numeric_limits<int>::max()) && "
      "model.descriptor_dim==kSiftDescriptorDimension && model.block_bit_count>0 && "
      "model.block_bit_count<=kSiftDescriptorDimension && !model.generated_bit_counts.empty() && (maximum_rows==0 || "
      "detail::pcaItqWorkspaceShapeFits(maximum_rows,model.descriptor_dim,model.block_bit_count,512))";
  DescriptorQuantizationModel model = testing::randomModel(256, 9);
  EXPECT_EQ(
      expectRaise([&] { DescriptorQuantizationApplyWorkspace(model, 2147483648ULL, GpuExecutionApi::Cuda); }, shape),
      "2147483648 128 128");
  model.generated_bit_counts.clear();
  expectRaise([&] { DescriptorQuantizationApplyWorkspace(model, 10, GpuExecutionApi::Cuda); }, shape);
  model.generated_bit_counts = {256, 100};
  EXPECT_EQ(expectRaise([&] { DescriptorQuantizationApplyWorkspace(model, 10, GpuExecutionApi::Cuda); },
                        "isSupportedDescriptorBitCount(bits)"),
            "100");
}

TEST_F(QuantizationApplyTest, AGpuModelOnAMachineWithoutCudaEndsInTheSizeCheck) {
  if (halvestra::testing::cudaDriverPresent()) {
    GTEST_SKIP() << "a CUDA driver is present";
  }
  const DescriptorQuantizationModel model = testing::randomModel(128, 10, false);
  const std::vector<SiftDescriptor> rows = testing::syntheticDescriptorRows(5, 11);
  const testing::CapturedOutput printed = captureOutput([&] {
    EXPECT_EQ(expectRaise([&] { applyDescriptorQuantizationModel(rows, model); }, "packed.size() == expected"), "0 80");
    expectRaise([&] { DescriptorQuantizationApplyWorkspace(model, 5, GpuExecutionApi::Cuda); }, "workspace_!=nullptr");
  });
  EXPECT_EQ(linesStartingWith(printed.err, "ERROR [GPU quantize]: preallocate descriptors").size(), 2U) << printed.err;
}

class QuantizationApplyOnVulkanTest : public ::testing::Test {
 protected:
  void SetUp() override { HALVESTRA_REQUIRE_VULKAN_DEVICE(device_); }
  ScopedEnvironment identity_{"HALVESTRA_MATCHING_IDENTITY_DIAGNOSTICS", nullptr};
  std::uint64_t device_ = 0;
};

TEST_F(QuantizationApplyOnVulkanTest, GpuModelsGiveTheCpuCodesAwayFromZero) {
  DescriptorQuantizationModel model = testing::randomModel(256, 12, false);
  model.config.gpu_api = GpuExecutionApi::Vulkan;
  DescriptorQuantizationModel cpu = model;
  cpu.cpu_apply = true;
  const std::vector<SiftDescriptor> rows = testing::syntheticDescriptorRows(333, 13);
  const std::vector<float> decoded = decodeHalfDescriptorRows(rows);
  const std::vector<double> rotated = testing::rotatedValues(decoded, rows.size(), model, 256);
  const QuantizedDescriptorSet expected = applyDescriptorQuantizationModel(rows, cpu);
  testing::runOnVulkanWorker(device_, [&] {
    QuantizedDescriptorSet once;
    QuantizedDescriptorSet reused;
    const testing::CapturedOutput printed = captureOutput([&] {
      once = applyDescriptorQuantizationModel(rows, model);
      DescriptorQuantizationApplyWorkspace workspace(model, 400, GpuExecutionApi::Vulkan);
      EXPECT_TRUE(workspace.holdsGpuApply());
      reused = workspace.apply(rows);
    });
    EXPECT_THAT(printed.err, IsEmpty());
    EXPECT_THAT(
        printed.out,
        HasSubstr(" device_buffers=7 device_buffer_bytes=" +
                  std::to_string(detail::pcaItqWorkspaceDeviceBytes(400, 128, 128, 256, GpuExecutionApi::Vulkan)) +
                  " reuse=all_images_and_bundles cpu_apply=0\n"));
    for (const QuantizedDescriptorSet* set : {&once, &reused}) {
      EXPECT_EQ(set->primary_bits, 256);
      EXPECT_EQ(set->additional_bits, 128);
      EXPECT_EQ(testing::codeBitsDifferingAwayFromZero(joinCodes(set->primary_codes), joinCodes(expected.primary_codes),
                                                       rotated, rows.size(), 256, 1e-5),
                0U);
      ASSERT_EQ(set->additional_codes.size(), rows.size());
      for (std::size_t row = 0; row < rows.size(); ++row) {
        EXPECT_EQ(set->additional_codes[row],
                  std::vector<std::uint8_t>(set->primary_codes[row].begin(), set->primary_codes[row].begin() + 16));
      }
    }
    EXPECT_EQ(joinCodes(once.primary_codes), joinCodes(reused.primary_codes));
  });
}

}  // namespace
}  // namespace halvestra::algorithms
