#include "algorithms/keypoints_matching/quantization/descriptors_quantization.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <omp.h>

#include <Eigen/QR>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "algorithms/keypoints_matching/quantization/testing/quantization_test_support.h"
#include "base/core/fnv1a.h"
#include "base/gpu/libgpu/context.h"
#include "base/gpu/libgpu/device.h"
#include "base/gpu/libgpu/gpu_exceptions.h"
#include "base/gpu/libgpu/gpu_test_support.h"
#include "base/gpu/libgpu/vulkan/vulkan_test_support.h"
#include "base/testing/failure_text.h"
#include "base/testing/scoped_environment.h"

namespace halvestra::algorithms {
namespace {

using halvestra::testing::assertError;
using halvestra::testing::expectRaise;
using halvestra::testing::ScopedEnvironment;
using testing::captureOutput;
using ::testing::HasSubstr;
using testing::linesStartingWith;
using ::testing::StartsWith;

constexpr const char* kTrainingInvariant =
    "!sampled_training_rows.empty() && isSupportedDescriptorBitCount(config.bit_count) && config.itq_iterations > 0";

// --- Records and half precision -------------------------------------------------------------------

TEST(DescriptorQuantizationTest, SupportedBitCounts) {
  for (std::int32_t bits = -1; bits <= 1100; ++bits) {
    const bool supported = bits == 64 || bits == 128 || bits == 192 || bits == 256 || bits == 512;
    EXPECT_EQ(isSupportedDescriptorBitCount(bits), supported) << bits;
  }
  const DescriptorQuantizationModel model;
  EXPECT_EQ(model.config.gpu_api, base::gpu::GpuExecutionApi::Cuda);
  EXPECT_EQ(model.config.bit_count, 256);
  EXPECT_EQ(model.config.itq_iterations, 50);
  EXPECT_EQ(model.config.training_sample_cap, 50000);
  EXPECT_EQ(model.config.training_per_image_cap, 0);
  EXPECT_EQ(model.descriptor_dim, 128);
  EXPECT_EQ(model.block_bit_count, 128);
  EXPECT_FALSE(model.cpu_apply);
  EXPECT_TRUE(model.training_backend.empty());
}

TEST(DescriptorQuantizationTest, EveryHalfDecodesToItsValue) {
  for (std::uint32_t bits = 0; bits <= 0xFFFFU; ++bits) {
    const auto half = static_cast<std::uint16_t>(bits);
    const float value = halfToFloat(half);
    const int exponent = static_cast<int>((bits >> 10U) & 0x1FU);
    const int mantissa = static_cast<int>(bits & 0x3FFU);
    const double sign = (bits & 0x8000U) != 0U ? -1.0 : 1.0;
    if (exponent == 31) {
      if (mantissa == 0) {
        EXPECT_EQ(value, sign * std::numeric_limits<float>::infinity()) << bits;
      } else {
        EXPECT_EQ(std::bit_cast<std::uint32_t>(value), 0x7FC00000U) << bits;
      }
      continue;
    }
    const double expected = exponent == 0 ? sign * std::ldexp(mantissa / 1024.0, -14)
                                          : sign * std::ldexp(1.0 + mantissa / 1024.0, exponent - 15);
    EXPECT_EQ(static_cast<double>(value), expected) << bits;
    EXPECT_EQ(std::signbit(value), (bits & 0x8000U) != 0U) << bits;
  }
}

TEST(DescriptorQuantizationTest, DecodesRowsInOrder) {
  std::vector<SiftDescriptor> rows(2);
  rows[0].fill(0x3C00);   // 1
  rows[1].fill(0xC000);   // -2
  rows[1][127] = 0x3800;  // 0.5
  const std::vector<float> values = decodeHalfDescriptorRows(rows);
  ASSERT_EQ(values.size(), 256U);
  EXPECT_EQ(values[0], 1.0F);
  EXPECT_EQ(values[127], 1.0F);
  EXPECT_EQ(values[128], -2.0F);
  EXPECT_EQ(values[255], 0.5F);
}

// --- The normal sampler of the ITQ start ------------------------------------------------------------

// Hands out scripted 32-bit outputs.
struct ScriptedEngine {
  using result_type = std::uint32_t;
  std::vector<std::uint32_t> outputs;
  std::size_t used = 0;
  std::uint32_t operator()() { return outputs.at(used++); }
};

// The output whose uniform u = (output >> 8) * 2^-24 gives x = 2u - 1.
std::uint32_t outputFor(double x) { return static_cast<std::uint32_t>((x + 1.0) / 2.0 * 16777216.0) << 8U; }

TEST(DescriptorQuantizationTest, PolarSamplerRejectsDrawsCachesPairsAndRescalesTinyRadii) {
  ScriptedEngine engine;
  engine.outputs = {
      outputFor(0.9),    outputFor(0.9),      // s >= 1: drawn again
      outputFor(0.0),    outputFor(0.5),      // x1 = 0: drawn again
      outputFor(0.5),    outputFor(-0.25),    // s = 0.3125
      outputFor(0x1p-8), outputFor(-0x1p-9),  // s below 1e-4: rescaled
  };
  detail::PolarNormalSampler<ScriptedEngine> sampler(engine);
  const double s1 = 0.3125;
  const double f1 = std::sqrt(-2.0 * std::log(s1) / s1);
  EXPECT_NEAR(sampler.next(), f1 * 0.5, 1e-6);
  EXPECT_EQ(engine.used, 6U);
  EXPECT_NEAR(sampler.next(), f1 * -0.25, 1e-6);  // from the cache
  EXPECT_EQ(engine.used, 6U);
  const double s2 = 0x1p-16 + 0x1p-18;
  const double f2 = std::sqrt(-2.0 * std::log(s2) / s2);
  const float small_first = sampler.next();
  EXPECT_NEAR(small_first, f2 * 0x1p-8, 1e-5 * f2 * 0x1p-8);
  EXPECT_NEAR(sampler.next(), f2 * -0x1p-9, 1e-5 * f2 * 0x1p-9);
  EXPECT_EQ(engine.used, 8U);
}

TEST(DescriptorQuantizationTest, PolarSamplerIsStandardNormal) {
  std::mt19937 engine(1337);
  detail::PolarNormalSampler<std::mt19937> sampler(engine);
  constexpr int kCount = 200000;
  double sum = 0.0;
  double squares = 0.0;
  int beyond_two = 0;
  for (int i = 0; i < kCount; ++i) {
    const double value = sampler.next();
    sum += value;
    squares += value * value;
    beyond_two += std::fabs(value) > 2.0 ? 1 : 0;
  }
  EXPECT_NEAR(sum / kCount, 0.0, 0.01);
  EXPECT_NEAR(squares / kCount, 1.0, 0.015);
  EXPECT_NEAR(static_cast<double>(beyond_two) / kCount, 0.0455, 0.003);
}

// --- PCA, signs and one rotation block ----------------------------------------------------------------

TEST(DescriptorQuantizationTest, PcaFindsTheStrongAxesInOrderAndTheMean) {
  std::mt19937 engine(3);
  std::normal_distribution<float> normal(0.0F, 1.0F);
  Eigen::MatrixXf random(16, 16);
  for (Eigen::Index i = 0; i < random.size(); ++i) {
    random(i) = normal(engine);
  }
  const Eigen::MatrixXf axes = Eigen::HouseholderQR<Eigen::MatrixXf>(random).householderQ();
  constexpr int kRows = 4000;
  std::vector<float> values(kRows * 16);
  for (int row = 0; row < kRows; ++row) {
    const float a = 5.0F * normal(engine);
    const float b = 2.0F * normal(engine);
    for (int d = 0; d < 16; ++d) {
      values[row * 16 + d] = 3.0F + static_cast<float>(d) + a * axes(d, 0) + b * axes(d, 1) + 0.1F * normal(engine);
    }
  }
  const PcaFit fit = fitPca(values, kRows, 16, 4);
  ASSERT_EQ(fit.component_count, 4);
  ASSERT_EQ(fit.components.size(), 64U);
  ASSERT_EQ(fit.mean.size(), 16U);
  for (int d = 0; d < 16; ++d) {
    EXPECT_NEAR(fit.mean[d], 3.0F + d, 0.2F) << d;
  }
  for (int k = 0; k < 2; ++k) {
    double dot = 0.0;
    for (int d = 0; d < 16; ++d) {
      dot += fit.components[k * 16 + d] * axes(d, k);
    }
    EXPECT_GT(std::fabs(dot), 0.999) << k;
  }
  // Orthonormal rows.
  for (int k = 0; k < 4; ++k) {
    for (int l = 0; l < 4; ++l) {
      double dot = 0.0;
      for (int d = 0; d < 16; ++d) {
        dot += fit.components[k * 16 + d] * fit.components[l * 16 + d];
      }
      EXPECT_NEAR(dot, k == l ? 1.0 : 0.0, 1e-5);
    }
  }
}

TEST(DescriptorQuantizationTest, PcaOfOneRowIsItsMeanAndAnOrthonormalBasis) {
  std::vector<float> row(8);
  for (int d = 0; d < 8; ++d) {
    row[d] = 0.25F * d;
  }
  const PcaFit fit = fitPca(row, 1, 8, 8);
  EXPECT_EQ(fit.mean, row);
  for (int k = 0; k < 8; ++k) {
    double norm = 0.0;
    for (int d = 0; d < 8; ++d) {
      ASSERT_TRUE(std::isfinite(fit.components[k * 8 + d]));
      norm += fit.components[k * 8 + d] * fit.components[k * 8 + d];
    }
    EXPECT_NEAR(norm, 1.0, 1e-5);
  }
}

TEST(DescriptorQuantizationTest, PcaChecksItsArgumentsInOrder) {
  const std::vector<float> values(8, 1.0F);
  expectRaise([&] { fitPca(values, 0, 0, 0); }, "rows > 0");
  expectRaise([&] { fitPca(values, 1, 0, 0); }, "descriptor_dim > 0");
  expectRaise([&] { fitPca(values, 1, 8, 0); }, "num_components > 0");
  EXPECT_EQ(expectRaise([&] { fitPca(values, 1, 8, 9); }, "num_components <= descriptor_dim"), "9 8");
}

TEST(DescriptorQuantizationTest, SignsAreOneForZeroAndMinusOneForNan) {
  Eigen::MatrixXf projected(2, 3);
  projected << 0.0F, -0.0F, std::numeric_limits<float>::quiet_NaN(), -1e-30F, 7.0F,
      -std::numeric_limits<float>::infinity();
  Eigen::MatrixXf binary(5, 5);
  fillSignMatrix(projected, &binary);
  ASSERT_EQ(binary.rows(), 2);
  ASSERT_EQ(binary.cols(), 3);
  Eigen::MatrixXf expected(2, 3);
  expected << 1.0F, 1.0F, -1.0F, -1.0F, 1.0F, -1.0F;
  EXPECT_EQ(binary, expected);
  expectRaise([&] { fillSignMatrix(projected, nullptr); }, "binary != nullptr");
}

// The projected sample of synthetic rows, as training forms it.
Eigen::MatrixXf projectedSample(std::size_t rows, std::uint32_t seed) {
  const std::vector<SiftDescriptor> sample = testing::syntheticDescriptorRows(rows, seed);
  const std::vector<float> decoded = decodeHalfDescriptorRows(sample);
  const PcaFit pca = fitPca(decoded, static_cast<std::int64_t>(rows), 128, 128);
  Eigen::MatrixXf projected(static_cast<Eigen::Index>(rows), 128);
  for (std::size_t r = 0; r < rows; ++r) {
    for (int k = 0; k < 128; ++k) {
      float sum = 0.0F;
      for (int d = 0; d < 128; ++d) {
        sum += (decoded[r * 128 + d] - pca.mean[d]) * pca.components[k * 128 + d];
      }
      projected(static_cast<Eigen::Index>(r), k) = sum;
    }
  }
  return projected;
}

double quantizationLoss(const Eigen::MatrixXf& projected, const Eigen::MatrixXf& rotation) {
  const Eigen::MatrixXf rotated = projected * rotation;
  Eigen::MatrixXf binary;
  fillSignMatrix(rotated, &binary);
  return static_cast<double>((binary - rotated).squaredNorm());
}

TEST(DescriptorQuantizationTest, RotationBlocksAreOrthogonalSeededAndLowerTheQuantizationLoss) {
  const Eigen::MatrixXf projected = projectedSample(1500, 11);
  // Each iteration solves for the best rotation given the signs and then takes the best signs, so the
  // loss ||B - V R||^2 never grows.
  double previous = std::numeric_limits<double>::infinity();
  for (const std::int32_t iterations : {0, 1, 2, 4, 8}) {
    const Eigen::MatrixXf rotation = fitOneRotationBlock(projected, 128, 0, iterations, nullptr);
    EXPECT_TRUE((rotation.transpose() * rotation).isIdentity(1e-4F)) << iterations;
    const double loss = quantizationLoss(projected, rotation);
    EXPECT_LT(loss, previous) << iterations;
    previous = loss;
  }
  const Eigen::MatrixXf trained = fitOneRotationBlock(projected, 128, 0, 8, nullptr);
  EXPECT_EQ(fitOneRotationBlock(projected, 128, 0, 8, nullptr), trained);
  EXPECT_NE(fitOneRotationBlock(projected, 128, 1, 8, nullptr), trained);
  expectRaise([&] { fitOneRotationBlock(projected, 0, 0, 1, nullptr); }, "block_dim > 0");
}

// --- Training -----------------------------------------------------------------------------------------

// The CPU route (a CUDA run with CUDA ITQ switched off), with fixed OpenMP threads.
class CpuTrainingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    threads_ = omp_get_max_threads();
    omp_set_num_threads(2);
  }
  void TearDown() override { omp_set_num_threads(threads_); }

