#include "project/project_format/points3d_format.h"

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
#include "project/project_format/quorvine_binary_header.h"

namespace halvestra::format {
namespace {

using base::rassert::RuntimeAssertError;
using domain::Point3D;
using halvestra::testing::ScopedTempDir;
using halvestra::testing::writeFileBytes;
using test::peek;
using test::poke;

Point3D pointAt(std::uint64_t i) {
  Point3D p;
  p.x = static_cast<float>(i) + 0.25F;
  p.y = -static_cast<float>(i);
  p.z = static_cast<float>(i) * 3.0F;
  p.r = static_cast<std::uint8_t>(i);
  p.g = static_cast<std::uint8_t>(i * 7);
  p.b = static_cast<std::uint8_t>(i * 13);
  p.valid = i % 3 != 0;
  return p;
}

void expectPoint(const Point3D& actual, const Point3D& expected) {
  EXPECT_EQ(actual.x, expected.x);
  EXPECT_EQ(actual.y, expected.y);
  EXPECT_EQ(actual.z, expected.z);
  EXPECT_EQ(actual.r, expected.r);
  EXPECT_EQ(actual.g, expected.g);
  EXPECT_EQ(actual.b, expected.b);
  EXPECT_EQ(actual.valid, expected.valid);
  EXPECT_FALSE(actual.deleted);
}

std::vector<std::uint8_t> streamed(std::uint64_t count, int* calls = nullptr) {
  std::ostringstream out;
  const std::uint64_t planned =
      writePoints3DPackFromChunks(out, count, [&](std::uint64_t first, std::span<Point3D> points) {
        if (calls != nullptr) {
          ++*calls;
        }
        for (std::size_t i = 0; i < points.size(); ++i) {
          points[i] = pointAt(first + i);
        }
      });
  const std::string text = out.str();
  EXPECT_EQ(planned, text.size());
  return {text.begin(), text.end()};
}

TEST(Points3DPackWriterTest, ColumnLayout) {
  const std::vector<std::uint8_t> bytes = streamed(3);
  ASSERT_EQ(bytes.size(), 128U + 48U);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), std::string("QV3DPTS\0", 8));
  EXPECT_EQ(peek<std::uint16_t>(bytes, 8), 2);
  EXPECT_EQ(peek<std::uint32_t>(bytes, 16), 3U);  // packValue: the point count
  EXPECT_EQ(peek<std::uint64_t>(bytes, 20), 176U);
  EXPECT_EQ(peek<std::uint64_t>(bytes, 28), 128U);
  EXPECT_EQ(peek<std::uint64_t>(bytes, 36), 48U);
  EXPECT_EQ(peek<std::uint64_t>(bytes, 44), 0U);
  EXPECT_EQ(peek<std::uint64_t>(bytes, 52), 0U);
  for (std::size_t i = 0; i < 3; ++i) {
    const Point3D p = pointAt(i);
    EXPECT_EQ(peek<float>(bytes, 128 + 4 * i), p.x);
    EXPECT_EQ(peek<float>(bytes, 140 + 4 * i), p.y);
    EXPECT_EQ(peek<float>(bytes, 152 + 4 * i), p.z);
    EXPECT_EQ(bytes[164 + i], p.r);
    EXPECT_EQ(bytes[167 + i], p.g);
    EXPECT_EQ(bytes[170 + i], p.b);
    EXPECT_EQ(bytes[173 + i], p.valid ? 1 : 0);
  }

  Points3DPackBuilder builder;
  for (std::uint64_t i = 0; i < 3; ++i) {
    const Point3D p = pointAt(i);
    builder.addPoint(p.x, p.y, p.z, p.r, p.g, p.b, p.valid);
  }
  EXPECT_EQ(builder.finish(), bytes);
}

TEST(Points3DPackWriterTest, ChunksAreAskedOncePerColumn) {
  int calls = 0;
  const std::vector<std::uint8_t> bytes = streamed(4097, &calls);
  EXPECT_EQ(calls, 7 * 2);
  const Points3DPackReader reader(bytes.data(), bytes.size());
  ASSERT_TRUE(reader.valid());
  std::vector<Point3D> points(2);
  ASSERT_TRUE(reader.readPointRange(4095, points));
  expectPoint(points[0], pointAt(4095));
  expectPoint(points[1], pointAt(4096));
}

