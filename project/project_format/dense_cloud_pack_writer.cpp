// The streaming writer of the dense cloud pack.
#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "base/core/rassert.h"
#include "project/project_format/dense_cloud_pack_format.h"
#include "project/project_format/pack_output_stream.h"

namespace halvestra::format {

struct DenseCloudPackWriter::Impl {
  explicit Impl(std::filesystem::path path) : stream(std::move(path)) {}

  PackOutputStream stream;                 // the target file, opened and truncated by begin()
  DenseCloudPackMetadata metadata;         // as given to begin()
  std::vector<DenseCloudNodePlan> plans;   // the whole tree, key-sorted
  std::vector<DenseCloudNodeRecord> index; // one record per plan, completed as nodes arrive
  std::uint64_t nextPlan = 0;              // position in plans of the next node to add
  std::uint64_t indexOffset = 0;           // file offset of the node index (320)
  std::uint64_t payloadStart = 0;          // file offset just after the reserved index
  std::uint64_t endOffset = 0;             // end of the bytes written so far
  bool begun = false;                      // begin() succeeded
  bool finished = false;                   // finish() succeeded
};

DenseCloudPackWriter::DenseCloudPackWriter(std::filesystem::path path)
    : impl_(std::make_unique<Impl>(std::move(path))) {}

// An unfinished pack is removed by its stream.
DenseCloudPackWriter::~DenseCloudPackWriter() = default;
DenseCloudPackWriter::DenseCloudPackWriter(DenseCloudPackWriter&& other) noexcept = default;
DenseCloudPackWriter& DenseCloudPackWriter::operator=(DenseCloudPackWriter&& other) noexcept = default;

void DenseCloudPackWriter::begin(const DenseCloudPackMetadata& metadata, std::span<const DenseCloudNodePlan> plans) {
  RASSERT(impl_ != nullptr && !impl_->begun && !impl_->finished, 0xa5b1bd6579aa83f5ULL);
  RASSERT(metadata.attributeFlags == kDenseCloudPackRequiredAttributes && metadata.seed == kDenseCloudPackSeed &&
              metadata.finestPointCount > 0U,
          0xb18f5139ab6f0555ULL, metadata.attributeFlags, metadata.seed, metadata.finestPointCount);
  for (std::size_t axis = 0; axis < 3; ++axis) {
    RASSERT(std::isfinite(metadata.coordinateScale[axis]) && metadata.coordinateScale[axis] > 0.0 &&
                std::isfinite(metadata.coordinateOffset[axis]) &&
                metadata.quantizedMinimum[axis] <= metadata.quantizedMaximum[axis],
            0x1964d759dc2d2234ULL, axis, metadata.coordinateScale[axis], metadata.coordinateOffset[axis],
            metadata.quantizedMinimum[axis], metadata.quantizedMaximum[axis]);
  }
  validateHierarchy(metadata, plans);

  impl_->metadata = metadata;
  impl_->plans.assign(plans.begin(), plans.end());
  impl_->index.clear();
  impl_->index.reserve(plans.size());
  for (const DenseCloudNodePlan& plan : plans) {
    DenseCloudNodeRecord record;
    record.key = plan.key;
    record.pointCount = plan.pointCount;
    record.childMask = plan.childMask;
    impl_->index.push_back(record);
  }
  impl_->nextPlan = 0;

  impl_->stream.open();
  RASSERT(impl_->stream.good(), 0x23355a23aaf44b65ULL, impl_->stream.path().string());

  const QuorvineHeaderBytes header = encodeQuorvineBinaryHeader(
      makeQuorvineBinaryHeader(kDenseCloudPackMagic, kDenseCloudPackVersion, metadata.attributeFlags, 0, {}, {}));
  impl_->stream.write(header);
  impl_->stream.write(encodeDenseCloudMetadata(metadata));
  impl_->indexOffset = kDenseCloudIndexOffset;
  const std::uint64_t indexSize = checkedProduct(plans.size(), kDenseCloudNodeRecordSize);
  impl_->stream.writeZeros(indexSize);
  impl_->payloadStart = impl_->indexOffset + indexSize;
  impl_->endOffset = impl_->payloadStart;
  RASSERT(impl_->stream.good(), 0xc4ff5984680d3cbdULL, impl_->stream.path().string());
  impl_->begun = true;
}

void DenseCloudPackWriter::addNode(const DenseCloudNodeKey& key, std::span<const DenseCloudPackPoint> points) {
  RASSERT(impl_ != nullptr && impl_->begun && !impl_->finished, 0x7d969991da3aa802ULL);
  while (impl_->nextPlan < impl_->plans.size() && impl_->plans[impl_->nextPlan].pointCount == 0U) {
    ++impl_->nextPlan;
  }
  RASSERT(impl_->nextPlan < impl_->plans.size(), 0xd4d3e60b890fd483ULL, key.level, key.x, key.y, key.z);
  const DenseCloudNodePlan& plan = impl_->plans[impl_->nextPlan];
  RASSERT(plan.key == key && plan.pointCount == points.size() && !points.empty(), 0xa32407e83c00cd57ULL, impl_->nextPlan,
          key.level, key.x, key.y, key.z, plan.pointCount, points.size());

  const DenseCloudPackMetadata& metadata = impl_->metadata;
  std::array<std::int64_t, 3> origin = points.front().position;
  std::array<std::int64_t, 3> maximum = points.front().position;
  std::vector<float> radius(points.size());
  std::vector<float> cameraCount(points.size());
  for (std::size_t p = 0; p < points.size(); ++p) {
    const DenseCloudPackPoint& point = points[p];
    RASSERT(std::isfinite(point.radius) && point.radius > 0.0F && std::isfinite(point.contributingCameraCount) &&
                point.contributingCameraCount > 0.0F,
            0x69a5a516439f23c2ULL, p, point.radius, point.contributingCameraCount);
    for (std::size_t axis = 0; axis < 3; ++axis) {
      RASSERT(point.position[axis] >= impl_->metadata.quantizedMinimum[axis] &&
                  point.position[axis] <= impl_->metadata.quantizedMaximum[axis],
              0x3f11f396ced9424cULL, p, axis, point.position[axis], metadata.quantizedMinimum[axis],
              metadata.quantizedMaximum[axis]);
      origin[axis] = std::min(origin[axis], point.position[axis]);
      maximum[axis] = std::max(maximum[axis], point.position[axis]);
    }
    radius[p] = point.radius;
    cameraCount[p] = point.contributingCameraCount;
  }
  std::uint64_t largestDelta = 0;
  for (std::size_t axis = 0; axis < 3; ++axis) {
    RASSERT(maximum[axis] >= origin[axis], 0x43f37ea78d72ee2fULL, axis, maximum[axis], origin[axis]);
    largestDelta = std::max(largestDelta, coordinateDelta(maximum[axis], origin[axis]));
  }

  DenseCloudChunkHeader chunk;
  chunk.quantizedOrigin = origin;
  chunk.pointCount = points.size();
  chunk.coordinateBytes = coordinateBytesForDelta(largestDelta);
  chunk.blockCount = kDenseCloudPackBlockCount;
  const std::array<DenseCloudStoredBlock, kDenseCloudPackBlockCount> blocks = {
      compressBlock(encodePositions(points, origin, chunk.coordinateBytes), kTransformPositionBytePlanes),
      compressBlock(encodeRgb(points), kTransformRgbGreenDifference),
      compressBlock(encodeNormals(points), kTransformNormalOct16BytePlanes),
      compressBlock(encodeConfidence(points), kTransformConfidenceIdentity),
      compressBlock(encodeFloatBytePlanes(radius), kTransformRadiusFloatBytePlanes),
      compressBlock(encodeFloatBytePlanes(cameraCount), kTransformCameraSupportFloatBytePlanes),
  };
  std::uint64_t chunkSize = kDenseCloudChunkHeaderSize;
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    chunk.blocks[b] = blocks[b].record;
    chunkSize += blocks[b].bytes.size();
  }

