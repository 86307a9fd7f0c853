#include "project/project_format/dense_cloud_pack_format.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/testing/failure_text.h"
#include "base/testing/temp_dir.h"
#include "project/project_format/pack_checksum.h"
#include "project/project_format/pack_failure_test_util.h"
#include "project/project_format/pack_test_util.h"

namespace halvestra::format {
namespace {

using halvestra::testing::expectRaise;
using halvestra::testing::readFileBytes;
using halvestra::testing::ScopedTempDir;
using halvestra::testing::writeFileBytes;
using test::peek;
using test::poke;

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();

// --- Keys and hierarchy ---------------------------------------------------------------------------

TEST(DenseCloudNodeKeyTest, ChildParentDomainAndOrder) {
  const DenseCloudNodeKey key{2, 1, 3, 0};
  EXPECT_EQ(childKey(key, 0), (DenseCloudNodeKey{3, 2, 6, 0}));
  EXPECT_EQ(childKey(key, 1), (DenseCloudNodeKey{3, 3, 6, 0}));
  EXPECT_EQ(childKey(key, 2), (DenseCloudNodeKey{3, 2, 7, 0}));
  EXPECT_EQ(childKey(key, 7), (DenseCloudNodeKey{3, 3, 7, 1}));
  for (std::uint32_t child = 0; child < 8; ++child) {
    EXPECT_EQ(parentKey(childKey(key, child)), key);
  }
  expectRaise([&] { childKey(key, 8); }, "key.level < kDenseCloudPackMaximumLevel && child < 8U");
  expectRaise([] { childKey({21, 0, 0, 0}, 0); }, "key.level < kDenseCloudPackMaximumLevel && child < 8U");
  expectRaise([] { parentKey({}); }, "key.level > 0U");

  EXPECT_TRUE(keyInDomain({}));
  EXPECT_TRUE(keyInDomain({1, 1, 1, 1}));
  EXPECT_FALSE(keyInDomain({1, 2, 0, 0}));
  EXPECT_FALSE(keyInDomain({0, 0, 0, 1}));
  EXPECT_TRUE(keyInDomain({21, (1U << 21U) - 1U, 0, 0}));
  EXPECT_FALSE(keyInDomain({22, 0, 0, 0}));

  // Level first, then x, y, z.
  EXPECT_TRUE(denseCloudNodeKeyLess({0, 0, 0, 0}, {1, 0, 0, 0}));
  EXPECT_TRUE(denseCloudNodeKeyLess({1, 1, 1, 1}, {2, 0, 0, 0}));
  EXPECT_TRUE(denseCloudNodeKeyLess({2, 0, 3, 3}, {2, 1, 0, 0}));
  EXPECT_TRUE(denseCloudNodeKeyLess({2, 1, 0, 3}, {2, 1, 1, 0}));
  EXPECT_FALSE(denseCloudNodeKeyLess({2, 1, 1, 0}, {2, 1, 1, 0}));
}

TEST(DenseCloudNodeKeyTest, CheckedProductAndCoordinateDelta) {
  EXPECT_EQ(checkedProduct(0, 5), 0U);
  EXPECT_EQ(checkedProduct(std::numeric_limits<std::uint64_t>::max(), 0), 0U);
  EXPECT_EQ(checkedProduct(std::uint64_t{1} << 32U, 0xFFFFFFFFU), 0xFFFFFFFF00000000ULL);
  expectRaise([] { checkedProduct(std::uint64_t{1} << 32U, std::uint64_t{1} << 32U); },
              "rhs == 0U || lhs <= std::numeric_limits<std::size_t>::max() / rhs");
  EXPECT_EQ(coordinateDelta(kInt64Max, kInt64Min), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(coordinateDelta(-3, -10), 7U);
  expectRaise([] { coordinateDelta(5, 7); }, "value >= origin");
}

DenseCloudPackMetadata metadataFor(const std::vector<DenseCloudNodePlan>& nodes) {
  DenseCloudPackMetadata metadata;
  metadata.nodeCount = nodes.size();
  for (const DenseCloudNodePlan& node : nodes) {
    metadata.pointCount += node.pointCount;
    metadata.populatedNodeCount += node.pointCount != 0 ? 1U : 0U;
    metadata.maximumLevel = std::max(metadata.maximumLevel, node.key.level);
  }
  metadata.finestPointCount = std::min<std::uint64_t>(metadata.pointCount, 1);
  metadata.quantizedMaximum = {1000, 1000, 1000};
  return metadata;
}

// An empty root with two children: child 0 holds 3 points, child 5 holds 2 and has child 1 below it.
std::vector<DenseCloudNodePlan> sampleTree() {
  return {{{0, 0, 0, 0}, 0, 0b00100001}, {{1, 0, 0, 0}, 3, 0}, {{1, 1, 0, 1}, 2, 0b00000010}, {{2, 3, 0, 2}, 4, 0}};
}

TEST(DenseCloudHierarchyTest, Rules) {
  struct Case {
    const char* name;
    std::function<void(DenseCloudPackMetadata&, std::vector<DenseCloudNodePlan>&)> change;
    const char* condition;  // empty: the list is valid
  };
  const auto recount = [](DenseCloudPackMetadata& metadata, std::vector<DenseCloudNodePlan>& nodes) {
    metadata = metadataFor(nodes);
  };
  const std::vector<Case> cases = {
      {"sample tree", [](auto&, auto&) {}, ""},
      {"root alone holding all points",
       [&](auto& metadata, auto& nodes) {
         nodes = {{{}, 70, 0}};
         recount(metadata, nodes);
       },
       ""},
      {"65,536 points in a node",
       [&](auto& metadata, auto& nodes) {
         nodes[1].pointCount = 65536;
         recount(metadata, nodes);
       },
       ""},
      {"65,537 points in a node",
       [&](auto& metadata, auto& nodes) {
         nodes[1].pointCount = 65537;
         recount(metadata, nodes);
       },
       "node.pointCount <= kDenseCloudPackMaximumPointsPerNode"},
      {"no nodes", [](auto& metadata, auto& nodes) { nodes.clear(), metadata.nodeCount = 0; },
       "!nodes.empty() && metadata.nodeCount == nodes.size() && metadata.finestPointCount <= metadata.pointCount "
       "&& metadata.maximumLevel <= kDenseCloudPackMaximumLevel"},
      {"finest count above the stored count", [](auto& metadata, auto&) { metadata.finestPointCount = 10; },
       "!nodes.empty() && metadata.nodeCount == nodes.size() && metadata.finestPointCount <= metadata.pointCount "
       "&& metadata.maximumLevel <= kDenseCloudPackMaximumLevel"},
      {"first node is not the root",
       [&](auto& metadata, auto& nodes) {
         nodes.erase(nodes.begin());
         recount(metadata, nodes);
       },
       "nodes.front().key == DenseCloudNodeKey{}"},
      {"repeated key",
       [&](auto& metadata, auto& nodes) {
         nodes.insert(nodes.begin() + 2, nodes[1]);
         recount(metadata, nodes);
       },
       "denseCloudNodeKeyLess(nodes[index - 1U].key, node.key)"},
      // With the root at the deepest level no child lookup runs before the order check.
      {"keys out of order",
       [&](auto& metadata, auto& nodes) {
         nodes = {{{}, 1, 0}, {{1, 1, 0, 0}, 1, 0}, {{1, 0, 0, 0}, 1, 0}};
         recount(metadata, nodes);
         metadata.maximumLevel = 0;
       },
       "denseCloudNodeKeyLess(nodes[index - 1U].key, node.key)"},
      {"parent missing",
       [&](auto& metadata, auto& nodes) {
         nodes[2].childMask = 0;
         nodes[3].key = {2, 3, 0, 0};
         recount(metadata, nodes);
       },
       "found != nodes.end() && found->key == parent"},
      {"key outside the domain",
       [&](auto& metadata, auto& nodes) {
         nodes.push_back({{2, 4, 0, 0}, 0, 0});
         recount(metadata, nodes);
       },
       "keyInDomain(node.key)"},
      {"child mask misses a child", [](auto&, auto& nodes) { nodes[0].childMask = 0b00000001; },
       "node.childMask == expected"},
      {"child mask names an absent child", [](auto&, auto& nodes) { nodes[1].childMask = 0b10000000; },
       "node.childMask == expected"},
      {"deepest level keeps a child mask",
       [](auto& metadata, auto&) { metadata.maximumLevel = 1; }, "node.childMask == expected"},
      {"node deeper than the maximum level",
       [](auto& metadata, auto& nodes) {
         metadata.maximumLevel = 1;
         nodes[2].childMask = 0;
       },
       "pointCount == metadata.pointCount && populatedCount == metadata.populatedNodeCount && maximumLevel == "
       "metadata.maximumLevel"},
      {"populated count wrong", [](auto& metadata, auto&) { metadata.populatedNodeCount = 4; },
       "pointCount == metadata.pointCount && populatedCount == metadata.populatedNodeCount && maximumLevel == "
       "metadata.maximumLevel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<DenseCloudNodePlan> nodes = sampleTree();
    DenseCloudPackMetadata metadata = metadataFor(nodes);
    c.change(metadata, nodes);
    if (std::string(c.condition).empty()) {
      EXPECT_NO_THROW(validateHierarchy(metadata, nodes));
    } else {
      expectRaise([&] { validateHierarchy(metadata, nodes); }, c.condition);
    }
  }
}

TEST(DenseCloudHierarchyTest, ALevel21NodeBelowASmallerMaximumLevelRaisesAtItsChildKey) {
  std::vector<DenseCloudNodePlan> chain;
  for (std::uint32_t level = 0; level <= 21; ++level) {
    chain.push_back({{level, 0, 0, 0}, 1, static_cast<std::uint8_t>(level < 20 ? 1 : 0)});
  }
  DenseCloudPackMetadata metadata = metadataFor(chain);
  metadata.maximumLevel = 20;
  expectRaise([&] { validateHierarchy(metadata, chain); }, "key.level < kDenseCloudPackMaximumLevel && child < 8U");
  metadata.maximumLevel = 21;
  chain[20].childMask = 1;
  EXPECT_NO_THROW(validateHierarchy(metadata, chain));
}

// --- Block encodings ------------------------------------------------------------------------------

TEST(DenseCloudBlockCodecTest, ChecksumIsFnv1aFromTheSystemBasis) {
  EXPECT_EQ(checksum({}), 0x14650FB0739D0383ULL);
  const std::uint8_t abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(checksum(abc), 0xE16801510DB89EFDULL);
}

TEST(DenseCloudBlockCodecTest, CoordinateWidthFollowsTheLargestDelta) {
  const std::vector<std::pair<std::uint64_t, int>> cases = {
      {0, 1},          {255, 1},          {256, 2},          {65535, 2},
      {65536, 3},      {0xFFFFFF, 3},     {0x1000000, 4},    {0xFFFFFFFFULL, 4},
      {1ULL << 32U, 8}, {1ULL << 40U, 8}, {std::numeric_limits<std::uint64_t>::max(), 8}};
  for (const auto& [delta, width] : cases) {
    EXPECT_EQ(coordinateBytesForDelta(delta), width) << delta;
  }
}

DenseCloudPackPoint makePoint(std::int64_t x, std::int64_t y, std::int64_t z) {
  DenseCloudPackPoint point;
  point.position = {x, y, z};
  point.rgb = {10, 200, 30};
  point.normal = {0.0F, 0.0F, 1.0F};
  point.confidence = 128;
  point.radius = 0.5F;
  point.contributingCameraCount = 3.0F;
  return point;
}

TEST(DenseCloudBlockCodecTest, PositionPlanesLayout) {
  const std::vector<DenseCloudPackPoint> points = {makePoint(10, -5, 300), makePoint(12, -4, 20)};
  const std::array<std::int64_t, 3> origin = {10, -5, 20};
  // Largest delta 280 needs two bytes: x planes, then y planes, then z planes, low byte first.
  const std::vector<std::uint8_t> expected = {0, 2, 0, 0,  // x: deltas 0, 2
                                              0, 1, 0, 0,  // y: deltas 0, 1
                                              24, 0, 1, 0};  // z: deltas 280 (0x118), 0
  EXPECT_EQ(encodePositions(points, origin, 2), expected);
  DenseCloudChunkHeader chunk;
  chunk.quantizedOrigin = origin;
  chunk.pointCount = 2;
  chunk.coordinateBytes = 2;
  const auto decoded = decodePositions(expected, chunk);
  ASSERT_EQ(decoded.size(), 2U);
  EXPECT_EQ(decoded[0], points[0].position);
  EXPECT_EQ(decoded[1], points[1].position);

  const std::vector<DenseCloudPackPoint> same(4, makePoint(7, 7, 7));
  EXPECT_EQ(encodePositions(same, {7, 7, 7}, 1), std::vector<std::uint8_t>(12, 0));
  for (const std::uint8_t width : {0, 5, 6, 7, 9}) {
    expectRaise([&] { encodePositions(points, origin, width); },
                "coordinateBytes >= 1U && coordinateBytes <= 8U && coordinateBytes != 5U && coordinateBytes != 6U "
                "&& coordinateBytes != 7U");
  }
}

TEST(DenseCloudBlockCodecTest, PositionsSpanTheWholeSignedRange) {
  const std::vector<DenseCloudPackPoint> points = {makePoint(kInt64Min, 0, -1), makePoint(kInt64Max, 1, kInt64Max)};
  const std::array<std::int64_t, 3> origin = {kInt64Min, 0, -1};
  const std::vector<std::uint8_t> bytes = encodePositions(points, origin, 8);
  DenseCloudChunkHeader chunk;
  chunk.quantizedOrigin = origin;
  chunk.pointCount = 2;
  chunk.coordinateBytes = 8;
  const auto decoded = decodePositions(bytes, chunk);
  EXPECT_EQ(decoded[0], points[0].position);
  EXPECT_EQ(decoded[1], points[1].position);

  // A delta that would carry the position past the signed maximum is refused.
  chunk.quantizedOrigin = {kInt64Max - 1, 0, 0};
  chunk.pointCount = 1;
  chunk.coordinateBytes = 1;
  expectRaise([&] { decodePositions(std::vector<std::uint8_t>{2, 0, 0}, chunk); },
              "delta <= coordinateDelta(std::numeric_limits<std::int64_t>::max(), chunk.quantizedOrigin[axis])");
  expectRaise([&] { decodePositions(std::vector<std::uint8_t>{1, 0}, chunk); }, "offset < bytes.size()");
}

TEST(DenseCloudBlockCodecTest, ColourIsStoredAsGreenAndDifferences) {
  std::vector<DenseCloudPackPoint> points = {makePoint(0, 0, 0), makePoint(0, 0, 0)};
  points[1].rgb = {255, 0, 1};
  EXPECT_EQ(encodeRgb(points), (std::vector<std::uint8_t>{200, 0, 66, 255, 86, 1}));
  const auto rgb = decodeRgb(encodeRgb(points), 2);
  EXPECT_EQ(rgb[0], points[0].rgb);
  EXPECT_EQ(rgb[1], points[1].rgb);
}

TEST(DenseCloudBlockCodecTest, OctahedralNormals) {
  struct Case {
    std::array<float, 3> normal;
    std::uint32_t packed;
    std::array<float, 3> decoded;
  };
  const std::vector<Case> cases = {
      {{0.0F, 0.0F, 1.0F}, 0x00000000U, {0.0F, 0.0F, 1.0F}},
      {{0.0F, 0.0F, -1.0F}, 0x7FFF7FFFU, {0.0F, 0.0F, -1.0F}},
      {{0.0F, 0.0F, -2.5F}, 0x7FFF7FFFU, {0.0F, 0.0F, -1.0F}},
      {{3.0F, 0.0F, 0.0F}, 0x00007FFFU, {1.0F, 0.0F, 0.0F}},
      {{0.0F, -1.0F, 0.0F}, 0x80010000U, {0.0F, -1.0F, 0.0F}},
      // A negative zero x folds to the negative side.
      {{-0.0F, 0.0F, -1.0F}, 0x7FFF8001U, {-0.0F, 0.0F, -1.0F}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encodeOctahedral(c.normal), c.packed) << c.normal[0] << " " << c.normal[1] << " " << c.normal[2];
    EXPECT_EQ(decodeOctahedral(c.packed), c.decoded);
  }
  // -32768 is clamped to -1 and reads like -32767.
  EXPECT_EQ(decodeOctahedral(0x00008000U), decodeOctahedral(0x00008001U));
  EXPECT_EQ(std::signbit(decodeOctahedral(0x7FFF8001U)[0]), true);

  std::mt19937 random(2391);
  std::normal_distribution<float> gauss;
  for (int i = 0; i < 1000; ++i) {
    const std::array<float, 3> n = {gauss(random), gauss(random), gauss(random)};
    const std::array<float, 3> back = decodeOctahedral(encodeOctahedral(n));
    const float length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    const float cosine = (back[0] * n[0] + back[1] * n[1] + back[2] * n[2]) / length;
    EXPECT_GT(cosine, 0.9999F) << i;
  }
  for (const std::array<float, 3> bad :
       {std::array<float, 3>{0, 0, 0}, {std::nanf(""), 0, 1}, {std::numeric_limits<float>::infinity(), 0, 0}}) {
    expectRaise([&] { encodeOctahedral(bad); }, "std::isfinite(length) && length > 0.0");
  }
}

TEST(DenseCloudBlockCodecTest, NormalAndFloatPlanes) {
  std::vector<DenseCloudPackPoint> points = {makePoint(0, 0, 0), makePoint(0, 0, 0)};
  points[1].normal = {0.0F, 0.0F, -1.0F};
  EXPECT_EQ(encodeNormals(points), (std::vector<std::uint8_t>{0x00, 0xFF, 0x00, 0x7F, 0x00, 0xFF, 0x00, 0x7F}));

  const std::vector<float> values = {1.0F, 2.5F};  // 0x3F800000, 0x40200000
  const std::vector<std::uint8_t> planes = {0, 0, 0, 0, 0x80, 0x20, 0x3F, 0x40};
  EXPECT_EQ(encodeFloatBytePlanes(values), planes);
  EXPECT_EQ(decodeFloatBytePlanes(planes, 2), values);
  expectRaise([&] { decodeFloatBytePlanes(planes, 3); },
              "bytes.size() == checkedProduct(pointCount, sizeof(float))");
  for (const float bad : {0.0F, -1.0F, std::numeric_limits<float>::infinity(), std::nanf("")}) {
    const std::vector<float> one = {bad};
    expectRaise([&] { encodeFloatBytePlanes(one); }, "std::isfinite(value) && value > 0.0F");
    const auto bits = std::bit_cast<std::uint32_t>(bad);
    const std::vector<std::uint8_t> stored = {static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8),
                                              static_cast<std::uint8_t>(bits >> 16),
                                              static_cast<std::uint8_t>(bits >> 24)};
    expectRaise([&] { decodeFloatBytePlanes(stored, 1); },
                "std::isfinite(result[point]) && result[point] > 0.0F");
  }
}

TEST(DenseCloudBlockCodecTest, CompressionStoresTheSmallerFormAndChecksTheDecodedBytes) {
  const std::vector<std::uint8_t> zeros(4000, 0);
  const DenseCloudStoredBlock packed = compressBlock(zeros, kTransformConfidenceIdentity);
  EXPECT_EQ(packed.record.codec, DenseCloudBlockCodec::Zstd);
  EXPECT_LT(packed.record.storedSize, 4000U);
  EXPECT_EQ(packed.record.storedSize, packed.bytes.size());
  EXPECT_EQ(packed.record.decodedSize, 4000U);
  EXPECT_EQ(packed.record.decodedChecksum, checksum(zeros));
  EXPECT_EQ(packed.record.transform, kTransformConfidenceIdentity);
  EXPECT_EQ(decodeBlock(packed.record, packed.bytes), zeros);

  std::vector<std::uint8_t> noise(64);
  std::mt19937 random(7);
  for (auto& byte : noise) {
    byte = static_cast<std::uint8_t>(random());
  }
  const DenseCloudStoredBlock raw = compressBlock(noise, kTransformRgbGreenDifference);
  EXPECT_EQ(raw.record.codec, DenseCloudBlockCodec::Raw);
  EXPECT_EQ(raw.bytes, noise);
  EXPECT_EQ(raw.record.storedSize, 64U);
  EXPECT_EQ(decodeBlock(raw.record, raw.bytes), noise);

  expectRaise([] { compressBlock({}, 1); },
              "!decoded.empty() && decoded.size() <= std::numeric_limits<std::uint32_t>::max()");

  std::vector<std::uint8_t> changed = raw.bytes;
  changed[10] ^= 1U;
  expectRaise([&] { decodeBlock(raw.record, changed); }, "checksum(result) == record.decodedChecksum");
  changed = packed.bytes;
  changed.back() ^= 0x40U;
  EXPECT_THROW(decodeBlock(packed.record, changed), base::rassert::RuntimeAssertError);
  DenseCloudBlockRecord record = raw.record;
  record.codec = static_cast<DenseCloudBlockCodec>(7);
  expectRaise([&] { decodeBlock(record, raw.bytes); }, "codec == DenseCloudBlockCodec::Zstd");
  record = packed.record;
  record.decodedSize = 3999;
  expectRaise([&] { decodeBlock(record, packed.bytes); }, "!ZSTD_isError(decoded) && decoded == result.size()");
  record = raw.record;
  record.decodedSize = 65;
  expectRaise([&] { decodeBlock(record, raw.bytes); }, "stored.size() == result.size()");
  expectRaise([&] { decodeBlock(raw.record, std::span(raw.bytes).first(63)); },
              "record.storedSize == stored.size() && record.decodedSize > 0U");
}

// --- Writer and reader ----------------------------------------------------------------------------

// Deterministic points inside [0, 1000]^3.
std::vector<DenseCloudPackPoint> pointsFor(std::size_t count, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::int64_t> coordinate(0, 1000);
  std::vector<DenseCloudPackPoint> points(count);
  for (std::size_t i = 0; i < count; ++i) {
    DenseCloudPackPoint& point = points[i];
    point.position = {coordinate(random), coordinate(random), coordinate(random)};
    point.rgb = {static_cast<std::uint8_t>(random()), static_cast<std::uint8_t>(random()),
                 static_cast<std::uint8_t>(random())};
    point.normal = {static_cast<float>(i % 3) - 1.0F, 0.5F, (i % 2 == 0) ? 1.0F : -1.0F};
    point.confidence = static_cast<std::uint8_t>(i * 7);
    point.radius = 0.25F + static_cast<float>(i % 5);
    point.contributingCameraCount = 2.0F + static_cast<float>(i % 4);
  }
  return points;
}

// Writes `plans` with pointsFor(pointCount, plan position) for every populated plan.
void writeTree(const std::filesystem::path& path, const DenseCloudPackMetadata& metadata,
               const std::vector<DenseCloudNodePlan>& plans) {
  DenseCloudPackWriter writer(path);
  writer.begin(metadata, plans);
  for (std::size_t i = 0; i < plans.size(); ++i) {
    if (plans[i].pointCount > 0) {
      writer.addNode(plans[i].key, pointsFor(plans[i].pointCount, static_cast<unsigned>(i)));
    }
  }
  writer.finish();
}

DenseCloudPackMetadata rootMetadata(std::uint64_t points) {
  DenseCloudPackMetadata metadata = metadataFor({{{}, points, 0}});
  metadata.finestPointCount = points;
  metadata.coordinateScale = {0.5, 0.25, 2.0};
  metadata.coordinateOffset = {-1.0, 3.0, 10.0};
  return metadata;
}

TEST(DenseCloudPackWriterTest, RootOnlyPackLayout) {
  ScopedTempDir dir;
  const auto path = dir / "root.vazoder";
  std::vector<DenseCloudPackPoint> points = {makePoint(100, 200, 300), makePoint(110, 260, 300),
                                             makePoint(105, 200, 555)};
  points[1].rgb = {1, 2, 3};
  points[2].normal = {0.0F, 0.0F, -1.0F};
  points[2].confidence = 255;
  points[2].radius = 2.0F;
  points[2].contributingCameraCount = 1.0F;
  const DenseCloudPackMetadata metadata = rootMetadata(3);
  {
    DenseCloudPackWriter writer(path);
    writer.begin(metadata, std::vector<DenseCloudNodePlan>{{{}, 3, 0}});
    writer.addNode({}, points);
    writer.finish();
  }
  const std::vector<std::uint8_t> bytes = readFileBytes(path);

  // The chunk's decoded blocks, as the layout gives them: z spans 255, so one byte per coordinate.
  const std::vector<std::vector<std::uint8_t>> decoded = {
      {0, 10, 5, 0, 60, 0, 0, 0, 255},
      {200, 2, 200, 66, 255, 66, 86, 1, 86},
      {0, 0, 0xFF, 0, 0, 0x7F, 0, 0, 0xFF, 0, 0, 0x7F},
      {128, 128, 255},
      {0, 0, 0, 0, 0, 0, 0, 0, 0, 0x3F, 0x3F, 0x40},
      {0, 0, 0, 0, 0, 0, 0x40, 0x40, 0x80, 0x40, 0x40, 0x3F},
  };
  ASSERT_GE(bytes.size(), 520U);
  std::uint64_t stored = 0;
  for (std::size_t b = 0; b < 6; ++b) {
    const std::size_t record = 364 + 36 + 20 * b;
    SCOPED_TRACE(b);
    EXPECT_EQ(peek<std::uint32_t>(bytes, record + 4), decoded[b].size());
    EXPECT_EQ(peek<std::uint64_t>(bytes, record + 8), checksum(decoded[b]));
    EXPECT_EQ(peek<std::uint8_t>(bytes, record + 17), b + 1);
    stored += peek<std::uint32_t>(bytes, record);
  }
  ASSERT_EQ(bytes.size(), 128U + 192U + 44U + 156U + stored);

  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), std::string("VAZODER\0", 8));
  EXPECT_EQ(peek<std::uint16_t>(bytes, 8), 1);
  EXPECT_EQ(peek<std::uint16_t>(bytes, 10), 0);
  EXPECT_EQ(peek<std::uint16_t>(bytes, 12), 0x0102);
  EXPECT_EQ(peek<std::uint16_t>(bytes, 14), 128);
  EXPECT_EQ(peek<std::uint32_t>(bytes, 16), 63U);
  EXPECT_EQ(peek<std::uint64_t>(bytes, 20), bytes.size());
  EXPECT_EQ(peek<std::uint64_t>(bytes, 28), 364U);
  EXPECT_EQ(peek<std::uint64_t>(bytes, 36), bytes.size() - 364U);
  EXPECT_EQ(peek<std::uint64_t>(bytes, 44), 320U);
  EXPECT_EQ(peek<std::uint64_t>(bytes, 52), 44U);

