#include "project/project_format/compact_coordinate_pack_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/testing/failure_text.h"
#include "base/testing/temp_dir.h"
#include "project/project_format/pack_test_util.h"

namespace halvestra::format {
namespace {

using halvestra::testing::ScopedTempDir;
using halvestra::testing::thrownText;
using halvestra::testing::writeFileBytes;
using test::peek;
using test::poke;

SelectedKeypointRow rowOf(std::uint32_t index, std::uint32_t semanticFlags = 0) {
  SelectedKeypointRow row;
  row.keypointIndex = index;
  row.keypoint.x = static_cast<float>(index) + 0.5F;
  row.keypoint.y = static_cast<float>(index) * 2.0F;
  row.keypoint.scale = 1.5F;
  row.keypoint.orientation = 0.125F;
  row.keypoint.response = 0.75F;
  row.keypoint.robustR = 0.25F;
  row.keypoint.robustG = 0.5F;
  row.keypoint.robustB = 1.0F;
  row.keypoint.auxiliary = 0xC0DE0000U + index;
  row.keypoint.semanticFlags = semanticFlags;
  return row;
}

std::vector<SelectedKeypointRow> rowsOf(std::initializer_list<std::uint32_t> indices) {
  std::vector<SelectedKeypointRow> rows;
  for (const std::uint32_t index : indices) {
    rows.push_back(rowOf(index));
  }
  return rows;
}

std::vector<std::uint8_t> bytesOf(const std::ostringstream& out) {
  const std::string text = out.str();
  return {text.begin(), text.end()};
}

TEST(CompactCoordinatePackWriterTest, Layout) {
  std::ostringstream out;
  CompactCoordinatePackWriter writer(out, 77, 2);
  writer.addImage(3, 10, rowsOf({1, 4}));
  std::vector<SelectedKeypointRow> semantic = {rowOf(0, 1)};
  writer.addImage(5, 1, semantic);
  writer.finish();
  const std::vector<std::uint8_t> bytes = bytesOf(out);
  ASSERT_EQ(bytes.size(), 128U + 64U + (16U + 80U) + (16U + 44U));
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), std::string("QVKPCMP\0", 8));
  EXPECT_EQ(peek<std::uint16_t>(bytes, 8), 2);
  EXPECT_EQ(peek<std::uint32_t>(bytes, 16), 77U);
  EXPECT_EQ(peek<std::uint64_t>(bytes, 20), bytes.size());
  EXPECT_EQ(peek<std::uint64_t>(bytes, 28), 192U);
  EXPECT_EQ(peek<std::uint64_t>(bytes, 36), bytes.size() - 192U);
  EXPECT_EQ(peek<std::uint64_t>(bytes, 44), 128U);
  EXPECT_EQ(peek<std::uint64_t>(bytes, 52), 64U);
  const std::vector<std::uint32_t> entry0 = {3, 10, 2, 0};
  const std::vector<std::uint32_t> entry1 = {5, 1, 1, 1};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(peek<std::uint32_t>(bytes, 128 + 4 * i), entry0[i]);
    EXPECT_EQ(peek<std::uint32_t>(bytes, 160 + 4 * i), entry1[i]);
    EXPECT_EQ(peek<std::uint32_t>(bytes, 192 + 4 * i), entry0[i]);  // block header
    EXPECT_EQ(peek<std::uint32_t>(bytes, 288 + 4 * i), entry1[i]);
  }
  EXPECT_EQ(peek<std::uint64_t>(bytes, 144), 192U);
  EXPECT_EQ(peek<std::uint64_t>(bytes, 152), 96U);
  EXPECT_EQ(peek<std::uint64_t>(bytes, 176), 288U);
  EXPECT_EQ(peek<std::uint64_t>(bytes, 184), 60U);
  // A 40-byte row: keypointIndex, then the keypoint's fields up to the auxiliary word.
  EXPECT_EQ(peek<std::uint32_t>(bytes, 208), 1U);
  EXPECT_EQ(peek<float>(bytes, 212), 1.5F);
  EXPECT_EQ(peek<float>(bytes, 240), 1.0F);
  EXPECT_EQ(peek<std::uint32_t>(bytes, 244), 0xC0DE0001U);
  EXPECT_EQ(peek<std::uint32_t>(bytes, 248), 4U);
  // The 44-byte row ends with semanticFlags.
  EXPECT_EQ(peek<std::uint32_t>(bytes, 304), 0U);
  EXPECT_EQ(peek<std::uint32_t>(bytes, 304 + 36), 0xC0DE0000U);
  EXPECT_EQ(peek<std::uint32_t>(bytes, 304 + 40), 1U);
}

