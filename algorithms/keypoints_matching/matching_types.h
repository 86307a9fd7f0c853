#pragma once

// The records that every stage of pair matching reads, returns and stores, and that track building
// consumes: one image's features at one matching stage (ImageMatchingData), the matches of one image
// pair (PairwiseMatches with its KeypointMatch rows) and the pair graph row a streamed stage keeps per
// matched pair (PairSupportRow); and what a streamed matching run exchanges with its caller: the raw
// features of an image (MatchingSourceImage), a stored stage image (MatchingStageImage), the payload of
// one pair batch (LoadedPairBatch), the callbacks (MatchingSources), the per-call matcher configuration
// (MatchingConfig) and the bytes each record counts for in the pipelines' memory accounting
// (PayloadSize).

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "algorithms/keypoints_detector/sift_features.h"
#include "algorithms/keypoints_matching/descriptor_training_sample.h"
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

// The three matching stages; indexes every per-stage triple (keypoint limits, bits, stage images).
enum class MatchingDataStage : std::int32_t {
  Basic = 0,
  Coarse = 1,
  Fine = 2,
};

// The raw features of one image, as detected.
struct MatchingSourceImage {
  std::vector<SiftKeypoint> keypoints;        // every detector keypoint, in detector row order
  std::vector<SiftDescriptor> descriptors;    // one half-precision SIFT descriptor per keypoint
  std::vector<std::uint32_t> semantic_flags;  // empty, or one keypoint semantic flag word per keypoint
};

// One image's stored features at one stage: the stage image and, per selected keypoint, its row among
// the image's detector keypoints (distinct, below the detector count; as many as keypoints).
struct MatchingStageImage {
  ImageMatchingData features;             // the stage's keypoints and codes
  std::vector<std::size_t> detector_rows;  // detector row of each selected keypoint
};

// What a loader of a streamed pair stage hands a pair worker: the images of one batch of pairs in
// local numbering. The guide fields are filled at the fine stage only.
struct LoadedPairBatch {
  std::vector<std::size_t> endpoints;                  // the batch's distinct images, ascending; position = local index
  std::vector<ImageMatchingData> images;               // stage features of each endpoint
  std::vector<ImageMatchingData> guides;               // coarse stage features of each endpoint
  std::vector<std::vector<std::size_t>> detector_rows;  // stage image detector rows of each endpoint
  std::vector<std::vector<std::size_t>> guide_row_maps;  // per endpoint and detector row: its coarse row, or SIZE_MAX
  std::vector<ImageIndexPair> local_pairs;             // the batch's pairs in batch order, local indices
  std::vector<PairwiseMatches> guide_pairs;            // stored coarse matches per pair, local images and coarse rows
};

// The configuration every matcher call receives.
struct MatchingConfig {
  double ratio_test = 0.75;                    // best distance against second best
  std::int32_t min_verified_inliers = 24;      // matches a pair needs to be verified; class-union support
  bool same_class = false;                     // match person and background keypoints as separate classes
  std::int32_t guided_neighbor_count = 10;     // guidance correspondences per fine prediction (at most 8 used)
  double guided_scale_tolerance = 2.0;         // widening of the predicted scale range, both sides
  double guided_max_angle_degrees = 30.0;      // orientation tolerance of guided matching
  std::int32_t fine_parallel_pairs = 4;        // fine pairs run at once without GPU worker devices; > 0
  std::int32_t big_cluster_k = 11;             // grid-cluster filter parameter; > 0
  double big_cluster_threshold = 0.5;          // grid-cluster filter parameter; in (0, 1]
  std::int32_t cluster_cell_target = 0;        // grid-cluster cell side in pixels; 0 or less: automatic
  std::int32_t approx_big_cluster_cell_radius = 1;  // cells searched around a match's own cell
  std::int32_t gpu_min_support = -1;           // grid-cluster minimum support; 0 or less: from the threshold
};

// The callbacks through which a streamed matching run reads images and hands back results. Each may be
// empty; calling an empty one that a run needs throws std::bad_function_call. Stored pair results use
// detector rows as keypoint indices.
struct MatchingSources {
  // Encoded bytes read from the feature store so far.
  std::function<std::size_t()> source_read_bytes;
  // The raw features of one image.
  std::function<MatchingSourceImage(std::size_t image)> raw_image;
  // The selected descriptor rows of one image for the quantization training sample; empty: the
  // training sample is taken from raw_image.
  std::function<std::vector<StoredDescriptorTrainingRow>(std::size_t image, std::span<const std::uint64_t> rows)>
      training_rows;
  // Stores the three stage images of one image.
  std::function<void(std::size_t image, std::array<MatchingStageImage, 3>&& stages)> stage_image_sink;
  // Reads a stored stage image.
  std::function<MatchingStageImage(MatchingDataStage stage, std::size_t image)> stage_image;
  // Stores the result of one matched pair.
  std::function<void(MatchingDataStage stage, PairwiseMatches&& pair)> pair_sink;
  // Reads the stored coarse result of a pair.
  std::function<PairwiseMatches(std::size_t image_a, std::size_t image_b)> coarse_pair;
  // A pair stage has finished.
  std::function<void(MatchingDataStage stage)> stage_done;
};

// The bytes each record counts for in the leases of the streamed pipelines: every vector counts its
// reserved capacity times the element's accounted size.
struct PayloadSize {
  std::uint64_t operator()(const MatchingSourceImage& image) const;
  std::uint64_t operator()(const ImageMatchingData& image) const;
  std::uint64_t operator()(const MatchingStageImage& image) const;
  std::uint64_t operator()(const std::array<MatchingStageImage, 3>& stages) const;
  std::uint64_t operator()(const std::vector<PairwiseMatches>& pairs) const;
  std::uint64_t operator()(const LoadedPairBatch& batch) const;
};

}  // namespace halvestra::algorithms
