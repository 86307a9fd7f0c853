#include "project/project_format/keypoint_pack_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "base/core/rassert.h"
#include "base/testing/temp_dir.h"
#include "project/project_format/pack_test_util.h"
#include "project/project_format/quorvine_binary_header.h"
#include "project/project_format/streaming_keypoint_pack_writer.h"

namespace halvestra::format {
namespace {

using base::rassert::RuntimeAssertError;
using domain::KeypointRecord;
using halvestra::testing::ScopedTempDir;
using halvestra::testing::writeFileBytes;
using test::peek;
using test::poke;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Distinct, storable values for keypoint i of image `image`.
KeypointRecord keypoint(std::uint32_t image, std::uint32_t i, std::uint32_t semanticFlags = 0) {
  KeypointRecord k;
  k.x = static_cast<float>(image * 1000 + i) + 0.5F;
  k.y = static_cast<float>(i) * 2.0F;
  k.scale = 1.0F + static_cast<float>(i);
  k.orientation = -0.25F * static_cast<float>(i);
  k.response = 0.01F * static_cast<float>(i + 1);
  k.robustR = static_cast<float>(i % 5) / 4.0F;
  k.robustG = static_cast<float>(i % 3) / 2.0F;
  k.robustB = static_cast<float>(i % 7) / 6.0F;
  k.auxiliary = 0xA0000000U + image * 100 + i;
  k.semanticFlags = semanticFlags;
  return k;
}

std::vector<KeypointRecord> keypoints(std::uint32_t image, std::uint32_t count) {
  std::vector<KeypointRecord> result;
  for (std::uint32_t i = 0; i < count; ++i) {
    result.push_back(keypoint(image, i));
  }
  return result;
}

bool sameRecord(const KeypointRecord& a, const KeypointRecord& b) { return std::memcmp(&a, &b, sizeof(a)) == 0; }

void expectSameRecords(const std::vector<KeypointRecord>& actual, const std::vector<KeypointRecord>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    EXPECT_TRUE(sameRecord(actual[i], expected[i])) << "keypoint " << i;
  }
}

std::string streamedPack(const std::vector<std::pair<std::uint32_t, std::vector<KeypointRecord>>>& images) {
  std::ostringstream out;
  StreamingKeypointPackWriter writer(out, images.size());
  for (const auto& [ordinal, points] : images) {
    writer.addImage(ordinal, points);
  }
  writer.finish();
  return out.str();
}

std::vector<std::uint8_t> toBytes(const std::string& text) { return {text.begin(), text.end()}; }

TEST(StreamingKeypointPackWriterTest, EmptyPackIsTheBareHeader) {
  const std::vector<std::uint8_t> bytes = toBytes(streamedPack({}));
  ASSERT_EQ(bytes.size(), 128U);
  const std::vector<std::uint8_t> start = {0x51, 0x56, 0x4b, 0x50, 0x54, 0x50, 0x4b, 0x00,
                                           0x02, 0x00, 0x00, 0x00, 0x02, 0x01, 0x80, 0x00};
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 16), start);
  EXPECT_EQ(peek<std::uint32_t>(bytes, 16), 0U);    // packValue
  EXPECT_EQ(peek<std::uint64_t>(bytes, 20), 128U);  // fileSize
  EXPECT_EQ(peek<std::uint64_t>(bytes, 28), 128U);  // payloadOffset
  EXPECT_EQ(peek<std::uint64_t>(bytes, 36), 0U);    // payloadSize
  EXPECT_EQ(peek<std::uint64_t>(bytes, 44), 128U);  // indexOffset
  EXPECT_EQ(peek<std::uint64_t>(bytes, 52), 0U);    // indexSize
  for (std::size_t i = 60; i < 128; ++i) {
    EXPECT_EQ(bytes[i], 0) << i;
  }

  const ScopedTempDir dir;
  writeFileBytes(dir / "empty.kp", bytes);
  const KeypointPackReader reader(dir / "empty.kp");
  EXPECT_TRUE(reader.valid());
  EXPECT_TRUE(reader.entries().empty());
  EXPECT_FALSE(reader.readImage(0).has_value());
}

