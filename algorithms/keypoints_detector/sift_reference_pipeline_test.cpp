// The CPU reference pipeline end to end: synthetic scenes with known answers, real photos, masks,
// budgets, the inspection of every stage, and repeatability run to run.

#include "algorithms/keypoints_detector/sift_reference_pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <tuple>

#include "algorithms/keypoints_detector/testing/sift_test_images.h"
#include "base/testing/failure_text.h"

namespace halvestra::algorithms {
namespace {

using base::image::Image;
using base::image::PixelFormat;

SiftReferenceVariant cudaDefaults() { return cudaSiftReferenceVariant(SiftKeypointsDetectorConfig{}); }
SiftReferenceVariant vulkanDefaults() { return vulkanSiftReferenceVariant(SiftKeypointsDetectorConfig{}, false); }

// Distinct keypoint positions (the orientation stage repeats a position once per orientation).
std::set<std::pair<float, float>> positionsOf(const SiftDetectionResult& result) {
  std::set<std::pair<float, float>> positions;
  for (const SiftKeypoint& keypoint : result.first) {
    positions.emplace(keypoint.x, keypoint.y);
  }
  return positions;
}

// The scale the refinement reports for a Gaussian blob of sigma s: the input is taken to carry blur
// 0.5, and a DoG layer is named after its lower Gaussian level, whose blob response peaks at
// sigma / 2^(1/6).
double blobScale(double sigma) { return std::sqrt(sigma * sigma - 0.25) / std::pow(2.0, 1.0 / 6.0); }

TEST(SiftReferencePipeline, FindsAGaussianBlobAtItsCentreAndScale) {
  const Image blob = testing::gaussianBlobImage(200, 160, 100.3, 80.7, 4.0, 50.0F, 150.0F);
  SiftKeypointsDetectorConfig contrast;
  contrast.peak_threshold = 3.4F;  // 0.04 / 3 of the 0 .. 255 range
  for (const SiftReferenceVariant& variant : {vulkanSiftReferenceVariant(contrast, false), cudaDefaults()}) {
    SCOPED_TRACE(static_cast<int>(variant.api));
    SiftReferenceInspection inspection;
    const SiftDetectionResult result = SiftReferencePipeline(variant).run(blob, {}, &inspection);
    ASSERT_FALSE(result.first.empty());
    const auto strongest = std::max_element(result.first.begin(), result.first.end(), [](const auto& a, const auto& b) {
      return std::fabs(a.response) < std::fabs(b.response);
    });
    EXPECT_NEAR(strongest->x, 100.3, 0.1);
    EXPECT_NEAR(strongest->y, 80.7, 0.1);
    EXPECT_NEAR(strongest->scale, blobScale(4.0), 0.05);
    EXPECT_LT(strongest->response, 0.0F);  // a bright blob is a DoG minimum
    EXPECT_EQ(strongest->octave, 0);
    // It is found on flag level 2, whose upper scale neighbour is DoG layer 4.
    std::size_t on_level_2 = 0;
    for (const SiftReferenceLevel& level : inspection.levels) {
      if (level.octave == 0 && level.flag_level == 2) {
        on_level_2 = level.compact.size();
      }
    }
    EXPECT_GE(on_level_2, 1U);
    if (variant.api == base::gpu::GpuExecutionApi::Vulkan) {
      // With a contrast threshold the blob is the only keypoint position (an isotropic blob may carry
      // several orientations).
      EXPECT_EQ(positionsOf(result).size(), 1U);
    } else {
      // Without one, the weak extrema of the blob's surrounding ring may also pass; each is far weaker.
      for (const SiftKeypoint& keypoint : result.first) {
        if (keypoint.x != strongest->x || keypoint.y != strongest->y) {
          EXPECT_LT(std::fabs(keypoint.response), 0.2F * std::fabs(strongest->response));
        }
      }
    }
  }
}

TEST(SiftReferencePipeline, AConstantImageGivesNoKeypoints) {
  const Image flat = testing::constantImage(96, 80, 128);
  for (const SiftReferenceVariant& variant : {cudaDefaults(), vulkanDefaults()}) {
    SiftReferenceInspection inspection;
    EXPECT_TRUE(SiftReferencePipeline(variant).run(flat, {}, &inspection).first.empty());
    std::size_t candidates = 0;
    for (const SiftReferenceLevel& level : inspection.levels) {
      candidates += level.candidates.size();
      EXPECT_TRUE(level.compact.empty());
    }
    // Threshold 0 flags the flat DoG wherever its constant layers rise or fall; the refinement rejects
    // them all.
    if (variant.api == base::gpu::GpuExecutionApi::Cuda) {
      EXPECT_GT(candidates, 0U);
    } else {
      EXPECT_EQ(candidates, 0U);
    }
  }
}

TEST(SiftReferencePipeline, RejectsStraightEdgesAndLines) {
  // A step edge and a tilted bright line. Along a line the DoG hardly changes, so the principal
  // curvatures differ by far more than the edge ratio allows.
  const Image step = testing::stepEdgeImage(120, 90, 61.0, 0.0, 40.0F, 200.0F);
  const Image line = testing::ridgeImage(120, 90, 52.0, 0.2, 2.0, 40.0F, 160.0F);
  for (SiftReferenceVariant variant : {cudaDefaults(), vulkanDefaults()}) {
    SCOPED_TRACE(static_cast<int>(variant.api));
    EXPECT_TRUE(SiftReferencePipeline(variant).run(step).first.empty());
    SiftReferenceInspection inspection;
    EXPECT_TRUE(SiftReferencePipeline(variant).run(line, {}, &inspection).first.empty());
    std::size_t candidates = 0;
    for (const SiftReferenceLevel& level : inspection.levels) {
      candidates += level.candidates.size();
    }
    EXPECT_GT(candidates, 0U);
    // Without the edge test, extrema along the line become keypoints.
    variant.edge_ratio = 1e9F;
    const SiftDetectionResult loose = SiftReferencePipeline(variant).run(line);
    ASSERT_FALSE(loose.first.empty());
    for (const SiftKeypoint& keypoint : loose.first) {
      const double distance = std::fabs(keypoint.x - (52.0 + 0.2 * keypoint.y)) / std::sqrt(1.04);
      EXPECT_LT(distance, 3.0 * keypoint.scale);  // the line and its two flanks
    }
  }
}

TEST(SiftReferencePipeline, OctaveCountsFollowTheBackEnd) {
  const Image image = testing::constantImage(300, 150, 7);
  for (const auto& [variant, octaves] : {std::pair{cudaDefaults(), 4}, std::pair{vulkanDefaults(), 2}}) {
    SiftReferenceInspection inspection;
    SiftReferencePipeline(variant).run(image, {}, &inspection);
    ASSERT_EQ(inspection.octaves.size(), static_cast<std::size_t>(octaves));
    EXPECT_EQ(inspection.octaves.back().width, 300 >> (octaves - 1));
    EXPECT_EQ(inspection.octaves.back().height, 150 >> (octaves - 1));
    EXPECT_EQ(inspection.levels.size(), static_cast<std::size_t>(3 * octaves));
    EXPECT_EQ(inspection.octaves[0].gaussian.size(), 6U);
    EXPECT_EQ(inspection.octaves[0].dog.size(), 5U);
  }
}

TEST(SiftReferencePipeline, TinyAndOddImagesRunWithoutKeypointsOutsideThem) {
  std::mt19937 random(5);
  for (const auto& [width, height] : {std::pair{1, 1}, std::pair{2, 2}, std::pair{3, 3}, std::pair{17, 5},
                                      std::pair{5, 40}, std::pair{33, 31}}) {
    Image image(static_cast<std::size_t>(width), static_cast<std::size_t>(height), PixelFormat::Gray8);
    for (std::size_t i = 0; i < image.byteSize(); ++i) {
      image.data()[i] = static_cast<std::uint8_t>(random());
    }
    for (const SiftReferenceVariant& variant : {cudaDefaults(), vulkanDefaults()}) {
      const SiftDetectionResult result = SiftReferencePipeline(variant).run(image);
      EXPECT_EQ(result.first.size(), result.second.size());
      for (const SiftKeypoint& keypoint : result.first) {
        EXPECT_GE(keypoint.x, 0.0F);
        EXPECT_LT(keypoint.x, static_cast<float>(width));
        EXPECT_GE(keypoint.y, 0.0F);
        EXPECT_LT(keypoint.y, static_cast<float>(height));
      }
    }
  }
  halvestra::testing::expectRaise([] { SiftReferencePipeline(cudaDefaults()).run(Image{}); },
                                  "!image.empty() && image.width() > 0 && image.height() > 0");
  const Image rgb(4, 4, PixelFormat::Rgb8);
  EXPECT_FALSE(halvestra::testing::assertCondition([&] { SiftReferencePipeline(cudaDefaults()).run(rgb); }).empty());
}

// A textured scene with structure at many scales, small enough for quick runs.
Image texturedScene(int width, int height) {
  Image image(static_cast<std::size_t>(width), static_cast<std::size_t>(height), PixelFormat::Gray8);
  std::mt19937 random(3);
  std::vector<std::tuple<double, double, double, double>> blobs;
  for (int i = 0; i < 60; ++i) {
    blobs.emplace_back(random() % width, random() % height, 1.5 + (random() % 100) / 12.0,
                       (static_cast<int>(random() % 200) - 100) * 1.0);
  }
  auto view = image.view<std::uint8_t, 1>();
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      double value = 128.0 + 20.0 * std::sin(x * 0.05) * std::cos(y * 0.07);
      for (const auto& [bx, by, sigma, amplitude] : blobs) {
        const double d2 = (x - bx) * (x - bx) + (y - by) * (y - by);
        value += amplitude * std::exp(-d2 / (2.0 * sigma * sigma));
      }
      view.pixel(static_cast<std::size_t>(x), static_cast<std::size_t>(y)) =
          static_cast<std::uint8_t>(std::clamp(value, 0.0, 255.0));
    }
  }
  return image;
}