TEST(CompactCoordinatePackWriterTest, PlainPackIsVersionOne) {
  std::ostringstream out;
  CompactCoordinatePackWriter writer(out, 0, 1);
  writer.addImage(0, 0, {});
  writer.finish();
  const std::vector<std::uint8_t> bytes = bytesOf(out);
  EXPECT_EQ(bytes.size(), 128U + 32U + 16U);
  EXPECT_EQ(peek<std::uint16_t>(bytes, 8), 1);
}

TEST(CompactCoordinatePackWriterTest, RefusalsPoisonTheWriter) {
  using std::invalid_argument;
  using std::runtime_error;
  constexpr const char* kAdmission = "compact coordinate stream/image admission";
  constexpr const char* kIdentity = "compact coordinate image identity/capacity";
  constexpr const char* kRow = "compact coordinate original row/color";
  constexpr const char* kIncomplete = "compact coordinate incomplete/poisoned writer";
  {
    std::ostringstream out;
    EXPECT_EQ(thrownText<invalid_argument>([&] { CompactCoordinatePackWriter w(out, 0, 0); }), kAdmission);
    EXPECT_EQ(thrownText<invalid_argument>([&] { CompactCoordinatePackWriter w(out, 0, 4097); }), kAdmission);
    out << "x";
    EXPECT_EQ(thrownText<invalid_argument>([&] { CompactCoordinatePackWriter w(out, 0, 1); }), kAdmission);
  }
  struct Case {
    const char* name;
    std::function<void(CompactCoordinatePackWriter&)> call;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"ordinal not increasing", [](auto& w) { w.addImage(2, 5, {}); }, kIdentity},
      {"more rows than the original",
       [](auto& w) {
         w.addImage(3, 1, rowsOf({0, 1}));
       },
       kIdentity},
      {"row index at the original count",
       [](auto& w) {
         w.addImage(3, 4, rowsOf({1, 4}));
       },
       kRow},
      {"row index repeats",
       [](auto& w) {
         w.addImage(3, 9, rowsOf({4, 4}));
       },
       kRow},
      {"colour 1.5",
       [](auto& w) {
         auto rows = rowsOf({1});
         rows[0].keypoint.robustG = 1.5F;
         w.addImage(3, 9, rows);
       },
       kRow},
      {"NaN coordinate",
       [](auto& w) {
         auto rows = rowsOf({1});
         rows[0].keypoint.y = std::numeric_limits<float>::quiet_NaN();
         w.addImage(3, 9, rows);
       },
       kRow},
      {"semantic flags 2", [](auto& w) { w.addImage(3, 9, std::vector<SelectedKeypointRow>{rowOf(1, 2)}); }, kRow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out;
    CompactCoordinatePackWriter writer(out, 0, 3);
    writer.addImage(2, 5, rowsOf({0}));
    EXPECT_EQ(thrownText<invalid_argument>([&] { c.call(writer); }), c.text);
    EXPECT_EQ(thrownText<invalid_argument>([&] { writer.addImage(10, 5, {}); }), kIdentity);
    EXPECT_EQ(thrownText<runtime_error>([&] { writer.finish(); }), kIncomplete);
  }
  std::ostringstream out;
  CompactCoordinatePackWriter writer(out, 0, 1);
  writer.addImage(0, 0, {});
  EXPECT_EQ(thrownText<invalid_argument>([&] { writer.addImage(1, 0, {}); }), kIdentity);
  std::ostringstream out2;
  CompactCoordinatePackWriter incomplete(out2, 0, 2);
  incomplete.addImage(0, 0, {});
  EXPECT_EQ(thrownText<runtime_error>([&] { incomplete.finish(); }), kIncomplete);
}

