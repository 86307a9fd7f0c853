#include "algorithms/keypoints_detector/robust_keypoint_color.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/testing/failure_text.h"

namespace halvestra::algorithms {
namespace {

using base::image::Image;
using base::image::PixelFormat;

RgbView viewOf(const Image& image) { return image.view<std::uint8_t, 3>(); }

SiftKeypoint at(float x, float y, float scale) {
  SiftKeypoint keypoint;
  keypoint.x = x;
  keypoint.y = y;
  keypoint.scale = scale;
  return keypoint;
}

TEST(RobustKeypointColor, TheSampleTableIsTheDiscOfFortyNineWeightedOffsets) {
  const std::vector<RobustColorSample>& samples = robustKeypointColorSamples();
  ASSERT_EQ(samples.size(), kRobustKeypointColorSampleCount);
  EXPECT_EQ(samples.front().dy, -1.0);
  EXPECT_EQ(samples.front().dx, 0.0);
  EXPECT_EQ(samples.front().weight, 0.0);
  EXPECT_EQ(samples[24].dx, 0.0);
  EXPECT_EQ(samples[24].dy, 0.0);
  EXPECT_EQ(samples[24].weight, 1.0);
  int zero_weights = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    zero_weights += samples[i].weight == 0.0 ? 1 : 0;
    if (i > 0) {
      EXPECT_TRUE(samples[i - 1].dy < samples[i].dy || (samples[i - 1].dy == samples[i].dy && samples[i - 1].dx < samples[i].dx));
    }
  }
  EXPECT_EQ(zero_weights, 4);
}

TEST(RobustKeypointColor, AUniformRasterGivesItsValue) {
  Image rgb(7, 5, PixelFormat::Rgb8);
  for (std::size_t i = 0; i < rgb.byteSize(); i += 3) {
    rgb.data()[i] = 255;
    rgb.data()[i + 1] = 51;
    rgb.data()[i + 2] = 0;
  }
  const std::vector<SiftKeypoint> keypoints = {at(0.0F, 0.0F, 0.2F), at(6.9F, 4.9F, 30.0F), at(3.0F, 2.0F, 1.0F)};
  for (const auto& color : computeRobustKeypointColors(viewOf(rgb), keypoints)) {
    EXPECT_FLOAT_EQ(color[0], 1.0F);
    EXPECT_FLOAT_EQ(color[1], 0.2F);
    EXPECT_FLOAT_EQ(color[2], 0.0F);
  }
  EXPECT_TRUE(computeRobustKeypointColors(viewOf(rgb), {}).empty());
}

// The weighted mean computed directly from the table, for a keypoint in a raster with a bright first
// column: samples left of the raster repeat that column.
TEST(RobustKeypointColor, RepeatsTheBorderAndClampsTheRadiusToOnePixel) {
  Image rgb(5, 5, PixelFormat::Rgb8);
  auto view = rgb.view<std::uint8_t, 3>();
  for (std::size_t y = 0; y < 5; ++y) {
    view.pixel(0, y, 0) = 255;
  }
  double expected = 0.0;
  double weights = 0.0;
  for (const RobustColorSample& sample : robustKeypointColorSamples()) {
    // Radius 1 (3 * 0.2 < 1) around (0, 0): every sample with dx <= 0.5 rounds to column 0.
    const double column = std::nearbyint(0.0 + sample.dx * 1.0);
    expected += (column <= 0.0 ? 1.0 : 0.0) * sample.weight;
    weights += sample.weight;
  }
  const std::array<float, 3> color = robustKeypointColor(viewOf(rgb), at(0.0F, 0.0F, 0.2F));
  EXPECT_FLOAT_EQ(color[0], static_cast<float>(expected / weights));
  EXPECT_GT(color[0], 0.5F);
  EXPECT_EQ(color[1], 0.0F);
  // A larger scale reaches farther into the dark columns.
  EXPECT_LT(robustKeypointColor(viewOf(rgb), at(0.0F, 0.0F, 1.0F))[0], color[0]);
}

TEST(RobustKeypointColor, RefusesKeypointsOutsideOrWithoutAScaleAndRethrowsFromTheLoop) {
  const Image rgb(8, 6, PixelFormat::Rgb8);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const SiftKeypoint& bad : {at(8.0F, 1.0F, 1.0F), at(-1.0F, 1.0F, 1.0F), at(1.0F, 6.0F, 1.0F), at(nan, 1.0F, 1.0F),
                                  at(1.0F, 1.0F, 0.0F), at(1.0F, 1.0F, nan)}) {
    EXPECT_FALSE(halvestra::testing::assertCondition([&] { robustKeypointColor(viewOf(rgb), bad); }).empty());
  }
  std::vector<SiftKeypoint> keypoints(100, at(1.0F, 1.0F, 1.0F));
  keypoints[57] = at(1.0F, 1.0F, -2.0F);
  EXPECT_THROW(computeRobustKeypointColors(viewOf(rgb), keypoints),
               base::rassert::RuntimeAssertError);
}

}  // namespace
}  // namespace halvestra::algorithms