  static DescriptorQuantizationModel train(const std::vector<SiftDescriptor>& rows, std::int32_t bits,
                                           std::int32_t iterations, std::string* printed = nullptr) {
    DescriptorQuantizationConfig config;
    config.gpu_api = base::gpu::GpuExecutionApi::Cuda;
    config.bit_count = bits;
    config.itq_iterations = iterations;
    DescriptorQuantizationModel model;
    const testing::CapturedOutput output =
        captureOutput([&] { model = trainDescriptorQuantizationModel(rows, config); });
    if (printed != nullptr) {
      *printed = output.out;
    }
    return model;
  }

  ScopedEnvironment disable_{"HALVESTRA_DISABLE_CUDA_ITQ", "1"};
  ScopedEnvironment identity_{"HALVESTRA_MATCHING_IDENTITY_DIAGNOSTICS", nullptr};
  int threads_ = 1;
};

TEST_F(CpuTrainingTest, WidthsChooseTheGeneratedCodesAndBlocks) {
  const std::vector<SiftDescriptor> rows = testing::syntheticDescriptorRows(300, 1);
  struct Case {
    std::int32_t bits;
    std::vector<std::int32_t> generated;
    std::size_t blocks;
  };
  for (const Case& c :
       {Case{64, {64}, 1}, Case{128, {128}, 1}, Case{192, {192}, 2}, Case{256, {256, 128}, 2}, Case{512, {512}, 4}}) {
    std::string printed;
    const DescriptorQuantizationModel model = train(rows, c.bits, 2, &printed);
    EXPECT_EQ(model.generated_bit_counts, c.generated) << c.bits;
    EXPECT_EQ(model.rotations.size(), c.blocks) << c.bits;
    EXPECT_EQ(model.config.bit_count, c.bits);
    EXPECT_EQ(model.descriptor_dim, 128);
    EXPECT_EQ(model.block_bit_count, 128);
    EXPECT_EQ(model.mean.size(), 128U);
    EXPECT_EQ(model.components.size(), 128U * 128U);
    for (const std::vector<float>& rotation : model.rotations) {
      EXPECT_EQ(rotation.size(), 128U * 128U);
    }
    EXPECT_TRUE(model.cpu_apply);
    EXPECT_EQ(model.training_backend, "cpu_eigen_diagnostic");
    const std::vector<std::string> lines = linesStartingWith(printed, "[descriptor-quantization-model] TRAIN");
    ASSERT_EQ(lines.size(), 1U) << printed;
    EXPECT_THAT(lines[0],
                StartsWith("[descriptor-quantization-model] TRAIN training_rows=300 descriptor_dim=128 "
                           "primary_bits=" +
                           std::to_string(c.bits) + " generated_models=" + std::to_string(c.generated.size()) +
                           " rotation_blocks=" + std::to_string(c.blocks) +
                           " training_backend=cpu_eigen_diagnostic seed_base=1337 gpu_api=cuda elapsed_ms="));
  }
}

