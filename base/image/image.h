#pragma once

// The owned in-memory raster: tightly packed, row-major bytes of a given width, height and pixel
// format. Typed access goes through small views whose element type and channel count must match the
// format exactly; every size computation and element access is checked.

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "base/core/rassert.h"

namespace halvestra::base::image {

enum class PixelFormat : std::uint32_t {
  Gray8 = 0,
  Gray16 = 1,
  Gray32f = 2,
  Rgb8 = 3,
  Rgba8 = 4,
};

std::size_t channelCount(PixelFormat format);
std::size_t bytesPerChannel(PixelFormat format);
std::size_t bytesPerPixel(PixelFormat format);
// width * height * bytes per pixel, refusing overflow.
std::size_t checkedImageByteSize(std::size_t width, std::size_t height, PixelFormat format);

template <class T, std::size_t Channels>
constexpr bool pixelFormatMatches(PixelFormat format) {
  if constexpr (std::is_same_v<T, std::uint8_t> && Channels == 1) {
    return format == PixelFormat::Gray8;
  } else if constexpr (std::is_same_v<T, float> && Channels == 1) {
    return format == PixelFormat::Gray32f;
  } else if constexpr (std::is_same_v<T, std::uint8_t> && Channels == 3) {
    return format == PixelFormat::Rgb8;
  } else if constexpr (std::is_same_v<T, std::uint8_t> && Channels == 4) {
    return format == PixelFormat::Rgba8;
  } else {
    return false;
  }
}

namespace detail {

// Shared body of the mutable and const views; Element is T or const T.
template <class Element, std::size_t Channels>
class ImageViewBase {
 public:
  std::size_t width() const noexcept { return width_; }
  std::size_t height() const noexcept { return height_; }
  std::size_t strideBytes() const noexcept { return stride_bytes_; }
  Element* data() const noexcept { return data_; }

  Element* row(std::size_t y) const {
    RASSERT(y < height_, 0x5e9a212af865967bULL, "image row is out of bounds");
    using Byte = std::conditional_t<std::is_const_v<Element>, const std::byte, std::byte>;
    return reinterpret_cast<Element*>(reinterpret_cast<Byte*>(data_) + y * stride_bytes_);
  }

  Element& pixel(std::size_t x, std::size_t y, std::size_t channel = 0) const {
    RASSERT(x < width_, 0x7e750a8854c78abdULL, "image x is out of bounds");
    RASSERT(channel < Channels, 0x82e8e0441025a7d4ULL, "image channel is out of bounds");
    return row(y)[x * Channels + channel];
  }

 protected:
  ImageViewBase(Element* data, std::size_t width, std::size_t height, std::size_t stride_bytes)
      : data_(data), width_(width), height_(height), stride_bytes_(stride_bytes) {}

  Element* data_;
  std::size_t width_;
  std::size_t height_;
  std::size_t stride_bytes_;
};

}  // namespace detail

template <class T, std::size_t Channels>
class ImageView : public detail::ImageViewBase<T, Channels> {
 public:
  ImageView(T* data, std::size_t width, std::size_t height, std::size_t stride_bytes)
      : detail::ImageViewBase<T, Channels>(data, width, height, stride_bytes) {
    RASSERT(data != nullptr || width == 0 || height == 0, 0x7058ecf92c6b1012ULL,
            "non-empty image view has null data");
    RASSERT(stride_bytes >= width * Channels * sizeof(T), 0xd93ecc11f06ae006ULL,
            "image view stride is smaller than row bytes");
  }
};

template <class T, std::size_t Channels>
class ConstImageView : public detail::ImageViewBase<const T, Channels> {
 public:
  ConstImageView(const T* data, std::size_t width, std::size_t height, std::size_t stride_bytes)
      : detail::ImageViewBase<const T, Channels>(data, width, height, stride_bytes) {
    RASSERT(data != nullptr || width == 0 || height == 0, 0xcc35829460422ec5ULL,
            "non-empty image view has null data");
    RASSERT(stride_bytes >= width * Channels * sizeof(T), 0x4c3f9fb3ff65a10eULL,
            "image view stride is smaller than row bytes");
  }
};

class Image {
 public:
  Image() = default;
  // All bytes start at 0.
  Image(std::size_t width, std::size_t height, PixelFormat format);

  std::size_t width() const noexcept { return width_; }
  std::size_t height() const noexcept { return height_; }
  PixelFormat format() const noexcept { return format_; }
  bool empty() const noexcept { return data_.empty(); }
  std::size_t strideBytes() const { return width_ * bytesPerPixel(format_); }
  // Bytes of one row; rows are tightly packed, so this is also the stride.
  std::size_t rowBytes() const { return strideBytes(); }
  std::size_t byteSize() const noexcept { return data_.size(); }
  std::uint8_t* data() noexcept { return data_.data(); }
  const std::uint8_t* data() const noexcept { return data_.data(); }
  const std::vector<std::uint8_t>& bytes() const noexcept { return data_; }

  template <class T, std::size_t Channels>
  ImageView<T, Channels> view() {
    RASSERT((pixelFormatMatches<T, Channels>(format_)), 0x21635a611e3a41fdULL,
            "requested mutable image view does not match pixel format");
    return ImageView<T, Channels>(reinterpret_cast<T*>(data_.data()), width_, height_, strideBytes());
  }

  template <class T, std::size_t Channels>
  ConstImageView<T, Channels> view() const {
    RASSERT((pixelFormatMatches<T, Channels>(format_)), 0x2a2a77a58c264053ULL,
            "requested const image view does not match pixel format");
    return ConstImageView<T, Channels>(reinterpret_cast<const T*>(data_.data()), width_, height_,
                                       strideBytes());
  }

 private:
  std::size_t width_ = 0;
  std::size_t height_ = 0;
  PixelFormat format_ = PixelFormat::Gray8;
  std::vector<std::uint8_t> data_;
};

}  // namespace halvestra::base::image
