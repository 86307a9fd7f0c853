#include "algorithms/keypoints_detector/robust_keypoint_color.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <mutex>

#include "base/core/rassert.h"

namespace halvestra::algorithms {

const std::vector<RobustColorSample>& robustKeypointColorSamples() {
  static const std::vector<RobustColorSample> samples = [] {
    std::vector<RobustColorSample> result;
    for (int row = -4; row <= 4; ++row) {
      for (int column = -4; column <= 4; ++column) {
        const double dx = column * 0.25;
        const double dy = row * 0.25;
        const double distance = std::sqrt(dx * dx + dy * dy);
        if (distance <= 1.000001) {
          result.push_back(RobustColorSample{dx, dy, 1.0 - distance > 0.0 ? 1.0 - distance : 0.0});
        }
      }
    }
    RASSERT(result.size() == kRobustKeypointColorSampleCount, 0x3ea5d0c7b1f82946ULL, result.size());
    return result;
  }();
  return samples;
}

std::array<float, 3> robustKeypointColor(const RgbView& rgb, const SiftKeypoint& keypoint) {
  RASSERT(rgb.width() > 0U && rgb.height() > 0U && std::isfinite(keypoint.x) && std::isfinite(keypoint.y) && std::isfinite(keypoint.scale) && keypoint.scale > 0.0F && keypoint.x >= 0.0F && keypoint.y >= 0.0F && keypoint.x < static_cast<float>(rgb.width()) && keypoint.y < static_cast<float>(rgb.height()),
          0x81f4c6e2a07d3b95ULL, "x", keypoint.x, "y", keypoint.y, "scale", keypoint.scale, "width", rgb.width(),
          "height", rgb.height());
  const double radius = std::max(3.0 * static_cast<double>(keypoint.scale), 1.0);
  const auto last_column = static_cast<std::int64_t>(rgb.width()) - 1;
  const auto last_row = static_cast<std::int64_t>(rgb.height()) - 1;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(rgb.data());
  std::array<double, 3> accumulator{};
  double weight_sum = 0.0;
  for (const RobustColorSample& sample : robustKeypointColorSamples()) {
    const auto column = std::clamp<std::int64_t>(
        static_cast<std::int64_t>(std::nearbyint(keypoint.x + sample.dx * radius)), 0, last_column);
    const auto row = std::clamp<std::int64_t>(
        static_cast<std::int64_t>(std::nearbyint(keypoint.y + sample.dy * radius)), 0, last_row);
    const std::uint8_t* pixel =
        bytes + static_cast<std::size_t>(row) * rgb.strideBytes() + static_cast<std::size_t>(column) * 3U;
    for (std::size_t channel = 0; channel < 3; ++channel) {
      accumulator[channel] += static_cast<double>(pixel[channel]) * sample.weight / 255.0;
    }
    weight_sum += sample.weight;
  }
  RASSERT(std::isfinite(weight_sum) && weight_sum > 0.0, 0xc2097e5d3fa8b614ULL, weight_sum);
  std::array<float, 3> result{};
  for (std::size_t channel = 0; channel < 3; ++channel) {
    result.at(channel) = static_cast<float>(accumulator[channel] / weight_sum);
    RASSERT(std::isfinite(result.at(channel)) && result.at(channel) >= 0.0F && result.at(channel) <= 1.0F,
            0x1b6f84a9d2e05c37ULL, channel, result.at(channel));
  }
  return result;
}

std::vector<std::array<float, 3>> computeRobustKeypointColors(const RgbView& rgb,
                                                              std::span<const SiftKeypoint> keypoints) {
  robustKeypointColorSamples();
  std::vector<std::array<float, 3>> colors(keypoints.size(), std::array<float, 3>{});
  std::mutex failure_mutex;
  std::exception_ptr failure;
  const auto count = static_cast<std::int64_t>(keypoints.size());
#pragma omp parallel for schedule(static)
  for (std::int64_t i = 0; i < count; ++i) {
    try {
      colors[static_cast<std::size_t>(i)] = robustKeypointColor(rgb, keypoints[static_cast<std::size_t>(i)]);
    } catch (...) {
      const std::lock_guard<std::mutex> lock(failure_mutex);
      if (!failure) {
        failure = std::current_exception();
      }
    }
  }
  if (failure) {
    std::rethrow_exception(failure);
  }
  return colors;
}

}  // namespace halvestra::algorithms