TEST_F(CpuTrainingTest, InvalidRequestsFailBeforeAnyWork) {
  const std::vector<SiftDescriptor> rows = testing::syntheticDescriptorRows(10, 1);
  DescriptorQuantizationConfig config;
  for (const std::int32_t bits : {96, 1024, 0}) {
    config.bit_count = bits;
    const testing::CapturedOutput output = captureOutput(
        [&] { expectRaise([&] { trainDescriptorQuantizationModel(rows, config); }, kTrainingInvariant); });
    EXPECT_EQ(output.out, "") << bits;
  }
  config.bit_count = 256;
  config.itq_iterations = 0;
  EXPECT_EQ(expectRaise([&] { trainDescriptorQuantizationModel(rows, config); }, kTrainingInvariant), "10 256 0");
  config.itq_iterations = 50;
  expectRaise([&] { trainDescriptorQuantizationModel({}, config); }, kTrainingInvariant);
}

TEST_F(CpuTrainingTest, RepeatedTrainingIsBitIdenticalAndBlocksFollowTheirSeeds) {
  const std::vector<SiftDescriptor> rows = testing::syntheticDescriptorRows(800, 2);
  const DescriptorQuantizationModel first = train(rows, 256, 5);
  const DescriptorQuantizationModel second = train(rows, 256, 5);
  EXPECT_EQ(first.mean, second.mean);
  EXPECT_EQ(first.components, second.components);
  EXPECT_EQ(first.rotations, second.rotations);
  const DescriptorQuantizationModel narrow = train(rows, 128, 5);
  ASSERT_EQ(narrow.rotations.size(), 1U);
  EXPECT_EQ(narrow.rotations[0], first.rotations[0]);
  EXPECT_NE(first.rotations[0], first.rotations[1]);
}

