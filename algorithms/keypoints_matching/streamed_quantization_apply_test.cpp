#include "algorithms/keypoints_matching/streamed_quantization_apply.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "algorithms/keypoints_detector/testing/vulkan_sift_test_support.h"
#include "algorithms/keypoints_matching/testing/stage_image_inputs.h"
#include "base/parallel/exception_dispatcher.h"
#include "base/testing/failure_text.h"

namespace halvestra::algorithms {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using halvestra::testing::thrownText;

constexpr std::size_t kImages = 12;

std::size_t countOf(std::size_t image) { return image == 5 ? 0U : 20U + 7U * image; }

// The run's images: image 5 has no keypoints; the apply list leaves image 3 out and is not ascending.
StageImageQuantizationContext runContext(const DescriptorQuantizationModel* model) {
  StageImageQuantizationContext context;
  context.model = model;
  context.apply_images = {0, 2, 1, 4, 5, 6, 7, 8, 11, 10, 9};
  for (std::size_t i = 0; i < kImages; ++i) {
    context.keypoint_counts.push_back(countOf(i));
    context.image_sizes.emplace_back(200, 200);
  }
  context.config.basic_keypoint_limit = 15;
  context.config.coarse_keypoint_limit = 40;
  context.config.fine_keypoint_limit = 1000;
  return context;
}

struct Stored {
  std::vector<std::size_t> order;
  std::vector<std::array<MatchingStageImage, 3>> stages;
  std::array<std::vector<std::size_t>, 3> counts;
};

class StreamedQuantizationApplyOnVulkanTest : public testing::VulkanSiftTest {
 protected:
  GpuWorkerExecutionConfig workers(int per_device) const {
    GpuWorkerExecutionConfig config;
    config.devices = {GpuWorkerDevice{base::gpu::GpuExecutionApi::Vulkan, deviceIndex(), "lavapipe", 1}};
    config.gpu_workers_per_device = per_device;
    return config;
  }

  static std::vector<std::uint64_t> ownersFor(const StageImageQuantizationContext& context,
                                              const GpuWorkerExecutionConfig& config) {
    std::vector<std::uint64_t> owners;
    for (std::size_t i = 0; i < context.apply_images.size(); ++i) {
      owners.push_back(i % static_cast<std::size_t>(config.gpu_workers_per_device));
    }
    return owners;
  }

  static MatchingSources sourcesInto(Stored& stored) {
    MatchingSources sources;
    sources.raw_image = [](std::size_t image) { return testing::gridSourceImage(countOf(image), false, 40 + image); };
    sources.stage_image_sink = [&stored](std::size_t image, std::array<MatchingStageImage, 3>&& stages) {
      stored.order.push_back(image);
      stored.stages.push_back(std::move(stages));
    };
    return sources;
  }

  Stored run(const StageImageQuantizationContext& context, GpuWorkerExecutionConfig config, std::size_t io_threads,
             const MatchingSources* sources = nullptr) {
    Stored stored;
    for (auto& counts : stored.counts) {
      counts.assign(kImages, 99U);
    }
    StreamedMatchingOptions options;
    options.io_threads = io_threads;
    options.maximum_in_flight_images = 3;
    runStreamedQuantizationApply(context, config, ownersFor(context, config), options,
                                 sources != nullptr ? *sources : sourcesInto(stored), stored.counts);
    return stored;
  }

