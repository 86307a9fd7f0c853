#include "base/image/image.h"

#include <gtest/gtest.h>

#include <string>

#include "base/testing/failure_text.h"

namespace halvestra::base::image {
namespace {

using halvestra::testing::assertError;
using rassert::RuntimeAssertError;

TEST(ImageTest, FormatTable) {
  struct Row {
    PixelFormat format;
    std::size_t channels;
    std::size_t bytes_per_channel;
  };
  const Row rows[] = {{PixelFormat::Gray8, 1, 1},
                      {PixelFormat::Gray16, 1, 2},
                      {PixelFormat::Gray32f, 1, 4},
                      {PixelFormat::Rgb8, 3, 1},
                      {PixelFormat::Rgba8, 4, 1}};
  for (const Row& row : rows) {
    EXPECT_EQ(channelCount(row.format), row.channels);
    EXPECT_EQ(bytesPerChannel(row.format), row.bytes_per_channel);
    EXPECT_EQ(bytesPerPixel(row.format), row.channels * row.bytes_per_channel);
  }
  const auto unknown = static_cast<PixelFormat>(5);
  EXPECT_EQ(assertError([&] { channelCount(unknown); }).message(), "unknown pixel format");
  EXPECT_EQ(assertError([&] { bytesPerChannel(unknown); }).function(), "bytesPerChannel");
  EXPECT_EQ(assertError([&] { Image(1, 1, unknown); }).message(), "unknown pixel format");
}

TEST(ImageTest, RgbLayoutAndPixelAddressing) {
  Image image(3, 2, PixelFormat::Rgb8);
  ASSERT_EQ(image.byteSize(), 18U);
  for (std::uint8_t byte : image.bytes()) {
    EXPECT_EQ(byte, 0);
  }
  auto view = image.view<std::uint8_t, 3>();
  EXPECT_EQ(view.strideBytes(), 9U);
  view.pixel(2, 1, 2) = 77;
  EXPECT_EQ(image.data()[17], 77);
  EXPECT_EQ(&view.pixel(2, 1, 2), image.data() + 17);

  const Image& const_image = image;
  const auto const_view = const_image.view<std::uint8_t, 3>();
  EXPECT_EQ(const_view.pixel(2, 1, 2), 77);
  EXPECT_EQ(const_view.row(1), image.data() + 9);

  Image copy = image;
  copy.view<std::uint8_t, 3>().pixel(0, 0, 0) = 5;
  EXPECT_EQ(image.data()[0], 0) << "a copy owns its own bytes";
}

TEST(ImageTest, ColumnBoundsFailureText) {
  Image image(4, 4, PixelFormat::Gray8);
  auto view = image.view<std::uint8_t, 1>();
  const RuntimeAssertError error = assertError([&] { view.pixel(4, 0); });
  const std::string text = error.what();
  EXPECT_EQ(text.rfind("rassert failed code=9112201001708260029 condition=\"x < width_\" file=", 0), 0U) << text;
  EXPECT_NE(text.find("image.h line="), std::string::npos) << text;
  EXPECT_NE(text.find(" function=pixel message=\"image x is out of bounds\""), std::string::npos) << text;
}

TEST(ImageTest, AccessAndViewChecks) {
  Image gray(2, 3, PixelFormat::Gray8);
  auto view = gray.view<std::uint8_t, 1>();
  EXPECT_EQ(assertError([&] { view.pixel(0, 0, 1); }).message(), "image channel is out of bounds");
  EXPECT_EQ(assertError([&] { view.pixel(0, 3, 0); }).message(), "image row is out of bounds");
  EXPECT_EQ(assertError([&] { view.row(3); }).condition(), "y < height_");

  Image rgba(2, 2, PixelFormat::Rgba8);
  const RuntimeAssertError mutable_error = assertError([&] { rgba.view<std::uint8_t, 1>(); });
  EXPECT_EQ(mutable_error.message(), "requested mutable image view does not match pixel format");
  EXPECT_EQ(mutable_error.condition(), "(pixelFormatMatches<T, Channels>(format_))");
  const Image& const_rgba = rgba;
  EXPECT_EQ(assertError([&] { const_rgba.view<std::uint8_t, 1>(); }).message(),
            "requested const image view does not match pixel format");
  Image gray16(2, 2, PixelFormat::Gray16);
  EXPECT_EQ(assertError([&] { gray16.view<std::uint16_t, 1>(); }).function(), "view");

  std::uint8_t bytes[8] = {};
  EXPECT_EQ(assertError([&] { ImageView<std::uint8_t, 3>(bytes, 2, 1, 5); }).message(),
            "image view stride is smaller than row bytes");
  EXPECT_EQ(assertError([&] { ConstImageView<std::uint8_t, 1>(nullptr, 1, 1, 1); }).function(), "ConstImageView");
  EXPECT_EQ(assertError([&] { ImageView<std::uint8_t, 1>(nullptr, 1, 1, 1); }).message(),
            "non-empty image view has null data");
}

TEST(ImageTest, EmptyImagesHaveValidViewsButNoPixels) {
  for (const auto& [width, height] : {std::pair<std::size_t, std::size_t>{0, 5}, {5, 0}, {0, 0}}) {
    Image image(width, height, PixelFormat::Gray32f);
    EXPECT_TRUE(image.empty());
    auto view = image.view<float, 1>();
    EXPECT_EQ(view.data(), nullptr);
    EXPECT_THROW(view.pixel(0, 0), RuntimeAssertError);
    if (height == 0) {
      EXPECT_THROW(view.row(0), RuntimeAssertError);
    }
  }
}

TEST(ImageTest, SizeOverflowIsRefused) {
  EXPECT_EQ(assertError([] { checkedImageByteSize(std::size_t{1} << 33, std::size_t{1} << 31, PixelFormat::Gray8); })
                .message(),
            "image pixel count overflow");
  EXPECT_EQ(assertError([] { checkedImageByteSize(std::size_t{1} << 32, std::size_t{1} << 30, PixelFormat::Rgba8); })
                .message(),
            "image byte size overflow");
  EXPECT_EQ(checkedImageByteSize(std::size_t{1} << 32, std::size_t{1} << 30, PixelFormat::Gray8),
            std::size_t{1} << 62);
}

}  // namespace
}  // namespace halvestra::base::image
