// How well the codes keep the neighbourhoods of real SIFT descriptors.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "algorithms/keypoints_matching/quantization/descriptors_quantization.h"
#include "algorithms/keypoints_matching/quantization/testing/quantization_test_support.h"
#include "base/testing/scoped_environment.h"

namespace halvestra::algorithms {
namespace {

using halvestra::testing::ScopedEnvironment;

// The nearest row by L2 distance, and the ratio of its distance to the second nearest one's.
std::pair<std::size_t, float> nearestByL2(const float* query, const std::vector<float>& database, std::size_t rows) {
  std::size_t best = 0;
  float best_distance = std::numeric_limits<float>::max();
  float second_distance = std::numeric_limits<float>::max();
  for (std::size_t row = 0; row < rows; ++row) {
    float distance = 0.0F;
    for (std::size_t d = 0; d < kSiftDescriptorDimension; ++d) {
      const float difference = query[d] - database[row * kSiftDescriptorDimension + d];
      distance += difference * difference;
    }
    if (distance < best_distance) {
      second_distance = best_distance;
      best_distance = distance;
      best = row;
    } else if (distance < second_distance) {
      second_distance = distance;
    }
  }
  return {best, std::sqrt(best_distance / second_distance)};
}

std::size_t nearestByHamming(const std::vector<std::uint8_t>& query,
                             const std::vector<std::vector<std::uint8_t>>& database) {
  std::size_t best = 0;
  int best_distance = std::numeric_limits<int>::max();
  for (std::size_t row = 0; row < database.size(); ++row) {
    int distance = 0;
    for (std::size_t byte = 0; byte < query.size(); ++byte) {
      distance += std::popcount(static_cast<unsigned>(query[byte] ^ database[row][byte]));
    }
    if (distance < best_distance) {
      best_distance = distance;
      best = row;
    }
  }
  return best;
}

// Descriptors of two overlapping photos of the fountain, at the detector's default density; the model
// is trained on those of three photos, on the CPU route.
TEST(DescriptorQuantizationQualitySlowTest, HammingNeighboursAreTheL2NeighboursOnRealDescriptors) {
  ScopedEnvironment disable("HALVESTRA_DISABLE_CUDA_ITQ", "1");
  ScopedEnvironment identity("HALVESTRA_MATCHING_IDENTITY_DIAGNOSTICS", nullptr);
  const std::vector<SiftDescriptor> database = testing::multiviewDescriptors("fountain-p11", 4, 600);
  const std::vector<SiftDescriptor> queries = testing::multiviewDescriptors("fountain-p11", 5, 600);
  const std::vector<SiftDescriptor> third = testing::multiviewDescriptors("fountain-p11", 6, 600);
  ASSERT_GT(database.size(), 500U);
  ASSERT_GT(queries.size(), 500U);
  std::vector<SiftDescriptor> training = database;
  training.insert(training.end(), queries.begin(), queries.end());
  training.insert(training.end(), third.begin(), third.end());

  DescriptorQuantizationConfig config;
  config.gpu_api = base::gpu::GpuExecutionApi::Cuda;
  config.bit_count = 256;
  DescriptorQuantizationModel model;
  testing::captureOutput([&] { model = trainDescriptorQuantizationModel(training, config); });
  const QuantizedDescriptorSet database_codes = applyDescriptorQuantizationModel(database, model);
  const QuantizedDescriptorSet query_codes = applyDescriptorQuantizationModel(queries, model);

  const std::vector<float> database_values = decodeHalfDescriptorRows(database);
  const std::vector<float> query_values = decodeHalfDescriptorRows(queries);
  // A query whose nearest neighbour is not clearly nearer than the second (the ratio test a matcher
  // applies) has no meaningful neighbour: near-ties among many rows decide it.
  std::size_t agreeing = 0;
  std::size_t distinct = 0;
  std::size_t distinct_agreeing = 0;
  for (std::size_t query = 0; query < queries.size(); ++query) {
    const auto [l2, ratio] =
        nearestByL2(query_values.data() + query * kSiftDescriptorDimension, database_values, database.size());
    const bool agree = nearestByHamming(query_codes.primary_codes[query], database_codes.primary_codes) == l2;
    agreeing += agree ? 1U : 0U;
    if (ratio < 0.8F) {
      ++distinct;
      distinct_agreeing += agree ? 1U : 0U;
    }
  }
  const double distinct_share = static_cast<double>(distinct_agreeing) / static_cast<double>(distinct);
  const double share = static_cast<double>(agreeing) / static_cast<double>(queries.size());
  RecordProperty("distinct_neighbour_agreement", std::to_string(distinct_share));
  RecordProperty("nearest_neighbour_agreement", std::to_string(share));
  ASSERT_GT(distinct, 200U);
  EXPECT_GE(distinct_share, 0.70) << distinct_agreeing << " of " << distinct;
  // Over every query the codes keep about 63 % of the nearest neighbours (58 % at 128 bits, 68 % at
  // 512): all widths rotate the same 128 PCA values.
  EXPECT_GE(share, 0.60) << agreeing << " of " << queries.size();
}

}  // namespace
}  // namespace halvestra::algorithms
