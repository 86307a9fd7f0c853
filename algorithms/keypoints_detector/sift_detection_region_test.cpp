#include "algorithms/keypoints_detector/sift_detection_region.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/testing/failure_text.h"

namespace halvestra::algorithms {
namespace {

using base::image::Image;
using base::image::PixelFormat;

Image mask(std::size_t width, std::size_t height, std::uint8_t value) {
  Image image(width, height, PixelFormat::Gray8);
  std::fill(image.data(), image.data() + image.byteSize(), value);
  return image;
}

TEST(SiftDetectionRegion, WithoutMasksAllowsEverythingAndPrioritizesNothing) {
  const SiftDetectionRegion region;
  EXPECT_TRUE(region.allows(-5.0F, std::numeric_limits<float>::quiet_NaN()));
  EXPECT_FALSE(region.prioritizes(1e9F, 3.0F));
}

TEST(SiftDetectionRegion, LooksUpTileCoordinatesThroughTheOffsets) {
  Image ignored = mask(3000, 40, 0);
  Image people = mask(3000, 40, 0);
  ignored.view<std::uint8_t, 1>().pixel(2828, 17) = 255;
  people.view<std::uint8_t, 1>().pixel(2828, 17) = 255;
  SiftDetectionRegion region;
  region.ignored = &ignored;
  region.priority_membership = &people;
  region.offset_x = 2816;
  region.offset_y = 10;
  EXPECT_FALSE(region.allows(12.999F, 7.5F));
  EXPECT_TRUE(region.prioritizes(12.999F, 7.5F));
  EXPECT_TRUE(region.allows(13.0F, 7.5F));
  EXPECT_FALSE(region.prioritizes(11.999F, 7.0F));
}

TEST(SiftDetectionRegion, RefusesOtherMaskValuesPositionsOutsideAndNonFiniteCoordinates) {
  Image ignored = mask(20, 10, 128);
  SiftDetectionRegion region;
  region.ignored = &ignored;
  EXPECT_EQ(halvestra::testing::assertCondition([&] { region.allows(3.0F, 3.0F); }), "value == 0U || value == 255U");
  const char* const kCondition =
      "ignored->format() == base::image::PixelFormat::Gray8 && std::isfinite(x) && std::isfinite(y) && x >= 0 && y >= 0 && "
      "double(x) + offset_x < ignored->width() && double(y) + offset_y < ignored->height()";
  for (const auto& [x, y] : {std::pair{20.0F, 1.0F}, std::pair{-0.5F, 1.0F}, std::pair{1.0F, 10.0F},
                             std::pair{std::numeric_limits<float>::infinity(), 1.0F}}) {
    halvestra::testing::expectRaise([&] { region.allows(x, y); }, kCondition);
  }
  region.offset_y = 5;
  halvestra::testing::expectRaise([&] { region.allows(1.0F, 5.0F); }, kCondition);
  const Image rgb(20, 10, PixelFormat::Rgb8);
  SiftDetectionRegion colour;
  colour.priority_membership = &rgb;
  EXPECT_FALSE(halvestra::testing::assertCondition([&] { colour.prioritizes(1.0F, 1.0F); }).empty());
}

}  // namespace
}  // namespace halvestra::algorithms
