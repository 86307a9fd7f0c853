#include "algorithms/image_analysis/fisheye_black_corner_detector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "base/testing/failure_text.h"

namespace halvestra::algorithms {
namespace {

using base::image::Image;
using base::image::PixelFormat;
using halvestra::testing::assertMessage;

constexpr FisheyePrefilterPolicy kPolicies[] = {FisheyePrefilterPolicy::CoarseRingPrefilter,
                                                FisheyePrefilterPolicy::DisabledExactBaseline};

// Pixels closer than discRadius to the image centre get `inside`, all others `outside`.
Image discImage(std::size_t width, std::size_t height, double discRadius, std::uint8_t inside, std::uint8_t outside) {
  Image image(width, height, PixelFormat::Rgb8);
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      const double d = std::hypot(double(x) - width * 0.5, double(y) - height * 0.5);
      std::uint8_t* pixel = image.data() + (y * width + x) * 3U;
      pixel[0] = pixel[1] = pixel[2] = d < discRadius ? inside : outside;
    }
  }
  return image;
}

FisheyeBlackCornerDetection detect(const Image& image, FisheyePrefilterPolicy policy, std::uint64_t stride = 1) {
  return detectFisheyeBlackCorners(image.view<std::uint8_t, 3>(), {policy, stride});
}

TEST(FisheyeBlackCornerDetectorTest, WhiteDiscOnBlackIsFoundAt510ByBothStrategies) {
  const Image image = discImage(1200, 1000, 500.0, 255, 0);
  for (const FisheyePrefilterPolicy policy : kPolicies) {
    const FisheyeBlackCornerDetection result = detect(image, policy);
    EXPECT_TRUE(result.detected);
    EXPECT_EQ(result.radius, 510U);
    EXPECT_EQ(detectFisheyeBlackCornerRadius(image.view<std::uint8_t, 3>(), {policy, 1}), 510U);
    EXPECT_EQ(result.minimumRadius, 350U);
    EXPECT_EQ(result.maximumRadius, 702U);
    EXPECT_DOUBLE_EQ(result.centerX, 600.0);
    EXPECT_DOUBLE_EQ(result.centerY, 500.0);
    EXPECT_EQ(result.candidateRadii, 17U);  // 350, 360, ..., 510
    EXPECT_EQ(result.acceptedCandidates, 1U);
    EXPECT_EQ(result.denseRingEvaluations, result.histogramGateEvaluations);
    // Dense statistics of the accepted radius: rings at 510, 515, 536 black, 408 and 357 white.
    const std::uint64_t expectedRadii[] = {510, 515, 536, 408, 357};
    for (std::size_t i = 0; i < 5; ++i) {
      const FisheyeRingStatistics& ring = result.rings[i];
      EXPECT_EQ(ring.ring, i);
      EXPECT_EQ(ring.ringRadius, expectedRadii[i]);
      EXPECT_DOUBLE_EQ(ring.radiusScale, kFisheyeRingRadiusScales[i]);
      EXPECT_GT(ring.sampleCount, 0U);
      EXPECT_EQ(ring.sampleCount, ring.eligiblePixelCount);
      EXPECT_DOUBLE_EQ(i < 3 ? ring.strictBlackFraction : ring.nonBlackFraction, 1.0);
      EXPECT_EQ(ring.maxChannel.maximum, i < 3 ? 0 : 255);
    }
    if (policy == FisheyePrefilterPolicy::DisabledExactBaseline) {
      EXPECT_FALSE(result.coarsePrefilterUsed);
      EXPECT_EQ(result.fullImageScans, 1U);
      EXPECT_TRUE(result.candidates.empty());
    } else {
      EXPECT_TRUE(result.coarsePrefilterUsed);
      EXPECT_EQ(result.fullImageScans, 0U);
      EXPECT_EQ(result.prefilterPasses + result.prefilterRejections, result.candidateRadii);
      ASSERT_FALSE(result.candidates.empty());
      EXPECT_EQ(result.candidates.back().radius, 510U);
      EXPECT_TRUE(result.candidates.back().accepted);
      EXPECT_EQ(result.prefilterNonBlackSamples, (std::array<std::uint64_t, 3>{0, 0, 0}));
    }
  }
}

TEST(FisheyeBlackCornerDetectorTest, ImagesWithoutADiscAreNotDetected) {
  struct Case {
    std::string name;
    Image image;
  };
  Case cases[] = {
      {"all black", discImage(300, 200, 0.0, 0, 0)},
      {"all white", discImage(300, 200, 0.0, 255, 255)},
      // Corners of value 20 are neither strictly black nor non-black: the black gate fails.
      {"dim corners", discImage(300, 200, 90.0, 255, 20)},
  };
  for (const Case& c : cases) {
    for (const FisheyePrefilterPolicy policy : kPolicies) {
      const FisheyeBlackCornerDetection result = detect(c.image, policy);
      EXPECT_FALSE(result.detected) << c.name;
      EXPECT_EQ(result.radius, 0U) << c.name;
      EXPECT_EQ(result.acceptedCandidates, 0U) << c.name;
      EXPECT_EQ(result.rings[0].sampleCount, 0U) << c.name;
      EXPECT_DOUBLE_EQ(result.rings[4].radiusScale, 1.0) << c.name;
      EXPECT_EQ(detectFisheyeBlackCornerRadius(c.image.view<std::uint8_t, 3>(), {policy, 1}), 0U);
    }
  }
  // All black: the outer rings pass everywhere, the inner rings never.
  const FisheyeBlackCornerDetection exact = detect(cases[0].image, FisheyePrefilterPolicy::DisabledExactBaseline);
  EXPECT_EQ(exact.outerRingBlackCandidates, exact.candidateRadii);
  EXPECT_GT(exact.candidateRadii, 0U);
}

