#include "project/project_format/gaussian_pack_format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/testing/temp_dir.h"
#include "project/project_format/deleted_mask_pack_format.h"
#include "project/project_format/pack_test_util.h"

namespace halvestra::format {
namespace {

using halvestra::testing::readFileBytes;
using halvestra::testing::ScopedTempDir;
using halvestra::testing::writeFileBytes;
using test::peek;
using test::poke;

std::vector<std::uint8_t> plyBytes(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
  }
  return bytes;
}

class GaussianPackTest : public ::testing::Test {
 protected:
  std::vector<std::uint8_t> wrap(const std::vector<std::uint8_t>& ply, std::uint32_t count, std::uint32_t degree) {
    writeFileBytes(dir_ / "scene.ply", ply);
    EXPECT_TRUE(writeGaussianPack(dir_ / "scene.ply", dir_ / "scene.qvgauss", count, degree));
    return readFileBytes(dir_ / "scene.qvgauss");
  }

  std::optional<GaussianPackContents> readBack(const std::vector<std::uint8_t>& bytes) {
    writeFileBytes(dir_ / "other.qvgauss", bytes);
    return readGaussianPack(dir_ / "other.qvgauss");
  }

  ScopedTempDir dir_;
};

TEST_F(GaussianPackTest, WrapsThePlyBehindHeaderAndBlock) {
  const std::vector<std::uint8_t> ply = plyBytes(3 * 1024 * 1024 + 5);  // more than one copy chunk
  const std::vector<std::uint8_t> bytes = wrap(ply, 1234, 3);
  ASSERT_EQ(bytes.size(), ply.size() + 152);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), std::string("QVGAUSS\0", 8));
  EXPECT_EQ(peek<std::uint16_t>(bytes, 8), 1);
  EXPECT_EQ(peek<std::uint32_t>(bytes, 16), 1U);
  EXPECT_EQ(peek<std::uint64_t>(bytes, 20), bytes.size());
  EXPECT_EQ(peek<std::uint64_t>(bytes, 28), 128U);
  EXPECT_EQ(peek<std::uint64_t>(bytes, 36), ply.size() + 24);
  EXPECT_EQ(peek<std::uint64_t>(bytes, 44), 0U);
  EXPECT_EQ(peek<std::uint64_t>(bytes, 52), 0U);
  EXPECT_EQ(std::string(bytes.begin() + 128, bytes.begin() + 136), std::string("BRPLY1\0\0", 8));
  EXPECT_EQ(peek<std::uint32_t>(bytes, 136), 1234U);
  EXPECT_EQ(peek<std::uint32_t>(bytes, 140), 3U);
  EXPECT_EQ(peek<std::uint64_t>(bytes, 144), ply.size());
  EXPECT_TRUE(std::equal(ply.begin(), ply.end(), bytes.begin() + 152));

  const auto contents = readGaussianPack(dir_ / "scene.qvgauss");
  ASSERT_TRUE(contents.has_value());
  EXPECT_EQ(contents->splatCount, 1234U);
  EXPECT_EQ(contents->shDegree, 3U);
  EXPECT_EQ(contents->plyBytes, ply);
}

TEST_F(GaussianPackTest, RefusedArgumentsCreateNoDestination) {
  writeFileBytes(dir_ / "empty.ply", {});
  writeFileBytes(dir_ / "scene.ply", plyBytes(10));
  EXPECT_FALSE(writeGaussianPack(dir_ / "empty.ply", dir_ / "a", 1, 0));
  EXPECT_FALSE(writeGaussianPack(dir_ / "scene.ply", dir_ / "b", 0, 0));
  EXPECT_FALSE(writeGaussianPack(dir_ / "scene.ply", dir_ / "c", 1, 4));
  EXPECT_FALSE(writeGaussianPack(dir_ / "missing.ply", dir_ / "d", 1, 0));
  for (const char* name : {"a", "b", "c", "d"}) {
    EXPECT_FALSE(std::filesystem::exists(dir_ / name)) << name;
  }
  EXPECT_FALSE(writeGaussianPack(dir_ / "scene.ply", dir_ / "no_such_dir" / "x", 1, 0));
}

