// Writes small valid inputs of one of the media fuzz targets into a directory, as the starting corpus
// of the target:
//   halvestra_io_fuzz_seeds <target> <directory>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "base/core/little_endian.h"
#include "io/depth_state_codec.h"
#include "io/h264_mp4_writer.h"
#include "io/image_io.h"
#include "io/image_io_internal.h"
#include "io/video_frame_spool.h"
#include "project/project_format/pack_fuzz_input.h"

namespace {

using namespace halvestra;
using namespace halvestra::io;
using base::image::Image;
using base::image::PixelFormat;
using Bytes = std::vector<std::uint8_t>;

Bytes fileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Image ramp(std::size_t width, std::size_t height, PixelFormat format) {
  Image image(width, height, format);
  for (std::size_t i = 0; i < image.byteSize(); ++i) {
    image.data()[i] = static_cast<std::uint8_t>(i * 37U);
  }
  return image;
}

std::vector<std::uint8_t> rgbaFrame(std::uint32_t width, std::uint32_t height, std::uint8_t shade) {
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width) * height * 4U, shade);
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    rgba[i] = static_cast<std::uint8_t>(i);
  }
  return rgba;
}

std::vector<Bytes> seedsFor(const std::string& target, const std::filesystem::path& scratch) {
  JpegCameraMetadata camera;
  camera.camera_make = "Acme";
  camera.camera_model = "Cam 1";
  camera.focal_length_mm = 4.5;
  camera.focal_length_35mm_equivalent = 26.0;
  if (target == "jpeg_reader") {
    return {encodeJpegImageBytes(ramp(16, 8, PixelFormat::Rgb8), 75),
            encodeJpegImageBytes(ramp(9, 5, PixelFormat::Gray8), 90),
            detail::encodeJpegBytes(ramp(17, 17, PixelFormat::Rgb8), 100, 1, {})};
  }
  if (target == "exif_reader") {
    ImageWriteOptions options;
    options.camera_metadata = camera;
    return {encodeJpegBytesWithOptions(ramp(8, 8, PixelFormat::Rgb8), options)};
  }
  if (target == "png_reader") {
    std::vector<Bytes> seeds;
    for (const PixelFormat format : {PixelFormat::Gray8, PixelFormat::Rgb8, PixelFormat::Rgba8}) {
      const std::filesystem::path path = scratch / "seed.png";
      detail::writePng(path, ramp(7, 3, format));
      seeds.push_back(fileBytes(path));
    }
    return seeds;
  }
  if (target == "depth_state_codec") {
    std::vector<Bytes> seeds;
    for (const std::int32_t kind : {0, 1, 2}) {
      const std::uint32_t width = 5;
      const std::uint32_t height = 3;
      const std::size_t values = width * height * static_cast<std::size_t>(depthStateChannels(kind));
      std::vector<float> floats(values);
      for (std::size_t i = 0; i < values; ++i) {
        floats[i] = 0.25F * static_cast<float>(i);
      }
      const EncodedDepthState encoded = encodeDepthStateFloats(kind, width, height, floats, 0);
      Bytes seed = {static_cast<std::uint8_t>(kind), width - 1U, height - 1U};
      seed.insert(seed.end(), encoded.bytes.begin(), encoded.bytes.end());
      seeds.push_back(std::move(seed));
    }
    const std::vector<std::uint16_t> halves(4 * 2, 0x3C00);
    const EncodedDepthState encoded = encodeDepthStateHalfs(3, 4, 2, halves, 0);
    Bytes seed = {3, 3, 1};
    seed.insert(seed.end(), encoded.bytes.begin(), encoded.bytes.end());
    seeds.push_back(std::move(seed));
    return seeds;
  }
  if (target == "video_frame_spool") {
    const std::filesystem::path directory = scratch / "spool";
    std::filesystem::create_directories(directory);
    {
      auto spool = VideoFrameSpool::open(directory, VideoEncodeSettings{16, 16, 2}, VideoStagingMode::CreateNew);
      const std::int32_t scenes[] = {0, 1, 0};
      for (std::uint64_t n = 0; n < 3; ++n) {
        VideoFrameSpool::Camera pose;
        pose.values = {0, 0, 1, 0, 0, 0, 0, 1, 0};
        spool->appendSample(n, pose, scenes[n]);
      }
      spool->writeFrame(0, rgbaFrame(16, 16, 40));
      spool->writeFrame(2, rgbaFrame(16, 16, 90));
      spool->flush();
    }
    const Bytes journal = fileBytes(directory / "camera-index.private");
    const Bytes frames = fileBytes(directory / "frames.private.jpeg");
    Bytes seed;
    base::appendLe(seed, static_cast<std::uint32_t>(journal.size()));
    seed.insert(seed.end(), journal.begin(), journal.end());
    seed.insert(seed.end(), frames.begin(), frames.end());
    return {seed};
  }
  if (target == "video_probe") {
    const std::filesystem::path path = scratch / "seed.mp4";
    auto writer = createH264Mp4Writer(path, VideoEncodeSettings{16, 16, 5}, {});
    for (std::uint64_t k = 0; k < 3; ++k) {
      writer->appendFrame(k, rgbaFrame(16, 16, static_cast<std::uint8_t>(60 * k)));
    }
    writer->finalize();
    writer.reset();
    return {fileBytes(path)};
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) { return halvestra::format::fuzz::writeSeedCorpus(argc, argv, seedsFor); }
