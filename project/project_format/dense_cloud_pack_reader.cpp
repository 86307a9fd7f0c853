// The reader of the dense cloud pack: structural acceptance at open, node decoding and the octree walk.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <optional>
#include <utility>

#include "base/core/rassert.h"
#include "base/core/file_offset.h"
#include "project/project_format/dense_cloud_pack_format.h"
#include "project/project_format/pack_input_file.h"

namespace halvestra::format {

namespace {


bool validCoordinateBytes(std::uint8_t coordinateBytes) {
  return coordinateBytes == 1U || coordinateBytes == 2U || coordinateBytes == 3U || coordinateBytes == 4U ||
         coordinateBytes == 8U;
}

bool acceptableMetadata(const DenseCloudPackMetadata& metadata) {
  if (metadata.nodeCount == 0U || metadata.finestPointCount > metadata.pointCount ||
      metadata.populatedNodeCount > metadata.nodeCount || metadata.maximumLevel > kDenseCloudPackMaximumLevel ||
      metadata.seed != kDenseCloudPackSeed || metadata.attributeFlags != kDenseCloudPackRequiredAttributes) {
    return false;
  }
  for (std::size_t axis = 0; axis < 3; ++axis) {
    if (!std::isfinite(metadata.coordinateScale[axis]) || !(metadata.coordinateScale[axis] > 0.0) ||
        !std::isfinite(metadata.coordinateOffset[axis]) ||
        metadata.quantizedMinimum[axis] > metadata.quantizedMaximum[axis]) {
      return false;
    }
  }
  return true;
}

bool acceptableRecord(const DenseCloudNodeRecord& record, std::uint64_t payloadStart, std::uint64_t fileSize) {
  if (record.pointCount == 0U) {
    return record.payloadOffset == 0U && record.payloadSize == 0U && record.coordinateBytes == 0U;
  }
  return record.payloadOffset >= payloadStart && record.payloadSize >= kDenseCloudChunkHeaderSize &&
         regionInsideFile(record.payloadOffset, record.payloadSize, fileSize) &&
         validCoordinateBytes(record.coordinateBytes);
}

// Bytes per point of each block; block 0 depends on the node's coordinate width.
std::uint64_t bytesPerPoint(std::size_t block, std::uint8_t coordinateBytes) {
  static constexpr std::array<std::uint64_t, kDenseCloudPackBlockCount> kWidths = {0, 3, 4, 1, 4, 4};
  return block == 0 ? checkedProduct(3U, coordinateBytes) : kWidths[block];
}

}  // namespace

struct DenseCloudPackReader::Impl {
  std::filesystem::path path;              // the pack file
  std::ifstream stream;                    // open for the reader's lifetime
  QuorvineHeaderBytes header{};            // the header as read
  DenseCloudPackMetadata metadata;         // converted from the metadata record
  std::vector<DenseCloudNodeRecord> index; // the node index as read
  bool valid = false;                      // the file was accepted

