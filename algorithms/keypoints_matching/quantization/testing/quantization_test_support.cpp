#include "algorithms/keypoints_matching/quantization/testing/quantization_test_support.h"

#include <gtest/gtest.h>

#include <Eigen/QR>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <random>
#include <thread>

#include "algorithms/keypoints_detector/kernels/sift_descriptor_bodies.h"
#include "algorithms/keypoints_detector/sift_reference_pipeline.h"
#include "algorithms/keypoints_detector/testing/sift_test_images.h"
#include "base/gpu/libgpu/shared_vulkan_context.h"
#include "base/testing/scoped_environment.h"

namespace halvestra::algorithms::testing {

namespace {

constexpr std::size_t kDim = kSiftDescriptorDimension;

Eigen::MatrixXf randomOrthogonal(std::int32_t size, std::mt19937& engine) {
  std::normal_distribution<float> normal(0.0F, 1.0F);
  Eigen::MatrixXf values(size, size);
  for (std::int32_t r = 0; r < size; ++r) {
    for (std::int32_t c = 0; c < size; ++c) {
      values(r, c) = normal(engine);
    }
  }
  const Eigen::HouseholderQR<Eigen::MatrixXf> qr(values);
  return qr.householderQ() * Eigen::MatrixXf::Identity(size, size);
}

std::vector<float> rowMajor(const Eigen::MatrixXf& matrix) {
  std::vector<float> values(static_cast<std::size_t>(matrix.size()));
  for (Eigen::Index r = 0; r < matrix.rows(); ++r) {
    for (Eigen::Index c = 0; c < matrix.cols(); ++c) {
      values[static_cast<std::size_t>(r * matrix.cols() + c)] = matrix(r, c);
    }
  }
  return values;
}

}  // namespace

std::vector<SiftDescriptor> toHalfRows(const std::vector<float>& values) {
  std::vector<SiftDescriptor> rows(values.size() / kDim);
  for (std::size_t row = 0; row < rows.size(); ++row) {
    for (std::size_t d = 0; d < kDim; ++d) {
      rows[row][d] = keypoints_detector::kernels::packHalfNearestEven(values[row * kDim + d]);
    }
  }
  return rows;
}

std::vector<SiftDescriptor> syntheticDescriptorRows(std::size_t count, std::uint32_t seed) {
  std::mt19937 engine(seed);
  std::uniform_real_distribution<float> uniform(0.0F, 1.0F);
  std::normal_distribution<float> noise(0.0F, 0.15F);
  constexpr std::size_t kPatterns = 12;
  std::vector<std::vector<float>> patterns(kPatterns, std::vector<float>(kDim));
  for (std::vector<float>& pattern : patterns) {
    for (float& value : pattern) {
      // Sparse, peaked histograms like gradient-orientation bins.
      const float u = uniform(engine);
      value = u > 0.7F ? u * u * 2.0F : 0.05F * u;
    }
  }
  std::vector<float> values(count * kDim);
  for (std::size_t row = 0; row < count; ++row) {
    const std::vector<float>& first = patterns[engine() % kPatterns];
    const std::vector<float>& second = patterns[engine() % kPatterns];
    const float mix = uniform(engine);
    float l1 = 0.0F;
    float* out = values.data() + row * kDim;
    for (std::size_t d = 0; d < kDim; ++d) {
      out[d] = std::fabs(mix * first[d] + (1.0F - mix) * second[d] + noise(engine));
      l1 += out[d];
    }
    for (std::size_t d = 0; d < kDim; ++d) {
      out[d] = std::sqrt(out[d] / l1);  // RootSIFT: unit length
    }
  }
  return toHalfRows(values);
}

std::vector<SiftDescriptor> multiviewDescriptors(const std::string& set, int index, std::int32_t per_megapixel) {
  SiftKeypointsDetectorConfig config;
  config.keypoints_per_megapixel = per_megapixel;
  config.execution_profile = 1;
  const SiftReferencePipeline pipeline(cudaSiftReferenceVariant(config));
  return pipeline.run(multiviewPhotoGray(set, index)).second;
}

DescriptorQuantizationModel randomModel(std::int32_t bit_count, std::uint32_t seed, bool cpu_apply) {
  std::mt19937 engine(seed);
  DescriptorQuantizationModel model;
  model.config.bit_count = bit_count;
  model.generated_bit_counts = {bit_count};
  if (bit_count == 256) {
    model.generated_bit_counts.push_back(128);
  }
  std::uniform_real_distribution<float> uniform(0.0F, 0.15F);
  model.mean.resize(kDim);
  for (float& value : model.mean) {
    value = uniform(engine);
  }
  model.components = rowMajor(randomOrthogonal(128, engine));
  const std::int32_t blocks = std::max(1, (bit_count + 127) / 128);
  for (std::int32_t block = 0; block < blocks; ++block) {
    model.rotations.push_back(rowMajor(randomOrthogonal(128, engine)));
  }
  model.cpu_apply = cpu_apply;
  model.training_backend = cpu_apply ? "cpu_eigen_diagnostic" : "vulkan_itq_tiled_ordered512";
  return model;
}

DescriptorQuantizationModel exactModel(std::int32_t bits) {
  DescriptorQuantizationModel model;
  model.config.bit_count = bits;
  model.generated_bit_counts = {bits};
  if (bits == 256) {
    model.generated_bit_counts.push_back(128);
  }
  model.mean.assign(128, 0.25F);
  model.components.assign(128 * 128, 0.0F);
  for (int i = 0; i < 128; ++i) {
    model.components[i * 128 + i] = 1.0F;
  }
  for (int block = 0; block < std::max(1, (bits + 127) / 128); ++block) {
    std::vector<float> rotation(128 * 128, 0.0F);
    for (int j = 0; j < 128; ++j) {
      const int column = block >= 2 ? 127 - j : j;
      rotation[j * 128 + column] = block % 2 == 0 ? 1.0F : -1.0F;
    }
    model.rotations.push_back(rotation);
  }
  model.cpu_apply = true;
  return model;
}

std::vector<float> exactRows(std::size_t rows) {
  std::vector<float> values(rows * 128);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t d = 0; d < 128; ++d) {
      const std::size_t pick = (r * 7 + d * 3) % 5;
      values[r * 128 + d] = pick == 0 ? 0.25F : (pick % 2 == 0 ? 0.5F : 0.125F);
    }
  }
  if (rows > 2) {
    values[2 * 128 + 17] = std::numeric_limits<float>::quiet_NaN();
  }
  return values;
}