  const std::uint64_t position = impl_->endOffset;
  impl_->stream.write(encodeDenseCloudChunkHeader(chunk));
  for (const DenseCloudStoredBlock& block : blocks) {
    impl_->stream.write(block.bytes);
  }
  RASSERT(impl_->stream.good(), 0x153354c0848a4471ULL, impl_->stream.path().string(), impl_->nextPlan);
  DenseCloudNodeRecord& record = impl_->index[impl_->nextPlan];
  record.coordinateBytes = chunk.coordinateBytes;
  record.payloadOffset = position;
  record.payloadSize = chunkSize;
  impl_->endOffset = position + chunkSize;
  ++impl_->nextPlan;
}

void DenseCloudPackWriter::finish() {
  RASSERT(impl_ != nullptr && impl_->begun && !impl_->finished, 0x2e77e1ff3525a7fcULL);
  while (impl_->nextPlan < impl_->plans.size() && impl_->plans[impl_->nextPlan].pointCount == 0U) {
    ++impl_->nextPlan;
  }
  RASSERT(impl_->nextPlan == impl_->plans.size(), 0x48c891460eb3028fULL, impl_->nextPlan, impl_->plans.size());

  const std::uint64_t fileSize = impl_->endOffset;
  const std::uint64_t indexSize = checkedProduct(impl_->index.size(), kDenseCloudNodeRecordSize);
  std::vector<std::uint8_t> index(indexSize);
  for (std::size_t i = 0; i < impl_->index.size(); ++i) {
    const DenseCloudNodeRecordBytes record = encodeDenseCloudNodeRecord(impl_->index[i]);
    std::copy(record.begin(), record.end(), index.begin() + static_cast<std::ptrdiff_t>(i * record.size()));
  }
  impl_->stream.seekp(impl_->indexOffset);
  impl_->stream.write(index);

  const QuorvineHeaderBytes header = encodeQuorvineBinaryHeader(makeQuorvineBinaryHeader(
      kDenseCloudPackMagic, kDenseCloudPackVersion, impl_->metadata.attributeFlags, fileSize,
      {impl_->indexOffset, indexSize}, {impl_->payloadStart, fileSize - impl_->payloadStart}));
  impl_->stream.seekp(0);
  impl_->stream.write(header);
  impl_->stream.flush();
  RASSERT(impl_->stream.good(), 0xb803626893180873ULL, impl_->stream.path().string(), fileSize);

  // A failed close can mean the last bytes never reached the file, so it fails the pack like a failed
  // write: the writer stays unfinished and its destructor removes the file.
  impl_->stream.closeAndKeep();
  RASSERT(!impl_->stream.fail(), 0x8faa2d6ea84c509bULL, "closing the dense cloud pack failed:", impl_->stream.path().string(), fileSize);
  impl_->finished = true;
}

}  // namespace halvestra::format
