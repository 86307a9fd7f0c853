// The detector front end: the tile plan, seam ownership, the merge and the image-level limit over a
// scripted back end, then on the Vulkan back end (a small image, and a slow 6000 x 4000 mosaic).

#include "algorithms/keypoints_detector/sift_keypoints_detector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <tuple>

#include "algorithms/keypoints_detector/testing/sift_test_images.h"
#include "algorithms/keypoints_detector/testing/vulkan_sift_test_support.h"
#include "base/gpu/libgpu/gpu_test_support.h"
#include "base/testing/failure_text.h"

namespace halvestra::algorithms {
namespace {

using base::image::Image;
using base::image::PixelFormat;
using halvestra::testing::assertCondition;
using halvestra::testing::assertMessage;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(SiftTilePlan, AxesFollowTheWorkedExamples) {
  using Span = SiftImageTileSpan;
  EXPECT_THAT(planTileAxis(1), ElementsAre(Span{0, 1}));
  EXPECT_THAT(planTileAxis(3072), ElementsAre(Span{0, 3072}));
  EXPECT_THAT(planTileAxis(3073), ElementsAre(Span{0, 1665}, Span{1409, 1664}));
  EXPECT_THAT(planTileAxis(5888), ElementsAre(Span{0, 3072}, Span{2816, 3072}));
  EXPECT_THAT(planTileAxis(6000), ElementsAre(Span{0, 2171}, Span{1915, 2171}, Span{3830, 2170}));
  EXPECT_THAT(planTileAxis(12000), ElementsAre(Span{0, 2605}, Span{2349, 2605}, Span{4698, 2605}, Span{7047, 2605},
                                               Span{9396, 2604}));
  EXPECT_EQ(assertCondition([] { planTileAxis(0); }), "image_extent > 0U && kSiftImageTileOverlap < kSiftImageTileSize");
}

TEST(SiftTilePlan, SeamsLieInTheMiddleOfEachOverlap) {
  SiftImageTilePlan plan;
  plan.horizontal = planTileAxis(3073);
  plan.vertical = planTileAxis(2000);
  // Global column 1536.9 is local 1536.9 in the left tile and 127.9 in the right one.
  EXPECT_TRUE(siftImageTileOwnsLocalCoordinate(plan, 0, 0, 1536.9F, 10.0F));
  EXPECT_FALSE(siftImageTileOwnsLocalCoordinate(plan, 1, 0, 1536.9F - 1409.0F, 10.0F));
  EXPECT_FALSE(siftImageTileOwnsLocalCoordinate(plan, 0, 0, 1537.0F, 10.0F));
  EXPECT_TRUE(siftImageTileOwnsLocalCoordinate(plan, 1, 0, 128.0F, 10.0F));
  // Image borders are owned up to the edge.
  EXPECT_TRUE(siftImageTileOwnsLocalCoordinate(plan, 0, 0, 0.0F, 1999.5F));
  EXPECT_TRUE(siftImageTileOwnsLocalCoordinate(plan, 1, 0, 1663.9F, 0.0F));
  EXPECT_THAT(assertCondition([&] { siftImageTileOwnsLocalCoordinate(plan, 2, 0, 1.0F, 1.0F); }),
              HasSubstr("tile_column < plan.horizontal.size()"));
  EXPECT_THAT(assertCondition([&] { siftImageTileOwnsLocalCoordinate(plan, 1, 0, 1664.0F, 1.0F); }),
              HasSubstr("local_x < static_cast<float>(horizontal.extent)"));
}

TEST(SiftTilePlan, CopiesTileRectangles) {
  Image image(7, 5, PixelFormat::Gray8);
  for (std::size_t i = 0; i < image.byteSize(); ++i) {
    image.data()[i] = static_cast<std::uint8_t>(i);
  }
  Image tile;
  copyImageTile(image, SiftImageTileSpan{2, 3}, SiftImageTileSpan{1, 2}, tile);
  ASSERT_EQ(tile.width(), 3U);
  ASSERT_EQ(tile.height(), 2U);
  EXPECT_THAT(std::vector<std::uint8_t>(tile.data(), tile.data() + 6), ElementsAre(9, 10, 11, 16, 17, 18));
  EXPECT_THAT(assertCondition([&] { copyImageTile(image, SiftImageTileSpan{5, 3}, SiftImageTileSpan{0, 1}, tile); }),
              HasSubstr("horizontal.offset <= image.width() - horizontal.extent"));
}

// A back end that finds scripted whole-image keypoints: every one inside the tile it is given, in
// tile coordinates, each with a descriptor naming it.
class ScriptedBackend : public SiftDetectorBackend {
 public:
  explicit ScriptedBackend(std::vector<SiftKeypoint> keypoints) : keypoints_(std::move(keypoints)) {}
  void configure(const SiftKeypointsDetectorConfig&) override {}
  void preallocate(std::size_t max_width, std::size_t max_height) override {
    preallocated.emplace_back(max_width, max_height);
  }
  SiftDetectionResult detect(const Image& image, SiftDetectionRegion region) override {
    tiles.emplace_back(region.offset_x, region.offset_y, image.width(), image.height());
    SiftDetectionResult result;
    for (std::size_t i = 0; i < keypoints_.size(); ++i) {
      SiftKeypoint keypoint = keypoints_[i];
      keypoint.x -= static_cast<float>(region.offset_x);
      keypoint.y -= static_cast<float>(region.offset_y);
      if (keypoint.x >= 0.0F && keypoint.y >= 0.0F && keypoint.x < static_cast<float>(image.width()) &&
          keypoint.y < static_cast<float>(image.height())) {
        result.first.push_back(keypoint);
        SiftDescriptor descriptor{};
        descriptor[0] = static_cast<std::uint16_t>(i);
        result.second.push_back(descriptor);
      }
    }
    return result;
  }

