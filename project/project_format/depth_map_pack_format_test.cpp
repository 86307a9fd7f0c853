#include "project/project_format/depth_map_pack_format.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/testing/failure_text.h"
#include "base/testing/temp_dir.h"
#include "project/project_format/depth_map_pack_test_builder.h"
#include "project/project_format/pack_checksum.h"
#include "project/project_format/pack_failure_test_util.h"
#include "project/project_format/pack_test_util.h"

namespace halvestra::format {
namespace {

using halvestra::testing::expectRaise;
using halvestra::testing::readFileBytes;
using halvestra::testing::ScopedTempDir;
using halvestra::testing::writeFileBytes;
using test::BuiltDepthTile;
using test::depthPyramid;
using test::depthTileGrid;
using test::peek;
using test::poke;

constexpr float kInfinity = std::numeric_limits<float>::infinity();

// A depth and confidence for every pixel of a level.
using DepthAt = std::function<std::pair<float, std::uint8_t>(std::uint32_t level, std::uint32_t x, std::uint32_t y)>;

// Depths in [1, 2) on a 1/1024 grid (exact in 24-bit codes) with a hole wherever (x + 2y) % 7 == 0.
std::pair<float, std::uint8_t> patternDepth(std::uint32_t level, std::uint32_t x, std::uint32_t y) {
  if ((x + 2 * y) % 7 == 0) {
    return {0.0F, 0};
  }
  return {1.0F + static_cast<float>((x * 3 + y * 5 + level) % 1024) / 1024.0F, static_cast<std::uint8_t>(x + y)};
}

// Writes a pack of `levels` with `depthAt`, setting each level's validPixelCount from the depths.
std::vector<DepthMapPackLevel> writePack(const std::filesystem::path& path, const std::string& cameraId,
                                         std::vector<DepthMapPackLevel> levels, const DepthAt& depthAt = patternDepth) {
  for (DepthMapPackLevel& level : levels) {
    level.validPixelCount = 0;
    for (std::uint32_t y = 0; y < level.height; ++y) {
      for (std::uint32_t x = 0; x < level.width; ++x) {
        level.validPixelCount += isValidDepth(depthAt(level.level, x, y).first) ? 1U : 0U;
      }
    }
  }
  DepthMapPackWriter writer(path);
  writer.beginCamera(cameraId, levels);
  for (const BuiltDepthTile& tile : depthTileGrid(levels)) {
    std::vector<float> depth;
    std::vector<std::uint8_t> confidence;
    for (std::uint32_t y = 0; y < tile.height; ++y) {
      for (std::uint32_t x = 0; x < tile.width; ++x) {
        const auto [d, c] = depthAt(tile.level, tile.tileX * 256 + x, tile.tileY * 256 + y);
        depth.push_back(d);
        confidence.push_back(c);
      }
    }
    writer.addTile({tile.level, tile.tileX, tile.tileY, tile.width, tile.height, depth, confidence});
  }
  writer.finish();
  return levels;
}

std::vector<std::uint8_t> unzstd(std::span<const std::uint8_t> frame, std::size_t size) {
  std::vector<std::uint8_t> raw(size);
  EXPECT_EQ(ZSTD_decompress(raw.data(), raw.size(), frame.data(), frame.size()), size);
  return raw;
}

// --- Helpers --------------------------------------------------------------------------------------

TEST(DepthMapPackHelpersTest, DepthCodes) {
  struct Case {
    std::uint32_t bits;  // the float
    std::uint32_t code;
    std::uint32_t decodedBits;
  };
  const std::vector<Case> cases = {
      {0x3F800000U, 0x3F8000U, 0x3F800000U},  // 1.0
      {0x3F000000U, 0x3F0000U, 0x3F000000U},  // 0.5
      {0x00000000U, 0x000000U, 0x00000000U},  // 0
      {0x80000000U, 0x800000U, 0x80000000U},  // -0 keeps its sign
      {0x3F800080U, 0x3F8001U, 0x3F800100U},  // rounded up from the half
      {0x3F80007FU, 0x3F8000U, 0x3F800000U},  // rounded down
      {0x00000001U, 0x000001U, 0x00000100U},  // the smallest positive value stays positive
      {0x80000001U, 0x800000U, 0x80000000U},  // a negative one may become -0
      {0x7F7FFFFFU, 0x7F7FFFU, 0x7F7FFF00U},  // never rounded into infinity
      {0x7F800000U, 0x7F8000U, 0x7F800000U},  // infinity
      {0x7FC00000U, 0x7FC000U, 0x7FC00000U},  // NaN
      {0x7F800001U, 0x7F8001U, 0x7F800100U},  // a NaN whose significand would vanish stays a NaN
      {0xC0490FDBU, 0xC04910U, 0xC0491000U},  // -3.14159...
  };
  for (const Case& c : cases) {
    const float value = std::bit_cast<float>(c.bits);
    EXPECT_EQ(encodeDepthCode24(value), c.code) << std::hex << c.bits;
    EXPECT_EQ(std::bit_cast<std::uint32_t>(decodeDepthCode24(c.code)), c.decodedBits) << std::hex << c.bits;
  }
  EXPECT_TRUE(isValidDepth(decodeDepthCode24(encodeDepthCode24(std::bit_cast<float>(1U)))));
}

TEST(DepthMapPackHelpersTest, DepthRulesToleranceAndGrid) {
  EXPECT_TRUE(isValidDepth(0.001F));
  EXPECT_TRUE(isValidDepth(std::bit_cast<float>(1U)));
  for (const float d : {0.0F, -0.0F, -1.0F, kInfinity, -kInfinity, std::nanf("")}) {
    EXPECT_FALSE(isValidDepth(d)) << d;
  }
  EXPECT_TRUE(isCanonicalDepth(0.0F));
  EXPECT_TRUE(isCanonicalDepth(-0.0F));
  EXPECT_TRUE(isCanonicalDepth(3.0F));
  for (const float d : {-1.0F, kInfinity, std::nanf("")}) {
    EXPECT_FALSE(isCanonicalDepth(d)) << d;
  }

  EXPECT_TRUE(nearlyEqual(500.0 + 1e-10, 1000.0 * 0.5));
  EXPECT_FALSE(nearlyEqual(500.0 + 1e-8, 1000.0 * 0.5));
  EXPECT_TRUE(nearlyEqual(0.0, 0.0));
  EXPECT_TRUE(nearlyEqual(0.0, 1e-12));
  EXPECT_FALSE(nearlyEqual(0.0, 1e-11));

  EXPECT_EQ(checkedPixelCount(1000, 750), 750000U);
  expectRaise([] { checkedPixelCount(0, 5); }, "width > 0U && height > 0U");
  expectRaise([] { checkedPixelCount(5, 0); }, "width > 0U && height > 0U");
  EXPECT_EQ(depthMapTilesAlong(256), 1U);
  EXPECT_EQ(depthMapTilesAlong(257), 2U);
  EXPECT_EQ(depthMapTilesAlong(1), 1U);
  EXPECT_EQ(halvedLevelExtent(7), 4U);
  EXPECT_EQ(halvedLevelExtent(8), 4U);
  EXPECT_EQ(halvedLevelExtent(1), 1U);
}

// --- Writer ---------------------------------------------------------------------------------------

TEST(DepthMapPackWriterTest, SmallCameraLayout) {
  ScopedTempDir dir;
  const auto path = dir / "cam.qvdepth";
  const std::vector<DepthMapPackLevel> levels = {
      {0, 3, 2, 100.0, 90.0, 1.5, 1.0, 4}, {1, 2, 1, 50.0, 45.0, 0.75, 0.5, 0}, {2, 1, 1, 25.0, 22.5, 0.375, 0.25, 0}};
  DepthMapPackWriter writer(path);
  writer.beginCamera("cam-7", levels);
  const std::vector<float> depth = {1.0F, 0.5F, 0.0F, 2.0F, 2.0F, -0.0F};
  const std::vector<std::uint8_t> confidence = {200, 10, 0, 255, 255, 0};
  writer.addTile({0, 0, 0, 3, 2, depth, confidence});
  const std::vector<float> none2 = {0.0F, 0.0F};
  const std::vector<std::uint8_t> zero2 = {0, 0};
  writer.addTile({1, 0, 0, 2, 1, none2, zero2});
  writer.addTile({2, 0, 0, 1, 1, std::span(none2).first(1), std::span(zero2).first(1)});
  writer.finish();

  const std::vector<std::uint8_t> bytes = readFileBytes(path);
  const std::uint64_t indexOffset = 144 + 5 + 3 * 56;
  const std::uint64_t payloadOffset = indexOffset + 3 * 52;
  ASSERT_GT(bytes.size(), payloadOffset);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), std::string("QVDEPTH\0", 8));
  EXPECT_EQ(peek<std::uint16_t>(bytes, 8), 3);
  EXPECT_EQ(peek<std::uint16_t>(bytes, 12), 0x0102);
  EXPECT_EQ(peek<std::uint16_t>(bytes, 14), 128);
  EXPECT_EQ(peek<std::uint32_t>(bytes, 16), 2U);
  EXPECT_EQ(peek<std::uint64_t>(bytes, 20), bytes.size());
  EXPECT_EQ(peek<std::uint64_t>(bytes, 28), payloadOffset);
  EXPECT_EQ(peek<std::uint64_t>(bytes, 36), bytes.size() - payloadOffset);
  EXPECT_EQ(peek<std::uint64_t>(bytes, 44), indexOffset);
  EXPECT_EQ(peek<std::uint64_t>(bytes, 52), 3U * 52U);
  EXPECT_EQ(peek<std::uint32_t>(bytes, 128), 5U);
  EXPECT_EQ(peek<std::uint32_t>(bytes, 132), 3U);
  EXPECT_EQ(peek<std::uint64_t>(bytes, 136), 3U);
  EXPECT_EQ(std::string(bytes.begin() + 144, bytes.begin() + 149), "cam-7");
  const std::size_t level1 = 149 + 56;
  EXPECT_EQ(peek<std::uint32_t>(bytes, level1), 1U);
  EXPECT_EQ(peek<std::uint32_t>(bytes, level1 + 4), 2U);
  EXPECT_EQ(peek<std::uint32_t>(bytes, level1 + 8), 1U);
  EXPECT_EQ(peek<double>(bytes, level1 + 16), 50.0);
  EXPECT_EQ(peek<double>(bytes, level1 + 40), 0.5);
  EXPECT_EQ(peek<std::uint64_t>(bytes, 149 + 48), 4U);