TEST(SiftReferencePipeline, EveryStageIsInspectableAndConsistent) {
  const Image scene = texturedScene(241, 177);
  for (const SiftReferenceVariant& variant : {cudaDefaults(), vulkanDefaults()}) {
    SCOPED_TRACE(static_cast<int>(variant.api));
    SiftReferenceInspection inspection;
    const SiftDetectionResult result = SiftReferencePipeline(variant).run(scene, {}, &inspection);
    ASSERT_FALSE(result.first.empty());
    EXPECT_EQ(inspection.input.width, 241);
    std::size_t described = 0;
    for (const SiftReferenceLevel& level : inspection.levels) {
      SCOPED_TRACE(::testing::Message() << "octave " << level.octave << " level " << level.flag_level);
      const auto flagged = static_cast<std::size_t>(std::count(level.flags.begin(), level.flags.end(), 1));
      EXPECT_EQ(level.candidates.size(), flagged);
      EXPECT_EQ(level.refined.size(), level.candidates.size());
      const auto accepted = static_cast<std::size_t>(
          std::count_if(level.refined.begin(), level.refined.end(), [](const auto& r) { return r.valid == 1.0F; }));
      EXPECT_EQ(level.compact.size(), accepted);
      EXPECT_EQ(level.orientation_input.size(), 4U * level.compact.size());
      EXPECT_EQ(level.orientation_counts.size(), level.compact.size());
      EXPECT_EQ(level.jobs.size(), 4U * level.compact.size());
      EXPECT_EQ(level.descriptors.size(), 128U * level.descriptor_jobs.size());
      if (!level.compact.empty()) {
        EXPECT_EQ(level.gradient_level, level.flag_level + variant.gradient_level_offset);
        EXPECT_EQ(level.gradient_magnitude.width, level.width);
      }
      described += level.descriptor_jobs.size();
    }
    EXPECT_LE(result.first.size(), described);
    if (variant.api == base::gpu::GpuExecutionApi::Cuda) {
      EXPECT_EQ(described, result.first.size());
      EXPECT_EQ(inspection.selected.size(), result.first.size());
    }
  }
}

