#include "base/image/image.h"

#include <limits>

namespace halvestra::base::image {

std::size_t channelCount(PixelFormat format) {
  switch (format) {
    case PixelFormat::Gray8:
    case PixelFormat::Gray16:
    case PixelFormat::Gray32f:
      return 1;
    case PixelFormat::Rgb8:
      return 3;
    case PixelFormat::Rgba8:
      return 4;
  }
  RASSERT(false, 0x66e3afd2a7359234ULL, "unknown pixel format");
}

std::size_t bytesPerChannel(PixelFormat format) {
  switch (format) {
    case PixelFormat::Gray8:
    case PixelFormat::Rgb8:
    case PixelFormat::Rgba8:
      return 1;
    case PixelFormat::Gray16:
      return 2;
    case PixelFormat::Gray32f:
      return 4;
  }
  RASSERT(false, 0x1ec65c16b8a580c0ULL, "unknown pixel format");
}

std::size_t bytesPerPixel(PixelFormat format) {
  const std::size_t channels = channelCount(format);
  const std::size_t bytes = bytesPerChannel(format);
  RASSERT(channels <= std::numeric_limits<std::size_t>::max() / bytes, 0x1649850d9edd6a53ULL,
          "bytes per pixel overflow");
  return channels * bytes;
}

std::size_t checkedImageByteSize(std::size_t width, std::size_t height, PixelFormat format) {
  const std::size_t pixel_bytes = bytesPerPixel(format);
  RASSERT(width == 0 || height <= std::numeric_limits<std::size_t>::max() / width, 0x4db393a15a8260bcULL,
          "image pixel count overflow");
  const std::size_t pixels = width * height;
  RASSERT(pixels == 0 || pixel_bytes <= std::numeric_limits<std::size_t>::max() / pixels, 0x1394ae9466528b68ULL,
          "image byte size overflow");
  return pixels * pixel_bytes;
}

Image::Image(std::size_t width, std::size_t height, PixelFormat format)
    : width_(width), height_(height), format_(format), data_(checkedImageByteSize(width, height, format), 0) {}

}  // namespace halvestra::base::image
