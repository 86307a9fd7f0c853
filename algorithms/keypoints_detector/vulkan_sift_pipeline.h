#pragma once

// The Vulkan back end of the SIFT detector: one 8-bit gray tile in, keypoints with RootSIFT
// descriptors packed as half floats out. The scale space, extrema, refinement, compaction,
// orientations, oriented jobs and descriptors run as the compute kernels of vulkan_kernels/ on the
// calling thread's Vulkan context (its worker context when one is bound, else the process-wide one);
// the host reads small counts back between the stages, builds the keypoints, drops the ignored ones
// and cuts the tile down to its keypoint budget.
//
//   VulkanSiftPipeline pipeline;
//   pipeline.configure(config);
//   pipeline.preallocate(3072, 3072);
//   SiftDetectionResult result = pipeline.run(tile, region);
//
// Environment, read on every run: HALVESTRA_VK_SIFT_GRADIENT_GSS_PARITY ("0" or unset: gradients of
// Gaussian level j; "1": level j + 1), HALVESTRA_VK_KEYPOINT_SELECTION ("cuda_bins" or unset,
// "top_response", "none"; anything else is refused), HALVESTRA_VK_STAGE_DUMP_CSV (a file that gets one
// line of counts and ranges per stage and level).
//
// Every storage buffer a kernel binds is checked against the device's maxStorageBufferRange before
// the launch; the descriptor stage splits its jobs into launches that fit.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "algorithms/keypoints_detector/sift_detection_region.h"
#include "algorithms/keypoints_detector/sift_features.h"
#include "algorithms/keypoints_detector/sift_reference_pipeline.h"
#include "base/image/image.h"

namespace halvestra::algorithms {

class VulkanSiftPipeline {
 public:
  VulkanSiftPipeline();
  VulkanSiftPipeline(const VulkanSiftPipeline&) = delete;
  VulkanSiftPipeline& operator=(const VulkanSiftPipeline&) = delete;
  ~VulkanSiftPipeline();

  // Copies the settings and binds the pipeline to the calling thread's Vulkan context for its life.
  void configure(const SiftKeypointsDetectorConfig& config);
  // Sizes the workspace for tiles of at most max_width x max_height and resolves the execution
  // policy. Must precede run; may be repeated.
  void preallocate(std::size_t max_width, std::size_t max_height);
  // Detects on one Gray8 tile; the region's masks are looked up with its offsets.
  SiftDetectionResult run(const base::image::Image& image, const SiftDetectionRegion& region);

  // Test hook: while set, each run reads every stage's device output back into the inspection, in the
  // shape of the CPU reference's (planes only when inspection->keep_planes).
  void setInspection(SiftReferenceInspection* inspection);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvestra::algorithms