TEST(SiftReferencePipeline, BothEmissionOrdersFindTheSameKeypoints) {
  const Image scene = texturedScene(180, 150);
  SiftKeypointsDetectorConfig stable;
  stable.diagnostic_emission = SiftEmissionOrder::StableSourceRaster;
  for (const bool cuda : {true, false}) {
    SiftReferenceInspection legacy_inspection;
    SiftReferenceInspection stable_inspection;
    SiftReferencePipeline(cuda ? cudaDefaults() : vulkanDefaults()).run(scene, {}, &legacy_inspection);
    SiftReferencePipeline(cuda ? cudaSiftReferenceVariant(stable) : vulkanSiftReferenceVariant(stable, false))
        .run(scene, {}, &stable_inspection);
    ASSERT_EQ(legacy_inspection.levels.size(), stable_inspection.levels.size());
    for (std::size_t i = 0; i < legacy_inspection.levels.size(); ++i) {
      const auto sorted = [](std::vector<keypoints_detector::RefinedRecord> records) {
        std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
          return std::tie(a.y, a.x, a.sigma) < std::tie(b.y, b.x, b.sigma);
        });
        return records;
      };
      const auto a = sorted(legacy_inspection.levels[i].compact);
      const auto b = sorted(stable_inspection.levels[i].compact);
      ASSERT_EQ(a.size(), b.size());
      for (std::size_t k = 0; k < a.size(); ++k) {
        EXPECT_EQ(std::memcmp(&a[k], &b[k], sizeof(a[k])), 0);
      }
    }
  }
}