  // Metadata at 128: finestPointCount sits at 136 within the record, after the box.
  EXPECT_EQ(peek<std::uint64_t>(bytes, 128), 3U);
  EXPECT_EQ(peek<std::uint64_t>(bytes, 136), 1U);
  EXPECT_EQ(peek<std::uint64_t>(bytes, 144), 1U);
  EXPECT_EQ(peek<std::uint32_t>(bytes, 152), 0U);
  EXPECT_EQ(peek<std::uint32_t>(bytes, 156), 2391U);
  EXPECT_EQ(peek<std::uint32_t>(bytes, 160), 63U);
  EXPECT_EQ(peek<double>(bytes, 168), 0.5);
  EXPECT_EQ(peek<double>(bytes, 184), 2.0);
  EXPECT_EQ(peek<double>(bytes, 192), -1.0);
  EXPECT_EQ(peek<std::int64_t>(bytes, 240), 1000);
  EXPECT_EQ(peek<std::uint64_t>(bytes, 264), 3U);

  // Node record at 320, chunk header at 364.
  EXPECT_EQ(peek<std::uint64_t>(bytes, 336), 3U);
  EXPECT_EQ(peek<std::uint8_t>(bytes, 344), 0U);
  EXPECT_EQ(peek<std::uint8_t>(bytes, 345), 1U);
  EXPECT_EQ(peek<std::uint64_t>(bytes, 348), 364U);
  EXPECT_EQ(peek<std::uint64_t>(bytes, 356), bytes.size() - 364U);
  EXPECT_EQ(peek<std::int64_t>(bytes, 364), 100);
  EXPECT_EQ(peek<std::int64_t>(bytes, 372), 200);
  EXPECT_EQ(peek<std::int64_t>(bytes, 380), 300);
  EXPECT_EQ(peek<std::uint64_t>(bytes, 388), 3U);
  EXPECT_EQ(peek<std::uint8_t>(bytes, 396), 1U);
  EXPECT_EQ(peek<std::uint8_t>(bytes, 397), 6U);

