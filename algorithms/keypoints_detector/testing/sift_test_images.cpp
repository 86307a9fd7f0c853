#include "algorithms/keypoints_detector/testing/sift_test_images.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "io/image_io.h"

namespace halvestra::algorithms::testing {

using base::image::Image;
using base::image::PixelFormat;

namespace {

// A Gray32f image whose pixel (x, y) holds value(x, y).
template <class Value>
Image gray32fImage(int width, int height, const Value& value) {
  Image image(static_cast<std::size_t>(width), static_cast<std::size_t>(height), PixelFormat::Gray32f);
  auto view = image.view<float, 1>();
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      view.pixel(static_cast<std::size_t>(x), static_cast<std::size_t>(y)) = static_cast<float>(value(x, y));
    }
  }
  return image;
}

}  // namespace

Image gaussianBlobImage(int width, int height, double centre_x, double centre_y, double sigma, float background,
                        float amplitude) {
  return gray32fImage(width, height, [&](int x, int y) {
    const double dx = x - centre_x;
    const double dy = y - centre_y;
    return background + amplitude * std::exp(-(dx * dx + dy * dy) / (2.0 * sigma * sigma));
  });
}

Image stepEdgeImage(int width, int height, double edge_x, double slope, float left, float right) {
  return gray32fImage(width, height, [&](int x, int y) { return x < edge_x + slope * y ? left : right; });
}

Image ridgeImage(int width, int height, double line_x, double slope, double sigma, float background,
                 float amplitude) {
  return gray32fImage(width, height, [&](int x, int y) {
    const double distance = (x - line_x - slope * y) / std::sqrt(1.0 + slope * slope);
    return background + amplitude * std::exp(-distance * distance / (2.0 * sigma * sigma));
  });
}

Image constantImage(int width, int height, std::uint8_t value) {
  Image image(static_cast<std::size_t>(width), static_cast<std::size_t>(height), PixelFormat::Gray8);
  std::fill(image.data(), image.data() + image.byteSize(), value);
  return image;
}

Image toGray32f(const Image& gray8) {
  const auto in = gray8.view<std::uint8_t, 1>();
  return gray32fImage(static_cast<int>(gray8.width()), static_cast<int>(gray8.height()), [&](int x, int y) {
    return in.pixel(static_cast<std::size_t>(x), static_cast<std::size_t>(y));
  });
}

std::filesystem::path multiviewPhotoPath(const std::string& set, int index) {
  char name[32];
  std::snprintf(name, sizeof(name), "%04d.jpg", index);
  return std::filesystem::path(HALVESTRA_TEST_DATA_DIR) / "multiview" / set / "images" / name;
}

namespace {

Image readPhoto(const std::filesystem::path& path, PixelFormat format) {
  EXPECT_TRUE(std::filesystem::exists(path)) << path;
  io::ImageReadOptions options;
  options.requested_format = format;
  return io::readImage(path, options);
}

}  // namespace

Image multiviewPhotoGray(const std::string& set, int index) {
  return readPhoto(multiviewPhotoPath(set, index), PixelFormat::Gray8);
}

Image multiviewPhotoRgb(const std::string& set, int index) {
  return readPhoto(multiviewPhotoPath(set, index), PixelFormat::Rgb8);
}

Image photoCrop(const std::string& set, int index, int x, int y, int width, int height) {
  const Image photo = multiviewPhotoGray(set, index);
  EXPECT_LE(static_cast<std::size_t>(x + width), photo.width());
  EXPECT_LE(static_cast<std::size_t>(y + height), photo.height());
  Image crop(static_cast<std::size_t>(width), static_cast<std::size_t>(height), PixelFormat::Gray8);
  for (int row = 0; row < height; ++row) {
    std::copy_n(photo.data() + static_cast<std::size_t>(y + row) * photo.width() + static_cast<std::size_t>(x),
                width, crop.data() + static_cast<std::size_t>(row) * static_cast<std::size_t>(width));
  }
  return crop;
}

std::filesystem::path opencvSamplePath(const std::string& name) {
  return std::filesystem::path(HALVESTRA_OPENCV_SAMPLES_DIR) / name;
}

}  // namespace halvestra::algorithms::testing
