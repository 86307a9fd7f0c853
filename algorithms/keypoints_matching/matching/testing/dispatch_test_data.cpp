#include "algorithms/keypoints_matching/matching/testing/dispatch_test_data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "algorithms/keypoints_matching/matching/cluster_grid.h"
#include "algorithms/keypoints_matching/matching/hamming_reference.h"

namespace halvestra::algorithms::testing {

ImageMatchingData matchingImage(const CodeSet& codes, std::size_t index, std::uint32_t seed, std::int32_t width,
                                std::int32_t height) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> x(0.0F, static_cast<float>(width) - 1.0F);
  std::uniform_real_distribution<float> y(0.0F, static_cast<float>(height) - 1.0F);
  ImageMatchingData image;
  image.image_index = index;
  image.width = width;
  image.height = height;
  image.descriptor_bit_count = codes.bits;
  image.basic_bucket_membership_masks = codes.masks;
  for (std::uint64_t r = 0; r < codes.rows(); ++r) {
    const std::uint8_t* row = codes.bytes.data() + r * codes.rowBytes();
    image.descriptors_binary_packed.emplace_back(row, row + codes.rowBytes());
    SiftKeypoint keypoint;
    keypoint.x = x(random);
    keypoint.y = y(random);
    keypoint.scale = 2.0F;
    keypoint.orientation = static_cast<float>(r % 360);
    image.keypoints.push_back(keypoint);
  }
  return image;
}

std::vector<ImageMatchingData> relatedImages(const std::vector<std::uint64_t>& rows, std::int32_t bits,
                                             std::uint32_t seed, unsigned mask_bits) {
  std::mt19937 random(seed);
  const CodeSet pool = randomCodes(64, bits, seed + 1);
  std::vector<ImageMatchingData> images;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    CodeSet codes = randomCodes(rows[i], bits, static_cast<std::uint32_t>(random()));
    for (std::uint64_t r = 0; r < codes.rows(); ++r) {
      if (random() % 4 != 0) {
        copyWithFlips(pool, random() % pool.rows(), codes, r, static_cast<unsigned>(random() % 6),
                      static_cast<std::uint32_t>(random()));
      }
    }
    if (mask_bits > 0) {
      randomMasks(codes, mask_bits, static_cast<std::uint32_t>(random()));
    }
    images.push_back(matchingImage(codes, i, static_cast<std::uint32_t>(random())));
  }
  return images;
}

BasicMatchSets referenceBasicSets(const ImageMatchingData& query, const ImageMatchingData& train, double ratio_test,
                                  bool masked) {
  const std::vector<std::uint8_t> query_block = flattenDescriptors(query);
  const std::vector<std::uint8_t> train_block = flattenDescriptors(train);
  const DescriptorView query_view{query_block.data(), query.descriptors_binary_packed.size(), query.descriptor_bit_count,
                                  masked ? query.basic_bucket_membership_masks.data() : nullptr};
  const DescriptorView train_view{train_block.data(), train.descriptors_binary_packed.size(), train.descriptor_bit_count,
                                  masked ? train.basic_bucket_membership_masks.data() : nullptr};
  const ReferenceMatches cpu = masked ? referenceMaskedJobCpu(query_view, train_view, ratio_test)
                                      : referenceMatchCpu(query_view, train_view, {ratio_test, true, 30.0F, false});
  BasicMatchSets sets;
  sets.ratio_matches = toKeypointMatches(cpu.ratio_matches);
  sets.reciprocal_matches = toKeypointMatches(cpu.matches);
  sets.directional_candidate_count = cpu.candidates;
  return sets;
}

ClusterPair syntheticClusterPair(std::size_t inliers, std::size_t outliers, std::uint32_t seed, std::int32_t width,
                                 std::int32_t height) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> x(0.0F, static_cast<float>(width) - 1.0F);
  std::uniform_real_distribution<float> y(0.0F, static_cast<float>(height) - 1.0F);
  std::uniform_real_distribution<float> noise(-0.5F, 0.5F);
  const float shift_x = static_cast<float>(width) / 10.0F;
  const float shift_y = static_cast<float>(height) / 20.0F;
  ClusterPair pair;
  for (ImageMatchingData* image : {&pair.source, &pair.target}) {
    image->width = width;
    image->height = height;
    image->descriptor_bit_count = 128;
  }
  pair.target.image_index = 1;
  for (std::size_t i = 0; i < inliers + outliers; ++i) {
    SiftKeypoint a;
    a.x = x(random) * 0.8F;
    a.y = y(random) * 0.8F;
    SiftKeypoint b;
    if (i < inliers) {
      b.x = a.x + shift_x + noise(random);
      b.y = a.y + shift_y + noise(random);
    } else {
      b.x = x(random);
      b.y = y(random);
    }
    pair.source.keypoints.push_back(a);
    pair.target.keypoints.push_back(b);
  }
  // Matches in a shuffled order, so that keeping the input order is visible.
  std::vector<std::size_t> order(inliers + outliers);
  for (std::size_t i = 0; i < order.size(); ++i) {
    order[i] = i;
  }
  std::shuffle(order.begin(), order.end(), random);
  for (const std::size_t i : order) {
    KeypointMatch match;
    match.keypoint_index_a = i;
    match.keypoint_index_b = i;
    match.distance = static_cast<float>(random() % 64);
    pair.matches.push_back(match);
  }
  return pair;
}

