#include "algorithms/keypoints_matching/quantization/itq_training_accelerator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <Eigen/Core>
#include <Eigen/QR>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "algorithms/keypoints_matching/quantization/testing/quantization_test_support.h"
#include "algorithms/keypoints_matching/quantization/vulkan_itq_training.h"
#include "base/gpu/libgpu/vulkan/vulkan_test_support.h"
#include "base/testing/failure_text.h"

namespace halvestra::algorithms {
namespace {

using base::gpu::GpuExecutionApi;
using halvestra::testing::assertError;
using halvestra::testing::expectRaise;
using testing::captureOutput;
using testing::linesStartingWith;

using RowMajor = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

TEST(ItqTrainingAcceleratorTest, TheCudaRouteIsNotCompiled) {
  const std::vector<float> projected(6, 1.0F);
  ItqTrainingAccelerator accelerator(GpuExecutionApi::Cuda, projected.data(), 3, 2);
  EXPECT_FALSE(accelerator.available());
  EXPECT_EQ(accelerator.backend(), "unavailable");
  EXPECT_EQ(accelerator.unavailableReason(), "CUDA ITQ training accelerator is not compiled");
  const std::vector<float> rotation = {1.0F, 0.0F, 0.0F, 1.0F};
  std::vector<float> correlation = {5.0F};
  EXPECT_FALSE(accelerator.computeCorrelation(rotation.data(), 2, &correlation));
  EXPECT_EQ(correlation, std::vector<float>{5.0F});
}

TEST(ItqTrainingAcceleratorTest, ArgumentsAreChecked) {
  const std::vector<float> projected(6, 1.0F);
  expectRaise([&] { ItqTrainingAccelerator(GpuExecutionApi::Vulkan, nullptr, 3, 2); },
              "projected_row_major != nullptr");
  EXPECT_EQ(expectRaise([&] { ItqTrainingAccelerator(GpuExecutionApi::Vulkan, projected.data(), 0, 2); },
                        "row_count > 0 && block_dimension > 0"),
            "0 2");
  expectRaise([&] { ItqTrainingAccelerator(GpuExecutionApi::Vulkan, projected.data(), 3, -1); },
              "row_count > 0 && block_dimension > 0");
  EXPECT_EQ(
      expectRaise([&] { ItqTrainingAccelerator(static_cast<GpuExecutionApi>(2), projected.data(), 3, 2); }, "false"),
      "invalid GPU API for ITQ training acceleration");

  ItqTrainingAccelerator accelerator(GpuExecutionApi::Cuda, projected.data(), 3, 2);
  std::vector<float> correlation;
  const std::vector<float> rotation(4, 0.0F);
  const char* pointers = "rotation_row_major != nullptr && correlation_row_major != nullptr";
  expectRaise([&] { accelerator.computeCorrelation(nullptr, 2, &correlation); }, pointers);
  expectRaise([&] { accelerator.computeCorrelation(rotation.data(), 2, nullptr); }, pointers);
  EXPECT_EQ(expectRaise([&] { accelerator.computeCorrelation(rotation.data(), 3, &correlation); },
                        "block_dimension == impl_->block_dimension"),
            "3 2");

  // The Vulkan route's own limits, checked before any device is touched.
  const char* limits = "input && rows>0 && rows<=16*65535 && dim>0 && dim<=128";
  EXPECT_EQ(expectRaise([&] { VulkanItqTraining(projected.data(), 16 * 65535 + 1, 2); }, limits), "1048561 2");
  EXPECT_EQ(expectRaise([&] { VulkanItqTraining(projected.data(), 3, 129); }, limits), "3 129");
  expectRaise([&] { VulkanItqTraining(nullptr, 3, 2); }, limits);
  const char* segments =
      "segment_rows > 0 && segment_rows % kItqCorrelationChunkRows == 0 && segment_rows <= kItqSegmentRows";
  for (const std::int32_t segment_rows : {0, 700, kItqSegmentRows + 512}) {
    EXPECT_EQ(expectRaise([&] { VulkanItqTraining(projected.data(), 3, 2, segment_rows); }, segments),
              std::to_string(segment_rows));
  }
  // V at 512 bytes a row, the signs of one segment at 16, R, C and every chunk's partials at 64 KiB.
  EXPECT_EQ(itqTrainingDeviceBytes(16 * 65535), 4ULL * (1048560ULL * 128 + 262144 * 4 + 128 * 128 * (2048 + 2)));
  EXPECT_EQ(itqTrainingDeviceBytes(700, 512), 4ULL * (700 * 128 + 512 * 4 + 128 * 128 * (2 + 2)));
}

// C = B^T V with the kernels' order: B[r][c] from a sum over j ascending, each chunk of 512 rows summed
// in ascending r, the chunks added in ascending order from 0. Every operation rounds on its own.
std::vector<float> orderedCorrelation(const std::vector<float>& v, const std::vector<float>& rotation, int rows,
                                      int dim) {
  std::vector<float> signs(static_cast<std::size_t>(rows) * dim);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < dim; ++c) {
      float s = 0.0F;
      for (int j = 0; j < dim; ++j) {
        const float product = v[r * dim + j] * rotation[j * dim + c];
        s = s + product;
      }
      signs[r * dim + c] = s >= 0.0F ? 1.0F : -1.0F;
    }
  }
  std::vector<float> correlation(static_cast<std::size_t>(dim) * dim, 0.0F);
  for (int first = 0; first < rows; first += 512) {
    const int end = std::min(first + 512, rows);
    for (int a = 0; a < dim; ++a) {
      for (int b = 0; b < dim; ++b) {
        float s = 0.0F;
        for (int r = first; r < end; ++r) {
          const float product = signs[r * dim + a] * v[r * dim + b];
          s = s + product;
        }
        correlation[a * dim + b] = correlation[a * dim + b] + s;
      }
    }
  }
  return correlation;
}