  // The first tile's payload, row by row: depth codes 3F8000 3F0000 0 | 400000 400000 800000 as running
  // differences in high, middle and low planes, then the confidence differences.
  const std::vector<std::uint8_t> raw = {
      0,    0,    0,    0,    0,    0,    0, 0, 0,   0, 0, 0, 6, 0, 0, 0,   // level, tileX, tileY, n
      0x3F, 0xFF, 0xC1, 0x80, 0x80, 0x00, 0, 0, 0,                          // row 0
      0x40, 0x00, 0x40, 0x00, 0x00, 0x00, 0, 0, 0,                          // row 1
      200,  66,   246,  255,  0,    1};                                     // confidence
  EXPECT_EQ(peek<std::uint32_t>(bytes, indexOffset + 12), 3U);
  EXPECT_EQ(peek<std::uint32_t>(bytes, indexOffset + 16), 2U);
  EXPECT_EQ(peek<std::uint64_t>(bytes, indexOffset + 20), payloadOffset);
  const auto storedSize = peek<std::uint64_t>(bytes, indexOffset + 28);
  EXPECT_EQ(peek<std::uint64_t>(bytes, indexOffset + 36), raw.size());
  EXPECT_EQ(peek<std::uint64_t>(bytes, indexOffset + 44), checksum(raw));
  EXPECT_EQ(unzstd(std::span(bytes).subspan(payloadOffset, storedSize), raw.size()), raw);
  // The tiles follow each other to the end of the file.
  EXPECT_EQ(peek<std::uint64_t>(bytes, indexOffset + 52 + 20), payloadOffset + storedSize);
  const std::uint64_t last = indexOffset + 2 * 52;
  EXPECT_EQ(peek<std::uint64_t>(bytes, last + 36), 20U);
  EXPECT_EQ(peek<std::uint64_t>(bytes, last + 20) + peek<std::uint64_t>(bytes, last + 28), bytes.size());

