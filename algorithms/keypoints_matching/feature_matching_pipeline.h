#pragma once

// The feature-matching pipeline's configuration as far as detection reads it, and the two filters that
// shape an image's detected features before they are stored for matching: the ignored-area filter and
// the per-image row cap. Both keep every keypoint together with its descriptor (and flags).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "algorithms/keypoints_detector/sift_features.h"
#include "algorithms/keypoints_matching/gpu_worker_execution.h"
#include "algorithms/keypoints_matching/matching/matching_pipeline_config.h"
#include "base/image/image.h"

namespace halvestra::algorithms {

// The detector record of a matching run: the detector's defaults with a density cap of 2000 keypoints
// per megapixel instead of 600.
inline SiftKeypointsDetectorConfig matchingRunDetectorConfig() {
  SiftKeypointsDetectorConfig config;
  config.keypoints_per_megapixel = 2000;
  return config;
}

struct FeatureMatchingPipelineConfig {
  // API of the run's GPU work.
  base::gpu::GpuExecutionApi gpu_api = base::gpu::GpuExecutionApi::Cuda;
  // Detector settings of every GPU worker; a matching run detects at 2000 keypoints per megapixel.
  SiftKeypointsDetectorConfig detector = matchingRunDetectorConfig();
  // The matching run's configuration.
  MatchingPipelineConfig matching;
  // Semantic flags every delivered image must carry and row retention prefers; 0 = no requirement.
  std::uint32_t priority_row_flags = 0;
  // Every delivered keypoint must carry kKeypointPersonClassified.
  bool require_person_classified_keypoints = false;
  // The GPU workers, the stop token and the progress callback.
  GpuWorkerExecutionConfig gpu_workers;
  // Workers per device of the matching stages.
  int matching_gpu_workers_per_device = 2;
  // The run's fixed seed; must be 2391.
  std::uint64_t deterministic_seed = 2391;
  // Per image, empty or one each: the matching stage's frame size (replaces the processing size).
  std::vector<std::pair<std::int32_t, std::int32_t>> matching_image_sizes;
  // Per image, empty or one each: the persisted row cap.
  std::vector<std::int32_t> detector_row_limit_by_image;
  // Whole-set masks; must be empty where masks travel with each image.
  std::vector<std::shared_ptr<base::image::Image>> ignored_pixel_masks;
  std::vector<std::shared_ptr<base::image::Image>> priority_pixel_masks;
  // First step of delivery; may change the keypoints in place; may be empty.
  std::function<void(std::size_t, std::vector<SiftKeypoint>&)> detected_keypoints_hook;
  // One RGB colour in [0, 1] per keypoint when retain_original_rgb is false; may be empty.
  std::function<std::vector<std::array<float, 3>>(std::size_t, std::span<const SiftKeypoint>)>
      robust_keypoint_color_provider;
  // Every input carries its original RGB image, sampled for the colours at delivery.
  bool retain_original_rgb = false;
  // Fills missing semantic flags at delivery; may be empty.
  std::function<std::vector<std::uint32_t>(std::size_t, std::span<const SiftKeypoint>)>
      keypoint_semantic_flags_provider;
};

// Drops, in place and in order, every feature whose pixel (floor x, floor y) of the Gray8 mask is 255;
// 0 keeps it, other values and positions outside the mask fail. Returns the number dropped.
std::size_t filterSiftFeaturesByIgnoredMask(std::vector<SiftKeypoint>& keypoints,
                                            std::vector<SiftDescriptor>& descriptors,
                                            const base::image::Image& ignoredMask);

// With 0 < maximum_keypoints < row count, the spatially balanced rows of that count (rows carrying all
// of priority_required_flags first), keypoints, descriptors and flags aligned; otherwise the input.
// The flags are checked against priority_required_flags either way.
DetectedImageFeatures retainSpatialDetectorRows(DetectedImageFeatures image, std::int32_t image_width,
                                                std::int32_t image_height, std::int32_t maximum_keypoints,
                                                std::uint32_t priority_required_flags);

}  // namespace halvestra::algorithms