TEST(KeypointPackWriterTest, BlockLayoutPutsAuxiliaryAfterTheColourColumns) {
  KeypointPackWriter writer;
  const std::vector<KeypointRecord> points = keypoints(4, 2);
  writer.addImage(4, points);
  const std::vector<std::uint8_t> bytes = writer.finish();
  ASSERT_EQ(bytes.size(), 128U + 24U + 16U + 2U * 36U);
  EXPECT_EQ(peek<std::uint16_t>(bytes, 8), 2);
  EXPECT_EQ(peek<std::uint64_t>(bytes, 20), bytes.size());
  EXPECT_EQ(peek<std::uint64_t>(bytes, 28), 152U);
  EXPECT_EQ(peek<std::uint64_t>(bytes, 36), 88U);
  EXPECT_EQ(peek<std::uint64_t>(bytes, 44), 128U);
  EXPECT_EQ(peek<std::uint64_t>(bytes, 52), 24U);
  // Index entry.
  EXPECT_EQ(peek<std::uint32_t>(bytes, 128), 4U);
  EXPECT_EQ(peek<std::uint32_t>(bytes, 132), 2U);
  EXPECT_EQ(peek<std::uint64_t>(bytes, 136), 152U);
  EXPECT_EQ(peek<std::uint64_t>(bytes, 144), 88U);
  // Block head.
  EXPECT_EQ(peek<std::uint32_t>(bytes, 152), 4U);
  EXPECT_EQ(peek<std::uint32_t>(bytes, 156), 2U);
  EXPECT_EQ(peek<std::uint32_t>(bytes, 160), 0x1FFU);
  EXPECT_EQ(peek<std::uint32_t>(bytes, 164), 0U);
  // Columns of two values each, from 168.
  for (std::size_t i = 0; i < 2; ++i) {
    const KeypointRecord& k = points[i];
    EXPECT_EQ(peek<float>(bytes, 168 + 4 * i), k.x);
    EXPECT_EQ(peek<float>(bytes, 176 + 4 * i), k.y);
    EXPECT_EQ(peek<float>(bytes, 184 + 4 * i), k.scale);
    EXPECT_EQ(peek<float>(bytes, 192 + 4 * i), k.orientation);
    EXPECT_EQ(peek<float>(bytes, 200 + 4 * i), k.response);
    EXPECT_EQ(peek<float>(bytes, 208 + 4 * i), k.robustR);
    EXPECT_EQ(peek<float>(bytes, 216 + 4 * i), k.robustG);
    EXPECT_EQ(peek<float>(bytes, 224 + 4 * i), k.robustB);
    EXPECT_EQ(peek<std::uint32_t>(bytes, 232 + 4 * i), k.auxiliary);
  }
}

TEST(KeypointPackWriterTest, SemanticImageAddsTheLastColumnAndVersionThree) {
  KeypointPackWriter writer;
  writer.addImage(1, keypoints(1, 2));
  std::vector<KeypointRecord> semantic = keypoints(2, 3);
  semantic[1].semanticFlags = 3;
  writer.addImage(2, semantic);
  const std::vector<std::uint8_t> bytes = writer.finish();
  EXPECT_EQ(peek<std::uint16_t>(bytes, 8), 3);
  const std::uint64_t first = peek<std::uint64_t>(bytes, 128 + 8);
  const std::uint64_t second = peek<std::uint64_t>(bytes, 128 + 24 + 8);
  EXPECT_EQ(peek<std::uint32_t>(bytes, first + 8), 0x1FFU);
  EXPECT_EQ(peek<std::uint64_t>(bytes, 128 + 16), 16U + 36U * 2U);
  EXPECT_EQ(peek<std::uint32_t>(bytes, second + 8), 0x3FFU);
  EXPECT_EQ(peek<std::uint64_t>(bytes, 128 + 24 + 16), 16U + 40U * 3U);
  // The flags column follows the auxiliary column.
  EXPECT_EQ(peek<std::uint32_t>(bytes, second + 16 + 36 * 3 + 0), 0U);
  EXPECT_EQ(peek<std::uint32_t>(bytes, second + 16 + 36 * 3 + 4), 3U);
  EXPECT_EQ(peek<std::uint32_t>(bytes, second + 16 + 36 * 3 + 8), 0U);
  EXPECT_EQ(bytes.size(), second + 16 + 40 * 3);
}

