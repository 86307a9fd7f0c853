#include "algorithms/keypoints_matching/stage_image_quantization.h"

#include <algorithm>
#include <iostream>
#include <sstream>
#include <syncstream>

#include "algorithms/keypoints_detector/keypoint_semantics.h"
#include "algorithms/keypoints_matching/matching/matching.h"
#include "base/core/rassert.h"
#include "base/parallel/exception_dispatcher.h"

namespace halvestra::algorithms {

namespace {

constexpr std::uint64_t kQuotaSeed = 2391;

std::unique_ptr<DescriptorQuantizationApplyWorkspace> makeWorkspace(const GpuWorkerDevice& device,
                                                                     const DescriptorQuantizationModel* model,
                                                                     std::uint64_t rows) {
  RASSERT(model!=nullptr || rows==0U, 0x6d1f0a93c4b72e58ULL, rows);
  if (model == nullptr) {
    return nullptr;
  }
  return std::make_unique<DescriptorQuantizationApplyWorkspace>(*model, rows, device.gpu_api);
}

}  // namespace

std::uint64_t largestApplyKeypointCount(const StageImageQuantizationContext& context) {
  std::uint64_t largest = 0;
  for (const std::size_t id : context.apply_images) {
    largest = std::max(largest, context.keypoint_counts.at(id));
  }
  return largest;
}

StageQuantizationWorkerResources::StageQuantizationWorkerResources(const GpuWorkerDevice& device,
                                                                   const DescriptorQuantizationModel* model,
                                                                   std::uint64_t maximum_rows)
    : scope_(device), backend_(device.gpu_api), workspace_(makeWorkspace(device, model, maximum_rows)) {}

StageQuantizationWorkerResources::~StageQuantizationWorkerResources() = default;

std::array<MatchingStageImage, 3> quantizeMatchingStageImages(const StageImageQuantizationContext& context,
                                                              std::size_t position, const MatchingSourceImage& image,
                                                              const StageQuantizationWorkerResources& resources) {
  return quantizeMatchingStageImages(context, position, image, resources.workspace());
}

std::array<MatchingStageImage, 3> quantizeMatchingStageImages(const StageImageQuantizationContext& context,
                                                              std::size_t position, const MatchingSourceImage& image,
                                                              const DescriptorQuantizationApplyWorkspace* workspace) {
  if (context.stop.stop_requested()) {
    throw base::parallel::CooperativeCancellationError();
  }
  const std::size_t id = context.apply_images.at(position);
  const std::vector<std::uint64_t>& counts = context.keypoint_counts;
  RASSERT(image.keypoints.size()==counts.at(id) && image.descriptors.size()==counts.at(id), 0x3a8e51c0f7d2946bULL,
          id, image.keypoints.size(), image.descriptors.size(), counts.at(id));
  const MatchingPipelineConfig& config = context.config;
  validateKeypointPriorityFlags(image.semantic_flags, image.keypoints.size(), config.priority_required_flags);
  if (config.matching.same_class) {
    validateKeypointPriorityFlags(image.semantic_flags, image.keypoints.size(), 1U);
    for (const std::uint32_t word : image.semantic_flags) {
      validateClassifiedKeypointFlags(word);
    }
  }

  RASSERT(context.model != nullptr || workspace == nullptr, 0x91c4e7a20b5d3f68ULL, id);
  const QuantizedDescriptorSet packed = workspace != nullptr
                                            ? workspace->apply(image.descriptors)
                                            : emptyQuantizedDescriptorSet(config.fine_descriptor_bits);

  const std::array<std::int32_t, 3> limits = {config.basic_keypoint_limit, config.coarse_keypoint_limit,
                                              config.fine_keypoint_limit};
  const std::array<std::int32_t, 3> bits = {config.basic_descriptor_bits, config.coarse_descriptor_bits,
                                            config.fine_descriptor_bits};
  const auto [width, height] = context.image_sizes.at(id);
  std::array<MatchingStageImage, 3> stages;
  for (std::size_t stage = 0; stage < 3; ++stage) {
    if (context.coarse_stage_only && stage != 1U) {
      continue;
    }
    MatchingStageImage& out = stages[stage];
    out.features.image_index = id;
    out.features.width = width;
    out.features.height = height;
    out.features.descriptor_bit_count = bits.at(stage);
    out.detector_rows = selectMatchingStageKeypointIndices(image.keypoints, width, height, limits.at(stage),
                                                           image.semantic_flags, config.priority_required_flags);
    if (config.priority_required_flags != 0U) {
      std::size_t person = 0;
      for (const std::size_t row : out.detector_rows) {
        if ((image.semantic_flags.at(row) & config.priority_required_flags) == config.priority_required_flags) {
          ++person;
        }
      }
      std::ostringstream line;
      line << "stage=matching_people_first_quota image=" << id << " matching_stage=" << stage
           << " budget=" << limits.at(stage) << " person_selected=" << person
           << " background_selected=" << (out.detector_rows.size() - person)
           << " policy=person_then_background_same_spatial_selector seed=" << kQuotaSeed << "\n";
      std::osyncstream(std::cout) << line.str() << std::flush;
    }
    const bool additional = bits.at(stage) != packed.primary_bits;
    RASSERT(!additional || bits.at(stage)==packed.additional_bits, 0xc75b02e9d4a8f136ULL, id, stage, bits.at(stage),
            packed.primary_bits, packed.additional_bits);
    const std::vector<std::vector<std::uint8_t>>& rows = additional ? packed.additional_codes : packed.primary_codes;
    out.features.keypoints.reserve(out.detector_rows.size());
    out.features.descriptors_binary_packed.reserve(out.detector_rows.size());
    if (!image.semantic_flags.empty()) {
      out.features.semantic_flags.reserve(out.detector_rows.size());
    }
    for (const std::size_t row : out.detector_rows) {
      out.features.keypoints.push_back(image.keypoints.at(row));
      out.features.descriptors_binary_packed.push_back(rows.at(row));
      if (!image.semantic_flags.empty()) {
        out.features.semantic_flags.push_back(image.semantic_flags.at(row));
      }
    }
  }
  return stages;
}

}  // namespace halvestra::algorithms