TEST_F(CpuTrainingTest, OneRowTrainsWithoutScaling) {
  const std::vector<SiftDescriptor> rows = testing::syntheticDescriptorRows(1, 3);
  const DescriptorQuantizationModel model = train(rows, 128, 3);
  const std::vector<float> decoded = decodeHalfDescriptorRows(rows);
  EXPECT_EQ(model.mean, decoded);
  for (const float value : model.rotations[0]) {
    ASSERT_TRUE(std::isfinite(value));
  }
}

TEST_F(CpuTrainingTest, NanRowsTrainWithNanTakenAsNegative) {
  std::vector<SiftDescriptor> rows = testing::syntheticDescriptorRows(200, 4);
  rows[7][3] = 0x7E00;  // NaN
  const DescriptorQuantizationModel model = train(rows, 128, 2);
  EXPECT_EQ(model.rotations.size(), 1U);
  EXPECT_TRUE(std::isnan(model.mean[3]));
}

TEST_F(CpuTrainingTest, IdentityLineHashesTheRowsAndTheModel) {
  ScopedEnvironment identity("HALVESTRA_MATCHING_IDENTITY_DIAGNOSTICS", "1");
  const std::vector<SiftDescriptor> rows = testing::syntheticDescriptorRows(50, 5);
  std::string printed;
  const DescriptorQuantizationModel model = train(rows, 256, 2, &printed);
  base::Fnv1a64 training;
  training.addBytes(rows.data(), rows.size() * sizeof(SiftDescriptor));
  const auto vector_hash = [](const std::vector<float>& values) {
    base::Fnv1a64 hash;
    hash.addUint64LittleEndian(values.size());
    hash.addBytes(values.data(), values.size() * sizeof(float));
    return hash.value();
  };
  const std::vector<std::string> lines = linesStartingWith(printed, "stage=diagnostic_model_identity");
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0], "stage=diagnostic_model_identity training_rows=50 training_fp16_hash=" +
                          std::to_string(training.value()) + " mean_hash=" + std::to_string(vector_hash(model.mean)) +
                          " components_hash=" + std::to_string(vector_hash(model.components)) +
                          " rotation_0_hash=" + std::to_string(vector_hash(model.rotations[0])) +
                          " rotation_1_hash=" + std::to_string(vector_hash(model.rotations[1])));
  // The identity line comes before the summary line.
  EXPECT_LT(printed.find("stage=diagnostic_model_identity"), printed.find("[descriptor-quantization-model]"));
}