TEST(KeypointPackWriterTest, StreamingAndInMemoryWritersGiveIdenticalFiles) {
  std::vector<std::pair<std::uint32_t, std::vector<KeypointRecord>>> images = {
      {0, keypoints(0, 5)}, {3, {}}, {8, keypoints(8, 4097)}};
  images[2].second[17].semanticFlags = 1;
  KeypointPackWriter writer;
  for (const auto& [ordinal, points] : images) {
    writer.addImage(ordinal, points);
  }
  EXPECT_EQ(toBytes(streamedPack(images)), writer.finish());
}

TEST(StreamingKeypointPackWriterTest, OutOfOrderImagesReadBackByOrdinal) {
  const ScopedTempDir dir;
  const auto path = dir / "pack.kp";
  const std::vector<std::uint32_t> order = {5, 2, 9};
  {
    std::ofstream out(path, std::ios::binary);
    StreamingKeypointPackWriter writer(out, order.size());
    for (const std::uint32_t ordinal : order) {
      writer.addImage(ordinal, keypoints(ordinal, 3 + ordinal));
    }
    writer.finish();
  }
  const KeypointPackReader reader(path);
  ASSERT_TRUE(reader.valid());
  ASSERT_EQ(reader.entries().size(), 3U);
  EXPECT_EQ(reader.entries()[0].imageOrdinal, 2U);
  EXPECT_EQ(reader.entries()[1].imageOrdinal, 5U);
  EXPECT_EQ(reader.entries()[2].imageOrdinal, 9U);
  // Blocks stay in arrival order: 5 first, then 2, then 9.
  EXPECT_LT(reader.entries()[1].dataOffset, reader.entries()[0].dataOffset);
  EXPECT_LT(reader.entries()[0].dataOffset, reader.entries()[2].dataOffset);
  for (const std::uint32_t ordinal : order) {
    SCOPED_TRACE(ordinal);
    const auto expected = keypoints(ordinal, 3 + ordinal);
    EXPECT_EQ(reader.keypointCount(ordinal), 3 + ordinal);
    const auto whole = reader.readImage(ordinal);
    ASSERT_TRUE(whole.has_value());
    expectSameRecords(*whole, expected);
    const std::vector<std::uint32_t> selected = {0, 2, ordinal + 2};
    const auto rows = reader.readSelectedRows(ordinal, selected);
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 3U);
    for (std::size_t i = 0; i < selected.size(); ++i) {
      EXPECT_EQ((*rows)[i].keypointIndex, selected[i]);
      EXPECT_TRUE(sameRecord((*rows)[i].keypoint, expected[selected[i]]));
    }
  }
  EXPECT_FALSE(reader.readImage(3).has_value());
  EXPECT_FALSE(reader.keypointCount(3).has_value());
}

void expectAssertion(const std::function<void()>& call, const char* what) {
  EXPECT_THROW(call(), RuntimeAssertError) << what;
}

TEST(StreamingKeypointPackWriterTest, ABrokenCallLeavesTheWriterFailed) {
  std::ostringstream out;
  StreamingKeypointPackWriter writer(out, 3);
  writer.addImage(7, keypoints(7, 2));
  expectAssertion([&] { writer.addImage(7, keypoints(7, 2)); }, "repeated ordinal");
  expectAssertion([&] { writer.addImage(8, keypoints(8, 2)); }, "image after a failure");
  expectAssertion([&] { writer.finish(); }, "finish after a failure");
  const std::string bytes = out.str();
  EXPECT_EQ(std::count(bytes.begin(), bytes.begin() + 128, '\0'), 128) << "the header stays zero";
}

