#include "algorithms/keypoints_matching/stage_image_quantization.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "algorithms/keypoints_matching/testing/stage_image_inputs.h"
#include "base/image/keypoint_semantic_flags.h"
#include "base/parallel/exception_dispatcher.h"
#include "base/testing/failure_text.h"

namespace halvestra::algorithms {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using halvestra::testing::assertCondition;

DescriptorQuantizationModel identityModel(std::int32_t bits) { return testing::identityQuantizationModel(bits); }

MatchingSourceImage sourceImage(std::size_t count, bool flagged, std::uint32_t seed) {
  return testing::gridSourceImage(count, flagged, seed);
}

StageImageQuantizationContext contextFor(const DescriptorQuantizationModel* model, std::size_t count) {
  StageImageQuantizationContext context;
  context.model = model;
  context.apply_images = {2, 0};
  context.keypoint_counts = {count, 0, count};
  context.image_sizes = {{200, 200}, {1, 1}, {200, 200}};
  context.config.basic_keypoint_limit = 10;
  context.config.coarse_keypoint_limit = 30;
  context.config.fine_keypoint_limit = 1000;
  return context;
}

// Each stage holds its budget's selection, in detector rows, with the codes of its own width: the 128-bit
// basic codes are the model's additional rows, the 256-bit codes its primary rows.
TEST(StageImageQuantizationTest, StagesHoldTheirSelectionWithTheirOwnCodeWidth) {
  const DescriptorQuantizationModel model = identityModel(256);
  const DescriptorQuantizationApplyWorkspace workspace(model, 60, base::gpu::GpuExecutionApi::Vulkan);
  const StageImageQuantizationContext context = contextFor(&model, 60);
  const MatchingSourceImage image = sourceImage(60, false, 7);
  const QuantizedDescriptorSet all = workspace.apply(image.descriptors);
  const std::array<MatchingStageImage, 3> stages = quantizeMatchingStageImages(context, 0, image, &workspace);
  const std::array<std::size_t, 3> sizes = {10, 30, 60};
  const std::array<std::int32_t, 3> bits = {128, 256, 256};
  for (std::size_t s = 0; s < 3; ++s) {
    SCOPED_TRACE(s);
    const MatchingStageImage& stage = stages[s];
    EXPECT_EQ(stage.features.image_index, 2U);
    EXPECT_EQ(stage.features.width, 200);
    EXPECT_EQ(stage.features.descriptor_bit_count, bits[s]);
    ASSERT_EQ(stage.detector_rows.size(), sizes[s]);
    ASSERT_EQ(stage.features.keypoints.size(), sizes[s]);
    EXPECT_EQ(stage.features.descriptorCount(), sizes[s]);
    EXPECT_THAT(stage.features.semantic_flags, IsEmpty());
    for (std::size_t k = 0; k < sizes[s]; ++k) {
      const std::size_t row = stage.detector_rows[k];
      EXPECT_EQ(stage.features.keypoints[k].x, image.keypoints.at(row).x);
      EXPECT_EQ(stage.features.descriptors_binary_packed[k],
                s == 0 ? all.additional_codes.at(row) : all.primary_codes.at(row));
    }
  }
}

TEST(StageImageQuantizationTest, CoarseOnlyRunsFillOnlyTheCoarseImage) {
  const DescriptorQuantizationModel model = identityModel(256);
  const DescriptorQuantizationApplyWorkspace workspace(model, 60, base::gpu::GpuExecutionApi::Vulkan);
  StageImageQuantizationContext context = contextFor(&model, 60);
  context.coarse_stage_only = true;
  const std::array<MatchingStageImage, 3> stages =
      quantizeMatchingStageImages(context, 0, sourceImage(60, false, 7), &workspace);
  EXPECT_THAT(stages[0].detector_rows, IsEmpty());
  EXPECT_EQ(stages[0].features.descriptor_bit_count, 0);
  EXPECT_EQ(stages[1].detector_rows.size(), 30U);
  EXPECT_THAT(stages[2].detector_rows, IsEmpty());
  EXPECT_EQ(stages[2].features.descriptor_bit_count, 0);
}

// People first: one quota line per stage; the person keypoints fill the small budgets first.
TEST(StageImageQuantizationTest, PeopleFirstQuotaLinePerStage) {
  const DescriptorQuantizationModel model = identityModel(256);
  const DescriptorQuantizationApplyWorkspace workspace(model, 60, base::gpu::GpuExecutionApi::Vulkan);
  StageImageQuantizationContext context = contextFor(&model, 60);
  const MatchingSourceImage image = sourceImage(60, true, 9);
  ::testing::internal::CaptureStdout();
  const std::array<MatchingStageImage, 3> plain = quantizeMatchingStageImages(context, 0, image, &workspace);
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), ::testing::Not(HasSubstr("matching_people_first_quota")));
  context.config.priority_required_flags = base::kKeypointPerson | base::kKeypointPersonClassified;
  ::testing::internal::CaptureStdout();
  const std::array<MatchingStageImage, 3> stages = quantizeMatchingStageImages(context, 0, image, &workspace);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("stage=matching_people_first_quota image=2 matching_stage=0 budget=10 person_selected=10 "
                             "background_selected=0 policy=person_then_background_same_spatial_selector seed=2391\n"));
  EXPECT_THAT(out, HasSubstr("stage=matching_people_first_quota image=2 matching_stage=1 budget=30 person_selected=20 "
                             "background_selected=10 policy=person_then_background_same_spatial_selector seed=2391\n"));
  EXPECT_THAT(out, HasSubstr("stage=matching_people_first_quota image=2 matching_stage=2 budget=1000 person_selected=20 "
                             "background_selected=40 policy=person_then_background_same_spatial_selector seed=2391\n"));
  for (const std::uint32_t word : stages[0].features.semantic_flags) {
    EXPECT_EQ(word, base::kKeypointPerson | base::kKeypointPersonClassified);
  }
  EXPECT_EQ(stages[2].features.semantic_flags.size(), 60U);
  EXPECT_EQ(plain[2].detector_rows, stages[2].detector_rows);
}

