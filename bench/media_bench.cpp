// Photo decode and encode throughput, and the cost of the fisheye black-corner search per strategy.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>

#include "algorithms/image_analysis/fisheye_black_corner_detector.h"
#include "io/image_io.h"

namespace {

using halvestra::base::image::Image;
using halvestra::base::image::PixelFormat;

Image fisheyeFrame(std::size_t width, std::size_t height) {
  Image image(width, height, PixelFormat::Rgb8);
  const double radius = static_cast<double>(std::min(width, height)) * 0.45;
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      const double d = std::hypot(double(x) - width * 0.5, double(y) - height * 0.5);
      std::uint8_t* pixel = image.data() + (y * width + x) * 3U;
      const auto value = static_cast<std::uint8_t>(d < radius ? 60 + (x + 2 * y) % 180 : 0);
      pixel[0] = pixel[1] = pixel[2] = value;
    }
  }
  return image;
}

void BM_FisheyeBlackCorners(benchmark::State& state) {
  const Image image = fisheyeFrame(3000, 2000);
  const auto policy = static_cast<halvestra::algorithms::FisheyePrefilterPolicy>(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        halvestra::algorithms::detectFisheyeBlackCornerRadius(image.view<std::uint8_t, 3>(), {policy, 1}));
  }
}
BENCHMARK(BM_FisheyeBlackCorners)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_JpegDecode(benchmark::State& state) {
  const Image image = fisheyeFrame(1920, 1080);
  const auto format = state.range(0) == 0 ? PixelFormat::Rgb8 : PixelFormat::Gray8;
  const auto bytes = halvestra::io::encodeJpegImageBytes(image, 95);
  for (auto _ : state) {
    benchmark::DoNotOptimize(halvestra::io::decodeJpegBytes(bytes, format));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * image.byteSize()));
}
BENCHMARK(BM_JpegDecode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
