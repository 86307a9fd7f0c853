#include "project/project_format/match_pack_format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "base/core/rassert.h"
#include "base/testing/temp_dir.h"
#include "project/project_format/pack_test_util.h"
#include "project/project_format/streaming_match_pack_writer.h"

namespace halvestra::format {
namespace {

using base::rassert::RuntimeAssertError;
using domain::MatchPair;
using halvestra::testing::ScopedTempDir;
using halvestra::testing::writeFileBytes;
using test::peek;
using test::poke;

using List = std::vector<std::uint32_t>;
constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

struct PairInput {
  std::uint32_t a;
  std::uint32_t b;
  List listA;
  List listB;
  std::uint32_t tag = 0;
};

std::vector<std::uint8_t> streamed(const std::vector<PairInput>& pairs, std::uint64_t* matches = nullptr) {
  std::ostringstream out;
  StreamingMatchPackWriter writer(out, pairs.size());
  for (const PairInput& p : pairs) {
    writer.addPair(p.a, p.b, p.listA, p.listB, p.tag);
  }
  writer.finish();
  if (matches != nullptr) {
    *matches = writer.matches();
  }
  EXPECT_EQ(writer.bytesWritten(), out.str().size());
  const std::string text = out.str();
  return {text.begin(), text.end()};
}

std::vector<std::uint8_t> inMemory(const std::vector<PairInput>& pairs) {
  MatchPackWriter writer;
  for (const PairInput& p : pairs) {
    writer.addPair(p.a, p.b, p.listA, p.listB, p.tag);
  }
  return writer.finish();
}

TEST(MatchPackWriterTest, LayoutOfANormalisedPair) {
  // Given as (7, 3): stored as (3, 7) with the lists exchanged.
  const std::vector<std::uint8_t> bytes = inMemory({{7, 3, {10, 11}, {20, 21}, 0xABCD}});
  ASSERT_EQ(bytes.size(), 128U + 32U + 16U + 16U);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), std::string("QVMATPK\0", 8));
  EXPECT_EQ(peek<std::uint16_t>(bytes, 8), 1);
  EXPECT_EQ(peek<std::uint64_t>(bytes, 20), bytes.size());
  EXPECT_EQ(peek<std::uint64_t>(bytes, 28), 160U);
  EXPECT_EQ(peek<std::uint64_t>(bytes, 36), 32U);
  EXPECT_EQ(peek<std::uint64_t>(bytes, 44), 128U);
  EXPECT_EQ(peek<std::uint64_t>(bytes, 52), 32U);
  const std::vector<std::uint32_t> entryWords = {3, 7, 2, 0xABCD};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(peek<std::uint32_t>(bytes, 128 + 4 * i), entryWords[i]);
    EXPECT_EQ(peek<std::uint32_t>(bytes, 160 + 4 * i), entryWords[i]);
  }
  EXPECT_EQ(peek<std::uint64_t>(bytes, 144), 160U);
  EXPECT_EQ(peek<std::uint64_t>(bytes, 152), 32U);
  const std::vector<std::uint32_t> lists = {20, 21, 10, 11};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(peek<std::uint32_t>(bytes, 176 + 4 * i), lists[i]);
  }
}

TEST(MatchPackWriterTest, StreamingAndInMemoryWritersGiveIdenticalFiles) {
  const std::vector<PairInput> pairs = {{5, 1, {1, 2, 3}, {4, 5, 6}}, {0, 9, {}, {}}, {2, 3, {7}, {8}, 42}};
  std::uint64_t matches = 0;
  EXPECT_EQ(streamed(pairs, &matches), inMemory(pairs));
  EXPECT_EQ(matches, 4U);
  const std::vector<std::uint8_t> empty = streamed({});
  EXPECT_EQ(empty.size(), 128U);
  EXPECT_EQ(empty, inMemory({}));
}

TEST(MatchPackWriterTest, RefusesBrokenPairs) {
  MatchPackWriter writer;
  EXPECT_THROW(writer.addPair(4, 4, List{1}, List{2}, 0), RuntimeAssertError);
  EXPECT_THROW(writer.addPair(1, 2, List{1, 2}, List{2}, 0), RuntimeAssertError);
  writer.addPair(3, 7, List{1}, List{2}, 0);
  EXPECT_THROW(writer.addPair(7, 3, List{1}, List{2}, 0), RuntimeAssertError);
  EXPECT_THROW(writer.addPair(3, 7, List{}, List{}, 0), RuntimeAssertError);
}