TEST(SiftReferencePipeline, AGray32fImageGivesWhatItsGray8ImageGives) {
  const Image scene = texturedScene(130, 97);
  const SiftReferencePipeline pipeline(cudaDefaults());
  const SiftDetectionResult a = pipeline.run(scene);
  const SiftDetectionResult b = pipeline.run(testing::toGray32f(scene));
  ASSERT_EQ(a.first.size(), b.first.size());
  EXPECT_EQ(std::memcmp(a.first.data(), b.first.data(), a.first.size() * sizeof(SiftKeypoint)), 0);
  EXPECT_EQ(a.second, b.second);
}

TEST(SiftReferencePipeline, TheBudgetFollowsTheDensityLimit) {
  const Image scene = texturedScene(241, 177);
  SiftKeypointsDetectorConfig config;
  config.keypoints_per_megapixel = 1000;  // 241 * 177 / 1e6 * 1000 = 42.66 -> 43
  for (const bool cuda : {true, false}) {
    SiftReferenceInspection inspection;
    const SiftReferenceVariant variant = cuda ? cudaSiftReferenceVariant(config) : vulkanSiftReferenceVariant(config, false);
    const SiftDetectionResult result = SiftReferencePipeline(variant).run(scene, {}, &inspection);
    EXPECT_EQ(inspection.budget, 43);
    ASSERT_GT(inspection.selection_rows, 43U);
    EXPECT_EQ(result.first.size(), 43U);
  }
  // A 10 x 10 image: llround(0.06) = 0; the CUDA order returns nothing, the Vulkan order keeps at least 1.
  const Image small = texturedScene(10, 10);
  SiftReferenceInspection cuda_inspection;
  EXPECT_TRUE(SiftReferencePipeline(cudaDefaults()).run(small, {}, &cuda_inspection).first.empty());
  EXPECT_EQ(cuda_inspection.budget, 0);
  SiftReferenceInspection vulkan_inspection;
  SiftReferencePipeline(vulkanDefaults()).run(small, {}, &vulkan_inspection);
  EXPECT_EQ(vulkan_inspection.budget, 1);
}