TEST(Points3DPackWriterTest, EmptyPackIsTheBareHeader) {
  const std::vector<std::uint8_t> bytes = streamed(0);
  ASSERT_EQ(bytes.size(), 128U);
  EXPECT_EQ(peek<std::uint64_t>(bytes, 28), 0U);
  EXPECT_EQ(peek<std::uint64_t>(bytes, 36), 0U);
  EXPECT_EQ(Points3DPackBuilder().finish(), bytes);
  const Points3DPackReader reader(bytes.data(), bytes.size());
  EXPECT_TRUE(reader.valid());
  EXPECT_EQ(reader.pointCount(), 0U);
  EXPECT_TRUE(reader.readPointRange(0, {}));

  std::vector<std::uint8_t> longer = bytes;
  longer.push_back(0);
  poke<std::uint64_t>(longer, 20, 129);
  EXPECT_FALSE(Points3DPackReader(longer.data(), longer.size()).valid());
}

TEST(Points3DPackWriterTest, RefusesTooManyPointsAndAMissingReader) {
  std::ostringstream out;
  try {
    writePoints3DPackFromChunks(out, std::uint64_t{1} << 32U, [](std::uint64_t, std::span<Point3D>) {});
    FAIL() << "2^32 points were accepted";
  } catch (const RuntimeAssertError& error) {
    EXPECT_EQ(error.condition(),
              "pointCount<=std::numeric_limits<std::uint32_t>::max() && "
              "pointCount<=(std::numeric_limits<std::uint64_t>::max()- sizeof(QuorvineBinaryHeader))/kBytesPerPoint "
              "&& static_cast<bool>(readChunk)");
  }
  EXPECT_THROW(writePoints3DPackFromChunks(out, 1, Points3DChunkReader()), RuntimeAssertError);
  EXPECT_TRUE(out.str().empty());
}

TEST(Points3DPackReaderTest, ReadsRangesFromFileAndMemory) {
  const ScopedTempDir dir;
  const std::vector<std::uint8_t> bytes = streamed(5000);
  writeFileBytes(dir / "p.qv3dpoints", bytes);
  const Points3DPackReader fromFile(dir / "p.qv3dpoints");
  const Points3DPackReader fromMemory(bytes.data(), bytes.size());
  for (const Points3DPackReader* reader : {&fromFile, &fromMemory}) {
    ASSERT_TRUE(reader->valid());
    EXPECT_EQ(reader->pointCount(), 5000U);
    EXPECT_EQ(reader->version(), 2);
    std::vector<Point3D> points(4096);
    ASSERT_TRUE(reader->readPointRange(904, points));
    expectPoint(points[0], pointAt(904));
    expectPoint(points[4095], pointAt(4999));
    EXPECT_TRUE(reader->readPointRange(5000, {}));
    std::vector<Point3D> tooMany(4097);
    EXPECT_FALSE(reader->readPointRange(0, tooMany));
    std::vector<Point3D> two(2);
    EXPECT_FALSE(reader->readPointRange(4999, two));
    EXPECT_FALSE(reader->readPointRange(5001, {}));
  }

  const auto loaded = Points3DPackLoader(dir / "p.qv3dpoints").loadPoints();
  ASSERT_TRUE(loaded.has_value());
  ASSERT_EQ(loaded->size(), 5000U);
  expectPoint((*loaded)[4321], pointAt(4321));
}