TEST(StreamingMatchPackWriterTest, ARepeatedPairFailsEveryLaterCall) {
  std::ostringstream out;
  StreamingMatchPackWriter writer(out, 3);
  writer.addPair(3, 7, List{1}, List{2}, 0);
  EXPECT_THROW(writer.addPair(7, 3, List{1}, List{2}, 0), RuntimeAssertError);
  EXPECT_THROW(writer.addPair(1, 2, List{1}, List{2}, 0), RuntimeAssertError);
  EXPECT_THROW(writer.finish(), RuntimeAssertError);

  std::ostringstream shortStream;
  StreamingMatchPackWriter incomplete(shortStream, 2);
  incomplete.addPair(1, 2, List{}, List{}, 0);
  EXPECT_THROW(incomplete.finish(), RuntimeAssertError);

  std::ostringstream used;
  used << "x";
  EXPECT_THROW(StreamingMatchPackWriter(used, 0), RuntimeAssertError);
}

TEST(StreamingMatchPackWriterTest, StreamFailuresThrowInThePacksWords) {
  {
    test::FailingStreamBuffer buffer(200);
    std::ostream out(&buffer);
    StreamingMatchPackWriter writer(out, 1);
    const List list(100, 1);
    try {
      writer.addPair(1, 2, list, list, 0);
      FAIL() << "a failed write went unnoticed";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "streaming match pack write failed");
    }
  }
  test::FailingStreamBuffer buffer(std::numeric_limits<std::size_t>::max(), true);
  std::ostream out(&buffer);
  StreamingMatchPackWriter writer(out, 0);
  try {
    writer.finish();
    FAIL() << "a failed seek went unnoticed";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "streaming match pack finalization failed");
  }
}

class MatchPackReaderTest : public ::testing::Test {
 protected:
  static constexpr std::size_t kEntry0 = 128;
  static constexpr std::size_t kEntry1 = 160;
  static constexpr std::size_t kBlock0 = 128 + 3 * 32;

  void SetUp() override { pack_ = inMemory({{7, 3, {1, 2}, {5, 6}, 9}, {0, 1, {}, {}}, {4, 2, {8}, {9}}}); }

  MatchPackReader readerOf(const std::vector<std::uint8_t>& bytes, std::uint64_t maxLength = kNoLimit) {
    writeFileBytes(dir_ / "pack.mp", bytes);
    return MatchPackReader(dir_ / "pack.mp", maxLength);
  }

  ScopedTempDir dir_;
  std::vector<std::uint8_t> pack_;
};

void expectPair(const std::optional<MatchPair>& pair, std::uint32_t a, std::uint32_t b, const List& listA,
                const List& listB) {
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(pair->imageOrdinalA, a);
  EXPECT_EQ(pair->imageOrdinalB, b);
  EXPECT_EQ(pair->matchCount, listA.size());
  EXPECT_EQ(pair->indicesA, listA);
  EXPECT_EQ(pair->indicesB, listB);
}

TEST_F(MatchPackReaderTest, ReadsPairsInTheAskedOrientation) {
  const MatchPackReader reader = readerOf(pack_);
  ASSERT_TRUE(reader.valid());
  EXPECT_EQ(reader.totalMatches(), 3U);
  expectPair(reader.readPair(7, 3), 7, 3, {1, 2}, {5, 6});
  expectPair(reader.readPair(3, 7), 3, 7, {5, 6}, {1, 2});
  expectPair(reader.readPair(1, 0), 1, 0, {}, {});
  EXPECT_FALSE(reader.readPair(3, 3).has_value());
  EXPECT_FALSE(reader.readPair(3, 4).has_value());
}