std::vector<std::uint8_t> exactCodes(const std::vector<float>& values, std::size_t rows, std::int32_t bits) {
  const std::size_t bytes = static_cast<std::size_t>((bits + 7) / 8);
  std::vector<std::uint8_t> codes(rows * bytes, 0U);
  for (std::size_t r = 0; r < rows; ++r) {
    bool nan_row = false;
    for (std::size_t d = 0; d < 128; ++d) {
      nan_row = nan_row || std::isnan(values[r * 128 + d]);
    }
    for (std::int32_t bit = 0; bit < bits; ++bit) {
      const int block = bit / 128;
      const int c = bit % 128;
      const int source = block >= 2 ? 127 - c : c;
      const float centred = values[r * 128 + static_cast<std::size_t>(source)] - 0.25F;
      const float rotated = block % 2 == 0 ? centred : -centred;
      if (!nan_row && rotated >= 0.0F) {
        codes[r * bytes + static_cast<std::size_t>(bit / 8)] |= static_cast<std::uint8_t>(1U << (bit % 8));
      }
    }
  }
  return codes;
}

std::vector<double> rotatedValues(const std::vector<float>& descriptors, std::size_t rows,
                                  const DescriptorQuantizationModel& model, std::int32_t bits) {
  const auto k = static_cast<std::size_t>(model.block_bit_count);
  const auto d = static_cast<std::size_t>(model.descriptor_dim);
  std::vector<double> values(rows * static_cast<std::size_t>(bits));
  std::vector<double> projected(k);
  for (std::size_t row = 0; row < rows; ++row) {
    for (std::size_t c = 0; c < k; ++c) {
      double sum = 0.0;
      for (std::size_t j = 0; j < d; ++j) {
        sum += (static_cast<double>(descriptors[row * d + j]) - model.mean[j]) * model.components[c * d + j];
      }
      projected[c] = sum;
    }
    for (std::size_t bit = 0; bit < static_cast<std::size_t>(bits); ++bit) {
      const std::vector<float>& rotation = model.rotations[bit / k];
      const std::size_t c = bit % k;
      double sum = 0.0;
      for (std::size_t j = 0; j < k; ++j) {
        sum += projected[j] * rotation[j * k + c];
      }
      values[row * static_cast<std::size_t>(bits) + bit] = sum;
    }
  }
  return values;
}

std::size_t codeBitsDifferingAwayFromZero(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b,
                                          const std::vector<double>& rotated, std::size_t rows, std::int32_t bits,
                                          double tolerance) {
  const std::size_t bytes = static_cast<std::size_t>((bits + 7) / 8);
  EXPECT_EQ(a.size(), rows * bytes);
  EXPECT_EQ(b.size(), rows * bytes);
  if (a.size() != rows * bytes || b.size() != rows * bytes) {
    return rows * static_cast<std::size_t>(bits);
  }
  std::size_t differing = 0;
  for (std::size_t row = 0; row < rows; ++row) {
    for (std::size_t bit = 0; bit < static_cast<std::size_t>(bits); ++bit) {
      const std::size_t byte = row * bytes + bit / 8;
      const unsigned mask = 1U << (bit % 8);
      if (((a[byte] ^ b[byte]) & mask) != 0U &&
          std::fabs(rotated[row * static_cast<std::size_t>(bits) + bit]) >= tolerance) {
        ++differing;
      }
    }
  }
  return differing;
}

std::vector<std::uint8_t> joinCodes(const std::vector<std::vector<std::uint8_t>>& codes) {
  std::vector<std::uint8_t> joined;
  for (const std::vector<std::uint8_t>& code : codes) {
    joined.insert(joined.end(), code.begin(), code.end());
  }
  return joined;
}

CapturedOutput captureOutput(const std::function<void()>& action) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  std::exception_ptr error;
  try {
    action();
  } catch (...) {
    error = std::current_exception();
  }
  CapturedOutput captured;
  captured.out = ::testing::internal::GetCapturedStdout();
  captured.err = ::testing::internal::GetCapturedStderr();
  if (error) {
    std::rethrow_exception(error);
  }
  return captured;
}

std::vector<std::string> linesStartingWith(const std::string& text, const std::string& prefix) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    const std::string line = text.substr(start, end - start);
    if (line.rfind(prefix, 0) == 0) {
      lines.push_back(line);
    }
    start = end + 1;
  }
  return lines;
}

void runOnVulkanWorker(std::uint64_t device_index, const std::function<void()>& body) {
  halvestra::testing::ScopedEnvironment guards("HALVESTRA_VK_GUARDS", "1");
  std::exception_ptr error;
  std::thread worker([&] {
    try {
      gpu::VulkanWorkerContextScope scope(device_index);
      body();
    } catch (...) {
      error = std::current_exception();
    }
  });
  worker.join();
  if (error) {
    std::rethrow_exception(error);
  }
}

}  // namespace halvestra::algorithms::testing
