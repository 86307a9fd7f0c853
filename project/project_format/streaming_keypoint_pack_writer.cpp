#include "project/project_format/streaming_keypoint_pack_writer.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/core/file_offset.h"
#include "base/core/rassert.h"
#include "project/project_format/pack_output.h"
#include "project/project_format/quorvine_binary_header.h"

namespace halvestra::format {

namespace {

constexpr std::uint64_t kHeaderSize = sizeof(QuorvineBinaryHeader);
constexpr std::uint64_t kEntrySize = sizeof(KeypointIndexEntry);

constexpr const char* kWriteFailed = "streaming keypoint pack write failed";
constexpr const char* kFinalizationFailed = "streaming keypoint pack finalization failed";

}  // namespace

StreamingKeypointPackWriter::StreamingKeypointPackWriter(std::ostream& stream, std::uint64_t imageCount)
    : stream_(stream) {
  payloadOffset_ = reservePackHeaderAndIndex(stream_, imageCount, kEntrySize, kWriteFailed);
  const std::uint64_t reserved = std::min(imageCount, kMaxReservedIndexEntries);
  index_.reserve(reserved);
  ordinals_.reserve(reserved);
  expectedImages_ = imageCount;
  offset_ = payloadOffset_;
}

void StreamingKeypointPackWriter::write(std::span<const std::uint8_t> bytes) {
  writePackBytes(stream_, bytes, kWriteFailed);
}

void StreamingKeypointPackWriter::addImage(std::uint32_t imageOrdinal,
                                           std::span<const domain::KeypointRecord> keypoints) {
  RASSERT((!failed_ && !finished_ && index_.size() < expectedImages_), 0x91c76325ce2f1e39ULL,
          "streaming keypoint pack does not accept an image:", failed_, finished_, index_.size(), expectedImages_);
  failed_ = true;
  RASSERT(ordinals_.insert(imageOrdinal).second, 0x5d03167ba95ab122ULL, "streaming keypoint pack image ordinal repeats",
          imageOrdinal);

  KeypointPackWriter single;
  single.addImage(imageOrdinal, keypoints);
  const std::vector<std::uint8_t> pack = single.finish();
  RASSERT(pack.size() >= kHeaderSize, 0xf7dbbe42ce23384dULL, "serialised keypoint image is shorter than a header");
  const QuorvineBinaryHeader header = decodeQuorvineBinaryHeader(pack);
  RASSERT((header.payloadOffset <= pack.size() && header.payloadSize == pack.size() - header.payloadOffset &&
           header.payloadSize <= base::kMaximumFileOffset - offset_),
          0x3e562b8747f03786ULL, "serialised keypoint image does not fit the pack", imageOrdinal);
  if (header.version > 2) {
    hasSemanticFlags_ = true;
  }

  write(std::span(pack).subspan(header.payloadOffset));
  index_.push_back({imageOrdinal, static_cast<std::uint32_t>(keypoints.size()), offset_, header.payloadSize});
  offset_ += header.payloadSize;
  failed_ = false;
}

void StreamingKeypointPackWriter::finish() {
  RASSERT((!failed_ && !finished_ && index_.size() == expectedImages_), 0x9a8268a6df7b2543ULL,
          "streaming keypoint pack cannot finish:", failed_, finished_, index_.size(), expectedImages_);
  failed_ = true;
  std::sort(index_.begin(), index_.end(),
            [](const KeypointIndexEntry& a, const KeypointIndexEntry& b) { return a.imageOrdinal < b.imageOrdinal; });
  const std::uint64_t indexSize = kEntrySize * index_.size();
  const QuorvineHeaderBytes header = encodeQuorvineBinaryHeader(
      makeQuorvineBinaryHeader(kKeypointPackMagic, hasSemanticFlags_ ? 3 : 2, 0, offset_, {kHeaderSize, indexSize},
                               {payloadOffset_, offset_ - payloadOffset_}));
  patchPackHeaderAndIndex(stream_, header, indexBytes(index_), offset_, kFinalizationFailed);
  failed_ = false;
  finished_ = true;
}

}  // namespace halvestra::format