  const DepthMapPackReader reader(path);
  ASSERT_TRUE(reader.valid());
  const auto tile = reader.readTile(0, 0, 0);
  ASSERT_TRUE(tile.has_value());
  EXPECT_EQ(tile->depth, depth);
  EXPECT_TRUE(std::signbit(tile->depth[5]));
  EXPECT_EQ(tile->confidence, confidence);
}

TEST(DepthMapPackWriterTest, ExampleCameraGivesElevenLevelsAndTwentyFiveTilesThatReadBack) {
  ScopedTempDir dir;
  const auto path = dir / "example.qvdepth";
  const std::vector<DepthMapPackLevel> pyramid = depthPyramid(1000, 750);
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes = {
      {1000, 750}, {500, 375}, {250, 188}, {125, 94}, {63, 47}, {32, 24}, {16, 12}, {8, 6}, {4, 3}, {2, 2}, {1, 1}};
  ASSERT_EQ(pyramid.size(), 11U);
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_EQ(std::make_pair(pyramid[i].width, pyramid[i].height), sizes[i]) << i;
  }
  const std::vector<BuiltDepthTile> grid = depthTileGrid(pyramid);
  ASSERT_EQ(grid.size(), 25U);
  EXPECT_EQ(grid[3].width, 232U);
  EXPECT_EQ(grid[11].height, 238U);
  EXPECT_EQ(grid[12].level, 1U);

  const std::vector<DepthMapPackLevel> levels = writePack(path, "example", pyramid);
  const DepthMapPackReader reader(path);
  ASSERT_TRUE(reader.valid());
  EXPECT_EQ(reader.formatVersion(), 3U);
  EXPECT_EQ(reader.cameraId(), "example");
  ASSERT_EQ(reader.levels().size(), 11U);
  for (const BuiltDepthTile& expected : grid) {
    const auto tile = reader.readTile(expected.level, expected.tileX, expected.tileY);
    ASSERT_TRUE(tile.has_value()) << expected.level << " " << expected.tileX << " " << expected.tileY;
    EXPECT_EQ(tile->width, expected.width);
    EXPECT_EQ(tile->height, expected.height);
  }
  for (std::uint32_t level = 0; level < 11; ++level) {
    std::uint64_t lastProgress = 0;
    const auto raster = reader.readLevel(level, [&](std::uint64_t read, std::uint64_t total) {
      EXPECT_EQ(read, lastProgress + 1);
      EXPECT_EQ(total, level == 0 ? 12U : level == 1 ? 4U : 1U);
      lastProgress = read;
    });
    ASSERT_TRUE(raster.has_value()) << level;
    ASSERT_EQ(raster->depth.size(), static_cast<std::size_t>(raster->width) * raster->height);
    for (std::uint32_t y = 0; y < raster->height; ++y) {
      for (std::uint32_t x = 0; x < raster->width; ++x) {
        const auto [d, c] = patternDepth(level, x, y);
        ASSERT_EQ(raster->depth[y * raster->width + x], d) << level << " " << x << " " << y;
        ASSERT_EQ(raster->confidence[y * raster->width + x], c) << level << " " << x << " " << y;
      }
    }
    EXPECT_TRUE(reader.verifyLevel(level));
  }
  domain::DepthMapCamera camera;
  camera.id = "example";
  camera.lods = levels;
  EXPECT_TRUE(reader.matchesDescriptor(camera));
  camera.packFormatVersion = 2;
  EXPECT_FALSE(reader.matchesDescriptor(camera));
  camera.packFormatVersion = 3;
  camera.lods[4].fx *= 1.0 + 1e-11;
  EXPECT_FALSE(reader.matchesDescriptor(camera));
  camera.lods[4].fx = levels[4].fx * (1.0 + 1e-13);
  EXPECT_TRUE(reader.matchesDescriptor(camera));
  camera.id = "Example";
  EXPECT_FALSE(reader.matchesDescriptor(camera));

  // Tiles go strictly in order: a level-1 tile before the last level-0 tile is refused.
  DepthMapPackWriter outOfOrder(dir / "order.qvdepth");
  outOfOrder.beginCamera("example", levels);
  const std::vector<float> depth(256 * 256, 0.0F);
  const std::vector<std::uint8_t> confidence(256 * 256, 0);
  for (std::uint32_t t = 0; t < 11; ++t) {
    const std::uint32_t width = t % 4 == 3 ? 232 : 256;
    const std::uint32_t height = t / 4 == 2 ? 238 : 256;
    const std::size_t n = static_cast<std::size_t>(width) * height;
    outOfOrder.addTile({0, t % 4, t / 4, width, height, std::span(depth).first(n), std::span(confidence).first(n)});
  }
  expectRaise([&] { outOfOrder.addTile({1, 0, 0, 256, 256, depth, confidence}); },
              "expectedOrdinal == impl_->nextTile");
}

