#pragma once

// The CPU reference of the SIFT back ends: the same per-element kernel bodies the GPU pipelines run,
// called in the kernels' order, with every cooperative step (tile scans, lane-private histograms)
// emulated lane by lane between its barriers. It is the oracle the CUDA and Vulkan pipelines are
// compared with stage by stage; the variant names the back end and the settings it runs with.
//
// Per octave: G0 (blurred input, or G3 of the previous octave decimated), G1 .. G5 by successive
// blurs, DoG 0 .. 4. Per flag level j = 0, 1, 2: extremum flags over DoG j, j + 1, j + 2, candidates
// (row-atomic or stable emission), refinement against all six Gaussian levels, refined compaction,
// gradients of Gaussian level j + gradient_level_offset, orientations, oriented jobs. Then the host
// steps of the back end: the CUDA order drops ignored jobs, selects the budget and computes
// descriptors of the selected jobs level by level; the Vulkan order computes descriptors of every job,
// drops ignored keypoints and selects afterwards.

#include <cstdint>
#include <vector>

#include "algorithms/keypoints_detector/kernels/sift_descriptor_bodies.h"
#include "algorithms/keypoints_detector/sift_detection_region.h"
#include "algorithms/keypoints_detector/sift_execution_policy.h"
#include "algorithms/keypoints_detector/sift_features.h"
#include "algorithms/keypoints_detector/sift_kernel_contract.h"
#include "base/gpu/gpu_execution_api.h"
#include "base/image/image.h"