TEST(CompactCoordinatePackWriterTest, StreamFailures) {
  {
    test::FailingStreamBuffer buffer(100);
    std::ostream out(&buffer);
    EXPECT_EQ(thrownText<std::runtime_error>([&] { CompactCoordinatePackWriter w(out, 0, 1); }),
                                        "compact coordinate writer IO");
  }
  {
    test::FailingStreamBuffer buffer(200);
    std::ostream out(&buffer);
    CompactCoordinatePackWriter writer(out, 0, 1);
    EXPECT_EQ(thrownText<std::runtime_error>([&] { writer.addImage(0, 9, rowsOf({1})); }),
              "compact coordinate writer IO");
    EXPECT_EQ(thrownText<std::invalid_argument>([&] { writer.addImage(1, 9, {}); }),
                                           "compact coordinate image identity/capacity");
  }
  test::FailingStreamBuffer buffer(std::numeric_limits<std::size_t>::max(), true);
  std::ostream out(&buffer);
  CompactCoordinatePackWriter writer(out, 0, 1);
  writer.addImage(0, 9, rowsOf({1}));
  EXPECT_EQ(thrownText<std::runtime_error>([&] { writer.finish(); }), "compact coordinate index/header patch IO");
  EXPECT_EQ(thrownText<std::runtime_error>([&] { writer.finish(); }), "compact coordinate incomplete/poisoned writer");
}

class CompactCoordinatePackReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ostringstream out;
    CompactCoordinatePackWriter writer(out, 12, 3);
    std::vector<SelectedKeypointRow> many;
    for (std::uint32_t i = 0; i < 5000; ++i) {
      many.push_back(rowOf(2 * i));
    }
    writer.addImage(1, 10000, many);
    writer.addImage(4, 3, {});
    writer.addImage(9, 8, rowsOf({0, 7}));
    writer.finish();
    pack_ = bytesOf(out);
  }

  CompactCoordinatePackReader readerOf(const std::vector<std::uint8_t>& bytes) {
    writeFileBytes(dir_ / "moment", bytes);
    return CompactCoordinatePackReader(dir_ / "moment");
  }

  ScopedTempDir dir_;
  std::vector<std::uint8_t> pack_;
};

TEST_F(CompactCoordinatePackReaderTest, VisitsRowsInChunks) {
  const CompactCoordinatePackReader reader = readerOf(pack_);
  ASSERT_TRUE(reader.valid());
  EXPECT_EQ(reader.momentIndex(), 12U);
  EXPECT_EQ(reader.version(), 1);
  ASSERT_EQ(reader.entries().size(), 3U);
  std::vector<std::size_t> chunks;
  std::vector<SelectedKeypointRow> rows;
  ASSERT_TRUE(reader.visitImageRows(1, [&](std::span<const SelectedKeypointRow> chunk) {
    chunks.push_back(chunk.size());
    rows.insert(rows.end(), chunk.begin(), chunk.end());
  }));
  EXPECT_EQ(chunks, (std::vector<std::size_t>{4096, 904}));
  ASSERT_EQ(rows.size(), 5000U);
  const SelectedKeypointRow expected = rowOf(9998);
  EXPECT_EQ(std::memcmp(&rows[4999], &expected, sizeof(expected)), 0);

  int calls = 0;
  EXPECT_TRUE(reader.visitImageRows(4, [&](auto) { ++calls; }));
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(reader.visitImageRows(5, [&](auto) { ++calls; }));
  EXPECT_FALSE(reader.visitImageRows(9, CompactCoordinatePackReader::RowVisitor()));
}