  DenseCloudPackReader reader = DenseCloudPackReader::open(path);
  ASSERT_TRUE(reader.valid());
  EXPECT_TRUE(reader.validateAllNodes());
  const DenseCloudDecodedNode node = reader.readNode(0, {});
  ASSERT_EQ(node.positions.size(), 3U);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(node.positions[i], points[i].position);
    EXPECT_EQ(node.rgb[i], points[i].rgb);
    EXPECT_EQ(node.confidence[i], points[i].confidence);
    EXPECT_EQ(node.radius[i], points[i].radius);
    EXPECT_EQ(node.contributingCameraCount[i], points[i].contributingCameraCount);
  }
  EXPECT_EQ(node.normals[2], (std::array<float, 3>{0.0F, 0.0F, -1.0F}));
}

TEST(DenseCloudPackWriterTest, TreeWithEmptyNodesRoundTrips) {
  ScopedTempDir dir;
  const auto path = dir / "tree.vazoder";
  // Empty root, populated child 0 with a populated child, empty child 5 with an empty child, which
  // comes last.
  const std::vector<DenseCloudNodePlan> plans = {{{0, 0, 0, 0}, 0, 0b00100001},
                                                 {{1, 0, 0, 0}, 700, 0b00000001},
                                                 {{1, 1, 0, 1}, 0, 0b00000010},
                                                 {{2, 0, 0, 0}, 40, 0},
                                                 {{2, 3, 0, 2}, 0, 0}};
  DenseCloudPackMetadata metadata = metadataFor(plans);
  metadata.finestPointCount = 40;
  writeTree(path, metadata, plans);

  DenseCloudPackReader reader = DenseCloudPackReader::open(path);
  ASSERT_TRUE(reader.valid());
  EXPECT_EQ(reader.metadata().pointCount, 740U);
  EXPECT_EQ(reader.metadata().populatedNodeCount, 2U);
  const auto index = reader.nodeIndex();
  ASSERT_EQ(index.size(), 5U);
  for (const std::size_t empty : {0, 2, 4}) {
    EXPECT_EQ(index[empty].coordinateBytes, 0U);
    EXPECT_EQ(index[empty].payloadOffset, 0U);
    EXPECT_EQ(index[empty].payloadSize, 0U);
  }
  EXPECT_EQ(index[1].payloadOffset, 320U + 5U * 44U);
  EXPECT_EQ(index[3].payloadOffset, index[1].payloadOffset + index[1].payloadSize);
  EXPECT_EQ(index[1].coordinateBytes, 2U);
  EXPECT_TRUE(reader.validateAllNodes());

  const std::vector<DenseCloudPackPoint> expected = pointsFor(700, 1);
  const DenseCloudDecodedNode node = reader.readNode(1, {true, true, false, false, false, false});
  ASSERT_EQ(node.positions.size(), 700U);
  EXPECT_TRUE(node.normals.empty());
  EXPECT_TRUE(node.radius.empty());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(node.positions[i], expected[i].position) << i;
    ASSERT_EQ(node.rgb[i], expected[i].rgb) << i;
  }
  const DenseCloudDecodedNode empty = reader.readNode(2, {});
  EXPECT_EQ(empty.key, (DenseCloudNodeKey{1, 1, 0, 1}));
  EXPECT_EQ(empty.childMask, 0b00000010);
  EXPECT_TRUE(empty.positions.empty() && empty.rgb.empty() && empty.contributingCameraCount.empty());
}

