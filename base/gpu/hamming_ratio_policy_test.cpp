#include "base/gpu/hamming_ratio_policy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/core/rassert.h"
#include "base/testing/failure_text.h"

namespace halvestra::base::gpu {
namespace {

struct TableCase {
  int bits;
  double ratio;
  std::vector<std::pair<std::size_t, std::int32_t>> entries;  // (second-best distance, entry)
};

TEST(HammingRatioThresholdsTest, KnownEntries) {
  const std::vector<TableCase> cases = {
      {256, 0.8, {{0, -1}, {1, 0}, {2, 1}, {5, 3}, {10, 7}, {11, 8}, {256, 204}, {257, -1}, {512, -1}}},
      {128, 0.7, {{9, 6}, {10, 6}, {20, 13}, {30, 20}, {129, -1}, {512, -1}}},
      // The product 100 * 0.55 is 55.00000000000001 in double precision, so 55 passes against 100.
      {128, 0.55, {{100, 55}}},
      {512, 1.0, {{0, -1}, {1, 0}, {2, 1}, {512, 511}}},
  };
  for (const TableCase& c : cases) {
    const HammingRatioThresholds table = buildExactHammingRatioThresholds(c.bits, c.ratio);
    for (const auto& [second, entry] : c.entries) {
      EXPECT_EQ(table[second], entry) << c.bits << " bits, ratio " << c.ratio << ", entry " << second;
    }
  }
}

// With ratio 1 every entry from 1 to the bit count is one below its index: equal distances never pass.
TEST(HammingRatioThresholdsTest, RatioOneAcceptsOnlyStrictlySmallerDistances) {
  for (const int bits : {128, 256, 512}) {
    const HammingRatioThresholds table = buildExactHammingRatioThresholds(bits, 1.0);
    EXPECT_EQ(table[0], -1);
    for (int s = 1; s <= bits; ++s) {
      ASSERT_EQ(table[static_cast<std::size_t>(s)], s - 1) << bits << " " << s;
    }
    for (std::size_t s = static_cast<std::size_t>(bits) + 1; s < kHammingRatioThresholdEntries; ++s) {
      ASSERT_EQ(table[s], -1);
    }
  }
}

// The table and the host test decide every (best, second) pair alike, also for ratios whose products
// land just above or below an integer.
TEST(HammingRatioThresholdsTest, TableAndHostTestAgreeOnEveryPair) {
  for (const int bits : {128, 256, 512}) {
    for (const double ratio : {0.55, 0.6, 0.7, 0.75, 0.8, 0.9, 0.95, 1.0, 1e-9, 0.1 + 0.2}) {
      const HammingRatioThresholds table = buildExactHammingRatioThresholds(bits, ratio);
      for (std::uint32_t second = 0; second <= static_cast<std::uint32_t>(bits); ++second) {
        for (std::uint32_t best = 0; best <= static_cast<std::uint32_t>(bits); ++best) {
          const std::int32_t entry = table[second];
          const bool by_table = entry >= 0 && best <= static_cast<std::uint32_t>(entry);
          ASSERT_EQ(by_table, passesHammingRatioTest(best, second, ratio))
              << bits << " bits, ratio " << ratio << ", best " << best << ", second " << second;
        }
      }
    }
  }
}

// No second candidate (any value above 512, such as the matchers' sentinels): no match.
TEST(HammingRatioThresholdsTest, MissingSecondCandidateNeverPasses) {
  for (const std::uint32_t none : {513U, 2147483647U, 4294967295U}) {
    EXPECT_FALSE(passesHammingRatioTest(0, none, 1.0));
  }
  EXPECT_TRUE(passesHammingRatioTest(10, 11, 1.0));
  EXPECT_FALSE(passesHammingRatioTest(10, 10, 1.0));
}

TEST(HammingRatioThresholdsTest, RefusesOtherBitCountsAndRatios) {
  const std::string condition =
      "(descriptor_bit_count == 128 || descriptor_bit_count == 256 || descriptor_bit_count == 512) && "
      "ratio_test > 0.0 && ratio_test <= 1.0";
  const std::vector<std::pair<int, double>> refused = {
      {64, 0.8}, {384, 0.8}, {256, 0.0}, {256, 1.5}, {256, std::nan("")},
      {256, std::numeric_limits<double>::infinity()}};
  for (const auto& [bits, ratio] : refused) {
    EXPECT_EQ(halvestra::testing::assertCondition([&] { buildExactHammingRatioThresholds(bits, ratio); }), condition)
        << bits << " " << ratio;
  }
}

}  // namespace
}  // namespace halvestra::base::gpu
