#include "project/project_format/streaming_match_pack_writer.h"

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
constexpr std::uint64_t kEntrySize = sizeof(MatchPairIndexEntry);
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

constexpr const char* kWriteFailed = "streaming match pack write failed";
constexpr const char* kFinalizationFailed = "streaming match pack finalization failed";

}  // namespace

StreamingMatchPackWriter::StreamingMatchPackWriter(std::ostream& stream, std::uint64_t pairCount) : stream_(stream) {
  payloadOffset_ = reservePackHeaderAndIndex(stream_, pairCount, kEntrySize, kWriteFailed);
  const std::uint64_t reserved = std::min(pairCount, kMaxReservedIndexEntries);
  index_.reserve(reserved);
  pairKeys_.reserve(reserved);
  expectedPairs_ = pairCount;
  offset_ = payloadOffset_;
  matches_ = 0;
}

void StreamingMatchPackWriter::write(std::span<const std::uint8_t> bytes) {
  writePackBytes(stream_, bytes, kWriteFailed);
}

void StreamingMatchPackWriter::addPair(std::uint32_t imageOrdinalA, std::uint32_t imageOrdinalB,
                                       std::span<const std::uint32_t> indicesA, std::span<const std::uint32_t> indicesB,
                                       std::uint32_t pairTag) {
  RASSERT((!failed_ && !finished_ && index_.size() < expectedPairs_), 0x3987726587802e40ULL,
          "streaming match pack does not accept a pair:", failed_, finished_, index_.size(), expectedPairs_);
  failed_ = true;
  MatchPackWriter single;
  single.addPair(imageOrdinalA, imageOrdinalB, indicesA, indicesB, pairTag);
  const std::vector<std::uint8_t> pack = single.finish();
  RASSERT(pack.size() >= kHeaderSize + kEntrySize, 0x5b6f21946e5aa502ULL,
          "serialised match pair is shorter than header and entry");
  const QuorvineBinaryHeader header = decodeQuorvineBinaryHeader(pack);
  RASSERT(
      (header.indexOffset == kHeaderSize && header.indexSize == kEntrySize && header.payloadOffset <= pack.size() &&
       header.payloadSize == pack.size() - header.payloadOffset && header.payloadSize <= base::kMaximumFileOffset - offset_),
      0xd8b39cc1186b9290ULL, "serialised match pair does not fit the pack", imageOrdinalA, imageOrdinalB);
  MatchPairIndexEntry entry;
  std::memcpy(&entry, pack.data() + kHeaderSize, sizeof(entry));
  RASSERT(pairKeys_.insert(matchPairKey(entry.imageOrdinalA, entry.imageOrdinalB)).second, 0xb94fe207a1fa9285ULL,
          "streaming match pack pair repeats", entry.imageOrdinalA, entry.imageOrdinalB);
  RASSERT(entry.matchCount <= kU64Max - matches_, 0x580643060b8638efULL, "streaming match pack match total overflows");

  entry.dataOffset = offset_;
  write(std::span(pack).subspan(header.payloadOffset));
  index_.push_back(entry);
  offset_ += header.payloadSize;
  matches_ += entry.matchCount;
  failed_ = false;
}

void StreamingMatchPackWriter::finish() {
  RASSERT((!failed_ && !finished_ && index_.size() == expectedPairs_), 0xbe02f3729b36386aULL,
          "streaming match pack cannot finish:", failed_, finished_, index_.size(), expectedPairs_);
  failed_ = true;
  const std::uint64_t indexSize = kEntrySize * index_.size();
  const QuorvineHeaderBytes header = encodeQuorvineBinaryHeader(makeQuorvineBinaryHeader(
      kMatchPackMagic, 1, 0, offset_, {kHeaderSize, indexSize}, {payloadOffset_, offset_ - payloadOffset_}));
  patchPackHeaderAndIndex(stream_, header, indexBytes(index_), offset_, kFinalizationFailed);
  failed_ = false;
  finished_ = true;
}

}  // namespace halvestra::format