TEST(StreamingKeypointPackWriterTest, ContractViolationsAreAssertions) {
  {
    std::ostringstream out;
    StreamingKeypointPackWriter writer(out, 2);
    writer.addImage(1, keypoints(1, 1));
    expectAssertion([&] { writer.finish(); }, "finish with fewer images than announced");
  }
  {
    std::ostringstream out;
    StreamingKeypointPackWriter writer(out, 1);
    writer.addImage(1, {});
    expectAssertion([&] { writer.addImage(2, {}); }, "more images than announced");
    writer.finish();
    EXPECT_TRUE(writer.finished());
    expectAssertion([&] { writer.finish(); }, "second finish");
  }
  {
    std::ostringstream out;
    out << "x";
    expectAssertion([&] { StreamingKeypointPackWriter writer(out, 0); }, "stream not at position 0");
  }
  std::ostringstream out;
  expectAssertion(
      [&] { StreamingKeypointPackWriter writer(out, (std::numeric_limits<std::uint64_t>::max() - 128) / 24 + 1); },
      "index size overflow");
  expectAssertion([&] { StreamingKeypointPackWriter writer(out, std::uint64_t{1} << 62U); }, "beyond the stream limit");
  EXPECT_TRUE(out.str().empty());
}

TEST(KeypointPackWriterTest, RefusesInvalidKeypointsAndAcceptsColourBounds) {
  struct Case {
    const char* name;
    void (*change)(KeypointRecord&);
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"semantic flags 2", [](KeypointRecord& k) { k.semanticFlags = 2; }, false},
      {"semantic flags 4", [](KeypointRecord& k) { k.semanticFlags = 4; }, false},
      {"semantic flags 3", [](KeypointRecord& k) { k.semanticFlags = 3; }, true},
      {"colour above 1", [](KeypointRecord& k) { k.robustG = std::nextafter(1.0F, 2.0F); }, false},
      {"colour below 0", [](KeypointRecord& k) { k.robustB = -0.001F; }, false},
      {"colours at 0 and 1",
       [](KeypointRecord& k) {
         k.robustR = 0.0F;
         k.robustG = 1.0F;
         k.robustB = 1.0F;
       },
       true},
      {"NaN orientation", [](KeypointRecord& k) { k.orientation = kNaN; }, false},
      {"infinite x", [](KeypointRecord& k) { k.x = std::numeric_limits<float>::infinity(); }, false},
      {"NaN response", [](KeypointRecord& k) { k.response = kNaN; }, false},
      {"any auxiliary word", [](KeypointRecord& k) { k.auxiliary = 0xFFFFFFFFU; }, true},
  };
  for (const Case& c : cases) {
    std::vector<KeypointRecord> points = keypoints(1, 3);
    c.change(points[2]);
    EXPECT_EQ(isStorableKeypoint(points[2]), c.accepted) << c.name;
    KeypointPackWriter memory;
    std::ostringstream out;
    StreamingKeypointPackWriter streaming(out, 1);
    if (c.accepted) {
      EXPECT_NO_THROW(memory.addImage(1, points)) << c.name;
      EXPECT_NO_THROW(streaming.addImage(1, points)) << c.name;
    } else {
      EXPECT_THROW(memory.addImage(1, points), RuntimeAssertError) << c.name;
      EXPECT_THROW(streaming.addImage(1, points), RuntimeAssertError) << c.name;
    }
  }
}

TEST(KeypointPackWriterTest, OrdinalsMustIncrease) {
  KeypointPackWriter writer;
  writer.addImage(4, {});
  EXPECT_THROW(writer.addImage(4, {}), RuntimeAssertError);
  EXPECT_THROW(writer.addImage(3, {}), RuntimeAssertError);
  EXPECT_NO_THROW(writer.addImage(5, {}));
}