TEST(DenseCloudPackWriterTest, ContractViolations) {
  ScopedTempDir dir;
  const auto path = dir / "pack.vazoder";
  const std::vector<DenseCloudNodePlan> plans = {
      {{0, 0, 0, 0}, 2, 0b00000011}, {{1, 0, 0, 0}, 3, 0}, {{1, 1, 0, 0}, 4, 0}};
  DenseCloudPackMetadata metadata = metadataFor(plans);
  metadata.finestPointCount = 7;
  constexpr const char* kBegun = "impl_ != nullptr && impl_->begun && !impl_->finished";
  {
    DenseCloudPackWriter writer(path);
    expectRaise([&] { writer.addNode({}, pointsFor(2, 0)); }, kBegun);
    expectRaise([&] { writer.finish(); }, kBegun);
    DenseCloudPackMetadata wrong = metadata;
    wrong.finestPointCount = 0;
    expectRaise([&] { writer.begin(wrong, plans); },
                "metadata.attributeFlags == kDenseCloudPackRequiredAttributes && metadata.seed == kDenseCloudPackSeed "
                "&& metadata.finestPointCount > 0U");
    wrong = metadata;
    wrong.coordinateScale[1] = 0.0;
    expectRaise([&] { writer.begin(wrong, plans); },
                "std::isfinite(metadata.coordinateScale[axis]) && metadata.coordinateScale[axis] > 0.0 && "
                "std::isfinite(metadata.coordinateOffset[axis]) && metadata.quantizedMinimum[axis] <= "
                "metadata.quantizedMaximum[axis]");
    wrong = metadata;
    wrong.populatedNodeCount = 2;
    EXPECT_THROW(writer.begin(wrong, plans), base::rassert::RuntimeAssertError);
    EXPECT_FALSE(std::filesystem::exists(path)) << "nothing is created before the checks pass";

    writer.begin(metadata, plans);
    expectRaise([&] { writer.begin(metadata, plans); }, "impl_ != nullptr && !impl_->begun && !impl_->finished");
    expectRaise([&] { writer.addNode({1, 0, 0, 0}, pointsFor(3, 1)); },
                "plan.key == key && plan.pointCount == points.size() && !points.empty()");
    expectRaise([&] { writer.addNode({}, pointsFor(3, 0)); },
                "plan.key == key && plan.pointCount == points.size() && !points.empty()");
    writer.addNode({}, pointsFor(2, 0));
    expectRaise([&] { writer.finish(); }, "impl_->nextPlan == impl_->plans.size()");
    std::vector<DenseCloudPackPoint> bad = pointsFor(3, 1);
    bad[1].radius = 0.0F;
    expectRaise([&] { writer.addNode({1, 0, 0, 0}, bad); },
                "std::isfinite(point.radius) && point.radius > 0.0F && std::isfinite(point.contributingCameraCount) "
                "&& point.contributingCameraCount > 0.0F");
    bad = pointsFor(3, 1);
    bad[2].position[2] = 1001;
    expectRaise([&] { writer.addNode({1, 0, 0, 0}, bad); },
                "point.position[axis] >= impl_->metadata.quantizedMinimum[axis] && point.position[axis] <= "
                "impl_->metadata.quantizedMaximum[axis]");
    writer.addNode({1, 0, 0, 0}, pointsFor(3, 1));
    writer.addNode({1, 1, 0, 0}, pointsFor(4, 2));
    expectRaise([&] { writer.addNode({1, 1, 0, 0}, pointsFor(4, 2)); }, "impl_->nextPlan < impl_->plans.size()");
    EXPECT_TRUE(std::filesystem::exists(path));
  }
  EXPECT_FALSE(std::filesystem::exists(path)) << "an unfinished writer removes its file";

  {
    DenseCloudPackWriter writer(path);
    writer.begin(metadata, plans);
    writer.addNode({}, pointsFor(2, 0));
    writer.addNode({1, 0, 0, 0}, pointsFor(3, 1));
    writer.addNode({1, 1, 0, 0}, pointsFor(4, 2));
    writer.finish();
    expectRaise([&] { writer.finish(); }, kBegun);
    DenseCloudPackWriter moved(std::move(writer));
    expectRaise([&] { writer.finish(); }, kBegun);  // NOLINT(bugprone-use-after-move): a moved-from writer raises
  }
  EXPECT_TRUE(std::filesystem::exists(path)) << "a finished writer keeps its file";
  EXPECT_TRUE(DenseCloudPackReader::open(path).validateAllNodes());
}