TEST(DepthMapPackWriterTest, TileGridEdges) {
  ScopedTempDir dir;
  // 257 pixels wide: two columns, the second one pixel wide; 256 wide: one column.
  for (const std::uint32_t width : {257U, 256U}) {
    const auto path = dir / ("w" + std::to_string(width));
    writePack(path, "c", depthPyramid(width, 3));
    const DepthMapPackReader reader(path);
    ASSERT_TRUE(reader.valid());
    const auto second = reader.readTile(0, 1, 0);
    EXPECT_EQ(second.has_value(), width == 257U);
    if (second) {
      EXPECT_EQ(second->width, 1U);
      EXPECT_EQ(second->height, 3U);
    }
    EXPECT_TRUE(reader.verifyLevel(0));
  }

  // A 1 × 1 camera: one tile whose raw payload is 20 bytes.
  const auto path = dir / "single";
  writePack(path, "one", depthPyramid(1, 1), [](std::uint32_t, std::uint32_t, std::uint32_t) {
    return std::pair<float, std::uint8_t>{std::bit_cast<float>(1U), 9};
  });
  const std::vector<std::uint8_t> bytes = readFileBytes(path);
  const std::uint64_t index = 144 + 3 + 56;
  EXPECT_EQ(peek<std::uint64_t>(bytes, index + 36), 20U);
  EXPECT_EQ(peek<std::uint64_t>(bytes, 36), peek<std::uint64_t>(bytes, index + 28));
  const DepthMapPackReader reader(path);
  int calls = 0;
  const auto raster = reader.readLevel(0, [&](std::uint64_t read, std::uint64_t total) {
    ++calls;
    EXPECT_EQ(read, 1U);
    EXPECT_EQ(total, 1U);
  });
  ASSERT_TRUE(raster.has_value());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(raster->depth[0]), 0x100U) << "the smallest depth stays valid";
  EXPECT_EQ(raster->confidence[0], 9U);
}