// A random rotation and a sample V = Y R^T whose rotated values V R = Y stay at least 0.01 away from 0,
// so that every sign is the same for any summation order.
struct Sample {
  std::vector<float> projected;
  std::vector<float> rotation;
};

Sample sampleWithClearSigns(int rows, int dim, std::uint32_t seed) {
  std::mt19937 engine(seed);
  std::normal_distribution<float> normal(0.0F, 1.0F);
  std::uniform_real_distribution<float> magnitude(0.01F, 1.0F);
  Eigen::MatrixXd random(dim, dim);
  for (Eigen::Index i = 0; i < random.size(); ++i) {
    random(i) = normal(engine);
  }
  const Eigen::MatrixXd rotation = Eigen::HouseholderQR<Eigen::MatrixXd>(random).householderQ();
  Eigen::MatrixXd y(rows, dim);
  for (Eigen::Index i = 0; i < y.size(); ++i) {
    y(i) = (engine() % 2 == 0 ? 1.0 : -1.0) * magnitude(engine);
  }
  const RowMajor v = (y * rotation.transpose()).cast<float>();
  const RowMajor r = rotation.cast<float>();
  return {std::vector<float>(v.data(), v.data() + v.size()), std::vector<float>(r.data(), r.data() + r.size())};
}

// C on the CPU route of training: B = sign(V R), C = B^T V with Eigen.
std::vector<float> eigenCorrelation(const Sample& sample, int rows, int dim) {
  const Eigen::Map<const RowMajor> v(sample.projected.data(), rows, dim);
  const Eigen::Map<const RowMajor> r(sample.rotation.data(), dim, dim);
  const Eigen::MatrixXf signs = (v * r).unaryExpr([](float x) { return x >= 0.0F ? 1.0F : -1.0F; });
  const RowMajor c = signs.transpose() * v;
  return std::vector<float>(c.data(), c.data() + c.size());
}

class ItqTrainingAcceleratorOnVulkanTest : public ::testing::Test {
 protected:
  void SetUp() override { HALVESTRA_REQUIRE_VULKAN_DEVICE(device_); }
  std::uint64_t device_ = 0;
};

// The largest difference between C and the CPU route's C, relative to the CPU route's largest value.
float relativeDifference(const std::vector<float>& cpu, const std::vector<float>& vulkan) {
  float largest = 0.0F;
  float worst = 0.0F;
  for (std::size_t i = 0; i < cpu.size(); ++i) {
    largest = std::max(largest, std::fabs(cpu[i]));
    worst = std::max(worst, std::fabs(cpu[i] - vulkan[i]));
  }
  return worst / largest;
}

