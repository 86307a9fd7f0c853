#pragma once

// The per-image step of the quantization stage of a streamed matching run: an image's raw SIFT features
// become its basic, coarse and fine stage images. The step checks the raw features and their semantic
// flags, applies the binary descriptor model once with the worker's workspace, keeps each stage's
// keypoints within its budget (people first when a priority is configured, with one quota line per
// stage) and copies the chosen code rows. Each quantization worker owns one StageQuantizationWorkerResources
// for its whole life:
//
//   StageQuantizationWorkerResources resources(device, context.model, largestApplyKeypointCount(context));
//   std::array<MatchingStageImage, 3> stages = quantizeMatchingStageImages(context, position, raw, resources);

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <utility>
#include <vector>

#include "algorithms/keypoints_matching/gpu_worker_execution.h"
#include "algorithms/keypoints_matching/matching/matching_backend.h"
#include "algorithms/keypoints_matching/matching/matching_pipeline_config.h"
#include "algorithms/keypoints_matching/matching_types.h"
#include "algorithms/keypoints_matching/quantization/descriptors_quantization.h"

namespace halvestra::algorithms {

// What every call of the per-image step of one run shares.
struct StageImageQuantizationContext {
  const DescriptorQuantizationModel* model = nullptr;  // the run's model; none: only empty images pass
  std::vector<std::size_t> apply_images;                // the images to quantize, in apply order
  std::vector<std::size_t> keypoint_counts;             // raw keypoint count per image id
  std::vector<std::pair<std::int32_t, std::int32_t>> image_sizes;  // width and height per image id
  MatchingPipelineConfig config;                        // budgets, code widths, priority flags, same_class
  bool coarse_stage_only = false;                       // fixed-coarse and deferred runs: coarse image only
  std::stop_token stop;                                 // the run's stop token
};

// The largest raw keypoint count among the images of the apply list (0 for an empty list).
std::uint64_t largestApplyKeypointCount(const StageImageQuantizationContext& context);

// One quantization worker's resources, built on the worker's thread and destroyed there: the device
// scope, the matching back end of the device's API and, with a model, the apply workspace sized for
// maximum_rows rows.
class StageQuantizationWorkerResources {
 public:
  StageQuantizationWorkerResources(const GpuWorkerDevice& device, const DescriptorQuantizationModel* model,
                                   std::uint64_t maximum_rows);
  StageQuantizationWorkerResources(const StageQuantizationWorkerResources&) = delete;
  StageQuantizationWorkerResources& operator=(const StageQuantizationWorkerResources&) = delete;
  ~StageQuantizationWorkerResources();

  // The apply workspace; null without a model.
  const DescriptorQuantizationApplyWorkspace* workspace() const noexcept { return workspace_.get(); }

 private:
  GpuWorkerDeviceScope scope_;
  ScopedMatchingBackend backend_;
  std::unique_ptr<DescriptorQuantizationApplyWorkspace> workspace_;
};

// The basic, coarse and fine stage images of the image at apply-list position `position` (entries of
// stages that are not built stay empty). Throws CooperativeCancellationError on a stop request.
std::array<MatchingStageImage, 3> quantizeMatchingStageImages(const StageImageQuantizationContext& context,
                                                              std::size_t position, const MatchingSourceImage& image,
                                                              const StageQuantizationWorkerResources& resources);

// The same step with an explicit workspace (null: no model).
std::array<MatchingStageImage, 3> quantizeMatchingStageImages(const StageImageQuantizationContext& context,
                                                              std::size_t position, const MatchingSourceImage& image,
                                                              const DescriptorQuantizationApplyWorkspace* workspace);

}  // namespace halvestra::algorithms
