// The feature records, the detector settings and the scale-space plan.

#include "algorithms/keypoints_detector/sift_features.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "algorithms/keypoints_detector/sift_scale_space_plan.h"
#include "base/testing/failure_text.h"

namespace halvestra::algorithms {
namespace {

using base::gpu::GpuExecutionApi;

TEST(SiftFeatures, DefaultSettings) {
  const SiftKeypointsDetectorConfig config;
  EXPECT_EQ(config.max_keypoints, 100000);
  EXPECT_EQ(config.keypoints_per_megapixel, 600);
  EXPECT_EQ(config.peak_threshold, 0.04F);
  EXPECT_EQ(config.edge_threshold, 20.0F);
  EXPECT_TRUE(config.root_sift);
  EXPECT_EQ(config.execution_profile, 0);
  EXPECT_EQ(config.diagnostic_emission, SiftEmissionOrder::LegacyRowAtomic);
  EXPECT_EQ(kSiftDescriptorDimension, 128U);
}

TEST(SiftFeatures, ImageFeaturesNeedOneDescriptorAndNoneOrOneFlagWordPerKeypoint) {
  DetectedImageFeatures image;
  image.keypoints.resize(3);
  image.descriptors.resize(3);
  EXPECT_TRUE(consistentDetectedImageFeatures(image));
  image.semantic_flags = {0, 1, 3};
  EXPECT_TRUE(consistentDetectedImageFeatures(image));
  image.semantic_flags.pop_back();
  EXPECT_FALSE(consistentDetectedImageFeatures(image));
  image.semantic_flags.clear();
  image.descriptors.pop_back();
  EXPECT_FALSE(consistentDetectedImageFeatures(image));
}

TEST(SiftFeatures, TheDensityLimitRoundsHalfAwayFromZeroUnderTheCap) {
  SiftKeypointsDetectorConfig config;
  EXPECT_EQ(effectiveKeypointLimit(config, 1536, 1024), 944);   // 943.7
  EXPECT_EQ(effectiveKeypointLimit(config, 10, 10), 0);         // 0.06
  config.keypoints_per_megapixel = 2000;
  EXPECT_EQ(effectiveKeypointLimit(config, 1000, 250), 500);
  EXPECT_EQ(effectiveKeypointLimit(config, 1000, 1), 2);        // 2.0
  config.keypoints_per_megapixel = 500;
  EXPECT_EQ(effectiveKeypointLimit(config, 1000, 1), 1);        // 0.5 rounds up
  config.max_keypoints = 100;
  EXPECT_EQ(effectiveKeypointLimit(config, 4000, 3000), 100);
  config.max_keypoints = 0;
  halvestra::testing::expectRaise(
      [&] { effectiveKeypointLimit(config, 10, 10); },
      "config.max_keypoints > 0 && config.keypoints_per_megapixel > 0 && width > 0U && height > 0U");
}

TEST(SiftScaleSpacePlan, OctaveCountsOfEachBackEnd) {
  struct Case {
    std::uint64_t width;
    std::uint64_t height;
    std::int32_t cuda;
    std::int32_t vulkan;
  };
  for (const Case& c : {Case{4000, 3000, 8, 6}, Case{640, 480, 5, 3}, Case{31, 4000, 1, 1}, Case{127, 500, 3, 1},
                        Case{128, 128, 4, 2}, Case{255, 300, 4, 2}, Case{256, 256, 5, 3}, Case{1, 1, 1, 1},
                        Case{1536, 1024, 7, 5}}) {
    SCOPED_TRACE(::testing::Message() << c.width << " x " << c.height);
    EXPECT_EQ(siftOctaveCount(GpuExecutionApi::Cuda, c.width, c.height), c.cuda);
    EXPECT_EQ(siftOctaveCount(GpuExecutionApi::Vulkan, c.width, c.height), c.vulkan);
  }
}

TEST(SiftScaleSpacePlan, BlurSigmasOfTheLevels) {
  for (const GpuExecutionApi api : {GpuExecutionApi::Cuda, GpuExecutionApi::Vulkan}) {
    EXPECT_NEAR(siftOctaveBaseBlurSigma(api), 1.5198685F, 1e-6);
    const float expected[] = {1.2262735F, 1.5450078F, 1.9465880F, 2.4525471F, 3.0900161F};
    for (int level = 0; level < 5; ++level) {
      EXPECT_NEAR(siftLevelBlurSigma(api, level), expected[level], 2e-6) << level;
    }
  }
  EXPECT_FLOAT_EQ(siftScaleStep(), 1.2599211F);
  EXPECT_FLOAT_EQ(siftRefinementSigmaBase(), 2.0158737F);
  // Successive blurs take level s from sigma 1.6 k^s to 1.6 k^(s + 1).
  double total = 1.6;
  for (int level = 0; level < 5; ++level) {
    total = std::sqrt(total * total + std::pow(siftLevelBlurSigma(GpuExecutionApi::Cuda, level), 2.0));
    EXPECT_NEAR(total, 1.6 * std::pow(2.0, (level + 1) / 3.0), 1e-5);
  }
}

TEST(SiftScaleSpacePlan, GaussianWeightTables) {
  const std::vector<float> largest = siftGaussianWeights(3.0900161F);
  EXPECT_EQ(largest.size(), 27U);  // radius 13
  EXPECT_NEAR(std::accumulate(largest.begin(), largest.end(), 0.0), 1.0, 1e-6);
  EXPECT_EQ(largest.front(), largest.back());
  EXPECT_EQ(siftGaussianWeights(0.1F).size(), 3U);  // radius at least 1
  EXPECT_EQ(siftGaussianWeights(15.75F).size(), 127U);
  halvestra::testing::expectRaise([] { siftGaussianWeights(15.8F); }, "kernel.size() <= 128U");
  halvestra::testing::expectRaise([] { siftGaussianWeights(0.0F); }, "std::isfinite(sigma) && sigma > 0.0F");
}

}  // namespace
}  // namespace halvestra::algorithms
