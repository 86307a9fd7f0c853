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

// Decoded images are refused above this many pixels, before anything is allocated: 2^28 (about 268
// million), for example 16,384 x 16,384. The largest phone sensors (200 megapixels) fit; an Rgb8 raster
// at the limit takes 768 MiB.
inline constexpr std::uint64_t kMaximumDecodedPixels = 1ULL << 28;

// The most pixels that one encoded byte can stand for. A Huffman-coded JPEG spends at least one bit on
// every 8 x 8 block of the components in its first scan, and such a component covers at least one block
// per 32 x 32 pixels (sampling factors are at most 4), so a byte holds at most 8 x 1024 pixels. (An
// arithmetic-coded JPEG has no such floor; only the pixel limit applies to it.) A PNG stores at least one
// bit per pixel, and deflate shrinks no run by more than 1032 to 1.
inline constexpr std::uint64_t kMaximumJpegPixelsPerByte = 8U * 32U * 32U;
inline constexpr std::uint64_t kMaximumPngPixelsPerByte = 8U * 1032U;

// Refuses, before anything is allocated, a header of more than kMaximumDecodedPixels pixels or of more
// pixels than encodedBytes can hold at maximumPixelsPerByte (0: no such floor). codec leads the text.
void requireDecodableSize(const char* codec, std::uint64_t width, std::uint64_t height, std::uint64_t encodedBytes,
                          std::uint64_t maximumPixelsPerByte);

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
