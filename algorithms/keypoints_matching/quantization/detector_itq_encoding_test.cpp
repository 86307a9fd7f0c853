// A trained model as the CUDA SIFT pipeline's encoding: the detector-side kernels' bodies, fed with
// the converted model, give the first 128 bits of the model's codes, as the CUDA apply computes them.

#include "algorithms/keypoints_matching/quantization/detector_itq_encoding.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "algorithms/keypoints_detector/kernels/itq_encoding_bodies.h"
#include "algorithms/keypoints_matching/quantization/cuda_apply_workspace.h"
#include "algorithms/keypoints_matching/quantization/testing/emulated_cuda_apply_device.h"
#include "algorithms/keypoints_matching/quantization/testing/quantization_test_support.h"
#include "base/testing/failure_text.h"

namespace halvestra::algorithms {
namespace {

// The codes of rows x 128 floats through the three encoding kernels' bodies.
std::vector<std::uint8_t> encodeWithTheKernelBodies(const std::vector<float>& values, std::size_t rows,
                                                    const CudaSiftItqEncoding& encoding) {
  const std::int32_t k = encoding.block_dim * encoding.blocks;
  std::vector<float> projected(rows * 128U);
  std::vector<float> rotated(rows * 128U);
  std::vector<std::uint8_t> codes(rows * kCudaSiftItqCodeBytes);
  for (std::size_t i = 0; i < projected.size(); ++i) {
    projected[i] = itq_encoding::itqCenterProjectAt(values.data(), encoding.mean.data(), encoding.components.data(),
                                                    static_cast<std::int64_t>(i), 128, k);
  }
  for (std::size_t i = 0; i < rotated.size(); ++i) {
    rotated[i] = itq_encoding::itqRotateAt(projected.data(), encoding.rotation.data(), static_cast<std::int64_t>(i), k,
                                           encoding.block_dim);
  }
  for (std::size_t r = 0; r < rows; ++r) {
    itq_encoding::itqPackBinaryRow(rotated.data(), codes.data(), static_cast<std::int64_t>(r), k);
  }
  return codes;
}

// The first 16 bytes of every row's code.
std::vector<std::uint8_t> firstBlockOf(const std::vector<std::uint8_t>& codes, std::size_t rows, std::int32_t bits) {
  const std::size_t stride = static_cast<std::size_t>(bits) / 8U;
  std::vector<std::uint8_t> first;
  for (std::size_t r = 0; r < rows; ++r) {
    first.insert(first.end(), codes.begin() + static_cast<std::ptrdiff_t>(r * stride),
                 codes.begin() + static_cast<std::ptrdiff_t>(r * stride + kCudaSiftItqCodeBytes));
  }
  return first;
}

TEST(DetectorItqEncoding, GivesTheFirstBlockOfTheModelsCodes) {
  constexpr std::size_t kRows = 6;
  // Exact rotated values: the codes are known without rounding.
  for (const std::int32_t bits : {128, 256, 512}) {
    SCOPED_TRACE(bits);
    const std::vector<float> values = testing::exactRows(kRows);
    EXPECT_EQ(encodeWithTheKernelBodies(values, kRows, cudaSiftItqEncodingOf(testing::exactModel(bits))),
              firstBlockOf(testing::exactCodes(values, kRows, bits), kRows, bits));
  }
  // A random model on descriptor-like rows: bit for bit what the CUDA apply computes.
  const std::vector<float> values = decodeHalfDescriptorRows(testing::syntheticDescriptorRows(kRows, 5));
  for (const std::int32_t bits : {128, 256}) {
    SCOPED_TRACE(bits);
    const DescriptorQuantizationModel model = testing::randomModel(bits, 17U);
    testing::EmulatedCudaApplyDevice device;
    const std::unique_ptr<detail::CudaApplyWorkspace> workspace =
        detail::CudaApplyWorkspace::create(device, kRows, 128, 128, bits);
    ASSERT_NE(workspace, nullptr);
    const std::vector<std::uint8_t> gpu =
        workspace->apply(values.data(), kRows, 128, model.mean, model.components, model.rotations, 128, bits);
    EXPECT_EQ(encodeWithTheKernelBodies(values, kRows, cudaSiftItqEncodingOf(model)), firstBlockOf(gpu, kRows, bits));
  }
}

TEST(DetectorItqEncoding, RefusesModelsOfOtherShapes) {
  DescriptorQuantizationModel model = testing::randomModel(128, 3U);
  model.rotations.clear();
  EXPECT_THROW(cudaSiftItqEncodingOf(model), base::rassert::RuntimeAssertError);
  model = testing::randomModel(128, 3U);
  model.block_bit_count = 64;
  EXPECT_THROW(cudaSiftItqEncodingOf(model), base::rassert::RuntimeAssertError);
}

}  // namespace
}  // namespace halvestra::algorithms