TEST(DenseCloudPackWriterTest, AFailedCloseFailsTheWriteAndRemovesTheFile) {
  ScopedTempDir dir;
  test::expectFailedCloseFailsTheWrite<DenseCloudPackWriter>(dir / "closing.vazoder", [](DenseCloudPackWriter& writer) {
    writer.begin(rootMetadata(5), std::vector<DenseCloudNodePlan>{{{}, 5, 0}});
    writer.addNode({}, pointsFor(5, 0));
  });
}

// --- Reader ---------------------------------------------------------------------------------------

class DenseCloudPackReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / "pack.vazoder";
    plans_ = {{{0, 0, 0, 0}, 2, 0b10000001}, {{1, 0, 0, 0}, 3, 0}, {{1, 1, 1, 1}, 0, 0}};
    DenseCloudPackMetadata metadata = metadataFor(plans_);
    metadata.finestPointCount = 3;
    metadata.coordinateOffset = {-10.0, 0.0, 0.0};
    metadata.coordinateScale = {0.01, 0.02, 0.04};  // boxes [-10, 0], [0, 20], [0, 40]
    writeTree(path_, metadata, plans_);
    bytes_ = readFileBytes(path_);
  }

  DenseCloudPackReader reopen(const std::vector<std::uint8_t>& bytes) {
    writeFileBytes(path_, bytes);
    return DenseCloudPackReader::open(path_);
  }

  ScopedTempDir dir_;
  std::filesystem::path path_;
  std::vector<DenseCloudNodePlan> plans_;
  std::vector<std::uint8_t> bytes_;
};

