// Vulkan SIFT detection (the tiled detector on the first usable Vulkan device, lavapipe here) beside
// OpenCV's SIFT (detect and compute at the same keypoint budget) on a 1536 x 1024 photo of the shared
// multi-view data and on the same photo enlarged to 3072 x 2048: milliseconds per megapixel of each,
// their ratio, and the growth of the peak resident memory while the one detection worker runs.
//
//   halvestra_vulkan_detection_bench                      the comparison
//   halvestra_vulkan_detection_bench IN_DIR OUT_DIR       every IN_DIR/*.jpg to OUT_DIR/<name>.txt, one
//                                                         keypoint per line: x y scale orientation
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "algorithms/keypoints_detector/sift_keypoints_detector.h"
#include "base/gpu/libgpu/shared_vulkan_context.h"
#include "bench/vulkan_bench_device.h"
#include "io/image_io.h"

namespace {

using halvestra::algorithms::SiftKeypointsDetector;
using halvestra::algorithms::SiftKeypointsDetectorConfig;
using halvestra::base::image::Image;
using halvestra::base::image::PixelFormat;

// Peak resident set of the process in KiB (VmHWM).
long peakResidentKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) {
      return std::stol(line.substr(6));
    }
  }
  return 0;
}

Image readGray(const std::filesystem::path& path) {
  halvestra::io::ImageReadOptions options;
  options.requested_format = PixelFormat::Gray8;
  return halvestra::io::readImage(path, options);
}

cv::Mat matOf(const Image& image) {
  return cv::Mat(static_cast<int>(image.height()), static_cast<int>(image.width()), CV_8UC1,
                 const_cast<std::uint8_t*>(image.data()), image.strideBytes());
}

template <class Body>
double millisecondsPerRun(int runs, const Body& body) {
  body();  // warm-up: kernel compilation, allocations
  const auto started = std::chrono::steady_clock::now();
  for (int run = 0; run < runs; ++run) {
    body();
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count() / runs;
}

int writeKeypointFolder(const std::filesystem::path& input, const std::filesystem::path& output) {
  std::vector<std::filesystem::path> photos;
  for (const auto& entry : std::filesystem::directory_iterator(input)) {
    std::string extension = entry.path().extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) { return std::tolower(c); });
    if (extension == ".jpg" || extension == ".jpeg") {
      photos.push_back(entry.path());
    }
  }
  std::sort(photos.begin(), photos.end());
  std::filesystem::create_directories(output);
  std::vector<Image> images;
  std::size_t max_width = 1;
  std::size_t max_height = 1;
  for (const auto& path : photos) {
    images.push_back(readGray(path));
    max_width = std::max(max_width, images.back().width());
    max_height = std::max(max_height, images.back().height());
  }
  SiftKeypointsDetector detector(SiftKeypointsDetectorConfig{}, halvestra::base::gpu::GpuExecutionApi::Vulkan);
  detector.preallocate(max_width, max_height);
  for (std::size_t i = 0; i < photos.size(); ++i) {
    const auto features = detector.detect(images[i], nullptr, nullptr);
    std::ofstream out(output / (photos[i].stem().string() + ".txt"));
    for (const auto& keypoint : features.first) {
      out << keypoint.x << ' ' << keypoint.y << ' ' << keypoint.scale << ' ' << keypoint.orientation << '\n';
    }
    std::printf("%s: %zu keypoints\n", photos[i].filename().c_str(), features.first.size());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const auto device = halvestra::bench::firstUsableVulkanDevice();
  if (!device) {
    std::fprintf(stderr, "no usable Vulkan device (set HALVESTRA_VK_ALLOW_SOFTWARE_DEVICE=1 for lavapipe)\n");
    return 1;
  }
  gpu::VulkanWorkerContextScope scope(*device);
  if (argc == 3) {
    return writeKeypointFolder(argv[1], argv[2]);
  }
  if (argc != 1) {
    std::fprintf(stderr, "usage: %s [IN_DIR OUT_DIR]\n", argv[0]);
    return 2;
  }
  const Image small =
      readGray(std::filesystem::path(HALVESTRA_TEST_DATA_DIR) / "multiview" / "fountain-p11" / "images" / "0005.jpg");
  Image large(small.width() * 2, small.height() * 2, PixelFormat::Gray8);
  cv::Mat large_mat = matOf(large);
  cv::resize(matOf(small), large_mat, large_mat.size(), 0, 0, cv::INTER_LINEAR);

  for (const Image* photo : {&small, static_cast<const Image*>(&large)}) {
    const double megapixels = static_cast<double>(photo->width() * photo->height()) / 1e6;
    const SiftKeypointsDetectorConfig config;
    const long rss_before = peakResidentKib();
    std::size_t ours = 0;
    double vulkan_ms = 0.0;
    {
      SiftKeypointsDetector detector(config, halvestra::base::gpu::GpuExecutionApi::Vulkan);
      detector.preallocate(photo->width(), photo->height());
      vulkan_ms = millisecondsPerRun(2, [&] { ours = detector.detect(*photo, nullptr, nullptr).first.size(); });
    }
    const long rss_after = peakResidentKib();
    const int budget = static_cast<int>(halvestra::algorithms::effectiveKeypointLimit(config, photo->width(), photo->height()));
    cv::Ptr<cv::SIFT> sift = cv::SIFT::create(budget);
    std::vector<cv::KeyPoint> keypoints;
    cv::Mat descriptors;
    const double opencv_ms =
        millisecondsPerRun(2, [&] { sift->detectAndCompute(matOf(*photo), cv::noArray(), keypoints, descriptors); });
    std::printf("%zux%zu: vulkan %.1f ms/MP (%zu keypoints), opencv %.1f ms/MP (%zu keypoints), ratio vulkan/opencv %.2f, "
                "peak resident growth of the detection worker %.1f MiB (process peak %.1f MiB)\n",
                photo->width(), photo->height(), vulkan_ms / megapixels, ours, opencv_ms / megapixels, keypoints.size(),
                vulkan_ms / opencv_ms, static_cast<double>(rss_after - rss_before) / 1024.0,
                static_cast<double>(rss_after) / 1024.0);
  }
  return 0;
}
