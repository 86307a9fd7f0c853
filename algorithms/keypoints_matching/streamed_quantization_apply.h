#pragma once

// The streamed stages that read raw features image by image: the quantization apply, where loader
// threads read each image's raw features, the GPU workers turn them into the basic, coarse and fine
// stage images and the calling thread stores them in image-list order; and the raw feature forwarding,
// which hands the raw features of an image list to a consumer on the calling thread in list order.
//
//   std::array<std::vector<std::size_t>, 3> counts;   // basic, coarse, fine keypoints per image
//   runStreamedQuantizationApply(context, workers, owners, options, sources, counts);
//   forwardRawFeatures("quantization_sample_io", images, sources, options, workers, consumer);

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "algorithms/keypoints_matching/gpu_worker_execution.h"
#include "algorithms/keypoints_matching/matching_types.h"
#include "algorithms/keypoints_matching/stage_image_quantization.h"
#include "algorithms/keypoints_matching/streamed_matching_options.h"
#include "base/parallel/streamed_worker_pipeline.h"

namespace halvestra::algorithms {

// The decoded bytes of an image's raw features: 36 per keypoint, 256 per descriptor row, 4 per flag
// word (codec metadata excluded).
std::uint64_t decodedPayloadBytes(const MatchingSourceImage& image);

// Quantizes every image of context.apply_images (item i: the i-th image) on the workers' GPU workers,
// item i on worker owners[i], and stores each image's stage images through stage_image_sink in list
// order, after writing their keypoint counts into stage_counts (one vector per stage, one entry per
// image of the run). Loader failures other than cancellation become std::runtime_error
// "quantization_apply image=<image> error=<what>". context.stop must be the workers' stop token.
base::parallel::StreamedWorkerPipelineTelemetry runStreamedQuantizationApply(
    const StageImageQuantizationContext& context, const GpuWorkerExecutionConfig& workers,
    const std::vector<std::uint64_t>& owners, const StreamedMatchingOptions& options, const MatchingSources& sources,
    std::array<std::vector<std::size_t>, 3>& stage_counts);

// Hands the raw features of every image of the list to consumer(image, features) on the calling thread,
// in list order, with the reads spread over loader threads; then prints one "stage=<stage> images=..."
// telemetry line. Loader failures other than cancellation become std::runtime_error
// "<stage> raw image=<image> error=<what>".
void forwardRawFeatures(std::string_view stage, const std::vector<std::uint64_t>& images,
                        const MatchingSources& sources, const StreamedMatchingOptions& options,
                        const GpuWorkerExecutionConfig& workers,
                        const std::function<void(std::uint64_t, MatchingSourceImage&&)>& consumer);

// The consumer that collects a training sample from raw features: for each image, in plan order, the
// planned rows of its descriptors. plan: (image, row) entries grouped by image, in image order.
class RawTrainingSampleConsumer {
 public:
  RawTrainingSampleConsumer(const std::vector<std::size_t>& counts,
                            const std::vector<std::pair<std::uint64_t, std::uint64_t>>& plan);
  void operator()(std::uint64_t id, MatchingSourceImage&& image);
  // The images of the plan, each once, in plan order: the list to forward.
  std::vector<std::uint64_t> images() const;
  std::vector<SiftDescriptor>& sample() noexcept { return sample_; }

 private:
  const std::vector<std::size_t>& counts_;
  const std::vector<std::pair<std::uint64_t, std::uint64_t>>& plan_;
  std::size_t cursor_ = 0;
  std::vector<SiftDescriptor> sample_;
};

}  // namespace halvestra::algorithms