TEST_F(DenseCloudPackReaderTest, StructuralFaultsLeaveTheReaderNotValid) {
  ASSERT_TRUE(reopen(bytes_).valid());
  const std::uint64_t root = 320;       // node records
  const std::uint64_t empty = 320 + 88;
  const std::vector<test::ByteCorruption> cases = {
      {"319 bytes", [](auto& b) { b.resize(319); }},
      {"320 bytes", [](auto& b) { b.resize(320), poke<std::uint64_t>(b, 20, 320); }},
      {"file size field one short", [](auto& b) { poke<std::uint64_t>(b, 20, b.size() - 1); }},
      {"one byte appended", [](auto& b) { b.push_back(0); }},
      {"magic padding", [](auto& b) { b[7] = 'X'; }},
      {"version 2", [](auto& b) { poke<std::uint16_t>(b, 8, 2); }},
      {"reserved word", [](auto& b) { poke<std::uint16_t>(b, 10, 1); }},
      {"pack value", [](auto& b) { poke<std::uint32_t>(b, 16, 62); }},
      {"index offset", [](auto& b) { poke<std::uint64_t>(b, 44, 321); }},
      {"payload size", [](auto& b) { poke<std::uint64_t>(b, 36, 1); }},
      {"seed 2392", [](auto& b) { poke<std::uint32_t>(b, 128 + 28, 2392); }},
      {"no nodes", [](auto& b) { poke<std::uint64_t>(b, 128 + 8, 0); }},
      {"node count beyond the file", [](auto& b) { poke<std::uint64_t>(b, 128 + 8, b.size()); }},
      {"populated count above node count", [](auto& b) { poke<std::uint64_t>(b, 128 + 16, 4); }},
      {"zero scale", [](auto& b) { poke<double>(b, 128 + 48, 0.0); }},
      {"not-a-number offset", [](auto& b) { poke<double>(b, 128 + 64, std::nan("")); }},
      {"box upside down", [](auto& b) { poke<std::int64_t>(b, 128 + 88, 2000); }},
      {"coordinate width 5", [root](auto& b) { b[root + 25] = 5; }},
      {"chunk before the payload", [root](auto& b) { poke<std::uint64_t>(b, root + 28, 100); }},
      {"chunk shorter than its header", [root](auto& b) { poke<std::uint64_t>(b, root + 36, 155); }},
      {"chunk past the end", [root](auto& b) { poke<std::uint64_t>(b, root + 36, b.size()); }},
      {"empty node with a payload size", [empty](auto& b) { poke<std::uint64_t>(b, empty + 36, 1); }},
      {"empty node with a coordinate width", [empty](auto& b) { b[empty + 25] = 1; }},
  };
  for (const test::ByteCorruption& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> bytes = bytes_;
    c.change(bytes);
    EXPECT_FALSE(reopen(bytes).valid());
  }
  EXPECT_FALSE(DenseCloudPackReader::open(dir_ / "missing.vazoder").valid());

  DenseCloudPackReader invalid = reopen({});
  expectRaise([&] { invalid.metadata(); }, "valid()");
  expectRaise([&] { invalid.nodeIndex(); }, "valid()");
  expectRaise([&] { invalid.validateAllNodes(); }, "valid()");
  expectRaise([&] { invalid.readNode(0, {}); }, "valid() && nodeIndexValue < impl_->index.size()");
}