  std::vector<std::pair<std::size_t, std::size_t>> preallocated;
  std::vector<std::tuple<std::size_t, std::size_t, std::size_t, std::size_t>> tiles;

 private:
  std::vector<SiftKeypoint> keypoints_;
};

SiftKeypoint keypointAt(float x, float y, float scale = 2.0F, float response = 1.0F) {
  SiftKeypoint keypoint;
  keypoint.x = x;
  keypoint.y = y;
  keypoint.scale = scale;
  keypoint.response = response;
  return keypoint;
}

struct ScriptedDetector {
  ScriptedBackend* backend = nullptr;
  std::unique_ptr<SiftKeypointsDetector> detector;
};

ScriptedDetector scriptedDetector(const SiftKeypointsDetectorConfig& config, std::vector<SiftKeypoint> keypoints) {
  auto backend = std::make_unique<ScriptedBackend>(std::move(keypoints));
  ScriptedDetector made;
  made.backend = backend.get();
  made.detector = std::make_unique<SiftKeypointsDetector>(config, base::gpu::GpuExecutionApi::Vulkan, std::move(backend));
  return made;
}

TEST(SiftKeypointsDetectorTiles, EveryOverlapKeypointIsKeptByExactlyOneTile) {
  // Found by both tiles: 1536.9 (left owns it; the right tile sees it at local 127.9, inside its
  // margin) and 1537.0 (right owns it at local 128.0).
  ScriptedDetector scripted = scriptedDetector(
      SiftKeypointsDetectorConfig{}, {keypointAt(100.0F, 50.0F), keypointAt(1536.9F, 60.0F), keypointAt(1537.0F, 70.0F),
                                      keypointAt(3000.0F, 1999.0F)});
  scripted.detector->preallocate(4000, 2500);
  EXPECT_THAT(scripted.backend->preallocated, ElementsAre(std::pair<std::size_t, std::size_t>{3072, 2500}));
  const Image image(3073, 2000, PixelFormat::Gray8);
  const SiftDetectionResult result = scripted.detector->detect(image, nullptr, nullptr);
  EXPECT_THAT(scripted.backend->tiles,
              ElementsAre(std::tuple<std::size_t, std::size_t, std::size_t, std::size_t>{0, 0, 1665, 2000},
                          std::tuple<std::size_t, std::size_t, std::size_t, std::size_t>{1409, 0, 1664, 2000}));
  ASSERT_EQ(result.first.size(), 4U);
  std::vector<std::uint16_t> names;
  for (const SiftDescriptor& descriptor : result.second) {
    names.push_back(descriptor[0]);
  }
  // Tile order: the left tile's own keypoints, then the right tile's.
  EXPECT_THAT(names, ElementsAre(0, 1, 2, 3));
  EXPECT_FLOAT_EQ(result.first[2].x, 1537.0F);
  const SiftDetectionStats& stats = scripted.detector->lastDetectionStats();
  EXPECT_EQ(stats.tile_count, 2U);
  EXPECT_EQ(stats.tile_keypoints_detected, 6U);
  EXPECT_EQ(stats.overlap_keypoints_rejected, 2U);
  EXPECT_EQ(stats.merged_keypoints_before_limit, 4U);
  EXPECT_EQ(stats.post_merge_keypoints_rejected, 0U);
}

TEST(SiftKeypointsDetectorTiles, ImageLimitCutsTheMergedKeypointsPeopleFirst) {
  SiftKeypointsDetectorConfig config;
  config.max_keypoints = 12;  // the image's limit and each tile's
  std::vector<SiftKeypoint> keypoints;
  for (int i = 0; i < 24; ++i) {
    const float column = static_cast<float>(i % 12);
    keypoints.push_back(keypointAt((i < 12 ? 50.0F : 2200.0F) + 140.0F * column, 40.0F + 230.0F * column));
  }
  ScriptedDetector scripted = scriptedDetector(config, keypoints);
  scripted.detector->preallocate(4000, 3000);
  const Image image(4000, 3000, PixelFormat::Gray8);
  Image people(4000, 3000, PixelFormat::Gray8);
  // Keypoints 18 .. 23 stand on people.
  for (int i = 18; i < 24; ++i) {
    const auto x = static_cast<std::size_t>(keypoints[static_cast<std::size_t>(i)].x);
    const auto y = static_cast<std::size_t>(keypoints[static_cast<std::size_t>(i)].y);
    people.data()[y * 4000 + x] = 255;
  }
  const SiftDetectionResult limited = scripted.detector->detect(image, nullptr, &people);
  ASSERT_EQ(limited.first.size(), 12U);
  std::set<std::uint16_t> names;
  for (const SiftDescriptor& descriptor : limited.second) {
    names.insert(descriptor[0]);
  }
  for (std::uint16_t person = 18; person < 24; ++person) {
    EXPECT_TRUE(names.count(person)) << person;
  }
  const SiftDetectionStats& stats = scripted.detector->lastDetectionStats();
  EXPECT_EQ(stats.tile_count, 2U);
  EXPECT_EQ(stats.merged_keypoints_before_limit, 24U);
  EXPECT_EQ(stats.post_merge_keypoints_rejected, 12U);
}

TEST(SiftKeypointsDetectorTiles, OneTileImagesPassThroughUnchanged) {
  SiftKeypointsDetectorConfig config;
  config.max_keypoints = 1;  // the front end applies no limit of its own to a one-tile image
  ScriptedDetector scripted = scriptedDetector(config, {keypointAt(3071.5F, 0.5F), keypointAt(1.0F, 3071.0F)});
  scripted.detector->preallocate(3072, 3072);
  const SiftDetectionResult result = scripted.detector->detect(Image(3072, 3072, PixelFormat::Gray8), nullptr, nullptr);
  EXPECT_EQ(result.first.size(), 2U);
  const SiftDetectionStats& stats = scripted.detector->lastDetectionStats();
  EXPECT_EQ(stats.tile_count, 1U);
  EXPECT_EQ(stats.tile_keypoints_detected, 2U);
  EXPECT_EQ(stats.merged_keypoints_before_limit, 2U);
  EXPECT_EQ(stats.overlap_keypoints_rejected + stats.post_merge_keypoints_rejected, 0U);
}

TEST(SiftKeypointsDetectorTiles, RefusesCallsOutsideItsContract) {
  ScriptedDetector scripted = scriptedDetector(SiftKeypointsDetectorConfig{}, {keypointAt(5.0F, 5.0F)});
  const Image image(100, 80, PixelFormat::Gray8);
  EXPECT_THAT(assertCondition([&] { scripted.detector->detect(image, nullptr, nullptr); }),
              HasSubstr("impl_->preallocated"));
  EXPECT_EQ(assertCondition([&] { scripted.detector->preallocate(0, 10); }), "max_width > 0U && max_height > 0U");
  scripted.detector->preallocate(99, 80);
  EXPECT_THAT(assertCondition([&] { scripted.detector->detect(image, nullptr, nullptr); }),
              HasSubstr("image.width() <= impl_->requested_max_width"));
  scripted.detector->preallocate(100, 80);
  const Image small_mask(50, 80, PixelFormat::Gray8);
  EXPECT_THAT(assertCondition([&] { scripted.detector->detect(image, nullptr, &small_mask); }),
              HasSubstr("priority_membership_mask->width() == image.width()"));
  EXPECT_EQ(scripted.detector->detect(image, nullptr, nullptr).first.size(), 1U);
}

TEST(SiftKeypointsDetectorBackends, CudaFailsWithTheRuntimesTextWithoutADriverAndOtherApisAreRefused) {
  if (!halvestra::testing::cudaDriverPresent()) {
    SiftKeypointsDetector detector(SiftKeypointsDetectorConfig{}, base::gpu::GpuExecutionApi::Cuda);
    // The back end is sized for one tile of at most 3072 x 3072 pixels.
    EXPECT_THAT(halvestra::testing::thrownText<std::runtime_error>([&] { detector.preallocate(4000, 3000); }),
                StartsWith("CudaDeviceBuffer[input_u8] ensure(9216000 bytes) failed: "));
    // The failed preallocation leaves the detector unable to detect, with a clear failure.
    const Image image(64, 48, PixelFormat::Gray8);
    EXPECT_THROW(detector.detect(image, nullptr, nullptr), base::rassert::RuntimeAssertError);
  }
  EXPECT_THAT(assertMessage([] { createBackend(static_cast<base::gpu::GpuExecutionApi>(7)); }),
              HasSubstr("SiftKeypointsDetector received an invalid GPU API"));
}

class SiftKeypointsDetectorOnVulkanTest : public testing::VulkanSiftTest {};

TEST_F(SiftKeypointsDetectorOnVulkanTest, DetectsWithTheVulkanBackEnd) {
  const Image photo = testing::photoCrop("fountain-p11", 4, 300, 200, 640, 480);
  SiftKeypointsDetector detector(SiftKeypointsDetectorConfig{}, base::gpu::GpuExecutionApi::Vulkan);
  detector.preallocate(1024, 768);
  const SiftDetectionResult result = detector.detect(photo, nullptr, nullptr);
  EXPECT_EQ(static_cast<std::int64_t>(result.first.size()),
            effectiveKeypointLimit(SiftKeypointsDetectorConfig{}, photo.width(), photo.height()));
  EXPECT_EQ(result.first.size(), result.second.size());
  EXPECT_EQ(detector.lastDetectionStats().tile_count, 1U);
}

// A 6000 x 4000 mosaic of real photos: six tiles, and no keypoint twice however the seams cut it.
TEST_F(SiftKeypointsDetectorOnVulkanTest, SlowMosaicOfPhotosIsTiledWithoutDuplicates) {
  constexpr std::size_t kWidth = 6000;
  constexpr std::size_t kHeight = 4000;
  Image mosaic(kWidth, kHeight, PixelFormat::Gray8);
  int photo_index = 0;
  for (std::size_t top = 0; top < kHeight; top += 1024) {
    for (std::size_t left = 0; left < kWidth; left += 1536) {
      const Image photo = testing::multiviewPhotoGray(photo_index % 2 == 0 ? "fountain-p11" : "herzjesu-p8",
                                                      photo_index % 8);
      ++photo_index;
      for (std::size_t y = 0; y < 1024 && top + y < kHeight; ++y) {
        const std::size_t columns = std::min<std::size_t>(1536, kWidth - left);
        std::copy_n(photo.data() + y * 1536, columns, mosaic.data() + (top + y) * kWidth + left);
      }
    }
  }
  SiftKeypointsDetector detector(SiftKeypointsDetectorConfig{}, base::gpu::GpuExecutionApi::Vulkan);
  detector.preallocate(kWidth, kHeight);
  const SiftDetectionResult result = detector.detect(mosaic, nullptr, nullptr);
  const SiftDetectionStats& stats = detector.lastDetectionStats();
  EXPECT_EQ(stats.tile_count, 6U);
  EXPECT_GT(stats.overlap_keypoints_rejected, 0U);
  EXPECT_LE(static_cast<std::int64_t>(result.first.size()),
            effectiveKeypointLimit(SiftKeypointsDetectorConfig{}, kWidth, kHeight));
  // The seams: the next tile's offset plus half the overlap.
  const auto seams = [](std::size_t extent) {
    std::vector<float> positions;
    const std::vector<SiftImageTileSpan> spans = planTileAxis(extent);
    for (std::size_t i = 1; i < spans.size(); ++i) {
      positions.push_back(static_cast<float>(spans[i].offset + kSiftImageTileOverlap / 2U));
    }
    return positions;
  };
  const std::vector<float> column_seams = seams(kWidth);
  const std::vector<float> row_seams = seams(kHeight);
  ASSERT_EQ(column_seams.size() * row_seams.size(), 2U);
  const auto owner = [&](const SiftKeypoint& keypoint) {
    const auto column = std::count_if(column_seams.begin(), column_seams.end(), [&](float s) { return keypoint.x >= s; });
    const auto row = std::count_if(row_seams.begin(), row_seams.end(), [&](float s) { return keypoint.y >= s; });
    return std::pair{column, row};
  };
  // Two tiles see the same structure near a seam; a keypoint of one tile and one of another within
  // half a pixel, with the same octave, scale and orientation, would be one keypoint found twice.
  std::map<std::tuple<int, int>, std::vector<const SiftKeypoint*>> cells;
  for (const SiftKeypoint& keypoint : result.first) {
    cells[{static_cast<int>(keypoint.x), static_cast<int>(keypoint.y)}].push_back(&keypoint);
  }
  std::size_t near_seam = 0;
  std::size_t duplicates = 0;
  for (const SiftKeypoint& keypoint : result.first) {
    const bool by_seam =
        std::any_of(column_seams.begin(), column_seams.end(), [&](float s) { return std::fabs(keypoint.x - s) < 8.0F; }) ||
        std::any_of(row_seams.begin(), row_seams.end(), [&](float s) { return std::fabs(keypoint.y - s) < 8.0F; });
    near_seam += by_seam ? 1U : 0U;
    for (int dy = -1; dy <= 1; ++dy) {
      for (int dx = -1; dx <= 1; ++dx) {
        const auto found = cells.find({static_cast<int>(keypoint.x) + dx, static_cast<int>(keypoint.y) + dy});
        if (found == cells.end()) {
          continue;
        }
        for (const SiftKeypoint* other : found->second) {
          if (owner(*other) != owner(keypoint) && other->octave == keypoint.octave &&
              std::fabs(other->x - keypoint.x) < 0.5F && std::fabs(other->y - keypoint.y) < 0.5F &&
              std::fabs(other->scale - keypoint.scale) < 0.05F &&
              std::fabs(other->orientation - keypoint.orientation) < 1.0F) {
            ++duplicates;
          }
        }
      }
    }
  }
  EXPECT_GT(near_seam, 10U);
  EXPECT_EQ(duplicates, 0U);
}

TEST(SiftKeypointsDetectorValidationOnVulkanTest, DetectorSuiteRunsCleanUnderValidationLayers) {
  testing::expectSuiteCleanUnderValidationLayers("SiftKeypointsDetectorOnVulkanTest.DetectsWithTheVulkanBackEnd");
}

}  // namespace
}  // namespace halvestra::algorithms