TEST_F(ItqTrainingAcceleratorOnVulkanTest, CorrelationFollowsTheOrderedChunksAndMatchesTheCpuRoute) {
  struct Case {
    int rows;
    int dim;
    std::int32_t segment_rows;
  };
  // Dimensions padded to 128 on the device; chunks ending in 1 to 3 rows past a multiple of 4; V in
  // several segments, the last one short.
  const Case cases[] = {{1, 1, kItqSegmentRows},    {17, 5, kItqSegmentRows},   {512, 16, kItqSegmentRows},
                        {513, 33, kItqSegmentRows}, {1300, 128, kItqSegmentRows}, {1031, 128, 512},
                        {2600, 40, 1024}};
  // One worker context for all cases: the kernels are compiled once.
  testing::runOnVulkanWorker(device_, [&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.rows) + " x " + std::to_string(c.dim) + " in segments of " +
                   std::to_string(c.segment_rows));
      const Sample sample = sampleWithClearSigns(c.rows, c.dim, static_cast<std::uint32_t>(c.rows + c.dim));
      std::vector<float> first;
      std::vector<float> second;
      const testing::CapturedOutput printed = captureOutput([&] {
        if (c.segment_rows == kItqSegmentRows) {
          ItqTrainingAccelerator accelerator(GpuExecutionApi::Vulkan, sample.projected.data(), c.rows, c.dim);
          ASSERT_TRUE(accelerator.available());
          EXPECT_EQ(accelerator.backend(), "vulkan_itq_tiled_ordered512");
          EXPECT_EQ(accelerator.unavailableReason(), "");
          EXPECT_TRUE(accelerator.computeCorrelation(sample.rotation.data(), c.dim, &first));
          EXPECT_TRUE(accelerator.computeCorrelation(sample.rotation.data(), c.dim, &second));
        } else {
          VulkanItqTraining training(sample.projected.data(), c.rows, c.dim, c.segment_rows);
          training.correlation(sample.rotation.data(), &first);
          training.correlation(sample.rotation.data(), &second);
        }
      });
      ASSERT_EQ(first.size(), static_cast<std::size_t>(c.dim * c.dim));
      EXPECT_EQ(std::memcmp(first.data(), second.data(), first.size() * sizeof(float)), 0);
      EXPECT_EQ(first, orderedCorrelation(sample.projected, sample.rotation, c.rows, c.dim));
      EXPECT_LE(relativeDifference(eigenCorrelation(sample, c.rows, c.dim), first), 1e-4F);
      const int chunks = (c.rows + 511) / 512;
      const std::vector<std::string> allocated = linesStartingWith(printed.out, "stage=itq_vulkan_preallocation");
      ASSERT_EQ(allocated.size(), 1U) << printed.out;
      EXPECT_EQ(allocated[0], "stage=itq_vulkan_preallocation rows=" + std::to_string(c.rows) +
                                  " dimension=" + std::to_string(c.dim) + " partial_chunks=" + std::to_string(chunks) +
                                  " bytes=" + std::to_string(itqTrainingDeviceBytes(c.rows, c.segment_rows)) +
                                  " seed=caller_owned reduction=ordered512 no_float_atomics=1");
      EXPECT_EQ(
          linesStartingWith(printed.out, "stage=itq_vulkan_correlation calls=2 upload_dispatch_readback_ms=").size(),
          1U)
          << printed.out;
    }
  });
}

TEST_F(ItqTrainingAcceleratorOnVulkanTest, AProfiledCorrelationGivesTheSameValuesAndCountsItsParts) {
  const int rows = 1500;
  const int dim = 128;
  const Sample sample = sampleWithClearSigns(rows, dim, 11);
  testing::runOnVulkanWorker(device_, [&] {
    std::vector<float> plain;
    std::vector<float> profiled;
    ItqCorrelationProfile profile;
    captureOutput([&] {
      VulkanItqTraining training(sample.projected.data(), rows, dim, 1024);
      training.correlation(sample.rotation.data(), &plain);
      profile.upload_ms = -1.0;
      training.profiledCorrelation(sample.rotation.data(), &profiled, &profile);
      EXPECT_EQ(training.calls(), 2U);
    });
    EXPECT_EQ(plain, profiled);
    // Two segments of two kernels each, then the reduction; only R goes in and only C comes out.
    EXPECT_EQ(profile.dispatches, 5U);
    EXPECT_EQ(profile.bytes_in, 128U * 128U * 4U);
    EXPECT_EQ(profile.bytes_out, 128U * 128U * 4U);
    for (const double part : {profile.upload_ms, profile.rotate_sign_ms, profile.partial_ms, profile.reduce_ms,
                              profile.readback_ms}) {
      EXPECT_GE(part, 0.0);
    }
    EXPECT_GT(profile.rotate_sign_ms + profile.partial_ms, 0.0);
  });
}

TEST_F(ItqTrainingAcceleratorOnVulkanTest, ZeroCountsAsPositiveAndNanAsNegative) {
  // With R the identity, V R is (0, 5), (inf, NaN) and (1, 2): inf * 0 + 5 * 1 is NaN. So B is
  // (+1, +1), (+1, -1), (+1, +1): the exact 0 counts as positive and the NaN as negative.
  const float infinity = std::numeric_limits<float>::infinity();
  const std::vector<float> projected = {0.0F, 5.0F, infinity, 5.0F, 1.0F, 2.0F};
  const std::vector<float> rotation = {1.0F, 0.0F, 0.0F, 1.0F};
  testing::runOnVulkanWorker(device_, [&] {
    std::vector<float> correlation;
    captureOutput([&] {
      ItqTrainingAccelerator accelerator(GpuExecutionApi::Vulkan, projected.data(), 3, 2);
      ASSERT_TRUE(accelerator.computeCorrelation(rotation.data(), 2, &correlation));
    });
    ASSERT_EQ(correlation.size(), 4U);
    EXPECT_EQ(correlation[1], 12.0F);  // C(0, 1) = 5 + 5 + 2
    EXPECT_EQ(correlation[3], 2.0F);   // C(1, 1) = 5 - 5 + 2
  });
}

TEST(ItqTrainingAcceleratorValidationOnVulkanTest, SuitesRunCleanUnderValidationLayers) {
  std::uint64_t index = 0;
  HALVESTRA_REQUIRE_VULKAN_DEVICE(index);
  static_cast<void>(index);
  halvestra::testing::expectCleanUnderValidationLayers(
      "ItqTrainingAcceleratorOnVulkanTest.*:VulkanTrainingOnVulkanTest.*:GpuApplyOnVulkanTest.*:"
      "QuantizationApplyOnVulkanTest.*");
}

}  // namespace
}  // namespace halvestra::algorithms