TEST_F(DenseCloudPackReaderTest, HierarchyFaultsRaiseFromOpen) {
  std::vector<std::uint8_t> bytes = bytes_;
  bytes[320 + 24] = 0b00000001;  // the root's mask loses child 7
  expectRaise([&] { reopen(bytes); }, "node.childMask == expected");
}

TEST_F(DenseCloudPackReaderTest, ADamagedBlockIsFoundOnlyWhenItsAttributeIsRead) {
  DenseCloudPackReader reader = reopen(bytes_);
  ASSERT_TRUE(reader.valid());
  const DenseCloudNodeRecord node = reader.nodeIndex()[1];
  const auto chunk = decodeDenseCloudChunkHeader(
      std::span<const std::uint8_t, kDenseCloudChunkHeaderSize>(bytes_.data() + node.payloadOffset, 156));
  std::uint64_t radiusOffset = node.payloadOffset + 156;
  for (std::size_t b = 0; b < 4; ++b) {
    radiusOffset += chunk.blocks[b].storedSize;
  }
  std::vector<std::uint8_t> bytes = bytes_;
  bytes[radiusOffset] ^= 0x01U;
  reader = reopen(bytes);
  ASSERT_TRUE(reader.valid());
  const DenseCloudAttributeSelection allButRadius{true, true, true, true, false, true};
  EXPECT_EQ(reader.readNode(1, allButRadius).positions.size(), 3U);
  EXPECT_THROW(reader.readNode(1, {false, false, false, false, true, false}), base::rassert::RuntimeAssertError);
  EXPECT_THROW(reader.validateAllNodes(), base::rassert::RuntimeAssertError);
  // The reader stays usable after a raise.
  EXPECT_EQ(reader.readNode(0, {}).positions.size(), 2U);
  EXPECT_EQ(reader.readNode(1, allButRadius).confidence.size(), 3U);
}

