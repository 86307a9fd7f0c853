#pragma once

// The streamed matching run: the one entry that turns an image set with detected SIFT features into
// matched image pairs without ever holding the whole feature set. Images are pulled through the
// caller's MatchingSources and results pushed back through them; the run trains (or reuses) the binary
// descriptor model on a sample of descriptor rows, quantizes every image into its basic, coarse and fine
// stage images, plans and matches basic pairs, selects and matches coarse pairs by spanning forests (or
// the temporal shared plan), selects and matches fine pairs guided by the coarse matches, and merges
// external fiducial support into each stage's pair graph.
//
//   StreamedMatchingResult result = runMatchingPipelineFromSource(counts, sizes, sources, config,
//       GpuExecutionApi::Vulkan, workers, support, progress, options);
//
// Routes, fixed by the options: an ordinary run does everything (stopping after basic matching with
// basic_only); a fixed-coarse run quantizes coarse images and matches exactly the given coarse pairs; a
// deferred run (the model and left-over coarse pairs of an earlier temporal key run) quantizes only
// the deferred pairs' endpoints and matches them; a key-cached run (prepared stage counts with fixed
// coarse pairs) reads the stored stage images back and runs the coarse and fine stages only.
//
// Every stage is one streamed pipeline, joined before the next starts; storage callbacks see items in
// order on the calling thread. The calling thread is bound to the first worker device for the run.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "algorithms/keypoints_matching/gpu_worker_execution.h"
#include "algorithms/keypoints_matching/matching/matching_pipeline_config.h"
#include "algorithms/keypoints_matching/matching_types.h"
#include "algorithms/keypoints_matching/quantization/descriptors_quantization.h"
#include "algorithms/keypoints_matching/streamed_matching_options.h"
#include "algorithms/keypoints_matching/weighted_pair_support.h"
#include "base/gpu/gpu_execution_api.h"

namespace halvestra::algorithms {

// A stage boundary of a run, as the caller's progress callback sees it.
struct MatchingPipelineProgressEvent {
  int stage = 0;                     // 0 quantization, 1 basic, 2 coarse, 3 fine
  bool done = false;                 // false when the stage starts, true when it ends
  std::uint64_t elapsed_ms = 0;      // the stage's wall time; 0 at the start
  std::uint64_t items = 0;           // images (quantization), pairs at a matching stage's start, rows at its end
  int median_pairs_per_image = -1;   // not computed: always -1
};

using MatchingPipelineProgress = std::function<void(const MatchingPipelineProgressEvent&)>;

struct StreamedMatchingResult {
  std::vector<PairSupportRow> basic_rows;   // pair graph of the basic stage (after the support merge)
  std::vector<PairSupportRow> coarse_rows;  // pair graph of the coarse stage
  std::vector<PairSupportRow> fine_rows;    // pair graph of the fine stage
  bool enabled = false;                     // the basic plan saw video frames
  bool thinning_applied = false;            // the video-aware plan thinned the first round
  std::size_t coverage = 0;                 // video coverage setting of the plan
  std::size_t stride = 1;                   // representative spacing of the plan
  std::size_t total_images = 0;             // images of the basic plan
  std::size_t video_frames = 0;             // images with a video stream
  std::size_t video_streams = 0;            // distinct video streams
  std::size_t first_round_images = 0;       // images matched in the first basic round
  std::size_t first_round_candidates = 0;   // pairs of the first basic round
  std::size_t first_round_evaluated = 0;    // rows the first round returned
  std::size_t first_round_accepted = 0;     // verified rows of the first round
  std::size_t full_all_pairs = 0;           // pairs an exhaustive basic stage would match
  std::size_t preliminary_coarse_pairs = 0;  // forest pairs seeding the supplement
  std::size_t local_supplemental = 0;       // supplement pairs from the local windows
  std::size_t expanded_supplemental = 0;    // supplement pairs from expanded seeds
  std::size_t supplemental_candidates = 0;  // pairs of the supplemental round
  std::size_t supplemental_evaluated = 0;   // rows the supplemental round returned
  std::size_t supplemental_accepted = 0;    // verified rows of the supplemental round
  std::size_t duplicate_or_first_round = 0;  // supplement candidates dropped as repeats
  std::size_t final_candidates = 0;         // basic rows in the end
  std::size_t final_accepted = 0;           // verified basic rows in the end
  std::size_t avoided_pairs = 0;            // full_all_pairs - final_candidates
  std::vector<ImageIndexPair> coarse_pairs;  // the coarse pairs matched
  std::vector<ImageIndexPair> fine_pairs;    // the fine pairs matched
  std::vector<ImageIndexPair> temporal_deferred_coarse_pairs;  // coarse pairs left for after key BA
  std::uint64_t total_ms = 0;               // wall times, whole milliseconds (steady clock, truncated)
  std::uint64_t quantization_ms = 0;
  std::uint64_t basic_ms = 0;
  std::uint64_t basic_first_round_ms = 0;
  std::uint64_t basic_supplemental_ms = 0;
  std::uint64_t preliminary_coarse_pair_selection_ms = 0;
  std::uint64_t coarse_pair_selection_ms = 0;
  std::uint64_t coarse_ms = 0;
  std::uint64_t fine_pair_selection_ms = 0;
  std::uint64_t fine_ms = 0;
  std::size_t basic_median_keypoints = 0;   // lower median of the basic stage keypoints per image
  std::size_t coarse_median_keypoints = 0;  // of the coarse stage
  std::size_t fine_median_keypoints = 0;    // of the fine stage
  std::vector<GpuStageWorkerTelemetry> gpu_worker_telemetry;  // appended by every streamed stage
  std::shared_ptr<const DescriptorQuantizationModel> temporal_quantization_model;  // set by a temporal key run
};

// counts: detector keypoints per image (its size is the image count); sizes: width and height per
// image. Throws CooperativeCancellationError on a stop request of workers.stop, the assertion failure
// on a refused input, and whatever a callback or worker throws.
StreamedMatchingResult runMatchingPipelineFromSource(const std::vector<std::size_t>& counts,
                                                     const std::vector<std::pair<std::int32_t, std::int32_t>>& sizes,
                                                     const MatchingSources& source,
                                                     const MatchingPipelineConfig& config,
                                                     base::gpu::GpuExecutionApi api,
                                                     const GpuWorkerExecutionConfig& workers,
                                                     std::span<const ExternalPairSupport> support,
                                                     const MatchingPipelineProgress& progress,
                                                     const StreamedMatchingOptions& options);

}  // namespace halvestra::algorithms
