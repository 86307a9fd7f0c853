#pragma once

// JPEG and PNG files, and image bytes held in memory, to and from the shared Image raster. Pixels come
// back exactly as stored: no EXIF orientation, no colour management, no resizing. The extension picks
// the codec (".jpg", ".jpeg", ".png" in any letter case); the content is never sniffed. Every failure
// raises RuntimeAssertError, except encodeJpegBytesWithOptions, which reports a bad quality with
// std::invalid_argument.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "base/image/image.h"
#include "io/jpeg_exif_payload.h"

namespace halvestra::io {

struct ImageReadOptions {
  // Pixel format of the returned image.
  base::image::PixelFormat requested_format = base::image::PixelFormat::Rgb8;
  // Decode JPEG files on the GPU (luma plane only) when requested_format is Gray8.
  bool prefer_nvjpeg_gray_for_jpeg = false;
  // Return the grey image of a round trip through a quality-100 grey JPEG with one-MCU restarts.
  bool prepare_jpeg_gray_for_gpu = false;
};

struct ImageWriteOptions {
  // JPEG quality, 1 to 100; ignored for PNG.
  std::int32_t jpeg_quality = 95;
  // When present, JPEG output carries the camera's EXIF block; ignored for PNG.
  std::optional<JpegCameraMetadata> camera_metadata;
};

using EncodedImageBytes = std::vector<std::uint8_t>;

base::image::Image readImage(const std::filesystem::path& path, const ImageReadOptions& options);
// The whole file, for callers that read on I/O workers and decode elsewhere.
EncodedImageBytes readImageFileBytes(const std::filesystem::path& path);
// Writes in place; callers that need durable publication encode to memory instead.
void writeImage(const std::filesystem::path& path, const base::image::Image& image,
                const ImageWriteOptions& options);

// Decodes bytes read from path; the path only supplies the extension and is not opened.
base::image::Image decodeImageFileBytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                        const ImageReadOptions& options);
base::image::Image decodeJpegBytes(std::span<const std::uint8_t> bytes, base::image::PixelFormat format);
// Plain JPEG bytes without restart markers or EXIF block; quality 1 to 100.
EncodedImageBytes encodeJpegImageBytes(const base::image::Image& image, int quality);
// JPEG bytes with the EXIF block of options.camera_metadata; throws std::invalid_argument
// "Invalid JPEG quality" for a quality outside 1 to 100.
EncodedImageBytes encodeJpegBytesWithOptions(const base::image::Image& image, const ImageWriteOptions& options);

}  // namespace halvestra::io