TEST(DepthMapPackWriterTest, PyramidRules) {
  ScopedTempDir dir;
  const auto path = dir / "p.qvdepth";
  constexpr const char* kHalving =
      "level.width == expectedWidth && level.height == expectedHeight && nearlyEqual(level.fx, finer.fx * 0.5) && "
      "nearlyEqual(level.fy, finer.fy * 0.5) && nearlyEqual(level.cx, finer.cx * 0.5) && nearlyEqual(level.cy, "
      "finer.cy * 0.5)";
  constexpr const char* kIntrinsics =
      "std::isfinite(level.fx) && level.fx > 0.0 && std::isfinite(level.fy) && level.fy > 0.0 && "
      "std::isfinite(level.cx) && std::isfinite(level.cy) && level.validPixelCount <= pixelCount";
  struct Case {
    const char* name;
    std::function<void(std::vector<DepthMapPackLevel>&)> change;
    const char* condition;
  };
  const std::vector<Case> cases = {
      {"level number out of sequence", [](auto& l) { l[1].level = 2; }, "level.level == levelIndex"},
      {"zero width", [](auto& l) { l[0].width = 0; }, "width > 0U && height > 0U"},
      {"zero fy", [](auto& l) { l[0].fy = 0.0; }, kIntrinsics},
      {"infinite cx", [](auto& l) { l[0].cx = std::numeric_limits<double>::infinity(); }, kIntrinsics},
      {"more valid pixels than pixels", [](auto& l) { l[0].validPixelCount = 11 * 7 + 1; }, kIntrinsics},
      {"odd width halved down", [](auto& l) { l[1].width = 5; }, kHalving},
      {"fx beyond the tolerance", [](auto& l) { l[1].fx = 400.0 + 1e-8; }, kHalving},
      {"last level not 1 x 1", [](auto& l) { l.pop_back(); }, "levels.back().width == 1U && levels.back().height == 1U"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<DepthMapPackLevel> levels = depthPyramid(11, 7);
    c.change(levels);
    DepthMapPackWriter writer(path);
    expectRaise([&] { writer.beginCamera("c", levels); }, c.condition);
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  std::vector<DepthMapPackLevel> levels = depthPyramid(11, 7, 800.0, 800.0, 0.0, 0.0);
  levels[1].fx = 400.0 + 1e-10;  // within the tolerance
  DepthMapPackWriter writer(path);
  EXPECT_NO_THROW(writer.beginCamera("c", levels));
  expectRaise([&] { writer.beginCamera("c", levels); }, "impl_ != nullptr && !impl_->begun");
  DepthMapPackWriter other(dir / "q.qvdepth");
  expectRaise([&] { other.beginCamera("", levels); }, "!cameraId.empty()");
  expectRaise([&] { other.beginCamera("c", {}); }, "!levels.empty()");
}

TEST(DepthMapPackWriterTest, TileContractAndLifecycle) {
  ScopedTempDir dir;
  const auto path = dir / "t.qvdepth";
  const std::vector<DepthMapPackLevel> levels = depthPyramid(2, 1);
  constexpr const char* kBegun = "impl_ != nullptr && impl_->begun && !impl_->finished";
  constexpr const char* kDepthRule =
      "isCanonicalDepth(tile.depth[pixel]) && (isValidDepth(tile.depth[pixel]) || tile.confidence[pixel] == 0U)";
  const std::vector<float> two = {1.0F, 2.0F};
  const std::vector<std::uint8_t> conf = {1, 2};
  {
    DepthMapPackWriter writer(path);
    expectRaise([&] { writer.addTile({0, 0, 0, 2, 1, two, conf}); }, kBegun);
    expectRaise([&] { writer.finish(); }, kBegun);
    writer.beginCamera("c", levels);
    expectRaise([&] { writer.addTile({2, 0, 0, 1, 1, two, conf}); }, "tile.level < impl_->levels.size()");
    expectRaise([&] { writer.addTile({0, 1, 0, 2, 1, two, conf}); }, "tile.tileX < tilesX && tile.tileY < tilesY");
    expectRaise([&] { writer.addTile({1, 0, 0, 1, 1, two, conf}); }, "expectedOrdinal == impl_->nextTile");
    expectRaise([&] { writer.addTile({0, 0, 0, 1, 1, two, conf}); },
                "tile.width == expectedWidth && tile.height == expectedHeight");
    expectRaise([&] { writer.addTile({0, 0, 0, 2, 1, std::span(two).first(1), conf}); },
                "tile.depth.size() == pixels && tile.confidence.size() == pixels");
    for (const auto& [depth, confidence] : std::vector<std::pair<float, std::uint8_t>>{
             {0.0F, 1}, {std::nanf(""), 0}, {kInfinity, 0}, {-1.0F, 0}, {-kInfinity, 0}}) {
      const std::vector<float> bad = {1.0F, depth};
      const std::vector<std::uint8_t> badConfidence = {5, confidence};
      const std::string message = expectRaise([&] { writer.addTile({0, 0, 0, 2, 1, bad, badConfidence}); }, kDepthRule);
      EXPECT_EQ(message.rfind("1 ", 0), 0U) << "the first offending pixel: " << message;
    }
    const std::vector<float> negativeZero = {-0.0F, 2.0F};
    const std::vector<std::uint8_t> noConfidenceFirst = {0, 2};
    writer.addTile({0, 0, 0, 2, 1, negativeZero, noConfidenceFirst});
    expectRaise([&] { writer.finish(); }, "impl_->nextTile == impl_->index.size()");
    EXPECT_TRUE(std::filesystem::exists(path));
  }
  EXPECT_FALSE(std::filesystem::exists(path)) << "an unfinished writer removes its file";

  DepthMapPackWriter writer(path);
  writer.beginCamera("c", levels);
  writer.addTile({0, 0, 0, 2, 1, two, conf});
  writer.addTile({1, 0, 0, 1, 1, std::span(two).first(1), std::span(conf).first(1)});
  expectRaise([&] { writer.addTile({1, 0, 0, 1, 1, std::span(two).first(1), std::span(conf).first(1)}); },
              "impl_->nextTile < impl_->index.size()");
  writer.finish();
  expectRaise([&] { writer.addTile({0, 0, 0, 2, 1, two, conf}); }, kBegun);
  expectRaise([&] { writer.finish(); }, kBegun);
  EXPECT_TRUE(DepthMapPackReader(path).valid());
}

TEST(DepthMapPackWriterTest, AFailedCloseFailsTheWriteAndRemovesTheFile) {
  ScopedTempDir dir;
  test::expectFailedCloseFailsTheWrite<DepthMapPackWriter>(dir / "closing.qvdepth", [](DepthMapPackWriter& writer) {
    writer.beginCamera("c", depthPyramid(1, 1));
    const float depth = 1.0F;
    const std::uint8_t confidence = 1;
    writer.addTile({0, 0, 0, 1, 1, std::span(&depth, 1), std::span(&confidence, 1)});
  });
}

// --- Reader ---------------------------------------------------------------------------------------

class DepthMapPackReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / "pack.qvdepth";
    levels_ = writePack(path_, "reader", depthPyramid(300, 260));
    bytes_ = readFileBytes(path_);
  }

  DepthMapPackReader reopen(const std::vector<std::uint8_t>& bytes) {
    writeFileBytes(path_, bytes);
    return DepthMapPackReader(path_);
  }

  std::uint64_t indexOffset() const { return peek<std::uint64_t>(bytes_, 44); }

  ScopedTempDir dir_;
  std::filesystem::path path_;
  std::vector<DepthMapPackLevel> levels_;
  std::vector<std::uint8_t> bytes_;
};