TEST(StreamingKeypointPackWriterTest, StreamFailuresThrowInThePacksWords) {
  {
    test::FailingStreamBuffer buffer(1000);
    std::ostream out(&buffer);
    StreamingKeypointPackWriter writer(out, 1);
    try {
      writer.addImage(1, keypoints(1, 100));
      FAIL() << "a failed write went unnoticed";
    } catch (const RuntimeAssertError&) {
      FAIL() << "a stream failure must not be an assertion";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "streaming keypoint pack write failed");
    }
    EXPECT_THROW(writer.finish(), RuntimeAssertError);
  }
  {
    test::FailingStreamBuffer buffer(std::numeric_limits<std::size_t>::max(), true);
    std::ostream out(&buffer);
    StreamingKeypointPackWriter writer(out, 1);
    writer.addImage(1, keypoints(1, 2));
    try {
      writer.finish();
      FAIL() << "a failed seek went unnoticed";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "streaming keypoint pack finalization failed");
    }
    EXPECT_FALSE(writer.finished());
  }
}

// A pack of two version-2 images of three keypoints each; offsets below are those of this layout.
class KeypointPackReaderTest : public ::testing::Test {
 protected:
  static constexpr std::size_t kFirstBlock = 128 + 48;
  static constexpr std::size_t kSecondEntry = 128 + 24;

  void SetUp() override {
    KeypointPackWriter writer;
    writer.addImage(10, keypoints(10, 3));
    writer.addImage(11, keypoints(11, 3));
    pack_ = writer.finish();
  }

  KeypointPackReader readerOf(const std::vector<std::uint8_t>& bytes,
                              std::optional<std::uint64_t> maxImages = std::nullopt) {
    writeFileBytes(dir_ / "pack.kp", bytes);
    return KeypointPackReader(dir_ / "pack.kp", maxImages);
  }

  ScopedTempDir dir_;
  std::vector<std::uint8_t> pack_;
};

TEST_F(KeypointPackReaderTest, RejectsCorruptHeadersAndIndexes) {
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> change;
    bool valid;
  };
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::vector<Case> cases = {
      {"unchanged", [](auto&) {}, true},
      {"one byte short", [](auto& b) { b.pop_back(); }, false},
      {"one byte long", [](auto& b) { b.push_back(0); }, false},
      {"127-byte file", [](auto& b) { b.resize(127); }, false},
      {"eighth magic byte", [](auto& b) { b[7] = 'K'; }, false},
      {"byte order 01 02",
       [](auto& b) {
         b[12] = 1;
         b[13] = 2;
       },
       false},
      {"version 4", [](auto& b) { poke<std::uint16_t>(b, 8, 4); }, false},
      {"header size 127", [](auto& b) { poke<std::uint16_t>(b, 14, 127); }, false},
      {"header size 200", [](auto& b) { poke<std::uint16_t>(b, 14, 200); }, true},
      {"abandoned writer (zero header)", [](auto& b) { std::fill(b.begin(), b.begin() + 176, 0); }, false},
      {"index size not a multiple of 24", [](auto& b) { poke<std::uint64_t>(b, 52, 47); }, false},
      {"index region wraps", [](auto& b) { poke<std::uint64_t>(b, 52, kMax - 100); }, false},
      {"payload region wraps", [](auto& b) { poke<std::uint64_t>(b, 36, kMax - 150); }, false},
      {"payload offset past the end", [](auto& b) { poke<std::uint64_t>(b, 28, b.size() + 1); }, false},
      {"block before the payload", [](auto& b) { poke<std::uint64_t>(b, 128 + 8, 170); }, false},
      {"block shorter than its head", [](auto& b) { poke<std::uint64_t>(b, 128 + 16, 15); }, false},
      {"block size wraps", [](auto& b) { poke<std::uint64_t>(b, kSecondEntry + 16, kMax - 10); }, false},
      {"block past the end", [](auto& b) { poke<std::uint64_t>(b, kSecondEntry + 8, b.size() - 10); }, false},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> bytes = pack_;
    c.change(bytes);
    EXPECT_EQ(readerOf(bytes).valid(), c.valid) << c.name;
  }
  EXPECT_TRUE(readerOf(pack_, 2).valid());
  EXPECT_FALSE(readerOf(pack_, 1).valid());
}

