#include "project/project_format/dense_cloud_pack_format.h"

#include <algorithm>
#include <limits>
#include <tuple>

#include "base/core/rassert.h"
#include "project/project_format/pack_record_cursor.h"

namespace halvestra::format {

DenseCloudMetadataBytes encodeDenseCloudMetadata(const DenseCloudPackMetadata& metadata) noexcept {
  DenseCloudMetadataBytes bytes{};
  PackRecordWriter out(bytes.data());
  out.put(metadata.pointCount).put(metadata.nodeCount).put(metadata.populatedNodeCount);
  out.put(metadata.maximumLevel).put(metadata.seed).put(metadata.attributeFlags).zeros(4);
  out.put(metadata.coordinateScale).put(metadata.coordinateOffset);
  out.put(metadata.quantizedMinimum).put(metadata.quantizedMaximum);
  out.put(metadata.finestPointCount);
  return bytes;
}

DenseCloudPackMetadata decodeDenseCloudMetadata(
    std::span<const std::uint8_t, kDenseCloudMetadataRecordSize> bytes) noexcept {
  DenseCloudPackMetadata metadata;
  PackRecordReader in(bytes.data());
  in.get(metadata.pointCount).get(metadata.nodeCount).get(metadata.populatedNodeCount);
  in.get(metadata.maximumLevel).get(metadata.seed).get(metadata.attributeFlags).skip(4);
  in.get(metadata.coordinateScale).get(metadata.coordinateOffset);
  in.get(metadata.quantizedMinimum).get(metadata.quantizedMaximum);
  in.get(metadata.finestPointCount);
  return metadata;
}

DenseCloudNodeRecordBytes encodeDenseCloudNodeRecord(const DenseCloudNodeRecord& record) noexcept {
  DenseCloudNodeRecordBytes bytes{};
  PackRecordWriter out(bytes.data());
  out.put(record.key.level).put(record.key.x).put(record.key.y).put(record.key.z);
  out.put(record.pointCount).put(record.childMask).put(record.coordinateBytes).zeros(2);
  out.put(record.payloadOffset).put(record.payloadSize);
  return bytes;
}

DenseCloudNodeRecord decodeDenseCloudNodeRecord(std::span<const std::uint8_t, kDenseCloudNodeRecordSize> bytes) noexcept {
  DenseCloudNodeRecord record;
  PackRecordReader in(bytes.data());
  in.get(record.key.level).get(record.key.x).get(record.key.y).get(record.key.z);
  in.get(record.pointCount).get(record.childMask).get(record.coordinateBytes).skip(2);
  in.get(record.payloadOffset).get(record.payloadSize);
  return record;
}

DenseCloudChunkHeaderBytes encodeDenseCloudChunkHeader(const DenseCloudChunkHeader& chunk) noexcept {
  DenseCloudChunkHeaderBytes bytes{};
  PackRecordWriter out(bytes.data());
  out.put(chunk.quantizedOrigin).put(chunk.pointCount).put(chunk.coordinateBytes).put(chunk.blockCount).zeros(2);
  for (const DenseCloudBlockRecord& block : chunk.blocks) {
    out.put(block.storedSize).put(block.decodedSize).put(block.decodedChecksum);
    out.put(block.codec).put(block.transform).zeros(2);
  }
  return bytes;
}

DenseCloudChunkHeader decodeDenseCloudChunkHeader(
    std::span<const std::uint8_t, kDenseCloudChunkHeaderSize> bytes) noexcept {
  DenseCloudChunkHeader chunk;
  PackRecordReader in(bytes.data());
  in.get(chunk.quantizedOrigin).get(chunk.pointCount).get(chunk.coordinateBytes).get(chunk.blockCount).skip(2);
  for (DenseCloudBlockRecord& block : chunk.blocks) {
    in.get(block.storedSize).get(block.decodedSize).get(block.decodedChecksum);
    in.get(block.codec).get(block.transform).skip(2);
  }
  return chunk;
}

DenseCloudNodeKey childKey(const DenseCloudNodeKey& key, std::uint32_t child) {
  RASSERT(key.level < kDenseCloudPackMaximumLevel && child < 8U, 0xe474045afb2d86aaULL, key.level, child);
  return {key.level + 1U, 2U * key.x + (child & 1U), 2U * key.y + ((child >> 1U) & 1U),
          2U * key.z + ((child >> 2U) & 1U)};
}

DenseCloudNodeKey parentKey(const DenseCloudNodeKey& key) {
  RASSERT(key.level > 0U, 0xb727769f2812c4bcULL, key.x, key.y, key.z);
  return {key.level - 1U, key.x >> 1U, key.y >> 1U, key.z >> 1U};
}

bool keyInDomain(const DenseCloudNodeKey& key) noexcept {
  if (key.level > kDenseCloudPackMaximumLevel) {
    return false;
  }
  const std::uint64_t cells = std::uint64_t{1} << key.level;
  return key.x < cells && key.y < cells && key.z < cells;
}

bool denseCloudNodeKeyLess(const DenseCloudNodeKey& a, const DenseCloudNodeKey& b) noexcept {
  return std::tie(a.level, a.x, a.y, a.z) < std::tie(b.level, b.x, b.y, b.z);
}

std::uint64_t checkedProduct(std::uint64_t lhs, std::uint64_t rhs) {
  RASSERT(rhs == 0U || lhs <= std::numeric_limits<std::size_t>::max() / rhs, 0x96735c55a29086c9ULL, lhs, rhs);
  return lhs * rhs;
}

std::uint64_t coordinateDelta(std::int64_t value, std::int64_t origin) {
  RASSERT(value >= origin, 0xafe68f4d06fb6dfeULL, value, origin);
  return static_cast<std::uint64_t>(value) - static_cast<std::uint64_t>(origin);
}

namespace {

// The node with `key` in a key-sorted list, or the list's end.
std::span<const DenseCloudNodePlan>::iterator findNode(std::span<const DenseCloudNodePlan> nodes,
                                                        const DenseCloudNodeKey& key) {
  return std::lower_bound(nodes.begin(), nodes.end(), key,
                          [](const DenseCloudNodePlan& node, const DenseCloudNodeKey& wanted) {
                            return denseCloudNodeKeyLess(node.key, wanted);
                          });
}

bool containsNode(std::span<const DenseCloudNodePlan> nodes, const DenseCloudNodeKey& key) {
  const auto found = findNode(nodes, key);
  return found != nodes.end() && found->key == key;
}

}  // namespace

void validateHierarchy(const DenseCloudPackMetadata& metadata, std::span<const DenseCloudNodePlan> nodes) {
  RASSERT(!nodes.empty() && metadata.nodeCount == nodes.size() && metadata.finestPointCount <= metadata.pointCount &&
              metadata.maximumLevel <= kDenseCloudPackMaximumLevel,
          0x6894c7c59691027eULL, nodes.size(), metadata.nodeCount, metadata.finestPointCount, metadata.pointCount,
          metadata.maximumLevel);
  RASSERT(nodes.front().key == DenseCloudNodeKey{}, 0x597dca639b18e03cULL, nodes.front().key.level, nodes.front().key.x,
          nodes.front().key.y, nodes.front().key.z);

  std::uint64_t pointCount = 0;
  std::uint64_t populatedCount = 0;
  std::uint32_t maximumLevel = 0;
  for (std::size_t index = 0; index < nodes.size(); ++index) {
    const DenseCloudNodePlan& node = nodes[index];
    RASSERT(keyInDomain(node.key), 0x9904b00fe84936e4ULL, index, node.key.level, node.key.x, node.key.y, node.key.z);
    if (index > 0) {
      RASSERT(denseCloudNodeKeyLess(nodes[index - 1U].key, node.key), 0x8e2f125ca0961ee2ULL, index, node.key.level, node.key.x,
              node.key.y, node.key.z);
      const DenseCloudNodeKey parent = parentKey(node.key);
      const auto found = findNode(nodes, parent);
      RASSERT(found != nodes.end() && found->key == parent, 0xf0f4eed1aa1ac6b7ULL, index, node.key.level, node.key.x,
              node.key.y, node.key.z);
    }
    RASSERT(node.pointCount <= kDenseCloudPackMaximumPointsPerNode, 0xc6151bba55723f1fULL, index, node.pointCount);
    RASSERT(node.pointCount <= std::numeric_limits<std::uint64_t>::max() - pointCount, 0x0fd563ab5b14ae3eULL, index,
            node.pointCount, pointCount);
    pointCount += node.pointCount;
    populatedCount += node.pointCount != 0 ? 1U : 0U;
    maximumLevel = std::max(maximumLevel, node.key.level);

    std::uint8_t expected = 0;
    if (node.key.level != metadata.maximumLevel) {
      for (std::uint32_t child = 0; child < 8U; ++child) {
        if (containsNode(nodes, childKey(node.key, child))) {
          expected = static_cast<std::uint8_t>(expected | (1U << child));
        }
      }
    }
    RASSERT(node.childMask == expected, 0xcdb4b581ff499100ULL, index, static_cast<unsigned>(node.childMask),
            static_cast<unsigned>(expected));
  }
  RASSERT(pointCount == metadata.pointCount && populatedCount == metadata.populatedNodeCount &&
              maximumLevel == metadata.maximumLevel,
          0xe404c6ba87317e4cULL, pointCount, metadata.pointCount, populatedCount, metadata.populatedNodeCount, maximumLevel,
          metadata.maximumLevel);
}

}  // namespace halvestra::format