TEST_F(CompactCoordinatePackReaderTest, RejectsCorruptPacks) {
  constexpr std::size_t kEntry2 = 128 + 64;
  const std::vector<test::ByteCorruption> cases = {
      {"one byte short", [](auto& b) { b.pop_back(); }},
      {"trailing byte",
       [](auto& b) {
         b.push_back(0);
         poke<std::uint64_t>(b, 20, b.size());
         poke<std::uint64_t>(b, 36, b.size() - 224);
       }},
      {"magic NUL byte", [](auto& b) { b[7] = 'P'; }},
      {"byte order 01 02",
       [](auto& b) {
         b[12] = 1;
         b[13] = 2;
       }},
      {"version 3", [](auto& b) { poke<std::uint16_t>(b, 8, 3); }},
      {"reserved word", [](auto& b) { poke<std::uint16_t>(b, 10, 1); }},
      {"header size 256", [](auto& b) { poke<std::uint16_t>(b, 14, 256); }},
      {"reserved tail", [](auto& b) { b[127] = 1; }},
      {"index not at 128", [](auto& b) { poke<std::uint64_t>(b, 44, 160); }},
      {"empty index", [](auto& b) { poke<std::uint64_t>(b, 52, 0); }},
      {"index not whole entries", [](auto& b) { poke<std::uint64_t>(b, 52, 95); }},
      {"payload offset", [](auto& b) { poke<std::uint64_t>(b, 28, 232); }},
      {"payload size", [](auto& b) { poke<std::uint64_t>(b, 36, 1); }},
      {"semantic entry in version 1", [](auto& b) { poke<std::uint32_t>(b, 128 + 12, 1); }},
      {"ordinals not increasing", [](auto& b) { poke<std::uint32_t>(b, kEntry2, 4); }},
      {"more rows than the original", [](auto& b) { poke<std::uint32_t>(b, kEntry2 + 4, 1); }},
      {"gap before a block",
       [](auto& b) { poke<std::uint64_t>(b, kEntry2 + 16, peek<std::uint64_t>(b, kEntry2 + 16) + 1); }},
      {"block size rule", [](auto& b) { poke<std::uint64_t>(b, kEntry2 + 24, 16 + 80 + 4); }},
  };
  for (const test::ByteCorruption& c : cases) {
    std::vector<std::uint8_t> bytes = pack_;
    c.change(bytes);
    EXPECT_FALSE(readerOf(bytes).valid()) << c.name;
  }
}

TEST_F(CompactCoordinatePackReaderTest, BadRowsFailTheVisit) {
  const std::uint64_t block9 = peek<std::uint64_t>(pack_, 128 + 64 + 16);
  struct Case {
    const char* name;
    std::size_t offset;
    std::uint32_t word;
  };
  const std::vector<Case> cases = {
      {"block header disagrees", 8, 3},    {"row index at the original count", 16 + 40, 8},
      {"row index decreases", 16 + 40, 0}, {"colour above 1", 16 + 24, 0x3FC00000U},  // 1.5f
      {"NaN x", 16 + 4, 0x7FC00000U},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> bytes = pack_;
    poke<std::uint32_t>(bytes, block9 + c.offset, c.word);
    const CompactCoordinatePackReader reader = readerOf(bytes);
    ASSERT_TRUE(reader.valid()) << c.name;
    EXPECT_FALSE(reader.visitImageRows(9, [](auto) {})) << c.name;
    EXPECT_TRUE(reader.visitImageRows(1, [](auto) {})) << c.name;
  }

  // A decrease across the chunk boundary of image 1 fails after the first chunk was delivered.
  std::vector<std::uint8_t> bytes = pack_;
  const std::uint64_t block1 = peek<std::uint64_t>(pack_, 128 + 16);
  poke<std::uint32_t>(bytes, block1 + 16 + 40 * 4096, 0);
  const CompactCoordinatePackReader reader = readerOf(bytes);
  int calls = 0;
  EXPECT_FALSE(reader.visitImageRows(1, [&](auto) { ++calls; }));
  EXPECT_EQ(calls, 1);
}

TEST_F(CompactCoordinatePackReaderTest, VisitRefusesAFileThatChangedLength) {
  const CompactCoordinatePackReader reader = readerOf(pack_);
  ASSERT_TRUE(reader.visitImageRows(9, [](auto) {}));
  std::vector<std::uint8_t> longer = pack_;
  longer.push_back(0);
  writeFileBytes(dir_ / "moment", longer);
  EXPECT_FALSE(reader.visitImageRows(9, [](auto) {}));
}

}  // namespace
}  // namespace halvestra::format
