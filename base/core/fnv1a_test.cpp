#include "base/core/fnv1a.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace halvestra::base {
namespace {

TEST(Fnv1aTest, KnownValuesForBothBases) {
  EXPECT_EQ(fnv1a64({}), 0x14650FB0739D0383ULL);
  const std::uint8_t abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(fnv1a64(abc), 0xE16801510DB89EFDULL);
  // The published test vectors of the common basis.
  EXPECT_EQ(fnv1a64({}, kFnv1aStandardBasis), 0xCBF29CE484222325ULL);
  const std::uint8_t a[] = {'a'};
  EXPECT_EQ(fnv1a64(a, kFnv1aStandardBasis), 0xAF63DC4C8601EC8CULL);
}

TEST(Fnv1aTest, IncrementalFeedsEqualOneShot) {
  const std::array<std::uint8_t, 11> bytes = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x34, 0x12, 0xFF};
  Fnv1a64 hash;
  hash.addUint64LittleEndian(0x0102030405060708ULL);
  hash.addUint16LittleEndian(0x1234);
  hash.addByte(0xFF);
  EXPECT_EQ(hash.value(), fnv1a64(bytes));

  Fnv1a64 standard(kFnv1aStandardBasis);
  standard.addBytes(bytes.data(), bytes.size());
  EXPECT_EQ(standard.value(), fnv1a64(bytes, kFnv1aStandardBasis));
  EXPECT_NE(standard.value(), hash.value());
}

}  // namespace
}  // namespace halvestra::base