TEST(Points3DPackReaderTest, VersionOnePointsAreAllValid) {
  // Two points, six columns of 15 bytes per point.
  std::vector<std::uint8_t> bytes(128 + 30);
  const QuorvineHeaderBytes header =
      encodeQuorvineBinaryHeader(makeQuorvineBinaryHeader(kPoints3DPackMagic, 1, 2, bytes.size(), {}, {128, 30}));
  std::copy(header.begin(), header.end(), bytes.begin());
  poke<float>(bytes, 128, 1.0F);
  poke<float>(bytes, 132, 2.0F);
  bytes[128 + 24] = 200;  // r of point 0
  bytes[128 + 29] = 9;    // b of point 1
  const Points3DPackReader reader(bytes.data(), bytes.size());
  ASSERT_TRUE(reader.valid());
  EXPECT_EQ(reader.version(), 1);
  EXPECT_EQ(reader.pointCount(), 2U);
  std::vector<Point3D> points(2);
  ASSERT_TRUE(reader.readPointRange(0, points));
  EXPECT_EQ(points[1].x, 2.0F);
  EXPECT_EQ(points[0].r, 200);
  EXPECT_EQ(points[1].b, 9);
  EXPECT_TRUE(points[0].valid && points[1].valid);

  const ScopedTempDir dir;
  writeFileBytes(dir / "v1", bytes);
  const auto loaded = Points3DPackLoader(dir / "v1").loadPoints();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ((*loaded)[0].r, 200);
  EXPECT_TRUE((*loaded)[1].valid);
}

TEST(Points3DPackReaderTest, RejectsCorruptPacks) {
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> change;
    bool loaderAccepts;  // the whole-file loader checks less than the reader
  };
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::vector<Case> cases = {
      {"one byte short", [](auto& b) { b.pop_back(); }, false},
      {"one byte long", [](auto& b) { b.push_back(0); }, false},
      {"127 bytes", [](auto& b) { b.resize(127); }, false},
      {"magic NUL byte", [](auto& b) { b[7] = 'S'; }, false},
      {"byte order 01 02",
       [](auto& b) {
         b[12] = 1;
         b[13] = 2;
       },
       false},
      {"version 3", [](auto& b) { poke<std::uint16_t>(b, 8, 3); }, false},
      {"header size 100", [](auto& b) { poke<std::uint16_t>(b, 14, 100); }, false},
      {"payload inside the header", [](auto& b) { poke<std::uint16_t>(b, 14, 144); }, true},
      {"payload not whole points", [](auto& b) { poke<std::uint64_t>(b, 36, 47); }, false},
      {"payload region wraps", [](auto& b) { poke<std::uint64_t>(b, 28, kMax - 10); }, false},
      {"payload past the end", [](auto& b) { poke<std::uint64_t>(b, 28, 144); }, false},
  };
  const ScopedTempDir dir;
  for (const Case& c : cases) {
    std::vector<std::uint8_t> bytes = streamed(3);
    c.change(bytes);
    EXPECT_FALSE(Points3DPackReader(bytes.data(), bytes.size()).valid()) << c.name;
    writeFileBytes(dir / "p", bytes);
    EXPECT_FALSE(Points3DPackReader(dir / "p").valid()) << c.name;
    EXPECT_EQ(Points3DPackLoader(dir / "p").loadPoints().has_value(), c.loaderAccepts) << c.name;
  }
  std::vector<std::uint8_t> larger = streamed(3);
  poke<std::uint16_t>(larger, 14, 128 + 1);  // a larger header is fine while the payload follows it
  poke<std::uint64_t>(larger, 28, 129);
  poke<std::uint64_t>(larger, 36, 32);
  EXPECT_TRUE(Points3DPackReader(larger.data(), larger.size()).valid());
  EXPECT_FALSE(Points3DPackReader(nullptr, 200).valid());
}

TEST(Points3DPackReaderTest, RefusesAFileThatChangedSinceOpening) {
  const ScopedTempDir dir;
  const auto path = dir / "p.qv3dpoints";
  writeFileBytes(path, streamed(10));
  const Points3DPackReader reader(path);
  std::vector<Point3D> points(3);
  ASSERT_TRUE(reader.readPointRange(0, points));
  writeFileBytes(path, streamed(11));
  EXPECT_FALSE(reader.readPointRange(0, points));
  std::vector<std::uint8_t> grown = streamed(10);
  grown.push_back(0);
  writeFileBytes(path, grown);
  EXPECT_FALSE(reader.readPointRange(0, points));
  std::filesystem::remove(path);
  EXPECT_FALSE(reader.readPointRange(0, points));
}

}  // namespace
}  // namespace halvestra::format