TEST(StageImageQuantizationTest, RefusedInputs) {
  const DescriptorQuantizationModel model = identityModel(256);
  const DescriptorQuantizationApplyWorkspace workspace(model, 60, base::gpu::GpuExecutionApi::Vulkan);
  const StageImageQuantizationContext context = contextFor(&model, 60);

  EXPECT_EQ(assertCondition([&] { quantizeMatchingStageImages(context, 0, sourceImage(59, false, 1), &workspace); }),
            "image.keypoints.size()==counts.at(id) && image.descriptors.size()==counts.at(id)");

  StageImageQuantizationContext wrong_width = context;
  wrong_width.config.basic_descriptor_bits = 192;
  EXPECT_EQ(assertCondition([&] { quantizeMatchingStageImages(wrong_width, 0, sourceImage(60, false, 1), &workspace); }),
            "!additional || bits.at(stage)==packed.additional_bits");

  // One unclassified keypoint fails a same-class run.
  StageImageQuantizationContext same_class = context;
  same_class.config.matching.same_class = true;
  MatchingSourceImage unclassified = sourceImage(60, true, 1);
  EXPECT_NO_THROW(quantizeMatchingStageImages(same_class, 0, unclassified, &workspace));
  unclassified.semantic_flags[17] = 0U;
  EXPECT_EQ(assertCondition([&] { quantizeMatchingStageImages(same_class, 0, unclassified, &workspace); }),
            "(value & kKeypointPersonClassified) != 0U");
  EXPECT_EQ(assertCondition([&] { quantizeMatchingStageImages(same_class, 0, sourceImage(60, false, 1), &workspace); }),
            "flags.size() == row_count && (required_flags & ~kKnownKeypointSemanticFlags) == 0U");

  std::stop_source stop;
  StageImageQuantizationContext stopped = context;
  stopped.stop = stop.get_token();
  stop.request_stop();
  EXPECT_THROW(quantizeMatchingStageImages(stopped, 0, sourceImage(60, false, 1), &workspace),
               base::parallel::CooperativeCancellationError);
}

// Without a model only empty images pass: the empty image of the apply list gives empty stages.
TEST(StageImageQuantizationTest, NoModelQuantizesOnlyEmptyImages) {
  StageImageQuantizationContext context = contextFor(nullptr, 0);
  context.keypoint_counts = {0, 0, 0};
  EXPECT_EQ(largestApplyKeypointCount(context), 0U);
  const std::array<MatchingStageImage, 3> stages =
      quantizeMatchingStageImages(context, 1, MatchingSourceImage{}, nullptr);
  EXPECT_EQ(stages[1].features.image_index, 0U);
  EXPECT_EQ(stages[1].features.descriptor_bit_count, 256);
  EXPECT_THAT(stages[1].detector_rows, IsEmpty());
  EXPECT_EQ(largestApplyKeypointCount(contextFor(nullptr, 60)), 60U);
}

// The worker's resources on a Vulkan device, built and used on the worker's thread; without a model
// they refuse a corpus that has keypoints.
TEST(StageImageQuantizationOnVulkanTest, WorkerResourcesQuantizeOnTheirThread) {
  const DescriptorQuantizationModel model = identityModel(256);
  const GpuWorkerDevice device{base::gpu::GpuExecutionApi::Vulkan, 0, "lavapipe", 1};
  const StageImageQuantizationContext context = contextFor(&model, 60);
  std::size_t coarse_rows = 0;
  std::string refused;
  std::thread worker([&] {
    const StageQuantizationWorkerResources resources(device, &model, largestApplyKeypointCount(context));
    ASSERT_NE(resources.workspace(), nullptr);
    EXPECT_EQ(resources.workspace()->maximumRows(), 60U);
    coarse_rows = quantizeMatchingStageImages(context, 0, sourceImage(60, false, 3), resources)[1].detector_rows.size();
    refused = assertCondition([&] { StageQuantizationWorkerResources none(device, nullptr, 60); });
    const StageQuantizationWorkerResources empty(device, nullptr, 0);
    EXPECT_EQ(empty.workspace(), nullptr);
  });
  worker.join();
  EXPECT_EQ(coarse_rows, 30U);
  EXPECT_EQ(refused, "model!=nullptr || rows==0U");
}

}  // namespace
}  // namespace halvestra::algorithms