TEST_F(DepthMapPackReaderTest, StructuralFaultsLeaveTheReaderInvalid) {
  ASSERT_TRUE(reopen(bytes_).valid());
  const std::uint64_t index = indexOffset();
  const std::uint64_t levelRecords = 144 + 6;
  const std::vector<test::ByteCorruption> cases = {
      {"127 bytes", [](auto& b) { b.resize(127); }},
      {"wrong magic", [](auto& b) { b[0] = 'q'; }},
      {"byte order bytes 01 02", [](auto& b) { b[12] = 0x01, b[13] = 0x02; }},
      {"header size 129", [](auto& b) { poke<std::uint16_t>(b, 14, 129); }},
      {"version 3 with pack value 1", [](auto& b) { poke<std::uint32_t>(b, 16, 1); }},
      {"version 1 with pack value 2", [](auto& b) { poke<std::uint16_t>(b, 8, 1); }},
      {"version 2 sizes", [](auto& b) { poke<std::uint16_t>(b, 8, 2); }},
      {"version 4", [](auto& b) { poke<std::uint16_t>(b, 8, 4); }},
      {"one byte appended", [](auto& b) { b.push_back(0), poke<std::uint64_t>(b, 20, b.size()); }},
      {"one byte cut", [](auto& b) { b.pop_back(), poke<std::uint64_t>(b, 20, b.size()); }},
      {"file size field", [](auto& b) { poke<std::uint64_t>(b, 20, b.size() + 1); }},
      {"no camera id", [](auto& b) { poke<std::uint32_t>(b, 128, 0); }},
      {"camera id longer than the file", [](auto& b) { poke<std::uint32_t>(b, 128, 0xFFFFFFFFU); }},
      {"too many levels", [](auto& b) { poke<std::uint32_t>(b, 132, 0xFFFFFFFFU); }},
      {"too many tiles", [](auto& b) { poke<std::uint64_t>(b, 136, b.size()); }},
      {"one tile fewer", [](auto& b) { poke<std::uint64_t>(b, 136, peek<std::uint64_t>(b, 136) - 1); }},
      {"level number", [levelRecords](auto& b) { poke<std::uint32_t>(b, levelRecords + 56, 7); }},
      {"halving", [levelRecords](auto& b) { poke<std::uint32_t>(b, levelRecords + 56 + 4, 151); }},
      {"cy", [levelRecords](auto& b) { poke<double>(b, levelRecords + 56 + 40, 3.0); }},
      {"valid pixels above pixels", [levelRecords](auto& b) { poke<std::uint64_t>(b, levelRecords + 48, 300 * 260 + 1); }},
      {"index offset", [](auto& b) { poke<std::uint64_t>(b, 44, peek<std::uint64_t>(b, 44) + 1); }},
      {"payload size", [](auto& b) { poke<std::uint64_t>(b, 36, 5); }},
      {"tile column", [index](auto& b) { poke<std::uint32_t>(b, index + 4, 1); }},
      {"tile width", [index](auto& b) { poke<std::uint32_t>(b, index + 12, 255); }},
      {"raw size", [index](auto& b) { poke<std::uint64_t>(b, index + 36, peek<std::uint64_t>(b, index + 36) + 1); }},
      {"stored size", [index](auto& b) { poke<std::uint64_t>(b, index + 28, peek<std::uint64_t>(b, index + 28) + 1); }},
      {"payload offset", [index](auto& b) { poke<std::uint64_t>(b, index + 20, peek<std::uint64_t>(b, index + 20) + 1); }},
  };
  for (const test::ByteCorruption& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> bytes = bytes_;
    c.change(bytes);
    const DepthMapPackReader reader = reopen(bytes);
    EXPECT_FALSE(reader.valid());
    EXPECT_FALSE(reader.readTile(9, 0, 0).has_value());
    EXPECT_FALSE(reader.verifyLevel(9));
  }
  EXPECT_FALSE(DepthMapPackReader(dir_ / "missing").valid());
  EXPECT_EQ(DepthMapPackReader(dir_ / "missing").formatVersion(), 0U);
  DepthMapPackReader first = reopen(bytes_);
  const DepthMapPackReader moved(std::move(first));
  EXPECT_TRUE(moved.valid());
  EXPECT_FALSE(first.valid());  // NOLINT(bugprone-use-after-move): a moved-from reader is not valid
  EXPECT_TRUE(first.levels().empty());
}