TEST(FisheyeBlackCornerDetectorTest, OnePixelImageSearchesNothingWhateverThePolicy) {
  const Image image = discImage(1, 1, 5.0, 255, 0);
  for (const auto policy : {FisheyePrefilterPolicy::CoarseRingPrefilter, FisheyePrefilterPolicy::DisabledExactBaseline,
                            static_cast<FisheyePrefilterPolicy>(7)}) {
    const FisheyeBlackCornerDetection result = detect(image, policy);
    EXPECT_FALSE(result.detected);
    EXPECT_EQ(result.minimumRadius, 1U);
    EXPECT_EQ(result.maximumRadius, 0U);
    EXPECT_EQ(result.candidateRadii, 0U);
    EXPECT_TRUE(result.coarsePrefilterUsed);
  }
}

TEST(FisheyeBlackCornerDetectorTest, InvalidInputsAreRefused) {
  const Image image = discImage(40, 30, 10.0, 255, 0);
  const Image empty(0, 5, PixelFormat::Rgb8);
  EXPECT_EQ(assertMessage([&] { detect(empty, FisheyePrefilterPolicy::CoarseRingPrefilter); }),
            "fisheye detection requires a non-empty RGB8 image");
  EXPECT_EQ(assertMessage([&] { detect(image, FisheyePrefilterPolicy::CoarseRingPrefilter, 0); }),
            "fisheye dense-ring pixel stride must be positive");
  EXPECT_EQ(assertMessage([&] { detect(image, static_cast<FisheyePrefilterPolicy>(2)); }),
            "invalid fisheye coarse-prefilter policy");
}

TEST(FisheyeBlackCornerDetectorTest, DenseStrideSamplesEveryNthEligiblePixelFromTheFirst) {
  const Image image = discImage(1200, 1000, 500.0, 255, 0);
  const FisheyeBlackCornerDetection full = detect(image, FisheyePrefilterPolicy::CoarseRingPrefilter, 1);
  const FisheyeBlackCornerDetection strided = detect(image, FisheyePrefilterPolicy::CoarseRingPrefilter, 3);
  ASSERT_TRUE(strided.detected);
  EXPECT_EQ(strided.radius, 510U);
  EXPECT_EQ(strided.denseRingPixelStride, 3U);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(strided.rings[i].eligiblePixelCount, full.rings[i].eligiblePixelCount);
    EXPECT_EQ(strided.rings[i].sampleCount, (full.rings[i].eligiblePixelCount + 2U) / 3U);
  }
  // The exact baseline always uses stride 1.
  const FisheyeBlackCornerDetection exact = detect(image, FisheyePrefilterPolicy::DisabledExactBaseline, 3);
  EXPECT_EQ(exact.denseRingPixelStride, 1U);
  EXPECT_EQ(exact.rings[0].sampleCount, full.rings[0].eligiblePixelCount);
}

TEST(FisheyeBlackCornerDetectorTest, HistogramSummariesDescribeTheSampledPixels) {
  // Grey 200 inside, black outside: the accepted radius's summaries describe exactly those pixels.
  const Image image = discImage(400, 300, 150.0, 200, 0);
  const FisheyeBlackCornerDetection result = detect(image, FisheyePrefilterPolicy::DisabledExactBaseline);
  ASSERT_TRUE(result.detected);
  const FisheyeRingStatistics& inner = result.rings[3];
  EXPECT_EQ(inner.red.minimum, 200);
  EXPECT_EQ(inner.red.median, 200);
  EXPECT_EQ(inner.red.p99, 200);
  EXPECT_DOUBLE_EQ(inner.red.mean, 200.0);
  EXPECT_EQ(inner.red.counts[200], inner.sampleCount);
  const FisheyeRingStatistics& outer = result.rings[0];
  EXPECT_EQ(outer.maxChannel.p95, 0);
  EXPECT_EQ(outer.strictBlackCount, outer.sampleCount);
}

TEST(FisheyeBlackCornerDetectorTest, SameImageGivesTheSameResult) {
  // Noise in the dark corners makes the sampled prefilter's choices matter.
  Image image = discImage(500, 400, 180.0, 220, 0);
  std::uint32_t state = 12345;
  for (std::size_t i = 0; i < image.byteSize(); i += 3) {
    state = state * 1664525U + 1013904223U;
    if (image.data()[i] == 0 && (state >> 24U) < 8U) {
      image.data()[i] = image.data()[i + 1] = image.data()[i + 2] = 12;
    }
  }
  const FisheyeBlackCornerDetection first = detect(image, FisheyePrefilterPolicy::CoarseRingPrefilter);
  const FisheyeBlackCornerDetection second = detect(image, FisheyePrefilterPolicy::CoarseRingPrefilter);
  EXPECT_EQ(first.detected, second.detected);
  EXPECT_EQ(first.radius, second.radius);
  EXPECT_EQ(first.prefilterRejections, second.prefilterRejections);
  ASSERT_EQ(first.candidates.size(), second.candidates.size());
  for (std::size_t i = 0; i < first.candidates.size(); ++i) {
    EXPECT_EQ(first.candidates[i].radius, second.candidates[i].radius);
    EXPECT_EQ(first.candidates[i].prefilterNonBlackSamples, second.candidates[i].prefilterNonBlackSamples);
  }
}

}  // namespace
}  // namespace halvestra::algorithms
