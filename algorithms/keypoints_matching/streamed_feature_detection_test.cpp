// Streamed detection over an image set on the Vulkan test device: delivery order, output independent
// of worker and I/O thread counts, masks, people flags, row caps and colours, the log lines, stops and
// refused set-ups.

#include "algorithms/keypoints_matching/streamed_feature_detection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <numeric>
#include <stop_token>

#include "algorithms/keypoints_detector/testing/sift_test_images.h"
#include "algorithms/keypoints_detector/testing/vulkan_sift_test_support.h"
#include "base/parallel/exception_dispatcher.h"
#include "base/testing/failure_text.h"

namespace halvestra::algorithms {
namespace {

using base::image::Image;
using base::image::PixelFormat;
using ::testing::HasSubstr;

constexpr int kImages = 20;

// Twenty small crops of real photos, all of one size but two.
std::vector<Image> smallPhotos() {
  std::vector<Image> photos;
  for (int i = 0; i < kImages; ++i) {
    const int width = i == 7 ? 160 : 192;
    photos.push_back(testing::photoCrop(i % 2 == 0 ? "fountain-p11" : "herzjesu-p8", i % 8, 100 + 37 * i, 80 + 29 * i,
                                        width, i == 11 ? 128 : 144));
  }
  return photos;
}

std::vector<std::pair<std::int32_t, std::int32_t>> sizesOf(const std::vector<Image>& photos) {
  std::vector<std::pair<std::int32_t, std::int32_t>> sizes;
  for (const Image& photo : photos) {
    sizes.emplace_back(static_cast<std::int32_t>(photo.width()), static_cast<std::int32_t>(photo.height()));
  }
  return sizes;
}

FeatureMatchingPipelineConfig configOn(std::uint64_t device, int workers_per_device) {
  FeatureMatchingPipelineConfig config;
  config.detector.execution_profile = 1;
  config.gpu_workers.devices = {GpuWorkerDevice{base::gpu::GpuExecutionApi::Vulkan, device, "lavapipe", 1}};
  config.gpu_workers.gpu_workers_per_device = workers_per_device;
  return config;
}

struct Delivered {
  std::vector<std::size_t> order;
  std::vector<DetectedImageFeatures> features;
  std::vector<std::string> lines;
};

bool sameBytes(const DetectedImageFeatures& a, const DetectedImageFeatures& b) {
  return a.keypoints.size() == b.keypoints.size() && a.descriptors == b.descriptors &&
         a.semantic_flags == b.semantic_flags &&
         std::memcmp(a.keypoints.data(), b.keypoints.data(), a.keypoints.size() * sizeof(SiftKeypoint)) == 0;
}

class StreamedDetectionOnVulkanTest : public testing::VulkanSiftTest {
 protected:
  Delivered run(const FeatureMatchingPipelineConfig& config, std::uint64_t io_threads, std::uint64_t in_flight,
                const std::function<FeatureDetectionInput(std::size_t)>& extra = {}) {
    Delivered delivered;
    const auto source = [&](std::size_t i) {
      FeatureDetectionInput input = extra ? extra(i) : FeatureDetectionInput{};
      input.gray = photos_[i];
      input.source_bytes = 1000 + i;
      return input;
    };
    const StreamedFeatureDetectionResult result = detectFeaturesFromSource(
        sizesOf(photos_), source,
        [&](std::size_t i, DetectedImageFeatures features) {
          delivered.order.push_back(i);
          delivered.features.push_back(std::move(features));
        },
        config, [&](const std::string& line) { delivered.lines.push_back(line); }, io_threads, in_flight);
    EXPECT_EQ(result.io_source_bytes, 1000U * kImages + kImages * (kImages - 1) / 2);
    EXPECT_EQ(result.keypoint_counts.size(), static_cast<std::size_t>(kImages));
    std::uint64_t pixels = 0;
    for (const auto& worker : result.workers) {
      pixels += worker.completed_work_units;
    }
    EXPECT_EQ(pixels, 192U * 144U * 18U + 160U * 144U + 192U * 128U);
    return delivered;
  }