TEST_F(DepthMapPackReaderTest, ColumnMajorTilesAreRejected) {
  // 300 × 260: level 0 has 2 × 2 tiles. Listed column by column, each entry sound in itself.
  std::vector<BuiltDepthTile> tiles = depthTileGrid(levels_);
  for (BuiltDepthTile& tile : tiles) {
    std::vector<float> depth(static_cast<std::size_t>(tile.width) * tile.height, 0.0F);
    std::vector<std::uint8_t> confidence(depth.size(), 0);
    tile.raw = encodeDepthMapTilePayload({tile.level, tile.tileX, tile.tileY, tile.width, tile.height, depth, confidence});
  }
  std::vector<DepthMapPackLevel> empty = levels_;
  for (DepthMapPackLevel& level : empty) {
    level.validPixelCount = 0;
  }
  ASSERT_TRUE(reopen(test::assembleDepthMapPack(3, 2, "reader", empty, tiles, true)).valid());
  std::swap(tiles[1], tiles[2]);
  EXPECT_FALSE(reopen(test::assembleDepthMapPack(3, 2, "reader", empty, tiles, true)).valid());
}

TEST_F(DepthMapPackReaderTest, ADamagedTileFailsOnlyTheReadsThatTouchIt) {
  const std::uint64_t entry = indexOffset() + 52;  // level 0, tile (1, 0)
  const auto offset = peek<std::uint64_t>(bytes_, entry + 20);
  const auto size = peek<std::uint64_t>(bytes_, entry + 28);
  std::vector<std::uint8_t> bytes = bytes_;
  bytes[offset + size / 2] ^= 0x10U;
  const DepthMapPackReader reader = reopen(bytes);
  ASSERT_TRUE(reader.valid());
  EXPECT_FALSE(reader.readTile(0, 1, 0).has_value());
  EXPECT_TRUE(reader.readTile(0, 0, 0).has_value());
  EXPECT_FALSE(reader.readLevel(0).has_value());
  EXPECT_FALSE(reader.verifyLevel(0));
  EXPECT_TRUE(reader.readLevel(1).has_value());
  EXPECT_TRUE(reader.verifyLevel(1));
}

TEST_F(DepthMapPackReaderTest, OutOfGridReadsAreEmpty) {
  const DepthMapPackReader reader = reopen(bytes_);
  ASSERT_TRUE(reader.valid());
  EXPECT_FALSE(reader.readTile(0, 2, 0).has_value());
  EXPECT_FALSE(reader.readTile(0, 0, 2).has_value());
  EXPECT_FALSE(reader.readTile(static_cast<std::uint32_t>(levels_.size()), 0, 0).has_value());
  EXPECT_FALSE(reader.readLevel(static_cast<std::uint32_t>(levels_.size())).has_value());
  EXPECT_FALSE(reader.verifyLevel(static_cast<std::uint32_t>(levels_.size())));
}

TEST_F(DepthMapPackReaderTest, AWrongValidPixelCountFailsLevelReadsOnly) {
  std::vector<DepthMapPackLevel> levels = depthPyramid(300, 260);
  DepthMapPackWriter writer(path_);
  levels[1].validPixelCount = 3;  // the level holds no valid depth at all
  writer.beginCamera("c", levels);
  for (const BuiltDepthTile& tile : depthTileGrid(levels)) {
    const std::vector<float> depth(static_cast<std::size_t>(tile.width) * tile.height, 0.0F);
    const std::vector<std::uint8_t> confidence(depth.size(), 0);
    writer.addTile({tile.level, tile.tileX, tile.tileY, tile.width, tile.height, depth, confidence});
  }
  writer.finish();
  const DepthMapPackReader reader(path_);
  ASSERT_TRUE(reader.valid());
  EXPECT_TRUE(reader.readTile(1, 0, 0).has_value());
  EXPECT_FALSE(reader.readLevel(1).has_value());
  EXPECT_FALSE(reader.verifyLevel(1));
  EXPECT_TRUE(reader.verifyLevel(0));
}