TEST_F(DenseCloudPackReaderTest, ChunkFaultsRaiseFromReadNode) {
  const std::uint64_t chunk = peek<std::uint64_t>(bytes_, 320 + 44 + 28);
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> change;
    const char* condition;
  };
  const std::vector<Case> cases = {
      {"chunk point count", [chunk](auto& b) { poke<std::uint64_t>(b, chunk + 24, 4); },
       "impl_->stream.good() && chunk.pointCount == node.pointCount && chunk.coordinateBytes == "
       "node.coordinateBytes && chunk.blockCount == kDenseCloudPackBlockCount"},
      {"block count", [chunk](auto& b) { b[chunk + 33] = 5; },
       "impl_->stream.good() && chunk.pointCount == node.pointCount && chunk.coordinateBytes == "
       "node.coordinateBytes && chunk.blockCount == kDenseCloudPackBlockCount"},
      {"blocks overrun the chunk",
       [chunk](auto& b) { poke<std::uint32_t>(b, chunk + 36, peek<std::uint32_t>(b, chunk + 36) + 1); },
       "cursor == node.payloadOffset + node.payloadSize"},
      {"colour block carries the normal transform", [chunk](auto& b) { b[chunk + 36 + 20 + 17] = 3; },
       "bytes.size() == checkedProduct(pointCount, 3U) && chunk.blocks[1].transform == kTransformRgbGreenDifference"},
      // A forged decoded size is refused before anything is allocated for it.
      {"forged decoded size", [chunk](auto& b) { poke<std::uint32_t>(b, chunk + 36 + 4, 0xFFFFFFFFU); },
       "declared == expectedDecoded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> bytes = bytes_;
    c.change(bytes);
    DenseCloudPackReader reader = reopen(bytes);
    ASSERT_TRUE(reader.valid());
    expectRaise([&] { reader.readNode(1, {}); }, c.condition);
  }
}

TEST_F(DenseCloudPackReaderTest, EmptyNodesAreReadWithoutTouchingTheFile) {
  DenseCloudPackReader reader = reopen(bytes_);
  ASSERT_TRUE(reader.valid());
  std::filesystem::resize_file(path_, 400);
  const DenseCloudDecodedNode empty = reader.readNode(2, {});
  EXPECT_EQ(empty.key, (DenseCloudNodeKey{1, 1, 1, 1}));
  EXPECT_THROW(reader.readNode(1, {}), base::rassert::RuntimeAssertError);
}

TEST_F(DenseCloudPackReaderTest, VisitIntersectingWalksTheCellsThatMeetTheQuery) {
  DenseCloudPackReader reader = reopen(bytes_);
  ASSERT_TRUE(reader.valid());
  std::vector<DenseCloudTraversalNode> seen;
  const auto descend = [&](const DenseCloudTraversalNode& node) {
    seen.push_back(node);
    return DenseCloudTraversalDecision::Descend;
  };
  reader.visitIntersecting({{-10, 0, 0}, {0, 20, 40}}, descend);
  ASSERT_EQ(seen.size(), 3U);
  EXPECT_EQ(seen[0].key, DenseCloudNodeKey{});
  EXPECT_EQ(seen[0].bounds.minimum, (std::array<double, 3>{-10, 0, 0}));
  EXPECT_EQ(seen[0].bounds.maximum, (std::array<double, 3>{0, 20, 40}));
  EXPECT_EQ(seen[0].childMask, 0b10000001);
  EXPECT_EQ(seen[1].index, 1U);
  EXPECT_EQ(seen[1].pointCount, 3U);
  EXPECT_EQ(seen[1].bounds.maximum, (std::array<double, 3>{-5, 10, 20}));
  EXPECT_EQ(seen[2].index, 2U);
  EXPECT_EQ(seen[2].pointCount, 0U) << "empty nodes are visited too";
  EXPECT_EQ(seen[2].bounds.minimum, (std::array<double, 3>{-5, 10, 20}));

  // A box touching the shared corner meets both children; one beyond the cloud meets nothing.
  seen.clear();
  reader.visitIntersecting({{-12, 10, 20}, {-5, 10, 20}}, descend);
  EXPECT_EQ(seen.size(), 3U);
  seen.clear();
  reader.visitIntersecting({{-4, 11, 21}, {-3, 12, 22}}, descend);
  ASSERT_EQ(seen.size(), 2U);
  EXPECT_EQ(seen[1].index, 2U);
  seen.clear();
  reader.visitIntersecting({{1, 0, 0}, {2, 1, 1}}, descend);
  EXPECT_TRUE(seen.empty());

  int calls = 0;
  reader.visitIntersecting({{-10, 0, 0}, {0, 20, 40}}, [&](const DenseCloudTraversalNode&) {
    ++calls;
    return DenseCloudTraversalDecision::Prune;
  });
  EXPECT_EQ(calls, 1);
  calls = 0;
  reader.visitIntersecting({{-10, 0, 0}, {0, 20, 40}}, [&](const DenseCloudTraversalNode&) {
    ++calls;
    return static_cast<DenseCloudTraversalDecision>(7);
  });
  EXPECT_EQ(calls, 1) << "anything but Descend prunes";

  constexpr const char* kQuery =
      "std::isfinite(query.minimum[axis]) && std::isfinite(query.maximum[axis]) && query.minimum[axis] <= "
      "query.maximum[axis]";
  expectRaise([&] { reader.visitIntersecting({{0, 0, 1}, {0, 0, 0}}, descend); }, kQuery);
  expectRaise([&] { reader.visitIntersecting({{0, std::nan(""), 0}, {0, 0, 0}}, descend); }, kQuery);
  expectRaise([&] { reader.visitIntersecting({{0, 0, 0}, {0, 0, 0}}, DenseCloudTraversalVisitor()); },
              "valid() && static_cast<bool>(visitor)");
}

}  // namespace
}  // namespace halvestra::format
