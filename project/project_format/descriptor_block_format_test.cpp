#include "project/project_format/descriptor_block_format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/core/rassert.h"
#include "project/project_format/pack_test_util.h"

namespace halvestra::format {
namespace {

using base::rassert::RuntimeAssertError;
using test::ByteCorruption;
using test::peek;
using test::poke;

// Distinct half-precision bit patterns, all 16 bits exercised.
std::vector<std::uint16_t> descriptorValues(std::size_t count) {
  std::vector<std::uint16_t> values(count);
  for (std::size_t i = 0; i < count; ++i) {
    values[i] = static_cast<std::uint16_t>(i * 40503U + (i >> 16U));
  }
  return values;
}

TEST(DescriptorBlockFormatTest, EncodesTheHeaderAndPayload) {
  const std::vector<std::uint16_t> values = {0x3C00, 0xBC00, 0x7BFF, 0x0001, 0x8000, 0xFFFF};
  const std::vector<std::uint8_t> block = encodeDescriptorBlob(42, values, 2, 3);
  ASSERT_EQ(block.size(), 48U + 12U);
  EXPECT_EQ(std::string(block.begin(), block.begin() + 8), std::string("QVDESC\0\0", 8));
  EXPECT_EQ(peek<std::uint16_t>(block, 8), 1U);
  EXPECT_EQ(peek<std::uint16_t>(block, 10), 0U);
  EXPECT_EQ(peek<std::uint32_t>(block, 12), 42U);
  EXPECT_EQ(peek<std::uint32_t>(block, 16), 2U);
  EXPECT_EQ(peek<std::uint32_t>(block, 20), 3U);
  EXPECT_EQ(peek<std::uint32_t>(block, 24), 1U);
  EXPECT_EQ(peek<std::uint32_t>(block, 28), 1U);
  EXPECT_EQ(peek<std::uint64_t>(block, 32), 48U);
  EXPECT_EQ(peek<std::uint64_t>(block, 40), 12U);
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(peek<std::uint16_t>(block, 48 + 2 * i), values[i]) << i;
  }
}

TEST(DescriptorBlockFormatTest, RoundTripsExactly) {
  const struct {
    std::uint32_t rows;
    std::uint32_t dimension;
  } cases[] = {{1, 128}, {10000, 128}, {3, 1}, {0, 128}, {0, 0}, {7, 0}};
  for (const auto& c : cases) {
    const std::vector<std::uint16_t> values = descriptorValues(std::size_t{c.rows} * c.dimension);
    const std::vector<std::uint8_t> block = encodeDescriptorBlob(0xFFFFFFFFU, values, c.rows, c.dimension);
    EXPECT_EQ(block.size(), 48U + values.size() * 2U);
    const auto decoded = decodeDescriptorBlob(block);
    ASSERT_TRUE(decoded.has_value()) << c.rows << " x " << c.dimension;
    EXPECT_EQ(*decoded, (DecodedDescriptorBlock{0xFFFFFFFFU, c.rows, c.dimension, values}));
  }
}

TEST(DescriptorBlockFormatTest, RefusesToEncodeAValueCountThatDiffersFromTheShape) {
  const std::vector<std::uint16_t> values = descriptorValues(5);
  EXPECT_THROW(encodeDescriptorBlob(0, values, 2, 3), RuntimeAssertError);
  EXPECT_THROW(encodeDescriptorBlob(0, values, 1, 4), RuntimeAssertError);
}

TEST(DescriptorBlockFormatTest, RejectsDamagedBlocks) {
  const ByteCorruption cases[] = {
      {"one byte short", [](auto& b) { b.pop_back(); }},
      {"only the header", [](auto& b) { b.resize(48); }},
      {"shorter than the header", [](auto& b) { b.resize(47); }},
      {"empty", [](auto& b) { b.clear(); }},
      {"a wrong magic", [](auto& b) { b[0] = 'q'; }},
      {"a magic without its zero bytes", [](auto& b) { b[7] = ' '; }},
      {"version 2", [](auto& b) { poke<std::uint16_t>(b, 8, 2); }},
      {"version 0", [](auto& b) { poke<std::uint16_t>(b, 8, 0); }},
      {"element code 2", [](auto& b) { poke<std::uint32_t>(b, 24, 2); }},
      {"layout code 0", [](auto& b) { poke<std::uint32_t>(b, 28, 0); }},
      {"payload size one less", [](auto& b) { poke<std::uint64_t>(b, 40, 6 * 128 * 2 - 1); }},
      {"payload size one more", [](auto& b) { poke<std::uint64_t>(b, 40, 6 * 128 * 2 + 1); }},
      {"one row more than the payload holds", [](auto& b) { poke<std::uint32_t>(b, 16, 7); }},
      {"a row count whose payload wraps 64 bits",
       [](auto& b) {
         poke<std::uint32_t>(b, 16, 0x80000000U);
         poke<std::uint32_t>(b, 20, 0x80000000U);
         poke<std::uint64_t>(b, 40, 0);
       }},
      {"2^32 values with their payload size",
       [](auto& b) {
         poke<std::uint32_t>(b, 16, 65536);
         poke<std::uint32_t>(b, 20, 65536);
         poke<std::uint64_t>(b, 40, std::uint64_t{1} << 33U);
       }},
  };
  const std::vector<std::uint8_t> good = encodeDescriptorBlob(9, descriptorValues(6 * 128), 6, 128);
  ASSERT_TRUE(decodeDescriptorBlob(good).has_value());
  for (const auto& c : cases) {
    std::vector<std::uint8_t> bytes = good;
    c.change(bytes);
    EXPECT_FALSE(decodeDescriptorBlob(bytes).has_value()) << c.name;
  }
}

TEST(DescriptorBlockFormatTest, IgnoresTheReservedWordThePayloadOffsetAndTrailingBytes) {
  const std::vector<std::uint16_t> values = descriptorValues(8);
  const std::vector<std::uint8_t> good = encodeDescriptorBlob(5, values, 2, 4);
  const ByteCorruption cases[] = {
      {"reserved bits set", [](auto& b) { poke<std::uint16_t>(b, 10, 0xFFFF); }},
      {"a payload offset of 64", [](auto& b) { poke<std::uint64_t>(b, 32, 64); }},
      {"bytes after the payload", [](auto& b) { b.insert(b.end(), {1, 2, 3}); }},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> bytes = good;
    c.change(bytes);
    const auto decoded = decodeDescriptorBlob(bytes);
    ASSERT_TRUE(decoded.has_value()) << c.name;
    EXPECT_EQ(decoded->values, values) << c.name;
  }
}

// Every prefix and every byte changed reads as nothing, or (for the bytes the decoder ignores or the
// payload) as a block that encodes back to the same bytes but there.
TEST(DescriptorBlockFormatTest, CutShortOrChangedBlocksNeverCrashTheDecoder) {
  const std::vector<std::uint8_t> good = encodeDescriptorBlob(3, descriptorValues(3 * 5), 3, 5);
  for (std::size_t length = 0; length < good.size(); ++length) {
    const std::vector<std::uint8_t> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(length));
    EXPECT_FALSE(decodeDescriptorBlob(cut).has_value()) << length;
  }
  for (std::size_t position = 0; position < good.size(); ++position) {
    for (const unsigned mask : {0x01U, 0x20U, 0x80U, 0xFFU}) {
      std::vector<std::uint8_t> changed = good;
      changed[position] = static_cast<std::uint8_t>(changed[position] ^ mask);
      const auto decoded = decodeDescriptorBlob(changed);
      const bool ignoredByte = (position >= 10 && position < 12) || (position >= 32 && position < 40);
      if (!decoded) {
        EXPECT_TRUE(position < 48 && !ignoredByte) << position << " ^ " << mask;
        continue;
      }
      EXPECT_TRUE(ignoredByte || position >= 48 || (position >= 12 && position < 16)) << position << " ^ " << mask;
      std::vector<std::uint8_t> reencoded =
          encodeDescriptorBlob(decoded->imageOrdinal, decoded->values, decoded->rowCount, decoded->descriptorDim);
      if (ignoredByte) {
        reencoded[position] = changed[position];
      }
      EXPECT_EQ(reencoded, changed) << position << " ^ " << mask;
    }
  }
}

}  // namespace
}  // namespace halvestra::format