TEST_F(DepthMapPackReaderTest, ConcurrentLevelReads) {
  const DepthMapPackReader reader = reopen(bytes_);
  ASSERT_TRUE(reader.valid());
  std::vector<int> ok(4, 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < ok.size(); ++t) {
    threads.emplace_back([&, t] {
      for (std::uint32_t level = 0; level < reader.levels().size(); ++level) {
        ok[t] += reader.readLevel(level).has_value() ? 1 : 0;
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  for (const int count : ok) {
    EXPECT_EQ(count, static_cast<int>(levels_.size()));
  }
}

// Versions 1 and 2 come from stored projects only; the fixtures are built byte by byte.
TEST(DepthMapPackLegacyTest, Version2MaskHidesPlaneDepths) {
  ScopedTempDir dir;
  std::vector<DepthMapPackLevel> levels = depthPyramid(3, 2);
  std::vector<BuiltDepthTile> tiles = depthTileGrid(levels);
  const std::vector<float> depth = {5.0F, 2.5F, 0.0F, 1.0F, 5.0F, 3.0F};
  const std::vector<std::uint8_t> confidence = {7, 8, 0, 9, 10, 11};
  const std::vector<bool> mask = {false, true, true, true, false, true};
  tiles[0].raw = test::depthTilePayloadV2(tiles[0], depth, confidence, mask);
  const std::vector<float> level1 = {4.0F, 0.0F};
  const std::vector<std::uint8_t> level1Confidence = {3, 0};
  tiles[1].raw = test::depthTilePayloadV2(tiles[1], level1, level1Confidence, {true, true});
  tiles[2].raw = test::depthTilePayloadV2(tiles[2], std::span(level1).first(1), std::span(level1Confidence).first(1),
                                          {false});
  levels[0].validPixelCount = 3;
  levels[1].validPixelCount = 1;
  const auto path = dir / "v2.qvdepth";
  writeFileBytes(path, test::assembleDepthMapPack(2, 2, "legacy", levels, tiles, true));

  const DepthMapPackReader reader(path);
  ASSERT_TRUE(reader.valid());
  EXPECT_EQ(reader.formatVersion(), 2U);
  const auto tile = reader.readTile(0, 0, 0);
  ASSERT_TRUE(tile.has_value());
  EXPECT_EQ(tile->depth, (std::vector<float>{0.0F, 2.5F, 0.0F, 1.0F, 0.0F, 3.0F}));
  EXPECT_EQ(tile->confidence, (std::vector<std::uint8_t>{0, 8, 0, 9, 0, 11}));
  for (std::uint32_t level = 0; level < 3; ++level) {
    EXPECT_TRUE(reader.verifyLevel(level)) << level;
    EXPECT_TRUE(reader.readLevel(level).has_value()) << level;
  }
  domain::DepthMapCamera camera;
  camera.id = "legacy";
  camera.packFormatVersion = 2;
  camera.lods = levels;
  EXPECT_TRUE(reader.matchesDescriptor(camera));
  camera.packFormatVersion = 3;
  EXPECT_FALSE(reader.matchesDescriptor(camera));

  // Claimed as version 3, every raw size is off by the mask.
  writeFileBytes(path, test::assembleDepthMapPack(3, 2, "legacy", levels, tiles, true));
  EXPECT_FALSE(DepthMapPackReader(path).valid());
}

TEST(DepthMapPackLegacyTest, Version1ValidityAndFlags) {
  ScopedTempDir dir;
  std::vector<DepthMapPackLevel> levels = depthPyramid(3, 2);
  const std::vector<BuiltDepthTile> grid = depthTileGrid(levels);
  const float nan = std::nanf("");
  const auto build = [&](std::vector<float> depth, std::vector<std::uint8_t> validity,
                         std::vector<std::uint8_t> flags) {
    std::vector<BuiltDepthTile> tiles = grid;
    tiles[0].raw = test::depthTilePayloadV1(tiles[0], depth, validity, flags);
    const std::vector<float> none = {0.0F, 0.0F};
    const std::vector<std::uint8_t> zeros = {0, 0};
    tiles[1].raw = test::depthTilePayloadV1(tiles[1], none, zeros, zeros);
    tiles[2].raw = test::depthTilePayloadV1(tiles[2], std::span(none).first(1), std::span(zeros).first(1),
                                            std::span(zeros).first(1));
    levels[0].validPixelCount = 2;
    const auto path = dir / "v1.qvdepth";
    writeFileBytes(path, test::assembleDepthMapPack(1, 1, "old", levels, tiles, false));
    return DepthMapPackReader(path);
  };

  const DepthMapPackReader reader = build({2.5F, nan, 1.0F, -4.0F, 0.0F, 0.0F}, {1, 0, 1, 0, 0, 0}, {1, 0, 1, 0, 0, 0});
  ASSERT_TRUE(reader.valid());
  EXPECT_EQ(reader.formatVersion(), 1U);
  const auto tile = reader.readTile(0, 0, 0);
  ASSERT_TRUE(tile.has_value());
  EXPECT_EQ(tile->depth, (std::vector<float>{2.5F, 0.0F, 1.0F, 0.0F, 0.0F, 0.0F}));
  EXPECT_EQ(tile->confidence, (std::vector<std::uint8_t>{255, 0, 255, 0, 0, 0}));
  EXPECT_TRUE(reader.verifyLevel(0));
  EXPECT_TRUE(reader.readLevel(2).has_value());

  // A valid pixel without depth breaks the depth rule; validity and flag must agree and be 0 or 1.
  EXPECT_FALSE(build({2.5F, 0, 1.0F, 0, 0, 0}, {1, 1, 1, 0, 0, 0}, {1, 1, 1, 0, 0, 0}).readTile(0, 0, 0).has_value());
  EXPECT_FALSE(build({2.5F, 0, 1.0F, 0, 0, 0}, {1, 0, 1, 0, 0, 0}, {1, 0, 0, 0, 0, 0}).readTile(0, 0, 0).has_value());
  EXPECT_FALSE(build({2.5F, 0, 1.0F, 0, 0, 0}, {2, 0, 1, 0, 0, 0}, {2, 0, 1, 0, 0, 0}).readTile(0, 0, 0).has_value());
  const DepthMapPackReader sound = build({2.5F, 0, 1.0F, 0, 0, 0}, {1, 0, 1, 0, 0, 0}, {1, 0, 1, 0, 0, 0});
  EXPECT_TRUE(sound.readTile(1, 0, 0).has_value());
}

}  // namespace
}  // namespace halvestra::format
