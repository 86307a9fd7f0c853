#include "algorithms/markers/marker_detection/circular_code_words.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <vector>

namespace {

using ::testing::ElementsAre;

template <std::size_t N>
std::vector<std::uint32_t> listed(const std::array<std::uint32_t, N>& table) {
  return {table.begin(), std::find(table.begin(), table.end(), 0U)};
}

TEST(CircularCodeWordsTest, RotationsAndParity) {
  EXPECT_EQ(marker_detection::minimumRotation(0b100000000001U, 12), 0b000000000011U);
  EXPECT_EQ(marker_detection::minimumRotation(0b110000000000U, 12), 0b000000000011U);
  EXPECT_EQ(marker_detection::minimumRotation(0b010110U, 6), 0b001011U);
  EXPECT_EQ(marker_detection::minimumRotation(65, 12), 65U);
  EXPECT_EQ(marker_detection::minimumRotation(0x3FFF, 14), 0x3FFFU);
  EXPECT_TRUE(marker_detection::hasEvenParity(0));
  EXPECT_TRUE(marker_detection::hasEvenParity(65));
  EXPECT_FALSE(marker_detection::hasEvenParity(7));
}

TEST(CircularCodeWordsTest, TwelveBitTable) {
  const auto& table = marker_detection::kCircularCodeWords12;
  const std::vector<std::uint32_t> words = listed(table);
  ASSERT_EQ(words.size(), 147U);
  EXPECT_THAT(std::vector<std::uint32_t>(words.begin(), words.begin() + 10),
              ElementsAre(65, 71, 75, 77, 83, 85, 89, 95, 99, 101));
  EXPECT_EQ(table[146], 2015U);
  EXPECT_TRUE(std::all_of(table.begin() + 147, table.end(), [](std::uint32_t word) { return word == 0; }));
  EXPECT_EQ(table, marker_detection::makeCircularCodeWords12());
}

TEST(CircularCodeWordsTest, FourteenBitTable) {
  const auto& table = marker_detection::kCircularCodeWords14;
  const std::vector<std::uint32_t> words = listed(table);
  ASSERT_EQ(words.size(), 516U);
  EXPECT_THAT(std::vector<std::uint32_t>(words.begin(), words.begin() + 8),
              ElementsAre(129, 135, 139, 141, 147, 149, 153, 159));
  EXPECT_EQ(table[515], 8127U);
  EXPECT_TRUE(std::all_of(table.begin() + 516, table.end(), [](std::uint32_t word) { return word == 0; }));
  EXPECT_EQ(table, marker_detection::makeCircularCodeWords14());
}

TEST(CircularCodeWordsTest, EveryListedWordIsACanonicalCode) {
  const auto check = [](const std::vector<std::uint32_t>& words, unsigned bits) {
    const unsigned half = bits / 2;
    EXPECT_TRUE(std::is_sorted(words.begin(), words.end()));
    EXPECT_EQ(std::adjacent_find(words.begin(), words.end()), words.end());
    for (const std::uint32_t word : words) {
      EXPECT_EQ(marker_detection::minimumRotation(word, bits), word) << word;
      EXPECT_EQ(std::popcount(word) % 2, 0) << word;
      EXPECT_NE((word >> half) & word & ((1U << half) - 1), 0U) << word;
    }
  };
  check(listed(marker_detection::kCircularCodeWords12), 12);
  check(listed(marker_detection::kCircularCodeWords14), 14);
}

}  // namespace