// --- Route choice ---------------------------------------------------------------------------------------

TEST(DescriptorQuantizationRouteTest, CudaItqSwitches) {
  struct Case {
    const char* disable;
    const char* enable;
    bool off;
  };
  for (const Case& c :
       {Case{nullptr, nullptr, false}, Case{"1", nullptr, true}, Case{"yes", nullptr, true}, Case{"0", nullptr, false},
        Case{"", nullptr, false}, Case{nullptr, "0", true}, Case{nullptr, "1", false}, Case{nullptr, "", false},
        Case{nullptr, "00", false}, Case{"0", "0", true}, Case{"1", "1", true}}) {
    ScopedEnvironment disable("HALVESTRA_DISABLE_CUDA_ITQ", c.disable);
    ScopedEnvironment enable("HALVESTRA_ENABLE_CUDA_ITQ", c.enable);
    EXPECT_EQ(detail::cudaItqSwitchedOff(), c.off)
        << (c.disable ? c.disable : "unset") << " / " << (c.enable ? c.enable : "unset");
  }
}

TEST(DescriptorQuantizationRouteTest, TheSamePhysicalGpuGivesTheVulkanDevice) {
  const auto device = [](bool cuda, bool vulkan, int ordinal, std::uint64_t vulkan_id) {
    gpu::Device record;
    record.supports_cuda = cuda;
    record.supports_vulkan = vulkan;
    record.device_id_cuda = ordinal;
    record.device_id_vulkan = vulkan_id;
    return record;
  };
  const std::vector<gpu::Device> devices = {device(true, false, 0, 9), device(false, true, 1, 4),
                                            device(true, true, 1, 2), device(true, true, 0, 3)};
  EXPECT_EQ(detail::samePhysicalGpuVulkanDeviceId(devices, 1), 2U);
  EXPECT_EQ(detail::samePhysicalGpuVulkanDeviceId(devices, 0), 3U);
  expectRaise([&] { detail::samePhysicalGpuVulkanDeviceId(devices, 5); }, "vulkanId.has_value()");
  std::vector<gpu::Device> twice = devices;
  twice.push_back(device(true, true, 1, 7));
  expectRaise([&] { detail::samePhysicalGpuVulkanDeviceId(twice, 1); }, "!vulkanId.has_value()");
}

