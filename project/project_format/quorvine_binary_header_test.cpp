#include "project/project_format/quorvine_binary_header.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace halvestra::format {
namespace {

std::vector<std::uint8_t> fromHex(const std::string& hex) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return bytes;
}

TEST(QuorvineBinaryHeaderTest, EncodesEveryFieldAtItsOffsetLittleEndian) {
  const QuorvineBinaryHeader header =
      makeQuorvineBinaryHeader(kKeypointPackMagic, 3, 0xA1B2C3D4U, 0x0102030405060708ULL, {0x80, 0x2233445566778899ULL},
                               {0x1111111111111180ULL, 0x22});
  const QuorvineHeaderBytes bytes = encodeQuorvineBinaryHeader(header);
  std::vector<std::uint8_t> expected = fromHex(
      "51 56 4b 50 54 50 4b 00 03 00 00 00 02 01 80 00 d4 c3 b2 a1 08 07 06 05 04 03 02 01"
      "80 11 11 11 11 11 11 11 22 00 00 00 00 00 00 00 80 00 00 00 00 00 00 00"
      "99 88 77 66 55 44 33 22");
  expected.resize(128, 0);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), expected);

  const QuorvineBinaryHeader decoded = decodeQuorvineBinaryHeader(expected);
  EXPECT_EQ(std::memcmp(&decoded, &header, sizeof(header)), 0);
}

TEST(QuorvineBinaryHeaderTest, MaskMagicHasTwoNulBytes) {
  const QuorvineHeaderBytes bytes =
      encodeQuorvineBinaryHeader(makeQuorvineBinaryHeader(kDeletedMaskPackMagic, 1, 1, 129, {}, {128, 1}));
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 8), fromHex("51 56 4d 41 53 4b 00 00"));
}

struct HeaderCase {
  const char* name;
  std::size_t offset;  // byte to overwrite
  std::vector<std::uint8_t> bytes;
  std::uint64_t lengthDelta;  // added to the file length (wrapping, so -1 is a subtraction)
  bool accepted;
};

TEST(QuorvineBinaryHeaderTest, CheckRejectsEachBrokenField) {
  constexpr std::uint64_t kLength = 300;
  const QuorvineHeaderBytes valid =
      encodeQuorvineBinaryHeader(makeQuorvineBinaryHeader(kKeypointPackMagic, 2, 0, kLength, {128, 0}, {128, 172}));
  const QuorvineHeaderRules rules{kKeypointPackMagic, 1, 3, false};
  const std::uint64_t minusOne = std::numeric_limits<std::uint64_t>::max();
  const std::vector<HeaderCase> cases = {
      {"unchanged", 0, {}, 0, true},
      {"file one byte shorter", 0, {}, minusOne, false},
      {"file one byte longer", 0, {}, 1, false},
      {"eighth magic byte not NUL", 7, {'X'}, 0, false},
      {"magic character", 0, {'q'}, 0, false},
      {"version 0", 8, {0, 0}, 0, false},
      {"version 4", 8, {4, 0}, 0, false},
      {"version 1", 8, {1, 0}, 0, true},
      {"byte order stored big-endian", 12, {0x01, 0x02}, 0, false},
      {"header size 127", 14, {127, 0}, 0, false},
      {"header size 256", 14, {0, 1}, 0, true},
      {"reserved word is not read", 10, {0xFF, 0xFF}, 0, true},
      {"reserved tail is not read", 100, {0xFF}, 0, true},
  };
  for (const HeaderCase& c : cases) {
    QuorvineHeaderBytes bytes = valid;
    std::copy(c.bytes.begin(), c.bytes.end(), bytes.begin() + static_cast<std::ptrdiff_t>(c.offset));
    EXPECT_EQ(checkQuorvineBinaryHeader(bytes, kLength + c.lengthDelta, rules).has_value(), c.accepted) << c.name;
  }

  QuorvineHeaderBytes large = valid;
  large[15] = 1;  // headerSize 256
  EXPECT_FALSE(checkQuorvineBinaryHeader(large, kLength, {kKeypointPackMagic, 1, 3, true}).has_value());
}

TEST(QuorvineBinaryHeaderTest, ShortFilesAndShortBuffersAreRejected) {
  const QuorvineHeaderBytes header =
      encodeQuorvineBinaryHeader(makeQuorvineBinaryHeader(kTrackPackMagic, 1, 0, 127, {}, {}));
  EXPECT_FALSE(checkQuorvineBinaryHeader(header, 127, {kTrackPackMagic, 1, 1, false}).has_value());
  const QuorvineHeaderBytes exact =
      encodeQuorvineBinaryHeader(makeQuorvineBinaryHeader(kTrackPackMagic, 1, 0, 128, {}, {}));
  EXPECT_TRUE(checkQuorvineBinaryHeader(exact, 128, {kTrackPackMagic, 1, 1, false}).has_value());
  EXPECT_FALSE(checkQuorvineBinaryHeader(std::span(exact).first(127), 128, {kTrackPackMagic, 1, 1, false}));
}

TEST(QuorvineBinaryHeaderTest, RegionTestNeverWraps) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  EXPECT_TRUE(regionInsideFile(100, 0, 100));
  EXPECT_TRUE(regionInsideFile(50, 50, 100));
  EXPECT_FALSE(regionInsideFile(50, 51, 100));
  EXPECT_FALSE(regionInsideFile(101, 0, 100));
  EXPECT_FALSE(regionInsideFile(10, kMax - 5, 100));  // 10 + size wraps to 4
  EXPECT_FALSE(regionInsideFile(kMax, 2, 100));
}

TEST(QuorvineBinaryHeaderTest, MagicPrefixComparesOnlyTheCharacters) {
  std::vector<std::uint8_t> start = {'Q', 'V', 'M', 'A', 'S', 'K', 'Z', 'Z'};
  EXPECT_TRUE(hasPackMagicPrefix(start, 128, kDeletedMaskPackMagic));
  EXPECT_FALSE(hasPackMagicPrefix(start, 127, kDeletedMaskPackMagic));
  EXPECT_FALSE(hasPackMagicPrefix(start, 128, kMatchPackMagic));
  start = {'Q', 'V', 'K', 'P', 'T', 'P', 'K', 'X'};
  EXPECT_TRUE(hasPackMagicPrefix(start, 4096, kKeypointPackMagic));
  EXPECT_FALSE(hasPackMagicPrefix(std::span(start).first(6), 4096, kKeypointPackMagic));
}

}  // namespace
}  // namespace halvestra::format
