#pragma once

// The records that every stage of pair matching reads, returns and stores, and that track building
// consumes: one image's features at one matching stage (ImageMatchingData), the matches of one image
// pair (PairwiseMatches with its KeypointMatch rows) and the pair graph row a streamed stage keeps per
// matched pair (PairSupportRow).

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "algorithms/keypoints_detector/sift_features.h"
#include "algorithms/weighted_evidence.h"

namespace halvestra::algorithms {

// An image pair as two image indices; planners and stages keep pairs normalised (first < second).
using ImageIndexPair = std::pair<std::size_t, std::size_t>;

// One image's features at one matching stage: the stage's keypoints and their packed binary
// descriptors, row for row. The input of every matcher.
struct ImageMatchingData {
  std::size_t image_index = 0;                      // global image index
  std::int32_t width = 0;                           // image width in pixels
  std::int32_t height = 0;                          // image height in pixels
  std::vector<SiftKeypoint> keypoints;              // the stage's selected keypoints
  std::vector<std::uint32_t> semantic_flags;        // empty, or one keypoint semantic flag word per keypoint
  std::vector<std::uint64_t> basic_bucket_membership_masks;  // empty, or one non-zero bucket mask per row
  std::int32_t descriptor_bit_count = 0;            // bits of a primary row; > 0 and a multiple of 8
  std::vector<std::vector<std::uint8_t>> descriptors_binary_packed;  // one descriptor_bit_count / 8 byte row per keypoint
  std::int32_t additional_descriptor_bit_count = 0;  // bits of an additional row; 0 or less: none
  std::vector<std::vector<std::uint8_t>> additional_descriptors_binary_packed;  // empty, or one additional row per row

  // The number of primary descriptor rows, after checking the bit count, every row's length, the masks
  // (none, or one non-zero mask per row) and, when present, the additional rows. The keypoint count is
  // not compared here.
  std::size_t descriptorCount() const;
};

// One match of a pair. Descriptor matches carry natural evidence (weight 1, no group).
struct KeypointMatch {
  std::size_t keypoint_index_a = 0;  // keypoint row in the pair's first image
  std::size_t keypoint_index_b = 0;  // keypoint row in the pair's second image
  float distance = 0.0F;             // descriptor (Hamming) distance of the two keypoints
  CorrespondenceEvidence evidence;   // where the match came from and how much it counts

  friend bool operator==(const KeypointMatch&, const KeypointMatch&) = default;
};

// The matches of one image pair. A default record names images 0 and 0, holds no matches, has no
// selection score and is verified; a pair that a stage skipped is such a record with its two image
// indices and verified cleared.
struct PairwiseMatches {
  std::size_t image_index_a = 0;                   // the pair's first image
  std::size_t image_index_b = 0;                   // the pair's second image
  std::vector<KeypointMatch> matches;              // the pair's matches, in the producing stage's order
  std::int32_t selection_score = -1;               // the stage's pair score; -1 when the stage scores none
  std::uint64_t fiducial_correspondence_count = 0;  // fiducial correspondences of the pair
  std::uint64_t distinct_fiducial_tag_count = 0;    // distinct fiducial tags behind them
  std::uint64_t effective_support = 0;              // support after evidence weighting; 0 = not set
  bool verified = true;                            // the pair passed its stage (reached its support)

  friend bool operator==(const PairwiseMatches&, const PairwiseMatches&) = default;
};

// The pair graph row of a streamed pair stage, one per matched pair.
struct PairSupportRow {
  std::uint64_t image_index_a = 0;                  // the pair's first image (global)
  std::uint64_t image_index_b = 0;                  // the pair's second image (global)
  std::uint64_t match_count = 0;                    // natural matches of the pair
  std::int32_t selection_score = -1;                // the pair's score; negative: none, the match count stands in
  std::uint64_t fiducial_correspondence_count = 0;  // copied from the pair
  std::uint64_t distinct_fiducial_tag_count = 0;    // copied from the pair
  std::uint64_t effective_support = 0;              // copied from the pair; 0: the match count stands in
  bool verified = false;                            // the pair's verification flag

  friend bool operator==(const PairSupportRow&, const PairSupportRow&) = default;
};

}  // namespace halvestra::algorithms
