#pragma once

// One streamed pair stage of a matching run: the stage's pair list is cut into batches of
// pairs_per_batch pairs, every batch's work is estimated and the batches are shared among the GPU
// workers by weight; loader threads read only the stage images of a batch's endpoints (and at the fine
// stage the coarse images and stored coarse matches that guide it), each GPU pair worker matches the
// batches it owns on workspaces sized once for the stage (streamed_pair_worker.h), and the calling
// thread hands every matched pair to pair_sink in batch order and keeps one PairSupportRow per pair.
//
//   StreamedPairStageRun run{sources, workers, stage_counts, bits, options, sizes, config, counts, false, &telemetry};
//   std::vector<PairSupportRow> rows =
//       runStreamedPairStage(run, MatchingDataStage::Coarse, pairs, GpuWorkerProgressStage::CoarseMatching);

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "algorithms/keypoints_matching/gpu_worker_execution.h"
#include "algorithms/keypoints_matching/matching/matching_pipeline_config.h"
#include "algorithms/keypoints_matching/matching_types.h"
#include "algorithms/keypoints_matching/streamed_matching_options.h"
#include "algorithms/keypoints_matching/streamed_pair_worker.h"

namespace halvestra::algorithms {

// What every pair stage of one run reads; the references must outlive the stage calls.
struct StreamedPairStageRun {
  const MatchingSources& sources;                                  // stage images, coarse pairs, pair sink
  const GpuWorkerExecutionConfig& workers;                         // devices, stop token, progress
  const std::array<std::vector<std::size_t>, 3>& stage_counts;     // keypoints per stage and image
  std::array<std::int32_t, 3> bits;                                // code bits per stage
  const StreamedMatchingOptions& options;                          // batch size, windows, loader threads
  const std::vector<std::pair<std::int32_t, std::int32_t>>& sizes;  // width and height per image
  const MatchingPipelineConfig& config;                            // matcher configuration
  const std::vector<std::size_t>& counts;                          // detector keypoints per image
  bool key_cached = false;                                         // stage images come from an earlier run
  std::vector<GpuStageWorkerTelemetry>* telemetry = nullptr;       // the run's telemetry; may be null
};

// The workspace bounds of a stage call over pair_count pairs (see PairWorkerWorkspaceBounds).
PairWorkerWorkspaceBounds pairStageWorkspaceBounds(const StreamedPairStageRun& run, MatchingDataStage stage,
                                                   std::size_t pair_count);

// A stage image read through stage_image, checked against the run's counts and bits (and, key-cached,
// its size and detector rows).
MatchingStageImage loadCheckedStageImage(const StreamedPairStageRun& run, MatchingDataStage stage, std::size_t id);

// The stage images of the pairs' endpoints, in local numbering; at the fine stage also the guides.
LoadedPairBatch loadPairBatch(const StreamedPairStageRun& run, MatchingDataStage stage,
                              std::span<const ImageIndexPair> pairs);

// The pair graph rows of the stage, in batch order, after handing every pair to pair_sink.
std::vector<PairSupportRow> runStreamedPairStage(const StreamedPairStageRun& run, MatchingDataStage stage,
                                                 const std::vector<ImageIndexPair>& pairs,
                                                 GpuWorkerProgressStage progress_stage);

// The graph row kept for a matched pair.
PairSupportRow pairSupportRow(const PairwiseMatches& pair);

}  // namespace halvestra::algorithms
