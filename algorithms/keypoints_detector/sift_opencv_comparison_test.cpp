// The SIFT reference measured against OpenCV's SIFT (a yardstick only): descriptors at the same
// keypoints, and repeatability under known homographies at the same keypoint budget.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <cmath>
#include <cstdio>
#include <set>
#include <string>
#include <utility>

#include "algorithms/keypoints_detector/kernels/sift_descriptor_bodies.h"
#include "algorithms/keypoints_detector/sift_reference_pipeline.h"
#include "algorithms/keypoints_detector/testing/vulkan_sift_test_support.h"
#include "algorithms/keypoints_detector/vulkan_sift_pipeline.h"
#include "base/testing/scoped_environment.h"
#include "algorithms/keypoints_detector/spatial_keypoint_selection.h"
#include "algorithms/keypoints_detector/testing/opencv_sift_yardstick.h"
#include "algorithms/keypoints_detector/testing/sift_test_images.h"
#include "io/image_io.h"

namespace halvestra::algorithms {
namespace {

using testing::Homography;

// The Gaussian level whose gradients described result keypoint i (found through the inspection).
std::vector<int> gradientLevelsOf(const SiftDetectionResult& result, const SiftReferenceInspection& inspection) {
  std::vector<int> levels;
  for (const SiftKeypoint& keypoint : result.first) {
    int found = -1;
    const float s = std::pow(2.0F, static_cast<float>(keypoint.octave));
    for (const SiftReferenceLevel& level : inspection.levels) {
      if (level.octave != keypoint.octave || found >= 0) {
        continue;
      }
      for (const SiftDescriptorJob& job : level.descriptor_jobs) {
        if (job.x * s == keypoint.x && job.y * s == keypoint.y && job.sigma * s == keypoint.scale) {
          found = level.gradient_level;
          break;
        }
      }
    }
    EXPECT_GE(found, 0);
    levels.push_back(found);
  }
  return levels;
}

double meanCosineToOpenCv(const SiftReferenceVariant& variant, const base::image::Image& gray) {
  SiftReferenceInspection inspection;
  inspection.keep_planes = false;
  const SiftDetectionResult result = SiftReferencePipeline(variant).run(gray, {}, &inspection);
  EXPECT_GT(result.first.size(), 500U);
  const std::vector<int> layers = gradientLevelsOf(result, inspection);
  const auto theirs = testing::opencvRootSiftDescriptorsAt(gray, result.first, layers);
  double sum = 0.0;
  for (std::size_t i = 0; i < result.first.size(); ++i) {
    double dot = 0.0;
    double ours_norm = 0.0;
    double theirs_norm = 0.0;
    for (std::size_t k = 0; k < kSiftDescriptorDimension; ++k) {
      const double a = keypoints_detector::kernels::unpackHalf(result.second[i][k]);
      const double b = theirs[i][k];
      dot += a * b;
      ours_norm += a * a;
      theirs_norm += b * b;
    }
    sum += ours_norm > 0.0 && theirs_norm > 0.0 ? dot / std::sqrt(ours_norm * theirs_norm) : 0.0;
  }
  return sum / static_cast<double>(result.first.size());
}

TEST(SiftOpenCvComparisonSlow, DescriptorsAgreeWithOpenCvAtTheSameKeypoints) {
  const base::image::Image photo = testing::multiviewPhotoGray("herzjesu-p8", 3);
  SiftKeypointsDetectorConfig config;
  const double cuda = meanCosineToOpenCv(cudaSiftReferenceVariant(config), photo);
  const double vulkan = meanCosineToOpenCv(vulkanSiftReferenceVariant(config, false), photo);
  std::printf("mean cosine similarity to OpenCV descriptors: cuda variant %.4f, vulkan variant %.4f\n", cuda, vulkan);
  EXPECT_GE(cuda, 0.9);
  EXPECT_GE(vulkan, 0.9);
}

// Positions of the keypoints, one per location (orientation duplicates share their position).
std::vector<std::pair<double, double>> positions(const std::vector<SiftKeypoint>& keypoints) {
  std::set<std::pair<float, float>> unique;
  for (const SiftKeypoint& keypoint : keypoints) {
    unique.emplace(keypoint.x, keypoint.y);
  }
  return {unique.begin(), unique.end()};
}

std::pair<double, double> apply(const Homography& h, double x, double y) {
  const double w = h[6] * x + h[7] * y + h[8];
  return {(h[0] * x + h[1] * y + h[2]) / w, (h[3] * x + h[4] * y + h[5]) / w};
}

Homography inverse(const Homography& h) {
  const double det = h[0] * (h[4] * h[8] - h[5] * h[7]) - h[1] * (h[3] * h[8] - h[5] * h[6]) +
                     h[2] * (h[3] * h[7] - h[4] * h[6]);
  return {(h[4] * h[8] - h[5] * h[7]) / det, (h[2] * h[7] - h[1] * h[8]) / det, (h[1] * h[5] - h[2] * h[4]) / det,
          (h[5] * h[6] - h[3] * h[8]) / det, (h[0] * h[8] - h[2] * h[6]) / det, (h[2] * h[3] - h[0] * h[5]) / det,
          (h[3] * h[7] - h[4] * h[6]) / det, (h[1] * h[6] - h[0] * h[7]) / det, (h[0] * h[4] - h[1] * h[3]) / det};
}

bool inside(std::pair<double, double> p, int width, int height, double margin) {
  return p.first >= margin && p.second >= margin && p.first < width - margin && p.second < height - margin;
}

// Repeatability of two keypoint sets under a known homography: keypoint locations of A and of B that
// lie in the common area (8 px from both borders), each A location matched to at most one unused B
// location within 2.5 px after mapping, over the smaller of the two common counts.
double repeatability(const std::vector<SiftKeypoint>& a, const std::vector<SiftKeypoint>& b, const Homography& a_to_b,
                     int a_width, int a_height, int b_width, int b_height) {
  constexpr double kMargin = 8.0;
  constexpr double kTolerance = 2.5;
  const Homography b_to_a = inverse(a_to_b);
  std::vector<std::pair<double, double>> a_common;
  for (const auto& p : positions(a)) {
    const auto mapped = apply(a_to_b, p.first, p.second);
    if (inside(mapped, b_width, b_height, kMargin)) {
      a_common.push_back(mapped);
    }
  }
  std::vector<std::pair<double, double>> b_common;
  for (const auto& p : positions(b)) {
    if (inside(apply(b_to_a, p.first, p.second), a_width, a_height, kMargin)) {
      b_common.push_back(p);
    }
  }
  std::vector<bool> used(b_common.size(), false);
  std::size_t matched = 0;
  for (const auto& p : a_common) {
    std::size_t best = b_common.size();
    double best_distance = kTolerance;
    for (std::size_t j = 0; j < b_common.size(); ++j) {
      const double distance = std::hypot(p.first - b_common[j].first, p.second - b_common[j].second);
      if (!used[j] && distance <= best_distance) {
        best = j;
        best_distance = distance;
      }
    }
    if (best < b_common.size()) {
      used[best] = true;
      ++matched;
    }
  }
  const std::size_t denominator = std::min(a_common.size(), b_common.size());
  return denominator == 0 ? 0.0 : static_cast<double>(matched) / static_cast<double>(denominator);
}

// The budget strongest keypoints by |response| (earlier ones first on ties), as OpenCV keeps them.
std::vector<SiftKeypoint> strongest(std::vector<SiftKeypoint> keypoints, std::size_t budget) {
  std::stable_sort(keypoints.begin(), keypoints.end(),
                   [](const SiftKeypoint& a, const SiftKeypoint& b) { return std::fabs(a.response) > std::fabs(b.response); });
  keypoints.resize(std::min(keypoints.size(), budget));
  return keypoints;
}

// The budget keypoints the system keeps: the spatial bin plan over the whole image.
std::vector<SiftKeypoint> spatiallyBalanced(const std::vector<SiftKeypoint>& keypoints, std::size_t budget, int width,
                                            int height) {
  std::vector<SiftKeypoint> kept;
  for (const std::uint64_t row : selectKeypointsByBinPlan(keypoints, width, height, budget, {})) {
    kept.push_back(keypoints[row]);
  }
  return kept;
}

struct PairScores {
  // Both detectors keep their budget strongest keypoints.
  double ours = 0.0;
  double opencv = 0.0;
  // Ours with the system's spatially balanced budget selection instead.
  double ours_balanced = 0.0;
};

// Keypoints of one image without a budget cut.
using UnlimitedDetector = std::function<std::vector<SiftKeypoint>(const base::image::Image&)>;

PairScores scorePairWith(const UnlimitedDetector& detect, const SiftKeypointsDetectorConfig& caps,
                         const base::image::Image& a, const base::image::Image& b, const Homography& a_to_b);

PairScores scorePair(SiftReferenceVariant variant, const base::image::Image& a, const base::image::Image& b,
                     const Homography& a_to_b) {
  SiftKeypointsDetectorConfig caps;
  caps.max_keypoints = variant.max_keypoints;
  caps.keypoints_per_megapixel = variant.keypoints_per_megapixel;
  variant.apply_budget = false;
  const SiftReferencePipeline pipeline(variant);
  return scorePairWith([&](const base::image::Image& image) { return pipeline.run(image).first; }, caps, a, b, a_to_b);
}

PairScores scorePairWith(const UnlimitedDetector& detect, const SiftKeypointsDetectorConfig& caps,
                         const base::image::Image& a, const base::image::Image& b, const Homography& a_to_b) {
  const int aw = static_cast<int>(a.width());
  const int ah = static_cast<int>(a.height());
  const int bw = static_cast<int>(b.width());
  const int bh = static_cast<int>(b.height());
  const auto budget = static_cast<std::size_t>(effectiveKeypointLimit(caps, a.width(), a.height()));
  const std::vector<SiftKeypoint> ours_a = detect(a);
  const std::vector<SiftKeypoint> ours_b = detect(b);
  const std::vector<SiftKeypoint> theirs_a = testing::opencvSiftKeypoints(a, static_cast<int>(budget));
  const std::vector<SiftKeypoint> theirs_b = testing::opencvSiftKeypoints(b, static_cast<int>(budget));
  return {repeatability(strongest(ours_a, budget), strongest(ours_b, budget), a_to_b, aw, ah, bw, bh),
          repeatability(theirs_a, theirs_b, a_to_b, aw, ah, bw, bh),
          repeatability(spatiallyBalanced(ours_a, budget, aw, ah), spatiallyBalanced(ours_b, budget, bw, bh), a_to_b,
                        aw, ah, bw, bh)};
}

// Rotation by `degrees` and scaling about the image centre, then a perspective tilt that keeps the
// centre in place.
Homography syntheticWarp(double degrees, double scale, double tilt, int width, int height) {
  const double c = std::cos(degrees * M_PI / 180.0) * scale;
  const double s = std::sin(degrees * M_PI / 180.0) * scale;
  const double cx = width / 2.0;
  const double cy = height / 2.0;
  Homography h{c, -s, cx - c * cx + s * cy, s, c, cy - s * cx - c * cy, tilt, 0.0, 1.0 - tilt * cx};
  return h;
}

struct Warp {
  const char* set;
  int index;
  double degrees;
  double scale;
  double tilt;
};

// Repeatability at the same keypoint budget (the image's density limit), each detector keeping its
// strongest keypoints. The warps keep or enlarge the image scale: the scale space starts at the input
// resolution (no upsampled octave), so a shrinking warp loses the finest keypoints by design; such a
// warp and the spatially balanced selection are reported, not held to the ratio.
TEST(SiftOpenCvComparisonSlow, RepeatabilityUnderSyntheticWarpsIsCloseToOpenCv) {
  const Warp asserted[] = {{"fountain-p11", 5, 30.0, 1.0, 0.0}, {"herzjesu-p8", 3, -20.0, 1.25, 5e-5},
                           {"fountain-p11", 8, 90.0, 1.1, -4e-5}};
  const Warp reported_only{"fountain-p11", 5, 15.0, 0.8, 0.0};
  SiftKeypointsDetectorConfig config;
  for (const bool cuda : {true, false}) {
    const SiftReferenceVariant variant =
        cuda ? cudaSiftReferenceVariant(config) : vulkanSiftReferenceVariant(config, false);
    const char* name = cuda ? "cuda" : "vulkan";
    double ours = 0.0;
    double opencv = 0.0;
    const auto score = [&](const Warp& warp) {
      const base::image::Image photo = testing::multiviewPhotoGray(warp.set, warp.index);
      const int width = static_cast<int>(photo.width());
      const int height = static_cast<int>(photo.height());
      const Homography h = syntheticWarp(warp.degrees, warp.scale, warp.tilt, width, height);
      const PairScores scores = scorePair(variant, photo, testing::warpGray(photo, h, width, height), h);
      std::printf("%s variant, %s/%04d rotated %.0f deg, scaled %.2f, tilt %.0e: repeatability ours %.3f opencv %.3f "
                  "(ours with spatially balanced selection %.3f)\n",
                  name, warp.set, warp.index, warp.degrees, warp.scale, warp.tilt, scores.ours, scores.opencv,
                  scores.ours_balanced);
      return scores;
    };
    for (const Warp& warp : asserted) {
      const PairScores scores = score(warp);
      ours += scores.ours;
      opencv += scores.opencv;
    }
    std::printf("%s variant: mean repeatability ours %.3f opencv %.3f ratio %.3f\n", name, ours / 3.0, opencv / 3.0,
                ours / opencv);
    EXPECT_GE(ours, 0.9 * opencv) << name;
    score(reported_only);
  }
}

class SiftOpenCvComparisonOnVulkanSlowTest : public testing::VulkanSiftTest {};

// The same measure for the Vulkan pipeline (selection mode "none" for the unlimited keypoints).
TEST_F(SiftOpenCvComparisonOnVulkanSlowTest, RepeatabilityUnderSyntheticWarpsIsCloseToOpenCv) {
  const Warp asserted[] = {{"fountain-p11", 5, 30.0, 1.0, 0.0}, {"herzjesu-p8", 3, -20.0, 1.25, 5e-5},
                           {"fountain-p11", 8, 90.0, 1.1, -4e-5}};
  halvestra::testing::ScopedEnvironment mode("HALVESTRA_VK_KEYPOINT_SELECTION", "none");
  const SiftKeypointsDetectorConfig config;
  VulkanSiftPipeline pipeline;
  pipeline.configure(config);
  pipeline.preallocate(1536, 1024);
  double ours = 0.0;
  double opencv = 0.0;
  for (const Warp& warp : asserted) {
    const base::image::Image photo = testing::multiviewPhotoGray(warp.set, warp.index);
    const int width = static_cast<int>(photo.width());
    const int height = static_cast<int>(photo.height());
    const Homography h = syntheticWarp(warp.degrees, warp.scale, warp.tilt, width, height);
    const PairScores scores = scorePairWith([&](const base::image::Image& image) { return pipeline.run(image, {}).first; },
                                            config, photo, testing::warpGray(photo, h, width, height), h);
    std::printf("vulkan pipeline, %s/%04d: repeatability ours %.3f opencv %.3f\n", warp.set, warp.index, scores.ours,
                scores.opencv);
    ours += scores.ours;
    opencv += scores.opencv;
  }
  std::printf("vulkan pipeline: mean repeatability ours %.3f opencv %.3f ratio %.3f\n", ours / 3.0, opencv / 3.0,
              ours / opencv);
  EXPECT_GE(ours, 0.9 * opencv);
}

TEST(SiftOpenCvComparisonSlow, ReportsRepeatabilityOnTheGrafPair) {
  io::ImageReadOptions options;
  options.requested_format = base::image::PixelFormat::Gray8;
  const base::image::Image graf1 = io::readImage(testing::opencvSamplePath("graf1.png"), options);
  const base::image::Image graf3 = io::readImage(testing::opencvSamplePath("graf3.png"), options);
  const Homography h = testing::readOpenCvHomography(testing::opencvSamplePath("H1to3p.xml"));
  SiftKeypointsDetectorConfig config;
  for (const bool cuda : {true, false}) {
    const PairScores scores =
        scorePair(cuda ? cudaSiftReferenceVariant(config) : vulkanSiftReferenceVariant(config, false), graf1, graf3, h);
    std::printf("graf1 -> graf3, %s variant: repeatability ours %.3f opencv %.3f ratio %.3f (ours with spatially "
                "balanced selection %.3f)\n",
                cuda ? "cuda" : "vulkan", scores.ours, scores.opencv, scores.ours / scores.opencv, scores.ours_balanced);
    EXPECT_GT(scores.ours, 0.0);
    EXPECT_GT(scores.opencv, 0.0);
  }
}

}  // namespace
}  // namespace halvestra::algorithms