TEST_F(MatchPackReaderTest, VisitsInIndexOrderAndStopsWhenAsked) {
  const MatchPackReader reader = readerOf(pack_);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> seen;
  EXPECT_TRUE(reader.visitPairs([&](MatchPair&& pair) { seen.emplace_back(pair.imageOrdinalA, pair.imageOrdinalB); }));
  EXPECT_EQ(seen, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{3, 7}, {0, 1}, {2, 4}}));
  int calls = 0;
  EXPECT_FALSE(reader.visitPairs([&](MatchPair&&) { return ++calls < 2; }));
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(reader.visitPairs(MatchPackReader::PairVisitor()));
  EXPECT_FALSE(reader.visitPairs(MatchPackReader::PairConsumer()));

  writeFileBytes(dir_ / "empty.mp", streamed({}));
  const MatchPackReader empty(dir_ / "empty.mp", kNoLimit);
  EXPECT_TRUE(empty.valid());
  EXPECT_TRUE(empty.visitPairs([&](MatchPair&&) { ADD_FAILURE() << "no pair expected"; }));
}

TEST_F(MatchPackReaderTest, RejectsCorruptPacks) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::vector<test::ByteCorruption> cases = {
      {"one byte short", [](auto& b) { b.pop_back(); }},
      {"one byte long", [](auto& b) { b.push_back(0); }},
      {"magic NUL byte", [](auto& b) { b[7] = 1; }},
      {"byte order 01 02",
       [](auto& b) {
         b[12] = 1;
         b[13] = 2;
       }},
      {"version 2", [](auto& b) { poke<std::uint16_t>(b, 8, 2); }},
      {"header size beyond the file", [](auto& b) { poke<std::uint16_t>(b, 14, 0xFFFF); }},
      {"index before the header end", [](auto& b) { poke<std::uint16_t>(b, 14, 160); }},
      {"index size not a multiple of 32", [](auto& b) { poke<std::uint64_t>(b, 52, 95); }},
      {"index region wraps", [](auto& b) { poke<std::uint64_t>(b, 52, kMax - 127); }},
      {"payload overlaps the index", [](auto& b) { poke<std::uint64_t>(b, 28, 200); }},
      {"payload region wraps", [](auto& b) { poke<std::uint64_t>(b, 36, kMax - 100); }},
      {"ordinals not ascending", [](auto& b) { poke<std::uint32_t>(b, kEntry0, 8); }},
      {"equal ordinals", [](auto& b) { poke<std::uint32_t>(b, kEntry0, 7); }},
      {"pair repeats",
       [](auto& b) {
         poke<std::uint32_t>(b, kEntry1, 3);
         poke<std::uint32_t>(b, kEntry1 + 4, 7);
       }},
      {"block before the payload", [](auto& b) { poke<std::uint64_t>(b, kEntry0 + 16, 100); }},
      {"block past the payload", [](auto& b) { poke<std::uint64_t>(b, kEntry0 + 16, b.size() - 8); }},
      {"block size wraps", [](auto& b) { poke<std::uint64_t>(b, kEntry0 + 24, kMax - 50); }},
      {"block size disagrees with the count", [](auto& b) { poke<std::uint32_t>(b, kEntry0 + 8, 1); }},
      {"block shorter than its head", [](auto& b) { poke<std::uint64_t>(b, kEntry1 + 24, 8); }},
      {"abandoned writer (zero header)", [](auto& b) { std::fill(b.begin(), b.begin() + 128, 0); }},
  };
  for (const test::ByteCorruption& c : cases) {
    std::vector<std::uint8_t> bytes = pack_;
    c.change(bytes);
    EXPECT_FALSE(readerOf(bytes).valid()) << c.name;
  }
  EXPECT_TRUE(readerOf(pack_, pack_.size()).valid());
  EXPECT_FALSE(readerOf(pack_, pack_.size() - 1).valid());
}

TEST_F(MatchPackReaderTest, BlockDisagreeingWithItsEntryReadsAsNoValue) {
  for (const std::size_t field : {0U, 4U, 8U, 12U}) {
    std::vector<std::uint8_t> bytes = pack_;
    poke<std::uint32_t>(bytes, kBlock0 + field, 77);
    const MatchPackReader reader = readerOf(bytes);
    ASSERT_TRUE(reader.valid());
    EXPECT_FALSE(reader.readPair(3, 7).has_value()) << field;
    EXPECT_TRUE(reader.readPair(0, 1).has_value()) << field;
    int calls = 0;
    EXPECT_FALSE(reader.visitPairs([&](MatchPair&&) { ++calls; })) << field;
    EXPECT_EQ(calls, 0);
  }
}

}  // namespace
}  // namespace halvestra::format