ClusterBatch clusterBatch(const std::vector<std::array<std::size_t, 2>>& sizes, std::uint32_t seed,
                          std::int32_t width_step) {
  ClusterBatch batch;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    ClusterPair pair = syntheticClusterPair(sizes[i][0], sizes[i][1], seed + static_cast<std::uint32_t>(i),
                                            320 + width_step * static_cast<std::int32_t>(i), 240);
    pair.source.image_index = batch.features.size();
    pair.target.image_index = batch.features.size() + 1;
    batch.pairs.emplace_back(batch.features.size(), batch.features.size() + 1);
    batch.features.push_back(pair.source);
    batch.features.push_back(pair.target);
    batch.matches.push_back(pair.matches);
  }
  return batch;
}

std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>> referenceClusterMasks(
    const float* source_points, const float* target_points, std::uint64_t match_count,
    const ApproximateGridClusterConfig& config) {
  const ClusterGrid source_grid = buildClusterGrid(source_points, match_count, config.source_image_width,
                                                   config.source_image_height, config.source_cell_size);
  const ClusterGrid target_grid = buildClusterGrid(target_points, match_count, config.target_image_width,
                                                   config.target_image_height, config.target_cell_size);
  std::vector<std::uint32_t> forward(match_count);
  std::vector<std::uint32_t> reverse(match_count);
  const auto min_support = static_cast<std::uint32_t>(config.min_support);
  referenceClusterMaskCpu(source_points, target_points, match_count, source_grid, target_grid,
                          static_cast<float>(config.source_cell_size), static_cast<float>(config.target_cell_size),
                          config.cell_radius, min_support, forward.data());
  referenceClusterMaskCpu(target_points, source_points, match_count, target_grid, source_grid,
                          static_cast<float>(config.target_cell_size), static_cast<float>(config.source_cell_size),
                          config.cell_radius, min_support, reverse.data());
  return {forward, reverse};
}

std::vector<KeypointMatch> referenceClusterFilter(const ImageMatchingData& source, const ImageMatchingData& target,
                                                  const std::vector<KeypointMatch>& matches,
                                                  const ApproximateGridClusterConfig& config) {
  std::vector<float> source_points;
  std::vector<float> target_points;
  for (const KeypointMatch& match : matches) {
    source_points.push_back(source.keypoints[match.keypoint_index_a].x);
    source_points.push_back(source.keypoints[match.keypoint_index_a].y);
    target_points.push_back(target.keypoints[match.keypoint_index_b].x);
    target_points.push_back(target.keypoints[match.keypoint_index_b].y);
  }
  const auto [forward, reverse] =
      referenceClusterMasks(source_points.data(), target_points.data(), matches.size(), config);
  std::vector<KeypointMatch> kept;
  for (std::size_t i = 0; i < matches.size(); ++i) {
    if (forward[i] != 0U || reverse[i] != 0U) {
      kept.push_back(matches[i]);
    }
  }
  return kept;
}

std::vector<ImageIndexPair> allOrderedPairs(std::size_t images) {
  std::vector<ImageIndexPair> pairs;
  for (std::size_t a = 0; a < images; ++a) {
    for (std::size_t b = 0; b < images; ++b) {
      if (a != b) {
        pairs.emplace_back(a, b);
      }
    }
  }
  return pairs;
}

std::vector<CudaGuidedHammingPrediction> predictionsAtKeypoints(const ImageMatchingData& image, float radius,
                                                                float min_scale, float max_scale) {
  std::vector<CudaGuidedHammingPrediction> predictions;
  predictions.reserve(image.keypoints.size());
  for (const SiftKeypoint& keypoint : image.keypoints) {
    predictions.push_back({keypoint.x, keypoint.y, radius, keypoint.orientation, min_scale, max_scale});
  }
  return predictions;
}

ImageMatchingData imageWithoutRows(std::int32_t bits) {
  ImageMatchingData image;
  image.width = 64;
  image.height = 48;
  image.descriptor_bit_count = bits;
  return image;
}

void expectSameSets(const BasicMatchSets& actual, const BasicMatchSets& expected) {
  EXPECT_EQ(actual.ratio_matches, expected.ratio_matches);
  EXPECT_EQ(actual.reciprocal_matches, expected.reciprocal_matches);
  EXPECT_EQ(actual.directional_candidate_count, expected.directional_candidate_count);
}

}  // namespace halvestra::algorithms::testing

namespace halvestra::algorithms {

void PrintTo(const KeypointMatch& match, std::ostream* out) {
  *out << "{" << match.keypoint_index_a << ", " << match.keypoint_index_b << ", " << match.distance << "}";
}

}  // namespace halvestra::algorithms