  std::vector<Image> photos_ = smallPhotos();
};

TEST_F(StreamedDetectionOnVulkanTest, DeliversInOrderWhateverTheWorkersAndThreads) {
  const Delivered base_run = run(configOn(deviceIndex(), 1), 1, 3);
  std::vector<std::size_t> expected_order(kImages);
  std::iota(expected_order.begin(), expected_order.end(), std::size_t{0});
  EXPECT_EQ(base_run.order, expected_order);
  for (const DetectedImageFeatures& features : base_run.features) {
    EXPECT_GT(features.keypoints.size(), 0U);
  }
  for (const auto& [workers, io_threads] : {std::pair{2, 1}, std::pair{1, 4}, std::pair{2, 4}}) {
    SCOPED_TRACE(::testing::Message() << workers << " workers, " << io_threads << " I/O threads");
    const Delivered other = run(configOn(deviceIndex(), workers), static_cast<std::uint64_t>(io_threads), 6);
    EXPECT_EQ(other.order, expected_order);
    for (int i = 0; i < kImages; ++i) {
      EXPECT_TRUE(sameBytes(base_run.features[static_cast<std::size_t>(i)], other.features[static_cast<std::size_t>(i)]))
          << i;
    }
  }
  // Start line, one line per image, the device summary, the done line.
  ASSERT_EQ(base_run.lines.size(), static_cast<std::size_t>(kImages) + 3U);
  EXPECT_THAT(base_run.lines.front(),
              HasSubstr("stage=streamed_detection start images=20 seed=2391 detector_profile=repeatable_native_v1 "
                        "detector_emission=1 detector_histogram=2 io_threads_hint=1 max_in_flight=3 gpu_workers=1"));
  EXPECT_THAT(base_run.lines.front(), HasSubstr("detector_output_row_bytes=292"));
  EXPECT_THAT(base_run.lines[1], HasSubstr("stage=streamed_detection image=0 worker=0 processing_width=192"));
  EXPECT_THAT(base_run.lines[kImages + 1], HasSubstr("stage=gpu_worker_summary name=detection gpu_api=vulkan"));
  EXPECT_THAT(base_run.lines.back(), HasSubstr("stage=streamed_detection done elapsed_ms="));
}

TEST_F(StreamedDetectionOnVulkanTest, MasksPeopleRowCapsAndColours) {
  FeatureMatchingPipelineConfig config = configOn(deviceIndex(), 1);
  config.detector_row_limit_by_image.assign(kImages, 5);
  config.detector_row_limit_by_image[3] = 0;
  config.require_person_classified_keypoints = true;
  config.robust_keypoint_color_provider = [](std::size_t, std::span<const SiftKeypoint> keypoints) {
    return std::vector<std::array<float, 3>>(keypoints.size(), std::array<float, 3>{0.25F, 0.5F, 0.75F});
  };
  const Delivered delivered = run(config, 2, 4, [&](std::size_t i) {
    FeatureDetectionInput input;
    const Image& photo = photos_[i];
    input.ignored_mask = std::make_shared<Image>(photo.width(), photo.height(), PixelFormat::Gray8);
    input.priority_membership_mask = std::make_shared<Image>(photo.width(), photo.height(), PixelFormat::Gray8);
    for (std::size_t y = 0; y < photo.height(); ++y) {
      for (std::size_t x = 0; x < photo.width(); ++x) {
        input.ignored_mask->data()[y * photo.width() + x] = x < 40 ? 255 : 0;
        input.priority_membership_mask->data()[y * photo.width() + x] = y < 60 ? 255 : 0;
      }
    }
    return input;
  });
  for (int i = 0; i < kImages; ++i) {
    const DetectedImageFeatures& features = delivered.features[static_cast<std::size_t>(i)];
    if (i != 3) {
      EXPECT_LE(features.keypoints.size(), 5U);
    }
    ASSERT_EQ(features.semantic_flags.size(), features.keypoints.size());
    for (std::size_t k = 0; k < features.keypoints.size(); ++k) {
      const SiftKeypoint& keypoint = features.keypoints[k];
      EXPECT_GE(keypoint.x, 40.0F);
      EXPECT_EQ(features.semantic_flags[k], keypoint.y < 60.0F ? 3U : 1U);
      EXPECT_EQ(keypoint.robustG, 0.5F);
    }
  }
  EXPECT_GT(delivered.features[3].keypoints.size(), 5U);
  const auto retained = std::count_if(delivered.lines.begin(), delivered.lines.end(), [](const std::string& line) {
    return line.rfind("stage=streamed_detection_retained_rows", 0) == 0;
  });
  EXPECT_EQ(retained, kImages);
}

TEST_F(StreamedDetectionOnVulkanTest, StopMidRunEndsWithTheCancellationError) {
  std::stop_source stop;
  FeatureMatchingPipelineConfig config = configOn(deviceIndex(), 2);
  config.gpu_workers.stop = stop.get_token();
  std::size_t progress_calls = 0;
  config.gpu_workers.progress = [&](GpuWorkerProgressStage stage, std::size_t done, std::size_t total) {
    EXPECT_EQ(stage, GpuWorkerProgressStage::Detection);
    EXPECT_EQ(total, static_cast<std::size_t>(kImages));
    ++progress_calls;
    if (done == 3) {
      stop.request_stop();
    }
  };
  std::size_t delivered = 0;
  EXPECT_EQ(halvestra::testing::thrownText<base::parallel::CooperativeCancellationError>([&] {
              detectFeaturesFromSource(
                  sizesOf(photos_), [&](std::size_t i) { return FeatureDetectionInput{photos_[i], nullptr, 0, {}, false, nullptr}; },
                  [&](std::size_t, DetectedImageFeatures) { ++delivered; }, config, {}, 2, 4);
            }),
            "processing canceled");
  EXPECT_EQ(delivered, 3U);
  EXPECT_EQ(progress_calls, 3U);
}

TEST(StreamedDetection, RefusesBadSetUpsBeforeAnyThreadStarts) {
  FeatureMatchingPipelineConfig config = configOn(0, 1);
  const auto source = [](std::size_t) -> FeatureDetectionInput { throw std::logic_error("source called"); };
  const auto sink = [](std::size_t, DetectedImageFeatures) {};
  config.deterministic_seed = 7;
  EXPECT_THAT(halvestra::testing::assertCondition([&] { detectFeaturesFromSource({{10, 10}}, source, sink, config, {}, 1, 1); }),
              HasSubstr("config.deterministic_seed == 2391U"));
  config.deterministic_seed = 2391;
  EXPECT_EQ(halvestra::testing::assertCondition([&] { detectFeaturesFromSource({{10, 0}}, source, sink, config, {}, 1, 1); }),
            "width > 0 && height > 0");
  // A stop before the call writes the start line and ends without calling the source.
  std::stop_source stop;
  stop.request_stop();
  config.gpu_workers.stop = stop.get_token();
  std::vector<std::string> lines;
  EXPECT_EQ(halvestra::testing::thrownText<base::parallel::CooperativeCancellationError>([&] {
              detectFeaturesFromSource({{10, 10}}, source, sink, config,
                                       [&](const std::string& line) { lines.push_back(line); }, 1, 1);
            }),
            "processing canceled");
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_THAT(lines[0], HasSubstr("stage=streamed_detection start images=1"));
}

TEST(StreamedDetectionValidationOnVulkanTest, StreamedSuiteRunsCleanUnderValidationLayers) {
  testing::expectSuiteCleanUnderValidationLayers("StreamedDetectionOnVulkanTest.StopMidRunEndsWithTheCancellationError");
}

}  // namespace
}  // namespace halvestra::algorithms