namespace halvestra::algorithms {

enum class SiftHistogramAccumulation : std::int32_t {
  // One lane adds every sample in sample order.
  Sequential = 0,
  // 32 lane-private columns summed per bin in lane order (the repeatable schedule).
  LanePrivate = 1,
};

enum class SiftHalfRounding : std::int32_t {
  // Nearest with ties to even, subnormals kept (the CUDA packing kernel).
  NearestEven = 0,
  // Ties toward zero, no subnormals (the Vulkan pipeline's host packing).
  TowardZeroTies = 1,
};

struct SiftReferenceVariant {
  // Back end whose scale-space plan, float forms and host step order are followed.
  base::gpu::GpuExecutionApi api = base::gpu::GpuExecutionApi::Cuda;
  // Threshold argument of the extremum kernel (which tests against 0.8 times it).
  float extremum_threshold = 0.0F;
  // Contrast threshold of the refinement (|response| must exceed it).
  float contrast_threshold = 0.0F;
  // Edge ratio of the refinement.
  float edge_ratio = 20.0F;
  // Gradients come from Gaussian level flag level + this (1 on CUDA, 0 or 1 on Vulkan).
  std::int32_t gradient_level_offset = 1;
  // RootSIFT descriptors (else L2-normalised SIFT).
  bool root_sift = true;
  // Emission order of the candidate and refined compactions.
  SiftEmissionOrder emission = SiftEmissionOrder::LegacyRowAtomic;
  // Accumulation of the orientation histograms.
  SiftHistogramAccumulation orientation_accumulation = SiftHistogramAccumulation::Sequential;
  // Accumulation of the descriptor histograms.
  SiftHistogramAccumulation descriptor_accumulation = SiftHistogramAccumulation::Sequential;
  // Half-precision packing of the descriptors.
  SiftHalfRounding half_rounding = SiftHalfRounding::NearestEven;
  // Cut the keypoints down to the image's budget (the Vulkan selection mode "none" turns it off).
  bool apply_budget = true;
  // Budget caps, as in SiftKeypointsDetectorConfig.
  std::int32_t max_keypoints = 100000;
  // Budget density, as in SiftKeypointsDetectorConfig.
  std::int32_t keypoints_per_megapixel = 600;
};

// What the CUDA pipeline runs with these settings: threshold 0, edge ratio 20, gradients of level
// j + 1, RootSIFT as configured, the policy's emission and histogram schedule, nearest-even halves.
SiftReferenceVariant cudaSiftReferenceVariant(const SiftKeypointsDetectorConfig& config);

// What the Vulkan pipeline runs with these settings: the configured thresholds, gradients of level j
// (j + 1 with gradient_parity), sequential orientations, RootSIFT always, the policy's emission and
// histogram schedule, ties-toward-zero halves.
SiftReferenceVariant vulkanSiftReferenceVariant(const SiftKeypointsDetectorConfig& config, bool gradient_parity);

// A dense float plane.
struct SiftPlane {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<float> values;
};

// A descriptor job as the descriptor kernel receives it (octave pixels, angle in radians as used).
struct SiftDescriptorJob {
  float x = 0.0F;
  float y = 0.0F;
  float sigma = 0.0F;
  float angle = 0.0F;
  float response = 0.0F;
};

// Intermediate outputs of one flag level of one octave.
struct SiftReferenceLevel {
  std::int32_t octave = 0;
  std::int32_t flag_level = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  // Extremum flags, width * height bytes.
  std::vector<std::uint8_t> flags;
  // Candidates in emission order.
  std::vector<keypoints_detector::Candidate> candidates;
  // The refinement's output, one record per candidate.
  std::vector<keypoints_detector::RefinedRecord> refined;
  // The accepted records in emission order.
  std::vector<keypoints_detector::RefinedRecord> compact;
  // Gaussian level the gradients come from, and the gradient planes (when planes are kept).
  std::int32_t gradient_level = 0;
  SiftPlane gradient_magnitude;
  SiftPlane gradient_angle;
  // Orientation input, four floats per compact record (x, y, sigma in octave pixels, response).
  std::vector<float> orientation_input;
  // Orientations found per compact record (0 to 4), and four orientation slots per record.
  std::vector<std::uint32_t> orientation_counts;
  std::vector<float> orientation_values;
  // The oriented jobs of the job kernel, four slots per compact record; empty slots are zeroed.
  std::vector<keypoints_detector::kernels::OrientedJob> jobs;
  // Descriptor jobs of this level in the order they were computed, and their descriptors before
  // packing (128 floats each). CUDA order: the selected jobs of the level; Vulkan order: every job.
  std::vector<SiftDescriptorJob> descriptor_jobs;
  std::vector<float> descriptors;
};

struct SiftReferenceOctave {
  std::int32_t octave = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  // G0 .. G5 and DoG 0 .. 4 (when planes are kept).
  std::vector<SiftPlane> gaussian;
  std::vector<SiftPlane> dog;
};

// Every stage's output of one reference run, for tests and the stage-by-stage comparisons.
struct SiftReferenceInspection {
  // Keep the Gaussian, DoG and gradient planes (large); records and lists are always kept.
  bool keep_planes = true;
  // The float input image.
  SiftPlane input;
  std::vector<SiftReferenceOctave> octaves;
  // Flag levels in ascending (octave, flag level).
  std::vector<SiftReferenceLevel> levels;
  // Rows that entered the budget selection (jobs on CUDA, keypoints on Vulkan) and the budget.
  std::uint64_t selection_rows = 0;
  std::int64_t budget = 0;
  // The selected rows in selection order (empty when no selection ran).
  std::vector<std::uint64_t> selected;
};

class SiftReferencePipeline {
 public:
  explicit SiftReferencePipeline(const SiftReferenceVariant& variant);

  const SiftReferenceVariant& variant() const noexcept { return variant_; }

  // Detects on a Gray8 or Gray32f image (values on the 0 to 255 scale). The region's masks are looked
  // up with its offsets. With an inspection, every stage's output is recorded there.
  SiftDetectionResult run(const base::image::Image& image, const SiftDetectionRegion& region = {},
                          SiftReferenceInspection* inspection = nullptr) const;

 private:
  SiftReferenceVariant variant_;
};

}  // namespace halvestra::algorithms
