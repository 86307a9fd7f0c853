#pragma once

// The compact keypoint-coordinate pack ("QVKPCMP"): for one moment of a time series, only the keypoint
// rows that its verified matches use, image by image, with their row numbers in the full keypoint list.
//
//   header (128)  version 1, or 2 when a block carries semantic flags; packValue = moment index;
//                 reserved word and tail zero
//   index         at 128, one CompactCoordinateIndexEntry per image, ascending by ordinal
//   payload       one block per image in index order without gaps: CompactCoordinateBlockHeader, then
//                 the rows ascending by keypointIndex, each keypointIndex and the keypoint's fields as
//                 32-bit words (44 bytes with semanticFlags, 40 without)

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <span>
#include <vector>

#include "project/project_format/keypoint_pack_format.h"

namespace halvestra::format {

inline constexpr std::uint64_t kMaxCompactCoordinateImages = 4096;
inline constexpr std::size_t kCompactRowChunk = 4096;

struct CompactCoordinateIndexEntry {
  std::uint32_t imageOrdinal = 0;      // the image's ordinal in its feature set
  std::uint32_t originalRowCount = 0;  // keypoints in the image's full list
  std::uint32_t rowCount = 0;          // rows stored
  std::uint32_t hasSemanticFlags = 0;  // 0 or 1: rows carry semanticFlags (44 bytes each)
  std::uint64_t dataOffset = 0;        // absolute offset of the block
  std::uint64_t dataSize = 0;          // 16 + rowCount * (44 or 40)
};
static_assert(sizeof(CompactCoordinateIndexEntry) == 32);

struct CompactCoordinateBlockHeader {
  std::uint32_t imageOrdinal = 0;      // equal to the index entry
  std::uint32_t originalRowCount = 0;  // equal to the index entry
  std::uint32_t rowCount = 0;          // equal to the index entry
  std::uint32_t hasSemanticFlags = 0;  // equal to the index entry
};
static_assert(sizeof(CompactCoordinateBlockHeader) == 16);

// A row the pack can store: the keypoint meets isStorableKeypoint (keypointIndex is checked by the
// writer and reader against the image's rows).
bool isStoredCompactRow(const SelectedKeypointRow& row) noexcept;

// Streams a pack: placeholders for header and index first, blocks as images arrive (ascending
// ordinals), index and header patched by finish(). Any refused call poisons the writer for good, so a
// failed pack is never completed.
class CompactCoordinatePackWriter {
 public:
  // Throws std::invalid_argument unless the stream is good and at position 0 and 1 <= imageCapacity <= 4096.
  CompactCoordinatePackWriter(std::ostream& stream, std::uint32_t momentIndex, std::uint64_t imageCapacity);

  CompactCoordinatePackWriter(const CompactCoordinatePackWriter&) = delete;
  CompactCoordinatePackWriter& operator=(const CompactCoordinatePackWriter&) = delete;

  void addImage(std::uint32_t imageOrdinal, std::uint32_t originalRowCount, std::span<const SelectedKeypointRow> rows);
  void finish();

 private:
  template <class Exception>
  [[noreturn]] void poison(const char* text);
  void checkedWrite(const void* data, std::size_t size);

  std::ostream& stream_;
  std::uint32_t momentIndex_ = 0;
  std::uint64_t imageCapacity_ = 0;
  std::uint64_t firstPayloadOffset_ = 0;
  std::uint64_t written_ = 0;
  std::vector<CompactCoordinateIndexEntry> index_;
  bool poisoned_ = false;
  bool finished_ = false;
  bool hasSemanticFlags_ = false;
};

// Checks the whole index structure at opening; visits open the file afresh. Never throws for a bad pack.
class CompactCoordinatePackReader {
 public:
  using RowVisitor = std::function<void(std::span<const SelectedKeypointRow>)>;

  explicit CompactCoordinatePackReader(std::filesystem::path path);

  bool valid() const noexcept { return valid_; }
  std::uint32_t momentIndex() const noexcept { return momentIndex_; }
  std::uint16_t version() const noexcept { return version_; }
  std::span<const CompactCoordinateIndexEntry> entries() const noexcept { return entries_; }

  // Hands the image's rows to the visitor in chunks of at most 4096; false when refused. The visitor may
  // have seen earlier chunks when a later one fails; a block without rows never calls it.
  bool visitImageRows(std::uint32_t imageOrdinal, const RowVisitor& visitor) const;

 private:
  std::filesystem::path path_;
  bool valid_ = false;
  std::uint64_t length_ = 0;
  std::uint32_t momentIndex_ = 0;
  std::uint16_t version_ = 0;
  std::vector<CompactCoordinateIndexEntry> entries_;
};

}  // namespace halvestra::format
