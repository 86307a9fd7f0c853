#include "project/project_format/compact_coordinate_pack_format.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include "base/core/file_offset.h"
#include "project/project_format/pack_bytes.h"
#include "project/project_format/pack_input_file.h"
#include "project/project_format/pack_output.h"
#include "project/project_format/quorvine_binary_header.h"

namespace halvestra::format {

namespace {

constexpr std::uint64_t kHeaderSize = sizeof(QuorvineBinaryHeader);
constexpr std::uint64_t kEntrySize = sizeof(CompactCoordinateIndexEntry);
constexpr std::uint64_t kBlockHeaderSize = sizeof(CompactCoordinateBlockHeader);
constexpr std::uint64_t kSemanticRowSize = 44;
constexpr std::uint64_t kPlainRowSize = 40;

constexpr const char* kAdmission = "compact coordinate stream/image admission";
constexpr const char* kIdentity = "compact coordinate image identity/capacity";
constexpr const char* kRowRule = "compact coordinate original row/color";
constexpr const char* kCapacityStream = "compact coordinate writer capacity/stream";
constexpr const char* kWriteIo = "compact coordinate writer IO";
constexpr const char* kIncomplete = "compact coordinate incomplete/poisoned writer";
constexpr const char* kPatchIo = "compact coordinate index/header patch IO";

std::uint64_t rowSize(bool semantic) { return semantic ? kSemanticRowSize : kPlainRowSize; }

// Word 0 is keypointIndex, words 1 to 10 the keypoint's fields in record order; a plain row stops
// before semanticFlags.
void encodeRow(const SelectedKeypointRow& row, bool semantic, std::uint8_t* out) {
  storeLe(out, row.keypointIndex);
  std::memcpy(out + 4, &row.keypoint, rowSize(semantic) - 4);
}

SelectedKeypointRow decodeRow(const std::uint8_t* in, bool semantic) {
  SelectedKeypointRow row;
  row.keypointIndex = loadLe<std::uint32_t>(in);
  std::memcpy(&row.keypoint, in + 4, rowSize(semantic) - 4);
  return row;
}

bool sameBlock(const CompactCoordinateBlockHeader& block, const CompactCoordinateIndexEntry& entry) {
  return block.imageOrdinal == entry.imageOrdinal && block.originalRowCount == entry.originalRowCount &&
         block.rowCount == entry.rowCount && block.hasSemanticFlags == entry.hasSemanticFlags;
}

}  // namespace

bool isStoredCompactRow(const SelectedKeypointRow& row) noexcept { return isStorableKeypoint(row.keypoint); }

CompactCoordinatePackWriter::CompactCoordinatePackWriter(std::ostream& stream, std::uint32_t momentIndex,
                                                         std::uint64_t imageCapacity)
    : stream_(stream), momentIndex_(momentIndex), imageCapacity_(imageCapacity) {
  if (!stream_.good() || stream_.tellp() != 0 || imageCapacity == 0 || imageCapacity > kMaxCompactCoordinateImages) {
    poison<std::invalid_argument>(kAdmission);
  }
  firstPayloadOffset_ = kHeaderSize + kEntrySize * imageCapacity;
  index_.reserve(imageCapacity);
  static constexpr std::array<std::uint8_t, 4096> kZeros{};
  for (std::uint64_t left = firstPayloadOffset_; left > 0;) {
    const std::size_t piece = std::min<std::uint64_t>(left, kZeros.size());
    checkedWrite(kZeros.data(), piece);
    left -= piece;
  }
}

template <class Exception>
void CompactCoordinatePackWriter::poison(const char* text) {
  poisoned_ = true;
  throw Exception(text);
}

void CompactCoordinatePackWriter::checkedWrite(const void* data, std::size_t size) {
  if (poisoned_ || finished_ || !stream_.good() || size > base::kMaximumFileOffset - written_) {
    poison<std::runtime_error>(kCapacityStream);
  }
  stream_.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!stream_.good()) {
    poison<std::runtime_error>(kWriteIo);
  }
  written_ += size;
}

void CompactCoordinatePackWriter::addImage(std::uint32_t imageOrdinal, std::uint32_t originalRowCount,
                                           std::span<const SelectedKeypointRow> rows) {
  const bool semantic = std::any_of(rows.begin(), rows.end(),
                                    [](const SelectedKeypointRow& row) { return row.keypoint.semanticFlags != 0; });
  if (poisoned_ || finished_ || index_.size() >= imageCapacity_ ||
      (!index_.empty() && imageOrdinal <= index_.back().imageOrdinal) || originalRowCount < rows.size() ||
      rows.size() > std::numeric_limits<std::uint32_t>::max() || written_ > base::kMaximumFileOffset - kBlockHeaderSize ||
      rows.size() > (base::kMaximumFileOffset - kBlockHeaderSize - written_) / rowSize(semantic)) {
    poison<std::invalid_argument>(kIdentity);
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].keypointIndex >= originalRowCount || (i > 0 && rows[i].keypointIndex <= rows[i - 1].keypointIndex) ||
        !isStoredCompactRow(rows[i])) {
      poison<std::invalid_argument>(kRowRule);
    }
  }

  const auto rowCount = static_cast<std::uint32_t>(rows.size());
  const CompactCoordinateBlockHeader block{imageOrdinal, originalRowCount, rowCount, semantic ? 1U : 0U};
  index_.push_back({imageOrdinal, originalRowCount, rowCount, block.hasSemanticFlags, written_,
                    kBlockHeaderSize + rowSize(semantic) * rowCount});
  hasSemanticFlags_ = hasSemanticFlags_ || semantic;
  checkedWrite(&block, sizeof(block));
  std::vector<std::uint8_t> buffer(rowSize(semantic) * std::min(rows.size(), kCompactRowChunk));
  for (std::size_t first = 0; first < rows.size(); first += kCompactRowChunk) {
    const std::size_t count = std::min(kCompactRowChunk, rows.size() - first);
    for (std::size_t i = 0; i < count; ++i) {
      encodeRow(rows[first + i], semantic, buffer.data() + rowSize(semantic) * i);
    }
    checkedWrite(buffer.data(), rowSize(semantic) * count);
  }
}

