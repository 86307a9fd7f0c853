#include "project/project_format/track_pack_format.h"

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

namespace halvestra::format {
namespace {

using base::rassert::RuntimeAssertError;
using domain::TrackObservation;
using halvestra::testing::ScopedTempDir;
using halvestra::testing::writeFileBytes;
using test::peek;
using test::poke;

TrackObservation rowOf(std::uint64_t image, std::uint64_t row) {
  return {static_cast<std::uint32_t>(image * 100000 + row), static_cast<std::uint32_t>(row * 2 + 1)};
}

std::vector<std::uint8_t> streamed(const std::vector<TrackImageSpan>& images) {
  std::ostringstream out;
  const std::uint64_t planned = writeTrackPackFromChunks(
      out, images, [&](std::uint64_t position, std::uint64_t first, std::span<TrackObservation> rows) {
        for (std::size_t i = 0; i < rows.size(); ++i) {
          rows[i] = rowOf(position, first + i);
        }
      });
  const std::string text = out.str();
  EXPECT_EQ(planned, text.size());
  return {text.begin(), text.end()};
}

class TrackPackTest : public ::testing::Test {
 protected:
  TrackPackReader readerOf(const std::vector<std::uint8_t>& bytes) {
    writeFileBytes(dir_ / "tracks", bytes);
    return TrackPackReader(dir_ / "tracks");
  }

  ScopedTempDir dir_;
};

TEST_F(TrackPackTest, Layout) {
  const std::vector<std::uint8_t> bytes = streamed({{42, 2}, {7, 0}});
  ASSERT_EQ(bytes.size(), 128U + 48U + 32U + 16U);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), std::string("QVTRKPK\0", 8));
  EXPECT_EQ(peek<std::uint64_t>(bytes, 20), bytes.size());
  EXPECT_EQ(peek<std::uint64_t>(bytes, 28), 176U);
  EXPECT_EQ(peek<std::uint64_t>(bytes, 36), 48U);
  EXPECT_EQ(peek<std::uint64_t>(bytes, 44), 128U);
  EXPECT_EQ(peek<std::uint64_t>(bytes, 52), 48U);
  EXPECT_EQ(peek<std::uint32_t>(bytes, 128), 42U);
  EXPECT_EQ(peek<std::uint32_t>(bytes, 132), 2U);
  EXPECT_EQ(peek<std::uint64_t>(bytes, 136), 176U);
  EXPECT_EQ(peek<std::uint64_t>(bytes, 144), 32U);
  EXPECT_EQ(peek<std::uint32_t>(bytes, 152), 7U);
  EXPECT_EQ(peek<std::uint64_t>(bytes, 160), 208U);
  EXPECT_EQ(peek<std::uint64_t>(bytes, 168), 16U);
  EXPECT_EQ(peek<std::uint32_t>(bytes, 176), 42U);
  EXPECT_EQ(peek<std::uint32_t>(bytes, 180), 2U);
  EXPECT_EQ(peek<std::uint64_t>(bytes, 184), 0U);
  EXPECT_EQ(peek<std::uint32_t>(bytes, 192), rowOf(0, 0).point3dIndex);
  EXPECT_EQ(peek<std::uint32_t>(bytes, 196), rowOf(0, 0).keypointIndex);
  EXPECT_EQ(peek<std::uint32_t>(bytes, 200), rowOf(0, 1).point3dIndex);
  EXPECT_EQ(peek<std::uint32_t>(bytes, 208), 7U);

  const std::vector<std::uint8_t> empty = streamed({});
  ASSERT_EQ(empty.size(), 128U);
  EXPECT_EQ(peek<std::uint64_t>(empty, 28), 128U);
  const TrackPackReader reader = readerOf(empty);
  EXPECT_TRUE(reader.valid());
  EXPECT_FALSE(reader.containsImage(0));
}

