#include "algorithms/keypoints_matching/matching/testing/matching_scene.h"

#include <algorithm>
#include <numeric>
#include <random>
#include <string>

#include "algorithms/keypoints_matching/matching/testing/hamming_test_codes.h"

namespace halvestra::algorithms::testing {

std::vector<ImageMatchingData> matchingScene(const MatchingSceneOptions& options) {
  std::mt19937 random(options.seed);
  std::uniform_real_distribution<float> x_of(40.0F, static_cast<float>(options.width) - 80.0F);
  std::uniform_real_distribution<float> y_of(40.0F, static_cast<float>(options.height) - 80.0F);
  std::uniform_real_distribution<float> noise(-0.4F, 0.4F);
  std::uniform_real_distribution<float> scale_of(1.5F, 6.0F);
  std::uniform_real_distribution<float> angle_of(0.0F, 360.0F);
  const CodeSet shared = randomCodes(options.shared_rows, options.bits, options.seed + 7);
  std::vector<SiftKeypoint> features(options.shared_rows);
  for (SiftKeypoint& feature : features) {
    feature.x = x_of(random);
    feature.y = y_of(random);
    feature.scale = scale_of(random);
    feature.orientation = angle_of(random);
    feature.response = 1.0F;
  }
  std::vector<ImageMatchingData> images;
  for (std::size_t view = 0; view < options.views; ++view) {
    const float dx = 9.0F * static_cast<float>(view);
    const float dy = 5.0F * static_cast<float>(view);
    const std::size_t rows = options.shared_rows + options.unique_rows;
    CodeSet codes = randomCodes(rows, options.bits, static_cast<std::uint32_t>(random()));
    std::vector<SiftKeypoint> keypoints(rows);
    for (std::size_t r = 0; r < options.shared_rows; ++r) {
      copyWithFlips(shared, r, codes, r, static_cast<unsigned>(random() % 4), static_cast<std::uint32_t>(random()));
      keypoints[r] = features[r];
      keypoints[r].x += dx + noise(random);
      keypoints[r].y += dy + noise(random);
    }
    for (std::size_t r = options.shared_rows; r < rows; ++r) {
      keypoints[r].x = x_of(random);
      keypoints[r].y = y_of(random);
      keypoints[r].scale = scale_of(random);
      keypoints[r].orientation = angle_of(random);
      keypoints[r].response = 1.0F;
    }
    std::vector<std::size_t> order(rows);
    std::iota(order.begin(), order.end(), 0U);
    std::shuffle(order.begin(), order.end(), random);
    ImageMatchingData image;
    image.image_index = view;
    image.width = options.width;
    image.height = options.height;
    image.descriptor_bit_count = options.bits;
    for (const std::size_t r : order) {
      image.keypoints.push_back(keypoints[r]);
      image.descriptors_binary_packed.emplace_back(codes.row(r), codes.row(r) + codes.rowBytes());
    }
    images.push_back(std::move(image));
  }
  return images;
}

std::vector<ImageIndexPair> allPairs(std::size_t images) {
  std::vector<ImageIndexPair> pairs;
  for (std::size_t a = 0; a < images; ++a) {
    for (std::size_t b = a + 1; b < images; ++b) {
      pairs.emplace_back(a, b);
    }
  }
  return pairs;
}

GpuWorkerExecutionConfig workerDevices(std::size_t n, int workers_per_device, std::uint64_t device,
                                       base::gpu::GpuExecutionApi api) {
  GpuWorkerExecutionConfig config;
  config.gpu_workers_per_device = workers_per_device;
  for (std::size_t i = 0; i < n; ++i) {
    config.devices.push_back(GpuWorkerDevice{api, device, "D" + std::to_string(i), 1});
  }
  return config;
}

std::vector<std::string> linesStartingWith(const std::string& text, const std::string& prefix) {
  std::vector<std::string> lines;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string::npos) {
      end = text.size();
    }
    if (text.compare(begin, prefix.size(), prefix) == 0) {
      lines.push_back(text.substr(begin, end - begin));
    }
    begin = end + 1;
  }
  return lines;
}

}  // namespace halvestra::algorithms::testing
