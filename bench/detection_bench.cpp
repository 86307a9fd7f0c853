// SIFT detection on a 1536 x 1024 photo of the shared multi-view data: the CPU reference of each back
// end (detection, orientations, descriptors and the budget cut) beside OpenCV's SIFT (detect and
// compute at the same keypoint budget), in milliseconds per megapixel, and their ratio.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <string>

#include "algorithms/keypoints_detector/sift_reference_pipeline.h"
#include "io/image_io.h"

namespace {

using halvestra::algorithms::SiftKeypointsDetectorConfig;
using halvestra::algorithms::SiftReferencePipeline;
using halvestra::base::image::Image;

const Image& photo() {
  static const Image image = [] {
    halvestra::io::ImageReadOptions options;
    options.requested_format = halvestra::base::image::PixelFormat::Gray8;
    return halvestra::io::readImage(
        std::filesystem::path(HALVESTRA_TEST_DATA_DIR) / "multiview" / "fountain-p11" / "images" / "0005.jpg", options);
  }();
  return image;
}

double megapixels() { return static_cast<double>(photo().width() * photo().height()) / 1e6; }

void BM_SiftReference(benchmark::State& state) {
  const SiftKeypointsDetectorConfig config;
  const SiftReferencePipeline pipeline(state.range(0) == 0
                                           ? halvestra::algorithms::cudaSiftReferenceVariant(config)
                                           : halvestra::algorithms::vulkanSiftReferenceVariant(config, false));
  std::size_t keypoints = 0;
  for (auto _ : state) {
    keypoints = pipeline.run(photo()).first.size();
  }
  state.counters["keypoints"] = static_cast<double>(keypoints);
  state.SetLabel(state.range(0) == 0 ? "cuda variant" : "vulkan variant");
}
BENCHMARK(BM_SiftReference)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_OpenCvSift(benchmark::State& state) {
  const Image& image = photo();
  const cv::Mat mat(static_cast<int>(image.height()), static_cast<int>(image.width()), CV_8UC1,
                    const_cast<std::uint8_t*>(image.data()), image.strideBytes());
  const auto budget = static_cast<int>(
      halvestra::algorithms::effectiveKeypointLimit(SiftKeypointsDetectorConfig{}, image.width(), image.height()));
  cv::Ptr<cv::SIFT> sift = cv::SIFT::create(budget);
  std::vector<cv::KeyPoint> keypoints;
  cv::Mat descriptors;
  for (auto _ : state) {
    sift->detectAndCompute(mat, cv::noArray(), keypoints, descriptors);
  }
  state.counters["keypoints"] = static_cast<double>(keypoints.size());
}
BENCHMARK(BM_OpenCvSift)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// Keeps the wall time per iteration of every run, to print the ratios after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.iterations > 0) {
        milliseconds_[run.benchmark_name()] = run.real_accumulated_time * 1e3 / static_cast<double>(run.iterations);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  const std::map<std::string, double>& milliseconds() const { return milliseconds_; }

 private:
  std::map<std::string, double> milliseconds_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto& times = reporter.milliseconds();
  const auto opencv = times.find("BM_OpenCvSift/min_time:3.000/real_time");
  for (const auto& [name, milliseconds] : times) {
    std::printf("%s: %.1f ms per megapixel", name.c_str(), milliseconds / megapixels());
    if (opencv != times.end() && name != opencv->first) {
      std::printf(", %.2f x OpenCV SIFT", milliseconds / opencv->second);
    }
    std::printf("\n");
  }
  return 0;
}