void CompactCoordinatePackWriter::finish() {
  if (poisoned_ || finished_ || index_.size() != imageCapacity_ || written_ < firstPayloadOffset_) {
    poison<std::runtime_error>(kIncomplete);
  }
  const std::uint64_t indexSize = kEntrySize * index_.size();
  const QuorvineHeaderBytes header = encodeQuorvineBinaryHeader(
      makeQuorvineBinaryHeader(kCompactCoordinatePackMagic, hasSemanticFlags_ ? 2 : 1, momentIndex_, written_,
                               {kHeaderSize, indexSize}, {firstPayloadOffset_, written_ - firstPayloadOffset_}));
  try {
    patchPackHeaderAndIndex(stream_, header, indexBytes(index_), written_, kPatchIo);
  } catch (const std::runtime_error&) {
    poisoned_ = true;
    throw;
  }
  finished_ = true;
}

CompactCoordinatePackReader::CompactCoordinatePackReader(std::filesystem::path path) : path_(std::move(path)) {
  auto file = PackInputFile::open(path_);
  if (!file) {
    return;
  }
  const std::uint64_t length = file->length();
  const auto header = file->readHeader({kCompactCoordinatePackMagic, 1, 2, true});
  if (!header || header->reservedWord != 0 ||
      std::any_of(header->reservedTail.begin(), header->reservedTail.end(), [](std::uint8_t b) { return b != 0; }) ||
      header->indexOffset != kHeaderSize || header->indexSize == 0 || header->indexSize % kEntrySize != 0 ||
      header->indexSize > kEntrySize * kMaxCompactCoordinateImages ||
      !regionInsideFile(header->indexOffset, header->indexSize, length) ||
      header->payloadOffset != kHeaderSize + header->indexSize ||
      header->payloadSize != header->fileSize - header->payloadOffset) {
    return;
  }
  std::vector<CompactCoordinateIndexEntry> entries(header->indexSize / kEntrySize);
  if (!file->readAt(header->indexOffset, entries.data(), header->indexSize)) {
    return;
  }
  std::uint64_t running = header->payloadOffset;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const CompactCoordinateIndexEntry& entry = entries[i];
    const std::uint32_t maxFlag = header->version >= 2 ? 1 : 0;
    if ((i > 0 && entry.imageOrdinal <= entries[i - 1].imageOrdinal) || entry.hasSemanticFlags > maxFlag ||
        entry.originalRowCount < entry.rowCount || entry.dataOffset != running ||
        entry.dataSize != kBlockHeaderSize + rowSize(entry.hasSemanticFlags != 0) * entry.rowCount ||
        entry.dataSize > length - running) {
      return;
    }
    running += entry.dataSize;
  }
  if (running != length) {
    return;
  }
  length_ = length;
  momentIndex_ = header->packValue;
  version_ = header->version;
  entries_ = std::move(entries);
  valid_ = true;
}

bool CompactCoordinatePackReader::visitImageRows(std::uint32_t imageOrdinal, const RowVisitor& visitor) const {
  if (!valid_ || !visitor) {
    return false;
  }
  const auto found = std::lower_bound(
      entries_.begin(), entries_.end(), imageOrdinal,
      [](const CompactCoordinateIndexEntry& entry, std::uint32_t ordinal) { return entry.imageOrdinal < ordinal; });
  if (found == entries_.end() || found->imageOrdinal != imageOrdinal) {
    return false;
  }
  const CompactCoordinateIndexEntry& entry = *found;
  if (currentFileSize(path_) != length_) {
    return false;
  }
  auto file = PackInputFile::open(path_);
  CompactCoordinateBlockHeader block;
  if (!file || !file->readAt(entry.dataOffset, &block, sizeof(block)) || !sameBlock(block, entry)) {
    return false;
  }
  const bool semantic = entry.hasSemanticFlags != 0;
  const std::uint64_t size = rowSize(semantic);
  std::vector<std::uint8_t> bytes(size * std::min<std::size_t>(entry.rowCount, kCompactRowChunk));
  std::vector<SelectedKeypointRow> rows;
  rows.reserve(std::min<std::size_t>(entry.rowCount, kCompactRowChunk));
  std::uint64_t previous = 0;
  for (std::uint64_t first = 0; first < entry.rowCount; first += kCompactRowChunk) {
    const std::size_t count = std::min<std::uint64_t>(kCompactRowChunk, entry.rowCount - first);
    if (!file->readAt(entry.dataOffset + kBlockHeaderSize + size * first, bytes.data(), size * count)) {
      return false;
    }
    rows.clear();
    for (std::size_t i = 0; i < count; ++i) {
      const SelectedKeypointRow row = decodeRow(bytes.data() + size * i, semantic);
      if (row.keypointIndex >= entry.originalRowCount || (first + i > 0 && row.keypointIndex <= previous) ||
          !isStoredCompactRow(row)) {
        return false;
      }
      previous = row.keypointIndex;
      rows.push_back(row);
    }
    visitor(rows);
  }
  return true;
}

}  // namespace halvestra::format
