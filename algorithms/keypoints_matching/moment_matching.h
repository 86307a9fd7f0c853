#pragma once

// Matching a multi-camera time series one moment (one synchronized set of shots) at a time. Each call
// runs the streamed matching run on the images of a single moment: the moment's images get dense local
// indices for the run, the run gets a single-moment configuration, and every stage image and pair
// result goes to the caller's store with the images' global identities, tagged with the moment's
// domain. The raw features held in memory stay within the caller's byte budget. A key moment is first
// matched basic-only (KeyBasic), keeping what the later continuation needs; the continuation then runs
// the coarse and fine stages from the stored stage images alone, without reading raw features again.
//
//   MomentMatchingResult key = runMomentMatchingFromSource(images, raw, {ordinal, KeyBasic, n, budget, {}},
//                                                          storage, config, api, workers, {}, {}, options);
//   ... choose the moment's coarse pairs ...
//   StreamedMatchingResult rest = runPreparedMomentKeyMatching(*key.prepared_key, coarse_pairs, storage,
//                                                              workers, {}, {}, options);

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "algorithms/keypoints_matching/streamed_matching_pipeline.h"

namespace halvestra::algorithms {

enum class MomentMatchingPhase : std::int32_t {
  KeyBasic = 0,         // "key_basic": basic matching only, keeping the continuation's data
  SecondaryCoarse = 1,  // "secondary_coarse": coarse matching of the request's coarse pairs
  FullReference = 2,    // "full_reference": every stage
};

// The log word of a phase; "invalid" for a value outside the list.
std::string_view momentMatchingPhaseName(MomentMatchingPhase phase);

// One image of the moment (rows strictly increasing in source_image_index).
struct MomentMatchingImage {
  std::uint64_t source_image_index = 0;                // the image's global identity
  std::uint32_t moment_ordinal = 0;                    // must equal the request's
  std::uint32_t physical_camera_id = 0;                // unique within the moment
  std::pair<std::int32_t, std::int32_t> original_size;  // width and height; both positive
  std::uint64_t original_detector_count = 0;           // keypoint rows the detector produced
};

using GlobalImagePair = std::pair<std::uint64_t, std::uint64_t>;

struct MomentMatchingRequest {
  std::uint32_t moment_ordinal = 0;                     // the moment matched
  MomentMatchingPhase phase = MomentMatchingPhase::KeyBasic;  // what the run does
  std::uint64_t maximum_images = 0;                     // images the caller allows; > 0
  std::uint64_t maximum_raw_payload_bytes = 0;          // raw feature bytes held at once; > 0
  std::span<const GlobalImagePair> coarse_pairs;        // global pairs; SecondaryCoarse only
};

// The moment a record belongs to; one per call, shared by every record it produces.
struct MomentMatchingDomain {
  std::uint32_t moment_ordinal = 0;
};

struct MomentMatchingStageImage {
  std::shared_ptr<const MomentMatchingDomain> domain;  // the producing call's domain
  MatchingStageImage image;                             // features.image_index is the global identity
};

struct MomentMatchingPair {
  std::shared_ptr<const MomentMatchingDomain> domain;  // the producing call's domain
  PairwiseMatches pair;                                 // global image identities
};

// The caller's store, all in global image identities; called from the run's threads.
struct MomentMatchingStorage {
  // Takes an image's three stage images (basic, coarse, fine).
  std::function<void(std::uint64_t image, std::array<MomentMatchingStageImage, 3>&& stages)> stage_image_sink;
  // Returns a stored stage image.
  std::function<MomentMatchingStageImage(MatchingDataStage stage, std::uint64_t image)> stage_image;
  // Takes a pair result.
  std::function<void(MatchingDataStage stage, MomentMatchingPair&& pair)> pair_sink;
  // Returns a stored coarse pair result.
  std::function<MomentMatchingPair(std::uint64_t image_a, std::uint64_t image_b)> coarse_pair;
  // Passed to the run unchanged.
  std::function<void(MatchingDataStage stage)> stage_done;
  // Bytes the store read so far; may be empty.
  std::function<std::size_t()> source_read_bytes;
};

// What a KeyBasic run keeps for the key continuation (immutable once made).
struct PreparedMomentMatching {
  std::shared_ptr<const MomentMatchingDomain> domain;                       // the KeyBasic call's domain
  std::vector<std::pair<std::uint64_t, std::uint64_t>> original_detector_counts;  // (global image, rows), row order
  std::vector<std::pair<std::int32_t, std::int32_t>> original_sizes;        // width and height, row order
  std::array<std::vector<std::size_t>, 3> stage_counts;                     // keypoints per stage and local row
  MatchingPipelineConfig config;                                            // the single-moment configuration
  base::gpu::GpuExecutionApi gpu_api = base::gpu::GpuExecutionApi::Cuda;   // the run's API
};

struct MomentMatchingResult {
  std::shared_ptr<const MomentMatchingDomain> domain;                       // the call's domain
  StreamedMatchingResult matching;                                          // with global image indices
  std::vector<std::pair<std::uint64_t, std::uint64_t>> original_detector_counts;  // (global image, rows)
  std::uint64_t raw_capacity_upper_bound_bytes = 0;  // window x largest raw payload loaded (budgeted entry only)
  std::shared_ptr<const PreparedMomentMatching> prepared_key;  // KeyBasic only
};

// 72 + 36 x keypoints + 256 x descriptor rows + 4 x flags; fails when the sum passes 2^64 - 1.
std::uint64_t momentRawPayloadBytes(std::uint64_t keypoints, std::uint64_t descriptor_rows, std::uint64_t flags);

// The sources that serve a run's stage data from the store: stage_image, pair_sink, coarse_pair,
// stage_done and source_read_bytes (the others stay empty), translating local rows and global images.
MatchingSources cachedMomentSources(std::shared_ptr<const MomentMatchingDomain> domain,
                                    std::shared_ptr<const std::vector<std::uint64_t>> global_ids,
                                    const MomentMatchingStorage& storage);

// One moment through the streamed run. sources must provide raw_image and training_rows (local rows).
MomentMatchingResult matchMomentSource(std::span<const MomentMatchingImage> images, const MatchingSources& sources,
                                       const MomentMatchingRequest& request, const MomentMatchingStorage& storage,
                                       const MatchingPipelineConfig& config, base::gpu::GpuExecutionApi api,
                                       const GpuWorkerExecutionConfig& workers,
                                       std::span<const ExternalPairSupport> support,
                                       const MatchingPipelineProgress& progress,
                                       const StreamedMatchingOptions& execution);

// matchMomentSource within the raw payload budget: every image's estimate, and every loaded image, must
// fit maximum_raw_payload_bytes / min(maximum_in_flight_images, image count).
MomentMatchingResult runMomentMatchingFromSource(std::span<const MomentMatchingImage> images,
                                                 const MatchingSources& sources, const MomentMatchingRequest& request,
                                                 const MomentMatchingStorage& storage,
                                                 const MatchingPipelineConfig& config, base::gpu::GpuExecutionApi api,
                                                 const GpuWorkerExecutionConfig& workers,
                                                 std::span<const ExternalPairSupport> support,
                                                 const MatchingPipelineProgress& progress,
                                                 const StreamedMatchingOptions& execution);

// The key continuation: coarse matching of the given global pairs and fine matching, from the stored
// stage images only (no raw features, no training).
StreamedMatchingResult runPreparedMomentKeyMatching(const PreparedMomentMatching& prepared,
                                                    std::span<const GlobalImagePair> coarse_pairs,
                                                    const MomentMatchingStorage& storage,
                                                    const GpuWorkerExecutionConfig& workers,
                                                    std::span<const ExternalPairSupport> support,
                                                    const MatchingPipelineProgress& progress,
                                                    const StreamedMatchingOptions& execution);

}  // namespace halvestra::algorithms