TEST_F(KeypointPackReaderTest, InconsistentBlocksReadAsNoValue) {
  const std::size_t colourR = kFirstBlock + 16 + 5 * 12;
  const std::vector<test::ByteCorruption> cases = {
      {"block ordinal differs", [](auto& b) { poke<std::uint32_t>(b, kFirstBlock, 99); }},
      {"block count differs", [](auto& b) { poke<std::uint32_t>(b, kFirstBlock + 4, 2); }},
      {"colour bits missing in version 2", [](auto& b) { poke<std::uint32_t>(b, kFirstBlock + 8, 0x03F); }},
      {"colour bits partly set", [](auto& b) { poke<std::uint32_t>(b, kFirstBlock + 8, 0x0FF); }},
      {"semantic bit in version 2", [](auto& b) { poke<std::uint32_t>(b, kFirstBlock + 8, 0x3FF); }},
      {"geometry bit missing", [](auto& b) { poke<std::uint32_t>(b, kFirstBlock + 8, 0x1FE); }},
      {"size disagrees with the mask", [](auto& b) { poke<std::uint32_t>(b, kFirstBlock + 8, 0x1DF); }},
      {"colour above 1", [=](auto& b) { poke<float>(b, colourR + 4, 1.5F); }},
      {"NaN colour", [=](auto& b) { poke<float>(b, colourR, kNaN); }},
  };
  for (const test::ByteCorruption& c : cases) {
    std::vector<std::uint8_t> bytes = pack_;
    c.change(bytes);
    const KeypointPackReader reader = readerOf(bytes);
    ASSERT_TRUE(reader.valid()) << c.name;
    EXPECT_FALSE(reader.readImage(10).has_value()) << c.name;
    EXPECT_FALSE(reader.readSelectedRows(10, std::vector<std::uint32_t>{0}).has_value()) << c.name;
    EXPECT_TRUE(reader.readImage(11).has_value()) << c.name;
  }
}

TEST_F(KeypointPackReaderTest, ReadsOlderBlocksWithoutOptionalColumns) {
  // A version-1 block without colour and auxiliary columns: 16 + 3 * 20 bytes.
  std::vector<std::uint8_t> bytes(128 + 24 + 16 + 60);
  const QuorvineHeaderBytes header = encodeQuorvineBinaryHeader(
      makeQuorvineBinaryHeader(kKeypointPackMagic, 1, 0, bytes.size(), {128, 24}, {152, 76}));
  std::copy(header.begin(), header.end(), bytes.begin());
  poke<std::uint32_t>(bytes, 128, 6);
  poke<std::uint32_t>(bytes, 132, 3);
  poke<std::uint64_t>(bytes, 136, 152);
  poke<std::uint64_t>(bytes, 144, 76);
  poke<std::uint32_t>(bytes, 152, 6);
  poke<std::uint32_t>(bytes, 156, 3);
  poke<std::uint32_t>(bytes, 160, 0x01F);
  for (std::size_t i = 0; i < 15; ++i) {
    poke<float>(bytes, 168 + 4 * i, static_cast<float>(i));
  }
  const KeypointPackReader reader = readerOf(bytes);
  ASSERT_TRUE(reader.valid());
  const auto read = reader.readImage(6);
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->size(), 3U);
  EXPECT_EQ((*read)[1].x, 1.0F);
  EXPECT_EQ((*read)[1].y, 4.0F);
  EXPECT_EQ((*read)[1].response, 13.0F);
  EXPECT_EQ((*read)[1].robustR, 0.0F);
  EXPECT_EQ((*read)[1].auxiliary, 0U);

  poke<std::uint16_t>(bytes, 8, 2);  // the same block in version 2 lacks the required colours
  EXPECT_FALSE(readerOf(bytes).readImage(6).has_value());
}

