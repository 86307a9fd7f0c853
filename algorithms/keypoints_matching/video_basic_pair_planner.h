#pragma once

// The video-aware basic pair planner. Basic matching would pair every image with every other; when
// many images are frames of videos, neighbouring frames of one stream are nearly the same and most of
// that work is wasted. The planner thins the first round and then adds back the pairs that matter:
//
//   VideoAwareBasicPlan plan = planVideoAwareBasicInitialPairs(metadata, coverage);
//   if (partitions) applyExactPairPartitions(&plan, partition_ids);
//   ... match plan.first_round_pairs, keep the rows ...
//   const auto seeds = selectForest(first_round_rows, image_count, forests, min_support, nullptr);
//   const VideoAwareBasicSupplement more = planVideoAwareBasicSupplementalPairs(plan, seeds);
//   ... match more.pairs ...
//
// In every video stream one frame every `stride` frames (by capture order) is a representative and
// every frame belongs to its nearest representative's neighbourhood. The first round is all pairs of
// the representatives and the photos; the supplement expands every seed between two representatives
// into all pairs of their neighbourhoods and adds each frame's pairs with its next `stride` frames.
//
// Pure: no state, no threads, no logging.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "algorithms/keypoints_matching/matching_types.h"

namespace halvestra::algorithms {

// What the planner knows of one image; the list index is the image index.
struct VideoAwareImageMetadata {
  std::string stream_id;             // the video stream the frame came from; empty for a photo
  std::uint64_t capture_ordinal = 0;  // the frame's position in its stream; distinct within a stream
};

// The thinned first round and what the supplement needs of it.
struct VideoAwareBasicPlan {
  std::size_t image_count = 0;                  // metadata entries
  std::size_t video_frame_count = 0;            // images with a stream id
  std::size_t video_stream_count = 0;           // distinct stream ids
  std::size_t stride = 1;                       // representative spacing and local window, max(1, coverage / 4)
  bool thinning_applied = false;                // the first round was thinned
  std::vector<std::size_t> first_round_images;  // images matched exhaustively in the first round, ascending
  std::vector<ImageIndexPair> first_round_pairs;  // all pairs of first_round_images
  std::vector<ImageIndexPair> local_pairs;        // within-stream window pairs, normalised, sorted, unique
  std::vector<std::vector<std::size_t>> neighborhood_by_representative;  // per image: a representative's frames in capture order, else empty
};

// The pairs added after the first round.
struct VideoAwareBasicSupplement {
  std::vector<ImageIndexPair> pairs;        // normalised, sorted, unique; no first-round pair
  std::size_t seed_pair_count = 0;          // seeds given
  std::size_t local_unique_pairs = 0;       // local pairs that entered pairs
  std::size_t expanded_unique_pairs = 0;    // seed-expansion pairs that entered pairs
  std::size_t duplicate_or_first_round = 0;  // candidates dropped: self pairs, first-round pairs, repeats
  std::size_t cartesian_candidates = 0;     // sum over expanded seeds of left size times right size
};

// n (n - 1) / 2.
std::size_t allPairCount(std::size_t count);

// (min, max); the images must differ.
ImageIndexPair normalizedPair(std::size_t a, std::size_t b);

// The first round for these images; coverage is the video frame overlap setting (a multiple of 4). Not
// thinned when there is no video stream or the stride is 1.
VideoAwareBasicPlan planVideoAwareBasicInitialPairs(const std::vector<VideoAwareImageMetadata>& metadata,
                                                    std::uint64_t coverage);

// Keeps only the first-round pairs, local pairs and neighbourhood members within one partition (one id
// per image); first_round_images is left as it is.
void applyExactPairPartitions(VideoAwareBasicPlan* plan, std::span<const std::uint32_t> partitionIds);

// The pairs an exhaustive basic stage would match within the partitions.
std::size_t completePairCountWithinPartitions(std::span<const std::uint32_t> partitionIds);

// The pairs an exhaustive basic stage of image_count images would match: within the partitions when
// ids are given (one per image), else over all images as one partition.
std::size_t fullAllPairCount(std::span<const std::uint32_t> partitionIds, std::size_t imageCount);

// The supplement of a plan, from the seeds the spanning-forest selection chose among the first-round
// results. Empty with every counter 0 when the plan was not thinned.
VideoAwareBasicSupplement planVideoAwareBasicSupplementalPairs(const VideoAwareBasicPlan& initial,
                                                               const std::vector<ImageIndexPair>& seeds);

}  // namespace halvestra::algorithms