TEST_F(TrackPackTest, ReadsRowsAndRanges) {
  const TrackPackReader reader = readerOf(streamed({{5, 5000}, {6, 0}, {1, 3}}));
  ASSERT_TRUE(reader.valid());
  EXPECT_TRUE(reader.containsImage(6));
  EXPECT_FALSE(reader.containsImage(2));
  const auto all = reader.readObservations(5);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 5000U);
  EXPECT_EQ((*all)[4097].point3dIndex, rowOf(0, 4097).point3dIndex);
  EXPECT_EQ((*all)[4999].keypointIndex, rowOf(0, 4999).keypointIndex);

  std::vector<TrackObservation> range(2);
  ASSERT_TRUE(reader.readObservationRange(1, 1, range));
  EXPECT_EQ(range[1].point3dIndex, rowOf(2, 2).point3dIndex);
  EXPECT_TRUE(reader.readObservationRange(1, 3, {}));
  EXPECT_FALSE(reader.readObservationRange(1, 4, {}));
  EXPECT_FALSE(reader.readObservationRange(1, 2, range));
  std::vector<TrackObservation> tooMany(4097);
  EXPECT_FALSE(reader.readObservationRange(5, 0, tooMany));

  std::error_code error;
  const auto none = reader.readObservations(6, error);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(error);
  EXPECT_FALSE(reader.readObservations(2, error).has_value());
  EXPECT_EQ(error, std::errc::no_such_file_or_directory);

  std::filesystem::remove(dir_ / "tracks");
  EXPECT_FALSE(reader.readObservations(1, error).has_value());
  EXPECT_EQ(error, std::errc::no_such_file_or_directory);
}

TEST_F(TrackPackTest, WriterChecksItsArguments) {
  std::ostringstream out;
  const std::vector<TrackImageSpan> images = {{1, 1}};
  try {
    writeTrackPackFromChunks(out, images, TrackChunkReader());
    FAIL() << "a missing chunk reader was accepted";
  } catch (const RuntimeAssertError& error) {
    EXPECT_EQ(error.condition(),
              "static_cast<bool>(readChunk) && images.size()<= "
              "(std::numeric_limits<std::uint64_t>::max()-sizeof(QuorvineBinaryHeader))/ sizeof(TrackIndexEntry)");
  }
  EXPECT_TRUE(out.str().empty());
}

TEST_F(TrackPackTest, RejectsCorruptPacks) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::size_t entry1 = 128 + 24;
  const std::vector<test::ByteCorruption> cases = {
      {"one byte short", [](auto& b) { b.pop_back(); }},
      {"one byte long", [](auto& b) { b.push_back(0); }},
      {"magic NUL byte", [](auto& b) { b[7] = 'K'; }},
      {"byte order 01 02",
       [](auto& b) {
         b[12] = 1;
         b[13] = 2;
       }},
      {"version 2", [](auto& b) { poke<std::uint16_t>(b, 8, 2); }},
      {"header size 64", [](auto& b) { poke<std::uint16_t>(b, 14, 64); }},
      {"index size not a multiple of 24", [](auto& b) { poke<std::uint64_t>(b, 52, 50); }},
      {"index region wraps", [](auto& b) { poke<std::uint64_t>(b, 52, kMax - 119); }},
      {"same image twice",
       [=](auto& b) {
         poke<std::uint32_t>(b, entry1, 5);
         poke<std::uint32_t>(b, peek<std::uint64_t>(b, entry1 + 8), 5);
       }},
      {"block count differs from its entry",
       [](auto& b) { poke<std::uint32_t>(b, peek<std::uint64_t>(b, 136) + 4, 2); }},
      {"block image differs from its entry", [](auto& b) { poke<std::uint32_t>(b, peek<std::uint64_t>(b, 136), 9); }},
      {"block before the payload", [](auto& b) { poke<std::uint64_t>(b, 28, peek<std::uint64_t>(b, 136) + 1); }},
      {"block size disagrees with its count", [](auto& b) { poke<std::uint64_t>(b, 144, 16); }},
      {"block size wraps", [](auto& b) { poke<std::uint64_t>(b, 144, kMax - 100); }},
      {"block past the end", [=](auto& b) { poke<std::uint64_t>(b, entry1 + 8, b.size() - 8); }},
  };
  for (const test::ByteCorruption& c : cases) {
    std::vector<std::uint8_t> bytes = streamed({{5, 3}, {6, 1}});
    c.change(bytes);
    EXPECT_FALSE(readerOf(bytes).valid()) << c.name;
  }
  std::vector<std::uint8_t> larger = streamed({{5, 3}, {6, 1}});
  poke<std::uint16_t>(larger, 14, 256);
  EXPECT_TRUE(readerOf(larger).valid());
}

TEST_F(TrackPackTest, InvalidReaderReportsBadMessage) {
  const TrackPackReader reader(dir_ / "missing");
  EXPECT_FALSE(reader.valid());
  std::error_code error;
  EXPECT_FALSE(reader.readObservations(0, error).has_value());
  EXPECT_EQ(error, std::errc::bad_message);
}

}  // namespace
}  // namespace halvestra::format
