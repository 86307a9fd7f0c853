#include "project/project_format/track_pack_format.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

#include "base/core/rassert.h"
#include "project/project_format/pack_input_file.h"
#include "project/project_format/quorvine_binary_header.h"

namespace halvestra::format {

namespace {

using domain::TrackObservation;

constexpr std::uint64_t kHeaderSize = sizeof(QuorvineBinaryHeader);
constexpr std::uint64_t kEntrySize = sizeof(TrackIndexEntry);
constexpr std::uint64_t kBlockHeaderSize = sizeof(TrackBlockHeader);
constexpr std::uint64_t kRowSize = sizeof(TrackObservation);

template <class T>
bool writeRaw(std::ostream& stream, const T* data, std::size_t count) {
  if (count != 0) {
    stream.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(count * sizeof(T)));
  }
  return static_cast<bool>(stream);
}

std::error_code lastSystemError() {
  const int number = errno;
  return number != 0 ? std::error_code(number, std::generic_category()) : std::make_error_code(std::errc::io_error);
}

}  // namespace

std::uint64_t writeTrackPackFromChunks(std::ostream& stream, std::span<const TrackImageSpan> images,
                                       const TrackChunkReader& readChunk) {
  // clang-format off
  // The conditions' spelling is their assertion text.
  RASSERT(static_cast<bool>(readChunk)
          && images.size()<= (std::numeric_limits<std::uint64_t>::max()-sizeof(QuorvineBinaryHeader))/ sizeof(TrackIndexEntry),
          0xe966f3007964261aULL,
          "track pack writer needs a callable chunk reader and an index that fits", images.size());
  // clang-format on
  std::vector<TrackIndexEntry> index;
  index.reserve(images.size());
  const std::uint64_t payloadOffset = kHeaderSize + kEntrySize * images.size();
  std::uint64_t offset = payloadOffset;
  for (const TrackImageSpan& image : images) {
    const std::uint64_t count = image.observationCount;
    // clang-format off
    RASSERT(offset<=std::numeric_limits<std::uint64_t>::max()-sizeof(TrackBlockHeader)
            && count<=(std::numeric_limits<std::uint64_t>::max()-offset- sizeof(TrackBlockHeader))/sizeof(domain::TrackObservation),
            0x520761d36109f682ULL,
            "track pack size overflows at image", image.imageId);
    // clang-format on
    const std::uint64_t size = kBlockHeaderSize + kRowSize * count;
    index.push_back({image.imageId, image.observationCount, offset, size});
    offset += size;
  }
  const std::uint64_t plannedSize = offset;
  const QuorvineHeaderBytes header = encodeQuorvineBinaryHeader(
      makeQuorvineBinaryHeader(kTrackPackMagic, 1, 0, plannedSize, {kHeaderSize, kEntrySize * images.size()},
                               {payloadOffset, plannedSize - payloadOffset}));
  if (!writeRaw(stream, header.data(), header.size()) || !writeRaw(stream, index.data(), index.size())) {
    return plannedSize;
  }
  std::vector<TrackObservation> rows(kTrackChunkSize);
  for (std::size_t position = 0; position < images.size(); ++position) {
    const TrackBlockHeader blockHeader{images[position].imageId, images[position].observationCount, 0};
    if (!writeRaw(stream, &blockHeader, 1)) {
      return plannedSize;
    }
    const std::uint64_t count = images[position].observationCount;
    for (std::uint64_t first = 0; first < count; first += kTrackChunkSize) {
      const std::span<TrackObservation> chunk(rows.data(), std::min<std::uint64_t>(kTrackChunkSize, count - first));
      readChunk(position, first, chunk);
      if (!writeRaw(stream, chunk.data(), chunk.size())) {
        return plannedSize;
      }
    }
  }
  return plannedSize;
}

TrackPackReader::TrackPackReader(std::filesystem::path path) : path_(std::move(path)) {
  auto file = PackInputFile::open(path_);
  if (!file) {
    return;
  }
  const std::uint64_t length = file->length();
  const auto header = file->readHeader({kTrackPackMagic, 1, 1, false});
  if (!header || !regionInsideFile(header->indexOffset, header->indexSize, length) ||
      header->indexSize % kEntrySize != 0) {
    return;
  }
  std::vector<TrackIndexEntry> entries(header->indexSize / kEntrySize);
  if (!file->readAt(header->indexOffset, entries.data(), header->indexSize)) {
    return;
  }
  std::unordered_map<std::uint32_t, std::size_t> positions;
  positions.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const TrackIndexEntry& entry = entries[i];
    TrackBlockHeader block;
    if (!regionInsideFile(entry.dataOffset, entry.dataSize, length) || entry.dataOffset < header->payloadOffset ||
        entry.dataSize < kBlockHeaderSize || !file->readAt(entry.dataOffset, &block, sizeof(block)) ||
        block.imageId != entry.imageId || block.observationCount != entry.observationCount ||
        entry.dataSize != kBlockHeaderSize + kRowSize * entry.observationCount ||
        !positions.emplace(entry.imageId, i).second) {
      return;
    }
  }
  length_ = length;
  payloadOffset_ = header->payloadOffset;
  entries_ = std::move(entries);
  positions_ = std::move(positions);
  valid_ = true;
}

const TrackIndexEntry* TrackPackReader::findEntry(std::uint32_t imageId) const {
  const auto found = positions_.find(imageId);
  return found == positions_.end() ? nullptr : &entries_[found->second];
}

bool TrackPackReader::containsImage(std::uint32_t imageId) const { return findEntry(imageId) != nullptr; }

bool TrackPackReader::readObservationRange(std::uint32_t imageId, std::uint64_t first,
                                           std::span<TrackObservation> out) const {
  const TrackIndexEntry* entry = valid_ ? findEntry(imageId) : nullptr;
  if (entry == nullptr || first > entry->observationCount || out.size() > kTrackChunkSize ||
      entry->observationCount - first < out.size()) {
    return false;
  }
  auto file = PackInputFile::open(path_);
  return file &&
         file->readAt(entry->dataOffset + kBlockHeaderSize + kRowSize * first, out.data(), kRowSize * out.size());
}

std::optional<std::vector<TrackObservation>> TrackPackReader::readObservations(std::uint32_t imageId) const {
  std::error_code ignored;
  return readObservations(imageId, ignored);
}

std::optional<std::vector<TrackObservation>> TrackPackReader::readObservations(std::uint32_t imageId,
                                                                               std::error_code& error) const {
  error.clear();
  if (!valid_) {
    error = std::make_error_code(std::errc::bad_message);
    return std::nullopt;
  }
  const TrackIndexEntry* entry = findEntry(imageId);
  if (entry == nullptr) {
    error = std::make_error_code(std::errc::no_such_file_or_directory);
    return std::nullopt;
  }
  errno = 0;
  auto file = PackInputFile::open(path_);
  std::vector<TrackObservation> rows(entry->observationCount);
  if (!file || !file->readAt(entry->dataOffset + kBlockHeaderSize, rows.data(), kRowSize * rows.size())) {
    error = lastSystemError();
    return std::nullopt;
  }
  return rows;
}

}  // namespace halvestra::format
