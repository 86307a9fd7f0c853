#include "base/gpu/hamming_codes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace halvestra::base::gpu {
namespace {

using ::testing::ElementsAre;

TEST(HammingCodesTest, WordsAreLittleEndianAndDistancesCountBits) {
  std::vector<std::uint8_t> rows(32);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    rows[i] = static_cast<std::uint8_t>(i + 1);
  }
  EXPECT_THAT(packDescriptorWords(rows.data(), 2, 128),
              ElementsAre(0x04030201U, 0x08070605U, 0x0C0B0A09U, 0x100F0E0DU, 0x14131211U, 0x18171615U, 0x1C1B1A19U,
                          0x201F1E1DU));
  EXPECT_TRUE(packDescriptorWords(nullptr, 0, 256).empty());
  // x ^ (x + 16) is one bit for x below 16, two for 16.
  EXPECT_EQ(hammingDistance(rows.data(), rows.data() + 16, 16), 17U);
  std::vector<std::uint8_t> a(13, 0xFF);
  std::vector<std::uint8_t> b(13, 0x00);
  b[12] = 0x0F;
  EXPECT_EQ(hammingDistance(a.data(), b.data(), 13), 13U * 8U - 4U);
  EXPECT_TRUE(isSupportedHammingBitCount(512));
  EXPECT_FALSE(isSupportedHammingBitCount(192));
}

}  // namespace
}  // namespace halvestra::base::gpu