TEST(DescriptorQuantizationRouteTest, ACudaRunWithoutADriverFailsReadingItsDevice) {
  if (halvestra::testing::cudaDriverPresent()) {
    GTEST_SKIP() << "a CUDA driver is present";
  }
  ScopedEnvironment disable("HALVESTRA_DISABLE_CUDA_ITQ", nullptr);
  ScopedEnvironment enable("HALVESTRA_ENABLE_CUDA_ITQ", nullptr);
  const std::vector<SiftDescriptor> rows = testing::syntheticDescriptorRows(20, 6);
  DescriptorQuantizationConfig config;
  config.itq_iterations = 1;
  EXPECT_THROW(trainDescriptorQuantizationModel(rows, config), gpu::gpu_exception);
}

// --- Vulkan route ----------------------------------------------------------------------------------------

class VulkanTrainingOnVulkanTest : public ::testing::Test {
 protected:
  void SetUp() override { HALVESTRA_REQUIRE_VULKAN_DEVICE(device_); }

  ScopedEnvironment identity_{"HALVESTRA_MATCHING_IDENTITY_DIAGNOSTICS", nullptr};
  std::uint64_t device_ = 0;
};

TEST_F(VulkanTrainingOnVulkanTest, TrainsWithTheAcceleratorRepeatablyAndNamesIt) {
  const std::vector<SiftDescriptor> rows = testing::syntheticDescriptorRows(700, 7);
  DescriptorQuantizationConfig config;
  config.gpu_api = base::gpu::GpuExecutionApi::Vulkan;
  config.bit_count = 256;
  config.itq_iterations = 4;
  // The Vulkan route does not look at the CUDA switches.
  ScopedEnvironment disable("HALVESTRA_DISABLE_CUDA_ITQ", "1");
  testing::runOnVulkanWorker(device_, [&] {
    const int threads = omp_get_max_threads();
    omp_set_num_threads(2);
    DescriptorQuantizationModel first;
    DescriptorQuantizationModel second;
    const testing::CapturedOutput printed = captureOutput([&] {
      first = trainDescriptorQuantizationModel(rows, config);
      second = trainDescriptorQuantizationModel(rows, config);
    });
    omp_set_num_threads(threads);
    EXPECT_FALSE(first.cpu_apply);
    EXPECT_EQ(first.training_backend, "vulkan_itq_tiled_ordered512");
    EXPECT_EQ(first.rotations.size(), 2U);
    EXPECT_EQ(first.mean, second.mean);
    EXPECT_EQ(first.components, second.components);
    EXPECT_EQ(first.rotations, second.rotations);
    const std::vector<std::string> train = linesStartingWith(printed.out, "[descriptor-quantization-model] TRAIN");
    ASSERT_EQ(train.size(), 2U);
    EXPECT_THAT(train[0], HasSubstr(" training_backend=vulkan_itq_tiled_ordered512 seed_base=1337 gpu_api=vulkan "));
    const std::vector<std::string> allocated = linesStartingWith(printed.out, "stage=itq_vulkan_preallocation");
    ASSERT_EQ(allocated.size(), 2U);
    EXPECT_EQ(allocated[0], "stage=itq_vulkan_preallocation rows=700 dimension=128 partial_chunks=2 bytes=" +
                                std::to_string(4ULL * (700 * 128 + 700 * 4 + 128 * 128 * (2 + 2))) +
                                " seed=caller_owned reduction=ordered512 no_float_atomics=1");
    // Two blocks of four iterations each.
    const std::vector<std::string> released = linesStartingWith(printed.out, "stage=itq_vulkan_correlation calls=8 ");
    EXPECT_EQ(released.size(), 2U) << printed.out;
  });
}