  DescriptorQuantizationModel model_ = testing::identityQuantizationModel(256);
};

// Whatever the workers and loader threads, the stage images are stored in list order with the same
// contents, and the counts of every listed image are written (the unlisted image keeps its entry).
TEST_F(StreamedQuantizationApplyOnVulkanTest, StoresInListOrderWhateverTheWorkersAndThreads) {
  const StageImageQuantizationContext context = runContext(&model_);
  std::vector<std::size_t> progress;
  GpuWorkerExecutionConfig one = workers(1);
  one.progress = [&](GpuWorkerProgressStage stage, std::size_t done, std::size_t total) {
    EXPECT_EQ(stage, GpuWorkerProgressStage::Quantization);
    EXPECT_EQ(total, context.apply_images.size());
    progress.push_back(done);
  };
  const Stored reference = run(context, one, 1);
  EXPECT_EQ(reference.order, context.apply_images);
  EXPECT_EQ(progress.size(), context.apply_images.size());
  EXPECT_EQ(progress.back(), context.apply_images.size());
  for (std::size_t i = 0; i < kImages; ++i) {
    SCOPED_TRACE(i);
    if (i == 3) {
      EXPECT_EQ(reference.counts[0][i], 99U);
      continue;
    }
    EXPECT_EQ(reference.counts[0][i], std::min<std::size_t>(15, countOf(i)));
    EXPECT_EQ(reference.counts[1][i], std::min<std::size_t>(40, countOf(i)));
    EXPECT_EQ(reference.counts[2][i], countOf(i));
  }
  for (const auto& [per_device, io_threads] : std::vector<std::pair<int, std::size_t>>{{2, 1}, {1, 4}, {2, 4}}) {
    SCOPED_TRACE(per_device * 10 + static_cast<int>(io_threads));
    const Stored other = run(context, workers(per_device), io_threads);
    EXPECT_EQ(other.order, reference.order);
    EXPECT_EQ(other.counts, reference.counts);
    for (std::size_t k = 0; k < other.stages.size(); ++k) {
      for (std::size_t s = 0; s < 3; ++s) {
        EXPECT_EQ(other.stages[k][s].detector_rows, reference.stages[k][s].detector_rows);
        EXPECT_EQ(other.stages[k][s].features.descriptors_binary_packed,
                  reference.stages[k][s].features.descriptors_binary_packed);
      }
    }
  }
}

TEST_F(StreamedQuantizationApplyOnVulkanTest, FailuresEndTheRun) {
  const StageImageQuantizationContext context = runContext(&model_);
  Stored stored;
  MatchingSources failing = sourcesInto(stored);
  failing.raw_image = [](std::size_t image) {
    if (image == 7) {
      throw std::invalid_argument("unreadable feature file");
    }
    return testing::gridSourceImage(countOf(image), false, 40 + image);
  };
  EXPECT_EQ(thrownText<std::runtime_error>([&] { run(context, workers(2), 2, &failing); }),
            "quantization_apply image=7 error=unreadable feature file");

  // Without a model every worker refuses a corpus with keypoints at its start.
  EXPECT_EQ(halvestra::testing::assertCondition([&] { run(runContext(nullptr), workers(2), 2); }),
            "model!=nullptr || rows==0U");

  // A stop request mid-run ends with the cancellation error.
  std::stop_source stop;
  StageImageQuantizationContext stoppable = context;
  stoppable.stop = stop.get_token();
  GpuWorkerExecutionConfig config = workers(2);
  config.stop = stop.get_token();
  config.progress = [&](GpuWorkerProgressStage, std::size_t done, std::size_t) {
    if (done == 4) {
      stop.request_stop();
    }
  };
  std::size_t stored_before_stop = 0;
  MatchingSources counting = sourcesInto(stored);
  counting.stage_image_sink = [&](std::size_t, std::array<MatchingStageImage, 3>&&) { ++stored_before_stop; };
  EXPECT_EQ(thrownText<base::parallel::CooperativeCancellationError>([&] { run(stoppable, config, 2, &counting); }),
            "processing canceled");
  EXPECT_EQ(stored_before_stop, 4U);
}

// An empty apply list returns at once and leaves the counts alone; without a model and without
// keypoints the workers start without a workspace.
TEST_F(StreamedQuantizationApplyOnVulkanTest, EmptyListsAndEmptyCorpora) {
  StageImageQuantizationContext empty = runContext(&model_);
  empty.apply_images.clear();
  const Stored none = run(empty, workers(2), 2);
  EXPECT_TRUE(none.order.empty());
  EXPECT_EQ(none.counts[1], std::vector<std::size_t>(kImages, 99U));

  StageImageQuantizationContext no_model = runContext(nullptr);
  no_model.apply_images = {5};
  const Stored stored = run(no_model, workers(2), 2);
  EXPECT_THAT(stored.order, ElementsAre(5U));
  EXPECT_EQ(stored.counts[2][5], 0U);
}

TEST(RawFeatureForwardingTest, HandsFeaturesOverInListOrderAndPrintsItsLine) {
  std::atomic<std::uint64_t> read_bytes{0};
  MatchingSources sources;
  sources.raw_image = [&](std::size_t image) {
    read_bytes += 1000;
    return testing::gridSourceImage(image + 1, image % 2 == 0, 3);
  };
  sources.source_read_bytes = [&] { return read_bytes.load(); };
  StreamedMatchingOptions options;
  options.io_threads = 16;
  options.maximum_in_flight_images = 32;
  const std::vector<std::uint64_t> images = {4, 1, 9, 0};
  std::vector<std::uint64_t> order;
  ::testing::internal::CaptureStdout();
  forwardRawFeatures("quantization_sample_io", images, sources, options, {}, [&](std::uint64_t image, MatchingSourceImage&& f) {
    EXPECT_EQ(f.keypoints.size(), image + 1);
    order.push_back(image);
  });
  const std::string line = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(order, images);
  // 18 keypoints, 18 rows and 5 + 1 + 1 flag words (images 4 and 0 are flagged).
  EXPECT_THAT(line, HasSubstr("stage=quantization_sample_io images=4 io_threads_hint=16 effective_io_threads=4 "
                              "maximum_in_flight=4 io_payload_bytes=" +
                              std::to_string(18 * 36 + 18 * 256 + 6 * 4) + " encoded_source_read_bytes=4000 "));
  EXPECT_THAT(line, HasSubstr(" io_payload_definition=decoded_feature_rows_excludes_codec_metadata "));

  sources.source_read_bytes = {};
  ::testing::internal::CaptureStdout();
  forwardRawFeatures("quantization_sample_io", {}, sources, options, {}, [](std::uint64_t, MatchingSourceImage&&) {});
  EXPECT_THAT(::testing::internal::GetCapturedStdout(),
              HasSubstr("images=0 io_threads_hint=16 effective_io_threads=0 maximum_in_flight=0 io_payload_bytes=0 "
                        "encoded_source_read_bytes=0 encoded_source_mb_s=0 "));

  sources.raw_image = [](std::size_t image) -> MatchingSourceImage {
    throw std::runtime_error("gone " + std::to_string(image));
  };
  EXPECT_EQ(thrownText<std::runtime_error>([&] {
              forwardRawFeatures("quantization_sample_io", {2}, sources, options, {},
                                 [](std::uint64_t, MatchingSourceImage&&) {});
            }),
            "quantization_sample_io raw image=2 error=gone 2");
}

TEST(RawFeatureForwardingTest, TrainingSampleConsumerWalksThePlanOnce) {
  const std::vector<std::size_t> counts = {3, 0, 4};
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> plan = {{0, 0}, {0, 2}, {2, 1}, {2, 3}};
  RawTrainingSampleConsumer consumer(counts, plan);
  EXPECT_THAT(consumer.images(), ElementsAre(0U, 2U));
  const MatchingSourceImage first = testing::gridSourceImage(3, false, 1);
  const MatchingSourceImage third = testing::gridSourceImage(4, false, 2);
  consumer(0, MatchingSourceImage(first));
  consumer(2, MatchingSourceImage(third));
  EXPECT_THAT(consumer.sample(), ElementsAre(first.descriptors[0], first.descriptors[2], third.descriptors[1],
                                             third.descriptors[3]));

  RawTrainingSampleConsumer short_rows(counts, plan);
  EXPECT_EQ(halvestra::testing::assertCondition([&] { short_rows(0, testing::gridSourceImage(2, false, 1)); }),
            "image.descriptors.size()==counts.at(id)");
  EXPECT_TRUE(short_rows.sample().empty());
}

}  // namespace
}  // namespace halvestra::algorithms
