#pragma once

// Fetches the descriptor rows that a training-row plan selected, image by image, and returns them in
// the plan's order with the telemetry of the fetch; and a diagnostic fingerprint of such a sample.
//
//   DescriptorTrainingSample sample = collectDescriptorQuantizationTrainingSample(counts, plan, source, options);
//   std::uint64_t fingerprint = descriptorTrainingSampleFingerprint(plan, sample.rows);
//   ... train on sample.rows ...
//
// The fetch runs on the streamed worker pipeline: loader threads call the source once per image (several
// images at once), one forwarding worker passes the rows on, and the calling thread appends them in
// image order, so row k of the sample is the row of plan row k whatever the number of loader threads.

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "algorithms/keypoints_detector/sift_features.h"
#include "algorithms/keypoints_matching/quantization/descriptor_training_plan.h"
#include "base/parallel/streamed_worker_pipeline.h"

namespace halvestra::algorithms {

// One stored descriptor row as a source hands it out; the fetch accounts it as 264 bytes.
struct StoredDescriptorTrainingRow {
  std::uint64_t descriptor_index = 0;  // the row within its image
  SiftDescriptor values{};             // its 128 half-precision values exactly as stored
};
static_assert(sizeof(StoredDescriptorTrainingRow) == 264);

struct DescriptorTrainingSample {
  // One entry per plan row, in plan order.
  std::vector<SiftDescriptor> rows;
  // The pipeline's telemetry of the fetch; all zero when nothing was fetched.
  base::parallel::StreamedWorkerPipelineTelemetry telemetry;
  // Distinct images among the plan rows.
  std::uint64_t represented_images = 0;
};

// Returns exactly the requested rows of one image, in the requested order. Called from loader threads,
// possibly at once for different images.
using DescriptorTrainingRowSource = std::function<std::vector<StoredDescriptorTrainingRow>(
    std::uint64_t image_index, std::span<const std::uint64_t> descriptor_indices)>;

// counts: descriptor rows per image. A failing source ends the call with a std::runtime_error
// "quantization_sample_io selected image=<image> error=<what>"; cancellation passes through.
DescriptorTrainingSample collectDescriptorQuantizationTrainingSample(
    const std::vector<std::uint64_t>& counts, const DescriptorQuantizationTrainingPlan& plan,
    const DescriptorTrainingRowSource& source, const base::parallel::StreamedWorkerPipelineOptions& options);

// FNV-1a with the common basis 14695981039346656037 over the row count (u64), then per row its plan
// image index and descriptor index (u64 each) and its 128 halves, all little-endian.
std::uint64_t descriptorTrainingSampleFingerprint(const DescriptorQuantizationTrainingPlan& plan,
                                                  std::span<const SiftDescriptor> rows);

}  // namespace halvestra::algorithms