TEST_F(KeypointPackReaderTest, SelectedRowsRequireStrictlyIncreasingIndices) {
  const KeypointPackReader reader = readerOf(pack_);
  ASSERT_TRUE(reader.valid());
  EXPECT_FALSE(reader.readSelectedRows(10, std::vector<std::uint32_t>{1, 1}).has_value());
  EXPECT_FALSE(reader.readSelectedRows(10, std::vector<std::uint32_t>{2, 1}).has_value());
  EXPECT_FALSE(reader.readSelectedRows(10, std::vector<std::uint32_t>{0, 3}).has_value());
  EXPECT_FALSE(reader.readSelectedRows(12, std::vector<std::uint32_t>{}).has_value());
  const auto none = reader.readSelectedRows(10, std::vector<std::uint32_t>{});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  std::vector<std::uint8_t> broken = pack_;
  poke<std::uint32_t>(broken, kFirstBlock + 8, 0x0FF);
  EXPECT_FALSE(readerOf(broken).readSelectedRows(10, std::vector<std::uint32_t>{}).has_value());
}

TEST_F(KeypointPackReaderTest, SelectedRowsScanWholeColumnsButNotOrientation) {
  std::vector<std::uint8_t> bytes = pack_;
  const std::size_t column = 12;                                // three values of 4 bytes
  poke<float>(bytes, kFirstBlock + 16 + 3 * column + 4, kNaN);  // orientation of keypoint 1
  {
    const KeypointPackReader reader = readerOf(bytes);
    const auto rows = reader.readSelectedRows(10, std::vector<std::uint32_t>{1});
    ASSERT_TRUE(rows.has_value());
    EXPECT_TRUE(std::isnan((*rows)[0].keypoint.orientation));
  }
  poke<float>(bytes, kFirstBlock + 16 + 0 * column + 8, kNaN);  // x of keypoint 2, not selected
  const KeypointPackReader reader = readerOf(bytes);
  EXPECT_FALSE(reader.readSelectedRows(10, std::vector<std::uint32_t>{1}).has_value());
  // The whole-image read copies geometry as stored.
  const auto whole = reader.readImage(10);
  ASSERT_TRUE(whole.has_value());
  EXPECT_TRUE(std::isnan((*whole)[2].x));
}

TEST_F(KeypointPackReaderTest, SelectedRowsAcrossChunksMatchTheWholeImage) {
  std::vector<KeypointRecord> points = keypoints(3, 10000);
  points[9000].semanticFlags = 1;
  KeypointPackWriter writer;
  writer.addImage(3, points);
  const KeypointPackReader reader = readerOf(writer.finish());
  const std::vector<std::uint32_t> selected = {0, 1, 4095, 4096, 4097, 8191, 8192, 9000, 9999};
  const auto rows = reader.readSelectedRows(3, selected);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), selected.size());
  for (std::size_t i = 0; i < selected.size(); ++i) {
    EXPECT_EQ((*rows)[i].keypointIndex, selected[i]);
    EXPECT_TRUE(sameRecord((*rows)[i].keypoint, points[selected[i]])) << selected[i];
  }
}

TEST_F(KeypointPackReaderTest, SelectedRowsRefuseAFileThatChangedLength) {
  const KeypointPackReader reader = readerOf(pack_);
  ASSERT_TRUE(reader.readSelectedRows(11, std::vector<std::uint32_t>{0}).has_value());
  std::vector<std::uint8_t> longer = pack_;
  longer.push_back(0);
  writeFileBytes(dir_ / "pack.kp", longer);
  EXPECT_FALSE(reader.readSelectedRows(11, std::vector<std::uint32_t>{0}).has_value());
}

}  // namespace
}  // namespace halvestra::format