TEST_F(VulkanTrainingOnVulkanTest, TheJoinedWorkerTrainsOnItsOwnContextAndHandsBackFailures) {
  const std::vector<SiftDescriptor> rows = testing::syntheticDescriptorRows(300, 8);
  DescriptorQuantizationConfig config;
  config.gpu_api = base::gpu::GpuExecutionApi::Cuda;
  config.bit_count = 128;
  config.itq_iterations = 2;
  ScopedEnvironment disable("HALVESTRA_DISABLE_CUDA_ITQ", nullptr);
  ScopedEnvironment guards("HALVESTRA_VK_GUARDS", "1");
  std::thread([&] {
    DescriptorQuantizationModel model;
    captureOutput([&] { model = detail::trainOnJoinedVulkanWorker(rows, config, device_); });
    // A CUDA run with CUDA ITQ on trains on the Vulkan device, and applies on the GPU.
    EXPECT_EQ(model.training_backend, "vulkan_itq_tiled_ordered512");
    EXPECT_FALSE(model.cpu_apply);
    EXPECT_EQ(model.config.gpu_api, base::gpu::GpuExecutionApi::Cuda);
    // The calling thread's GPU binding is left alone.
    EXPECT_FALSE(gpu::Context::hasActiveContext());
    const base::rassert::RuntimeAssertError error =
        assertError([&] { detail::trainOnJoinedVulkanWorker({}, config, device_); });
    EXPECT_EQ(error.condition(), kTrainingInvariant);
  }).join();
}

}  // namespace
}  // namespace halvestra::algorithms