  bool readAt(std::uint64_t offset, void* destination, std::size_t size) {
    if (offset > base::kMaximumFileOffset) {
      return false;
    }
    stream.clear();
    stream.seekg(static_cast<std::streamoff>(offset));
    if (size > 0) {
      stream.read(static_cast<char*>(destination), static_cast<std::streamsize>(size));
    }
    return stream.good();
  }
  bool open();
};

DenseCloudPackReader::DenseCloudPackReader() : impl_(std::make_unique<Impl>()) {}
DenseCloudPackReader::~DenseCloudPackReader() = default;
DenseCloudPackReader::DenseCloudPackReader(DenseCloudPackReader&& other) noexcept = default;
DenseCloudPackReader& DenseCloudPackReader::operator=(DenseCloudPackReader&& other) noexcept = default;

DenseCloudPackReader DenseCloudPackReader::open(const std::filesystem::path& path) {
  DenseCloudPackReader reader;
  reader.impl_->path = path;
  reader.impl_->valid = reader.impl_->open();
  return reader;
}

bool DenseCloudPackReader::Impl::open() {
  stream.open(path, std::ios::binary);
  const std::optional<std::uint64_t> fileSize = currentFileSize(path);
  if (!stream.good() || !fileSize || *fileSize < kDenseCloudIndexOffset) {
    return false;
  }
  const std::optional<QuorvineBinaryHeader> checked =
      readAt(0, header.data(), header.size())
          ? checkQuorvineBinaryHeader(header, *fileSize, {kDenseCloudPackMagic, 1, 1, true})
          : std::nullopt;
  if (!checked || checked->reservedWord != 0U || checked->packValue != kDenseCloudPackRequiredAttributes) {
    return false;
  }
  DenseCloudMetadataBytes metadataBytes{};
  if (!readAt(128, metadataBytes.data(), metadataBytes.size())) {
    return false;
  }
  const DenseCloudPackMetadata candidate = decodeDenseCloudMetadata(metadataBytes);
  if (!acceptableMetadata(candidate) ||
      candidate.nodeCount > (*fileSize - kDenseCloudIndexOffset) / kDenseCloudNodeRecordSize) {
    return false;
  }
  metadata = candidate;

  const std::uint64_t indexSize = metadata.nodeCount * kDenseCloudNodeRecordSize;
  const std::uint64_t payloadStart = kDenseCloudIndexOffset + indexSize;
  if (checked->indexOffset != kDenseCloudIndexOffset || checked->indexSize != indexSize ||
      checked->payloadOffset != payloadStart || payloadStart > *fileSize ||
      checked->payloadSize != *fileSize - payloadStart || checked->fileSize != *fileSize) {
    return false;
  }
  std::vector<std::uint8_t> indexBytes(indexSize);
  if (!readAt(kDenseCloudIndexOffset, indexBytes.data(), indexBytes.size())) {
    return false;
  }
  index.resize(metadata.nodeCount);
  std::vector<DenseCloudNodePlan> nodes(metadata.nodeCount);
  for (std::size_t i = 0; i < index.size(); ++i) {
    index[i] = decodeDenseCloudNodeRecord(
        std::span<const std::uint8_t, kDenseCloudNodeRecordSize>(indexBytes.data() + i * kDenseCloudNodeRecordSize,
                                                                 kDenseCloudNodeRecordSize));
    if (!acceptableRecord(index[i], payloadStart, *fileSize)) {
      return false;
    }
    nodes[i] = {index[i].key, index[i].pointCount, index[i].childMask};
  }
  validateHierarchy(metadata, nodes);
  return true;
}

bool DenseCloudPackReader::valid() const noexcept { return impl_ != nullptr && impl_->valid; }

const DenseCloudPackMetadata& DenseCloudPackReader::metadata() const {
  RASSERT(valid(), 0xa2df53f707f548caULL);
  return impl_->metadata;
}

std::span<const DenseCloudNodeRecord> DenseCloudPackReader::nodeIndex() const {
  RASSERT(valid(), 0x3769a49951bab077ULL);
  return impl_->index;
}

DenseCloudDecodedNode DenseCloudPackReader::readNode(std::uint64_t nodeIndexValue,
                                                     const DenseCloudAttributeSelection& selection) {
  RASSERT(valid() && nodeIndexValue < impl_->index.size(), 0x4c0b8553f5eb0e15ULL, nodeIndexValue);
  const DenseCloudNodeRecord& node = impl_->index[nodeIndexValue];
  DenseCloudDecodedNode result;
  result.key = node.key;
  result.childMask = node.childMask;
  if (node.pointCount == 0U) {
    return result;
  }

  DenseCloudChunkHeaderBytes chunkBytes{};
  impl_->readAt(node.payloadOffset, chunkBytes.data(), chunkBytes.size());
  const DenseCloudChunkHeader chunk = decodeDenseCloudChunkHeader(chunkBytes);
  RASSERT(impl_->stream.good() && chunk.pointCount == node.pointCount &&
              chunk.coordinateBytes == node.coordinateBytes && chunk.blockCount == kDenseCloudPackBlockCount,
          0xb755b3001208dad5ULL, impl_->path.string(), nodeIndexValue, chunk.pointCount, node.pointCount,
          static_cast<unsigned>(chunk.coordinateBytes), static_cast<unsigned>(chunk.blockCount));

  std::array<std::uint64_t, kDenseCloudPackBlockCount> offsets{};
  std::uint64_t cursor = node.payloadOffset + kDenseCloudChunkHeaderSize;
  for (std::size_t b = 0; b < offsets.size(); ++b) {
    offsets[b] = cursor;
    cursor += chunk.blocks[b].storedSize;
  }
  RASSERT(cursor == node.payloadOffset + node.payloadSize, 0x5d0597d5b00d5b68ULL, nodeIndexValue, cursor, node.payloadOffset,
          node.payloadSize);

  const std::uint64_t pointCount = node.pointCount;
  const auto readBlock = [&](std::size_t block) {
    RASSERT(block < offsets.size(), 0x5bf6ba73f136d77eULL, block);
    const DenseCloudBlockRecord& record = chunk.blocks[block];
    // Checked before anything is allocated: a forged record must not make the reader reserve more than
    // the node's points can fill.
    const std::uint64_t declared = record.decodedSize;
    const std::uint64_t expectedDecoded = checkedProduct(pointCount, bytesPerPoint(block, chunk.coordinateBytes));
    RASSERT(declared == expectedDecoded, 0x164feffd57035b61ULL, "declared decoded size does not match the node's points:",
            nodeIndexValue, block, declared, expectedDecoded);
    std::vector<std::uint8_t> stored(record.storedSize);
    impl_->readAt(offsets[block], stored.data(), stored.size());
    RASSERT(impl_->stream.good(), 0xda5719294f3ab85aULL, impl_->path.string(), block, offsets[block], stored.size());
    return decodeBlock(record, stored);
  };

  if (selection.positions) {
    const std::vector<std::uint8_t> bytes = readBlock(0);
    const std::uint64_t expected = checkedProduct(pointCount, checkedProduct(3U, chunk.coordinateBytes));
    RASSERT(bytes.size() == expected && chunk.blocks[0].transform == kTransformPositionBytePlanes, 0x70ee9d7fd1a5402bULL,
            bytes.size(), expected, static_cast<unsigned>(chunk.blocks[0].transform));
    result.positions = decodePositions(bytes, chunk);
  }
  if (selection.rgb) {
    const std::vector<std::uint8_t> bytes = readBlock(1);
    RASSERT(bytes.size() == checkedProduct(pointCount, 3U) && chunk.blocks[1].transform == kTransformRgbGreenDifference,
            0xe8eb37bc4d108aa3ULL, bytes.size(), static_cast<unsigned>(chunk.blocks[1].transform));
    result.rgb = decodeRgb(bytes, pointCount);
  }
  if (selection.normals) {
    const std::vector<std::uint8_t> bytes = readBlock(2);
    RASSERT(bytes.size() == checkedProduct(pointCount, 4U) &&
                chunk.blocks[2].transform == kTransformNormalOct16BytePlanes,
            0xc898c3cb78afe53bULL, bytes.size(), static_cast<unsigned>(chunk.blocks[2].transform));
    result.normals = decodeNormals(bytes, pointCount);
  }
  if (selection.confidence) {
    std::vector<std::uint8_t> bytes = readBlock(3);
    RASSERT(bytes.size() == pointCount && chunk.blocks[3].transform == kTransformConfidenceIdentity, 0x74babbc461c15ca2ULL,
            bytes.size(), static_cast<unsigned>(chunk.blocks[3].transform));
    result.confidence = std::move(bytes);
  }
  if (selection.radius) {
    const std::vector<std::uint8_t> bytes = readBlock(4);
    RASSERT(chunk.blocks[4].transform == kTransformRadiusFloatBytePlanes, 0x2544a1c2fb656faaULL,
            static_cast<unsigned>(chunk.blocks[4].transform));
    result.radius = decodeFloatBytePlanes(bytes, pointCount);
  }
  if (selection.contributingCameraCount) {
    const std::vector<std::uint8_t> bytes = readBlock(5);
    RASSERT(chunk.blocks[5].transform == kTransformCameraSupportFloatBytePlanes, 0x1c1eec5fa2c8817fULL,
            static_cast<unsigned>(chunk.blocks[5].transform));
    result.contributingCameraCount = decodeFloatBytePlanes(bytes, pointCount);
  }
  return result;
}

bool DenseCloudPackReader::validateAllNodes() {
  RASSERT(valid(), 0x4f5eb5e375d1354eULL);
  std::uint64_t sum = 0;
  for (std::uint64_t i = 0; i < impl_->index.size(); ++i) {
    const DenseCloudNodeRecord& record = impl_->index[i];
    const DenseCloudDecodedNode decoded = readNode(i, DenseCloudAttributeSelection{});
    RASSERT(decoded.positions.size() == record.pointCount && decoded.rgb.size() == record.pointCount &&
                decoded.normals.size() == record.pointCount && decoded.confidence.size() == record.pointCount &&
                decoded.radius.size() == record.pointCount &&
                decoded.contributingCameraCount.size() == record.pointCount,
            0xd40b3995d87a2dffULL, i, record.pointCount);
    sum += record.pointCount;
  }
  return sum == impl_->metadata.pointCount;
}

void DenseCloudPackReader::visitIntersecting(const DenseCloudBounds& query, const DenseCloudTraversalVisitor& visitor) {
  RASSERT(valid() && static_cast<bool>(visitor), 0xbca0f87fa26fd64bULL);
  for (std::size_t axis = 0; axis < 3; ++axis) {
    RASSERT(std::isfinite(query.minimum[axis]) && std::isfinite(query.maximum[axis]) &&
                query.minimum[axis] <= query.maximum[axis],
            0x1b68d65cd38e1970ULL, axis, query.minimum[axis], query.maximum[axis]);
  }
  visitNode(0, query, visitor);
}

void DenseCloudPackReader::visitNode(std::uint64_t index, const DenseCloudBounds& query,
                                     const DenseCloudTraversalVisitor& visitor) {
  RASSERT(index < impl_->index.size(), 0x3ec161a4576a0ea1ULL, index);
  const DenseCloudNodeRecord& record = impl_->index[index];
  const DenseCloudNodeKey nodeKey = record.key;
  const DenseCloudPackMetadata& metadata = impl_->metadata;
  const double cells = std::ldexp(1.0, static_cast<int>(nodeKey.level));
  const std::array<std::uint32_t, 3> cell = {nodeKey.x, nodeKey.y, nodeKey.z};

  DenseCloudTraversalNode node;
  node.index = index;
  node.key = nodeKey;
  node.pointCount = record.pointCount;
  node.childMask = record.childMask;
  for (std::size_t axis = 0; axis < 3; ++axis) {
    const double worldMin =
        static_cast<double>(metadata.quantizedMinimum[axis]) * metadata.coordinateScale[axis] + metadata.coordinateOffset[axis];
    const double worldMax =
        static_cast<double>(metadata.quantizedMaximum[axis]) * metadata.coordinateScale[axis] + metadata.coordinateOffset[axis];
    const double extent = worldMax - worldMin;
    const double k = cell[axis];
    node.bounds.minimum[axis] = k * extent / cells + worldMin;
    node.bounds.maximum[axis] = (k + 1.0) * extent / cells + worldMin;
    if (query.minimum[axis] > node.bounds.maximum[axis] || node.bounds.minimum[axis] > query.maximum[axis]) {
      return;
    }
  }

  if (visitor(node) != DenseCloudTraversalDecision::Descend || record.childMask == 0U) {
    return;
  }
  for (std::uint32_t child = 0; child < 8U; ++child) {
    if ((record.childMask & (1U << child)) == 0U) {
      continue;
    }
    const DenseCloudNodeKey key = childKey(nodeKey, child);
    const auto found = std::lower_bound(impl_->index.begin(), impl_->index.end(), key,
                                        [](const DenseCloudNodeRecord& entry, const DenseCloudNodeKey& wanted) {
                                          return denseCloudNodeKeyLess(entry.key, wanted);
                                        });
    RASSERT(found != impl_->index.end() && keyFromRecord(*found) == key, 0x9676fc66b59a223aULL, key.level, key.x, key.y, key.z);
    visitNode(static_cast<std::uint64_t>(found - impl_->index.begin()), query, visitor);
  }
}

}  // namespace halvestra::format
