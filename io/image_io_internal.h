#pragma once

// The codec operations behind image_io.h, for the GPU grey decode and for tests.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "io/image_io.h"

namespace halvestra::io::detail {

base::image::Image readJpeg(const std::filesystem::path& path, base::image::PixelFormat format);
base::image::Image readJpegBytes(std::span<const std::uint8_t> bytes, base::image::PixelFormat format);
base::image::Image readPreparedJpegGray(const std::filesystem::path& path);
// The luma plane decoded by nvJPEG where the build has it, else by libjpeg (logged once per process).
base::image::Image readJpegGrayNvjpeg(const std::filesystem::path& path);
// Classic libpng reader.
base::image::Image readPng(const std::filesystem::path& path, base::image::PixelFormat format);
// Simplified libpng reader; its conversions need not give the classic reader's pixels.
base::image::Image readPngBytes(std::span<const std::uint8_t> bytes, base::image::PixelFormat format);

void writeJpeg(const std::filesystem::path& path, const base::image::Image& image, int quality,
               const std::optional<JpegCameraMetadata>& metadata);
void writePng(const std::filesystem::path& path, const base::image::Image& image);
// restartInterval in MCUs (0: none); a non-empty app1Payload becomes one APP1 segment after APP0.
EncodedImageBytes encodeJpegBytes(const base::image::Image& image, int quality, unsigned restartInterval,
                                  std::span<const std::uint8_t> app1Payload);

// The lower-cased extension with its dot (".jpg"), or empty.
std::string imageFileExtension(const std::filesystem::path& path);
EncodedImageBytes readFileBytes(const std::filesystem::path& path);
std::string_view nvjpegStatusName(int status);

}  // namespace halvestra::io::detail
