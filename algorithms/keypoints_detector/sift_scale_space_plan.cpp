#include "algorithms/keypoints_detector/sift_scale_space_plan.h"

#include <algorithm>
#include <cmath>

#include "base/core/rassert.h"

namespace halvestra::algorithms {

std::int32_t siftOctaveCount(base::gpu::GpuExecutionApi api, std::uint64_t width, std::uint64_t height) {
  RASSERT(width > 0U && height > 0U, 0x3b9e05d71c4a68f2ULL, "width", width, "height", height);
  const std::uint64_t short_side = std::min(width, height);
  if (api == base::gpu::GpuExecutionApi::Cuda) {
    const auto whole_log = static_cast<std::int32_t>(std::floor(std::log2(static_cast<double>(short_side))));
    return std::max<std::int32_t>(1, whole_log - 3);
  }
  RASSERT(api == base::gpu::GpuExecutionApi::Vulkan, 0x8e2a47c0d5f1b396ULL, static_cast<std::int32_t>(api));
  std::int32_t halvings = 0;
  for (std::uint64_t side = short_side; side >= 32U; side /= 2U) {
    ++halvings;
  }
  return std::max<std::int32_t>(1, halvings - 1);
}

float siftScaleStep() { return std::pow(2.0F, 0.33333334F); }

float siftOctaveBaseBlurSigma(base::gpu::GpuExecutionApi api) {
  const float k = siftScaleStep();
  const float target = api == base::gpu::GpuExecutionApi::Cuda ? (kSiftBaseSigma * k) * (1.0F / k)
                                                                : std::pow(k, -1.0F) * (kSiftBaseSigma * k);
  return std::sqrt(std::max(0.0F, target * target - 0.25F));
}

float siftLevelBlurSigma(base::gpu::GpuExecutionApi api, std::int32_t level) {
  RASSERT(level >= 0 && level < 5, 0x60c3f8a92e1d74b5ULL, level);
  const float k = siftScaleStep();
  const float step = std::pow(k, static_cast<float>(level));
  const float increment = std::sqrt(1.0F - 1.0F / (k * k));
  if (api == base::gpu::GpuExecutionApi::Cuda) {
    return step * (increment * (kSiftBaseSigma * k));
  }
  return step * (kSiftBaseSigma * k) * increment;
}

float siftRefinementSigmaBase() { return kSiftBaseSigma * siftScaleStep(); }

std::vector<float> siftGaussianWeights(float sigma) {
  RASSERT(std::isfinite(sigma) && sigma > 0.0F, 0xd41b6e3a0f95c827ULL, sigma);
  const int radius = std::max(1, static_cast<int>(std::ceil(4.0F * std::min(sigma, 1024.0F))));
  std::vector<float> kernel(2U * static_cast<std::size_t>(radius) + 1U);
  RASSERT(kernel.size() <= 128U, 0x17f0c5b2e9a6d483ULL, "sigma", sigma, "radius", radius);
  const std::size_t size = kernel.size();
  std::vector<double> raw(size);
  double sum = 0.0;
  for (int i = -radius; i <= radius; ++i) {
    const double ratio = static_cast<double>(i) / static_cast<double>(sigma);
    raw[static_cast<std::size_t>(i + radius)] = std::exp(-0.5 * ratio * ratio);
    sum += raw[static_cast<std::size_t>(i + radius)];
  }
  for (std::size_t i = 0; i < size; ++i) {
    kernel[i] = static_cast<float>(raw[i] / sum);
  }
  return kernel;
}

}  // namespace halvestra::algorithms
