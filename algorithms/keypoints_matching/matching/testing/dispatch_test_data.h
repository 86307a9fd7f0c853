#pragma once

// Test material of the GPU matching dispatch tests: stage images built from code sets, groups of
// images that share descriptors (so their pairs have matches), the brute-force basic result of a
// pair, and synthetic match lists for the grid-cluster filter with their CPU-filtered result.

#include <array>
#include <cstdint>
#include <ostream>
#include <utility>
#include <vector>

#include "algorithms/keypoints_matching/matching/gpu_matching_dispatch.h"
#include "algorithms/keypoints_matching/matching/testing/hamming_test_codes.h"

namespace halvestra::algorithms::testing {

// A stage image holding the codes as its descriptor rows (and masks), with one keypoint per row at a
// random position inside width x height.
ImageMatchingData matchingImage(const CodeSet& codes, std::size_t index, std::uint32_t seed, std::int32_t width = 320,
                                std::int32_t height = 240);

// One image per entry of rows (that many descriptor rows of `bits` bits), drawn from a shared pool so
// that most rows of one image have a near copy in the others. mask_bits > 0 gives every row a random
// bucket mask among that many low bits.
std::vector<ImageMatchingData> relatedImages(const std::vector<std::uint64_t>& rows, std::int32_t bits,
                                             std::uint32_t seed, unsigned mask_bits = 0);

// Brute-force basic matching of one pair (masked when the images carry masks).
BasicMatchSets referenceBasicSets(const ImageMatchingData& query, const ImageMatchingData& train, double ratio_test,
                                  bool masked);

// Two images and a match list between them: inliers move by one common shift (plus a little noise),
// outliers land anywhere.
struct ClusterPair {
  ImageMatchingData source;
  ImageMatchingData target;
  std::vector<KeypointMatch> matches;
};
ClusterPair syntheticClusterPair(std::size_t inliers, std::size_t outliers, std::uint32_t seed,
                                 std::int32_t width = 320, std::int32_t height = 240);

// Several synthetic pairs, each of its own two images: pair p joins features 2p and 2p + 1, with
// sizes[p] = {inliers, outliers} matches; image widths grow by width_step per pair.
struct ClusterBatch {
  std::vector<ImageMatchingData> features;
  std::vector<ImageIndexPair> pairs;
  std::vector<std::vector<KeypointMatch>> matches;
};
ClusterBatch clusterBatch(const std::vector<std::array<std::size_t, 2>>& sizes, std::uint32_t seed,
                          std::int32_t width_step);

// The forward and reverse support masks of the grid-cluster filter (CPU reference) for match_count
// (x, y) point pairs.
std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>> referenceClusterMasks(
    const float* source_points, const float* target_points, std::uint64_t match_count,
    const ApproximateGridClusterConfig& config);

// The matches the grid-cluster filter keeps under config (CPU reference, forward or reverse support).
std::vector<KeypointMatch> referenceClusterFilter(const ImageMatchingData& source, const ImageMatchingData& target,
                                                  const std::vector<KeypointMatch>& matches,
                                                  const ApproximateGridClusterConfig& config);

// Every ordered pair (a, b), a != b, of that many images.
std::vector<ImageIndexPair> allOrderedPairs(std::size_t images);

// One guided prediction per keypoint row of the image: a window of that radius around the row's own
// position and orientation, admitting scales in [min_scale, max_scale].
std::vector<CudaGuidedHammingPrediction> predictionsAtKeypoints(const ImageMatchingData& image, float radius,
                                                                float min_scale, float max_scale);

// An image without descriptor rows.
ImageMatchingData imageWithoutRows(std::int32_t bits = 256);

// Both basic results are the same, comparison counts included.
void expectSameSets(const BasicMatchSets& actual, const BasicMatchSets& expected);

}  // namespace halvestra::algorithms::testing

namespace halvestra::algorithms {

// For gtest: readable match lists.
void PrintTo(const KeypointMatch& match, std::ostream* out);

}  // namespace halvestra::algorithms