TEST_F(GaussianPackTest, RejectsCorruptPacks) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::vector<test::ByteCorruption> cases = {
      {"one byte short", [](auto& b) { b.pop_back(); }},
      {"one byte long", [](auto& b) { b.push_back(0); }},
      {"trailing byte with a matching file size",
       [](auto& b) {
         b.push_back(0);
         poke<std::uint64_t>(b, 20, b.size());
       }},
      {"header and block only",
       [](auto& b) {
         b.resize(151);
         poke<std::uint64_t>(b, 20, 151);
       }},
      {"magic NUL byte", [](auto& b) { b[7] = 'S'; }},
      {"byte order 01 02",
       [](auto& b) {
         b[12] = 1;
         b[13] = 2;
       }},
      {"version 2", [](auto& b) { poke<std::uint16_t>(b, 8, 2); }},
      {"header size 256", [](auto& b) { poke<std::uint16_t>(b, 14, 256); }},
      {"pack value 2", [](auto& b) { poke<std::uint32_t>(b, 16, 2); }},
      {"payload region wraps", [](auto& b) { poke<std::uint64_t>(b, 36, kMax - 100); }},
      {"payload shorter than the block", [](auto& b) { poke<std::uint64_t>(b, 36, 23); }},
      {"block magic", [](auto& b) { b[133] = '2'; }},
      {"splat count 0", [](auto& b) { poke<std::uint32_t>(b, 136, 0); }},
      {"degree 4", [](auto& b) { poke<std::uint32_t>(b, 140, 4); }},
      {"PLY length disagrees", [](auto& b) { poke<std::uint64_t>(b, 144, 99); }},
  };
  const std::vector<std::uint8_t> valid = wrap(plyBytes(100), 5, 0);
  ASSERT_TRUE(readBack(valid).has_value());
  for (const test::ByteCorruption& c : cases) {
    std::vector<std::uint8_t> bytes = valid;
    c.change(bytes);
    EXPECT_FALSE(readBack(bytes).has_value()) << c.name;
  }
}

TEST(DeletedMaskPackTest, LayoutAndRoundTrip) {
  const std::vector<std::uint8_t> rows = {0, 1, 1, 0, 1};
  const std::vector<std::uint8_t> pack = makeDeletedMaskPack(rows);
  ASSERT_EQ(pack.size(), 133U);
  EXPECT_EQ(std::string(pack.begin(), pack.begin() + 8), std::string("QVMASK\0\0", 8));
  EXPECT_EQ(peek<std::uint16_t>(pack, 8), 1);
  EXPECT_EQ(peek<std::uint32_t>(pack, 16), 1U);
  EXPECT_EQ(peek<std::uint64_t>(pack, 20), 133U);
  EXPECT_EQ(peek<std::uint64_t>(pack, 28), 128U);
  EXPECT_EQ(peek<std::uint64_t>(pack, 36), 5U);
  EXPECT_EQ(std::vector<std::uint8_t>(pack.begin() + 128, pack.end()), rows);
  EXPECT_EQ(parseDeletedMaskPack(pack), rows);

  const ScopedTempDir dir;
  writeFileBytes(dir / "mask", pack);
  EXPECT_EQ(readDeletedMaskPack(dir / "mask"), rows);
  EXPECT_EQ(makeDeletedMaskPack(std::vector<std::uint8_t>{0}).size(), 129U);
}

TEST(DeletedMaskPackTest, RefusesEmptyAndNonFlagRows) {
  EXPECT_TRUE(makeDeletedMaskPack({}).empty());
  EXPECT_TRUE(makeDeletedMaskPack(std::vector<std::uint8_t>{0, 2, 1}).empty());

  const std::vector<test::ByteCorruption> cases = {
      {"row byte 2", [](auto& b) { b[130] = 2; }},
      {"one byte short", [](auto& b) { b.pop_back(); }},
      {"one byte long", [](auto& b) { b.push_back(0); }},
      {"no rows",
       [](auto& b) {
         b.resize(128);
         poke<std::uint64_t>(b, 20, 128);
         poke<std::uint64_t>(b, 36, 0);
       }},
      {"payload not at 128", [](auto& b) { poke<std::uint64_t>(b, 28, 129); }},
      {"payload size disagrees", [](auto& b) { poke<std::uint64_t>(b, 36, 2); }},
      {"magic NUL byte", [](auto& b) { b[6] = 'X'; }},
      {"byte order 01 02",
       [](auto& b) {
         b[12] = 1;
         b[13] = 2;
       }},
      {"header size 256", [](auto& b) { poke<std::uint16_t>(b, 14, 256); }},
      {"pack value 0", [](auto& b) { poke<std::uint32_t>(b, 16, 0); }},
      {"version 2", [](auto& b) { poke<std::uint16_t>(b, 8, 2); }},
  };
  const ScopedTempDir dir;
  for (const test::ByteCorruption& c : cases) {
    std::vector<std::uint8_t> bytes = makeDeletedMaskPack(std::vector<std::uint8_t>{1, 0, 1});
    c.change(bytes);
    EXPECT_FALSE(parseDeletedMaskPack(bytes).has_value()) << c.name;
    writeFileBytes(dir / "mask", bytes);
    EXPECT_FALSE(readDeletedMaskPack(dir / "mask").has_value()) << c.name;
  }
}

}  // namespace
}  // namespace halvestra::format