TEST(SiftReferencePipeline, MasksDropIgnoredKeypointsAndServePeopleFirst) {
  const Image scene = texturedScene(241, 177);
  Image ignored(241, 177, PixelFormat::Gray8);
  Image people(241, 177, PixelFormat::Gray8);
  for (std::size_t y = 0; y < 177; ++y) {
    for (std::size_t x = 0; x < 241; ++x) {
      ignored.view<std::uint8_t, 1>().pixel(x, y) = x < 80 ? 255 : 0;
      people.view<std::uint8_t, 1>().pixel(x, y) = y >= 60 ? 255 : 0;
    }
  }
  SiftKeypointsDetectorConfig config;
  config.keypoints_per_megapixel = 1000;
  for (const bool cuda : {true, false}) {
    SCOPED_TRACE(cuda);
    const SiftReferenceVariant variant = cuda ? cudaSiftReferenceVariant(config) : vulkanSiftReferenceVariant(config, false);
    SiftDetectionRegion region;
    region.ignored = &ignored;
    const SiftDetectionResult kept = SiftReferencePipeline(variant).run(scene, region);
    ASSERT_FALSE(kept.first.empty());
    for (const SiftKeypoint& keypoint : kept.first) {
      EXPECT_GE(keypoint.x, 80.0F);
    }
    region.priority_membership = &people;
    // Without a budget cut every kept keypoint is there; count those on people.
    SiftReferenceVariant unlimited = variant;
    unlimited.apply_budget = false;
    const SiftDetectionResult everything = SiftReferencePipeline(unlimited).run(scene, region);
    const auto on_people = static_cast<std::size_t>(std::count_if(
        everything.first.begin(), everything.first.end(), [](const SiftKeypoint& keypoint) { return keypoint.y >= 60.0F; }));
    ASSERT_GT(on_people, 10U);
    ASSERT_LT(on_people, 43U);
    region.priority_membership = &people;
    const SiftDetectionResult served = SiftReferencePipeline(variant).run(scene, region);
    ASSERT_EQ(served.first.size(), 43U);
    EXPECT_EQ(static_cast<std::size_t>(std::count_if(served.first.begin(), served.first.end(),
                                                     [](const SiftKeypoint& keypoint) { return keypoint.y >= 60.0F; })),
              on_people);
    SiftReferenceVariant tight = variant;
    tight.keypoints_per_megapixel = 234;  // budget 10: people only
    const SiftDetectionResult only_people = SiftReferencePipeline(tight).run(scene, region);
    ASSERT_EQ(only_people.first.size(), 10U);
    for (const SiftKeypoint& keypoint : only_people.first) {
      EXPECT_GE(keypoint.y, 60.0F);
      EXPECT_GE(keypoint.x, 80.0F);
    }
  }
  Image bad = ignored;
  std::fill(bad.data(), bad.data() + bad.byteSize(), 128);
  SiftDetectionRegion bad_region;
  bad_region.ignored = &bad;
  halvestra::testing::expectRaise([&] { SiftReferencePipeline(cudaDefaults()).run(scene, bad_region); },
                                  "value == 0U || value == 255U");
}

TEST(SiftReferencePipelineSlow, TwoRunsOnAPhotoGiveIdenticalBytes) {
  const Image photo = testing::multiviewPhotoGray("fountain-p11", 4);
  SiftKeypointsDetectorConfig repeatable;
  repeatable.execution_profile = 1;
  for (const SiftReferenceVariant& variant :
       {cudaSiftReferenceVariant(repeatable), vulkanSiftReferenceVariant(SiftKeypointsDetectorConfig{}, false)}) {
    const SiftReferencePipeline pipeline(variant);
    const SiftDetectionResult first = pipeline.run(photo);
    const SiftDetectionResult second = pipeline.run(photo);
    ASSERT_EQ(first.first.size(), 944U);  // 1536 * 1024 / 1e6 * 600
    ASSERT_EQ(first.first.size(), second.first.size());
    EXPECT_EQ(std::memcmp(first.first.data(), second.first.data(), first.first.size() * sizeof(SiftKeypoint)), 0);
    EXPECT_EQ(first.second, second.second);
  }
}

}  // namespace
}  // namespace halvestra::algorithms
