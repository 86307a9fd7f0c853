#include "project/project_format/keypoint_pack_format.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "base/core/rassert.h"
#include "base/image/keypoint_semantic_flags.h"
#include "project/project_format/pack_bytes.h"
#include "project/project_format/pack_input_file.h"
#include "project/project_format/pack_output.h"
#include "project/project_format/quorvine_binary_header.h"

namespace halvestra::format {

namespace {

using domain::KeypointRecord;

constexpr std::uint64_t kHeaderSize = sizeof(QuorvineBinaryHeader);
constexpr std::uint64_t kEntrySize = sizeof(KeypointIndexEntry);
constexpr std::size_t kFieldCount = 10;
constexpr std::size_t kFirstColourField = 5;
constexpr std::size_t kAuxiliaryField = 8;
constexpr std::size_t kSemanticField = 9;
// Selective reads hold at most this many values of one column.
constexpr std::uint32_t kSelectiveChunkValues = 4096;

// Byte offset of each record field; the fields are in column order, so a column's field is its place
// in this table.
constexpr std::array<std::size_t, kFieldCount> kFieldOffsets = {
    offsetof(KeypointRecord, x),         offsetof(KeypointRecord, y),
    offsetof(KeypointRecord, scale),     offsetof(KeypointRecord, orientation),
    offsetof(KeypointRecord, response),  offsetof(KeypointRecord, robustR),
    offsetof(KeypointRecord, robustG),   offsetof(KeypointRecord, robustB),
    offsetof(KeypointRecord, auxiliary), offsetof(KeypointRecord, semanticFlags)};

const std::uint8_t* fieldBytes(const KeypointRecord& record, std::size_t field) {
  return reinterpret_cast<const std::uint8_t*>(&record) + kFieldOffsets[field];
}

void setField(KeypointRecord& record, std::size_t field, const std::uint8_t* word) {
  std::memcpy(reinterpret_cast<std::uint8_t*>(&record) + kFieldOffsets[field], word, 4);
}

bool isUnitColour(float value) { return std::isfinite(value) && value >= 0.0F && value <= 1.0F; }

// How a reader checks the values of one column.
enum class ValueRule { None, Finite, UnitColour, SemanticFlags };

bool passes(ValueRule rule, const std::uint8_t* word) {
  switch (rule) {
    case ValueRule::None:
      return true;
    case ValueRule::Finite:
      return std::isfinite(loadLe<float>(word));
    case ValueRule::UnitColour:
      return isUnitColour(loadLe<float>(word));
    case ValueRule::SemanticFlags:
      return base::validKeypointSemanticFlags(loadLe<std::uint32_t>(word));
  }
  return false;
}

// The rule a whole-image read applies: geometry and the auxiliary word as stored.
ValueRule wholeReadRule(std::size_t field) {
  if (field == kSemanticField) {
    return ValueRule::SemanticFlags;
  }
  return field >= kFirstColourField && field < kAuxiliaryField ? ValueRule::UnitColour : ValueRule::None;
}

// The rule a selective read applies while it scans a column; orientation and the auxiliary word are not
// scanned at all, only read around the selected rows.
ValueRule selectiveReadRule(std::size_t field) {
  if (field == 3 || field == kAuxiliaryField) {
    return ValueRule::None;
  }
  return field < kFirstColourField ? ValueRule::Finite : wholeReadRule(field);
}

// The present columns of a block as record fields in file order.
struct BlockColumns {
  std::array<std::size_t, kFieldCount> fields{};
  std::size_t count = 0;
};

std::optional<BlockColumns> blockColumns(std::uint32_t mask, std::uint16_t version) {
  const std::uint32_t colour = mask & kKeypointColourColumns;
  if ((colour != 0 && colour != kKeypointColourColumns) || (version >= 2 && colour == 0) ||
      (version < 3 && (mask & kKeypointColumnSemanticFlags) != 0) ||
      (mask & kKeypointGeometryColumns) != kKeypointGeometryColumns) {
    return std::nullopt;
  }
  BlockColumns columns;
  for (std::size_t field = 0; field < kFirstColourField; ++field) {
    columns.fields[columns.count++] = field;
  }
  if (colour != 0) {
    for (std::size_t field = kFirstColourField; field < kAuxiliaryField; ++field) {
      columns.fields[columns.count++] = field;
    }
  }
  if ((mask & kKeypointColumnAuxiliary) != 0) {
    columns.fields[columns.count++] = kAuxiliaryField;
  }
  if ((mask & kKeypointColumnSemanticFlags) != 0) {
    columns.fields[columns.count++] = kSemanticField;
  }
  return columns;
}

// Reads and checks the 16-byte block head of an entry; the columns of a consistent block.
std::optional<BlockColumns> readBlockHead(PackInputFile& file, const KeypointIndexEntry& entry, std::uint16_t version) {
  std::array<std::uint8_t, kKeypointBlockHeaderSize> head{};
  if (!file.readAt(entry.dataOffset, head.data(), head.size()) ||
      loadLe<std::uint32_t>(head.data()) != entry.imageOrdinal ||
      loadLe<std::uint32_t>(head.data() + 4) != entry.keypointCount) {
    return std::nullopt;
  }
  auto columns = blockColumns(loadLe<std::uint32_t>(head.data() + 8), version);
  if (!columns || entry.dataSize != kKeypointBlockHeaderSize + 4ULL * entry.keypointCount * columns->count) {
    return std::nullopt;
  }
  return columns;
}

}  // namespace

bool isStorableKeypoint(const KeypointRecord& keypoint) noexcept {
  return std::isfinite(keypoint.x) && std::isfinite(keypoint.y) && std::isfinite(keypoint.scale) &&
         std::isfinite(keypoint.orientation) && std::isfinite(keypoint.response) && isUnitColour(keypoint.robustR) &&
         isUnitColour(keypoint.robustG) && isUnitColour(keypoint.robustB) &&
         base::validKeypointSemanticFlags(keypoint.semanticFlags);
}

void KeypointPackWriter::addImage(std::uint32_t imageOrdinal, std::span<const KeypointRecord> keypoints) {
  RASSERT(keypoints.size() <= std::numeric_limits<std::uint32_t>::max(), 0x51551a072b50551dULL,
          "keypoint pack image has too many keypoints:", imageOrdinal, keypoints.size());
  RASSERT((m_images.empty() || m_images.back().ordinal < imageOrdinal), 0x4d0e81844b0295fULL,
          "keypoint pack image ordinals must strictly increase:", m_images.back().ordinal, imageOrdinal);
  const bool semantic =
      std::any_of(keypoints.begin(), keypoints.end(), [](const KeypointRecord& k) { return k.semanticFlags != 0; });
  m_hasSemanticFlags = m_hasSemanticFlags || semantic;
  for (std::size_t i = 0; i < keypoints.size(); ++i) {
    const KeypointRecord& k = keypoints[i];
    RASSERT(isStorableKeypoint(k), 0xe6ecf7e033a2113dULL, "keypoint pack refuses an invalid keypoint: ordinal",
            imageOrdinal, "keypoint", i, "x", k.x, "y", k.y, "scale", k.scale, "orientation", k.orientation, "response",
            k.response, "robustR", k.robustR, "robustG", k.robustG, "robustB", k.robustB, "auxiliary", k.auxiliary,
            "semanticFlags", k.semanticFlags);
  }

  const std::size_t count = keypoints.size();
  const std::size_t columns = semantic ? kFieldCount : kFieldCount - 1;
  std::vector<std::uint8_t> block(kKeypointBlockHeaderSize + 4 * count * columns);
  storeLe<std::uint32_t>(block.data(), imageOrdinal);
  storeLe<std::uint32_t>(block.data() + 4, static_cast<std::uint32_t>(count));
  storeLe<std::uint32_t>(block.data() + 8,
                         semantic ? kKeypointWrittenColumns | kKeypointColumnSemanticFlags : kKeypointWrittenColumns);
  for (std::size_t field = 0; field < columns; ++field) {
    std::uint8_t* column = block.data() + kKeypointBlockHeaderSize + 4 * count * field;
    for (std::size_t i = 0; i < count; ++i) {
      std::memcpy(column + 4 * i, fieldBytes(keypoints[i], field), 4);
    }
  }
  m_images.push_back(Image{imageOrdinal, static_cast<std::uint32_t>(count), std::move(block)});
}

std::vector<std::uint8_t> KeypointPackWriter::finish() const {
  const std::uint64_t images = m_images.size();
  RASSERT(images <= (std::numeric_limits<std::uint64_t>::max() - kHeaderSize) / kEntrySize, 0x9fcc4c4265073877ULL,
          "keypoint pack index size overflows", images);
  const std::uint64_t indexSize = kEntrySize * images;
  const std::uint64_t payloadOffset = kHeaderSize + indexSize;
  std::vector<KeypointIndexEntry> index;
  index.reserve(m_images.size());
  std::uint64_t offset = payloadOffset;
  for (const Image& image : m_images) {
    RASSERT(image.payload.size() <= std::numeric_limits<std::uint64_t>::max() - offset, 0x8c36a5d6f21e380eULL,
            "keypoint pack size overflows", image.ordinal);
    index.push_back({image.ordinal, image.keypointCount, offset, image.payload.size()});
    offset += image.payload.size();
  }

  const QuorvineHeaderBytes header = encodeQuorvineBinaryHeader(
      makeQuorvineBinaryHeader(kKeypointPackMagic, m_hasSemanticFlags ? 3 : 2, 0, offset, {kHeaderSize, indexSize},
                               {payloadOffset, offset - payloadOffset}));
  std::vector<std::uint8_t> file = startPackBytes(header, indexBytes(index), offset);
  for (std::size_t i = 0; i < m_images.size(); ++i) {
    std::copy(m_images[i].payload.begin(), m_images[i].payload.end(),
              file.begin() + static_cast<std::ptrdiff_t>(index[i].dataOffset));
  }
  return file;
}

KeypointPackReader::KeypointPackReader(std::filesystem::path path, std::optional<std::uint64_t> maxImageCount)
    : path_(std::move(path)), maxImageCount_(maxImageCount) {
  auto file = PackInputFile::open(path_);
  if (!file) {
    return;
  }
  const auto header = file->readHeader({kKeypointPackMagic, 1, 3, false});
  if (!header || !regionInsideFile(header->indexOffset, header->indexSize, header->fileSize) ||
      !regionInsideFile(header->payloadOffset, header->payloadSize, header->fileSize) ||
      header->indexSize % kEntrySize != 0) {
    return;
  }
  const std::uint64_t count = header->indexSize / kEntrySize;
  if (maxImageCount_ && count > *maxImageCount_) {
    return;
  }
  std::vector<KeypointIndexEntry> entries(count);
  if (!file->readAt(header->indexOffset, entries.data(), header->indexSize)) {
    return;
  }
  for (const KeypointIndexEntry& entry : entries) {
    if (!regionInsideFile(entry.dataOffset, entry.dataSize, header->fileSize) ||
        entry.dataOffset < header->payloadOffset || entry.dataSize < kKeypointBlockHeaderSize) {
      return;
    }
  }
  entries_ = std::move(entries);
  version_ = header->version;
  fileSize_ = header->fileSize;
  payloadOffset_ = header->payloadOffset;
  payloadSize_ = header->payloadSize;
  valid_ = true;
}

const KeypointIndexEntry* KeypointPackReader::findEntry(std::uint32_t imageOrdinal) const {
  const auto found = std::find_if(entries_.begin(), entries_.end(), [imageOrdinal](const KeypointIndexEntry& e) {
    return e.imageOrdinal == imageOrdinal;
  });
  return found == entries_.end() ? nullptr : &*found;
}

std::optional<std::uint32_t> KeypointPackReader::keypointCount(std::uint32_t imageOrdinal) const {
  const KeypointIndexEntry* entry = findEntry(imageOrdinal);
  return entry == nullptr ? std::nullopt : std::optional<std::uint32_t>(entry->keypointCount);
}

std::optional<std::vector<KeypointRecord>> KeypointPackReader::readImage(std::uint32_t imageOrdinal) const {
  const KeypointIndexEntry* entry = valid_ ? findEntry(imageOrdinal) : nullptr;
  if (entry == nullptr) {
    return std::nullopt;
  }
  auto file = PackInputFile::open(path_);
  if (!file) {
    return std::nullopt;
  }
  const auto columns = readBlockHead(*file, *entry, version_);
  if (!columns) {
    return std::nullopt;
  }
  const std::size_t count = entry->keypointCount;
  std::vector<std::uint8_t> values(entry->dataSize - kKeypointBlockHeaderSize);
  if (!file->readAt(entry->dataOffset + kKeypointBlockHeaderSize, values.data(), values.size())) {
    return std::nullopt;
  }
  std::vector<KeypointRecord> keypoints(count);
  for (std::size_t position = 0; position < columns->count; ++position) {
    const std::size_t field = columns->fields[position];
    const ValueRule rule = wholeReadRule(field);
    const std::uint8_t* column = values.data() + 4 * count * position;
    for (std::size_t i = 0; i < count; ++i) {
      if (!passes(rule, column + 4 * i)) {
        return std::nullopt;
      }
      setField(keypoints[i], field, column + 4 * i);
    }
  }
  return keypoints;
}

std::optional<std::vector<SelectedKeypointRow>> KeypointPackReader::readSelectedRows(
    std::uint32_t imageOrdinal, std::span<const std::uint32_t> keypointIndices) const {
  if (!valid_) {
    return std::nullopt;
  }
  for (std::size_t i = 1; i < keypointIndices.size(); ++i) {
    if (keypointIndices[i] <= keypointIndices[i - 1]) {
      return std::nullopt;
    }
  }
  const KeypointIndexEntry* entry = findEntry(imageOrdinal);
  if (entry == nullptr || (!keypointIndices.empty() && keypointIndices.back() >= entry->keypointCount)) {
    return std::nullopt;
  }
  auto file = PackInputFile::open(path_);
  if (!file || file->length() != fileSize_) {
    return std::nullopt;
  }
  const auto columns = readBlockHead(*file, *entry, version_);
  if (!columns) {
    return std::nullopt;
  }

  std::vector<SelectedKeypointRow> rows(keypointIndices.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    rows[i].keypointIndex = keypointIndices[i];
  }
  if (rows.empty()) {
    return rows;
  }
  const std::uint32_t count = entry->keypointCount;
  std::vector<std::uint8_t> buffer(4 * kSelectiveChunkValues);
  for (std::size_t position = 0; position < columns->count; ++position) {
    const std::size_t field = columns->fields[position];
    const std::uint64_t columnOffset = entry->dataOffset + kKeypointBlockHeaderSize + 4ULL * count * position;
    const ValueRule rule = selectiveReadRule(field);
    std::size_t next = 0;  // the first row not yet filled for this column
    if (rule == ValueRule::None) {
      // Windows that start at a selected row and cover the selected rows of the next 4096 values.
      while (next < rows.size()) {
        const std::uint32_t first = keypointIndices[next];
        std::size_t end = next + 1;
        while (end < rows.size() && keypointIndices[end] - first < kSelectiveChunkValues) {
          ++end;
        }
        const std::size_t values = keypointIndices[end - 1] - first + 1;
        if (!file->readAt(columnOffset + 4ULL * first, buffer.data(), 4 * values)) {
          return std::nullopt;
        }
        for (; next < end; ++next) {
          setField(rows[next].keypoint, field, buffer.data() + 4 * (keypointIndices[next] - first));
        }
      }
    } else {
      // The whole column in chunks: every value must pass, the selected ones are kept.
      std::uint32_t start = 0;
      while (start < count) {
        const std::uint32_t values = std::min(kSelectiveChunkValues, count - start);
        if (!file->readAt(columnOffset + 4ULL * start, buffer.data(), 4ULL * values)) {
          return std::nullopt;
        }
        for (std::uint32_t i = 0; i < values; ++i) {
          if (!passes(rule, buffer.data() + 4 * i)) {
            return std::nullopt;
          }
        }
        for (; next < rows.size() && keypointIndices[next] - start < values; ++next) {
          setField(rows[next].keypoint, field, buffer.data() + 4 * (keypointIndices[next] - start));
        }
        start += values;
      }
    }
    if (next != rows.size()) {
      return std::nullopt;
    }
  }
  return rows;
}

}  // namespace halvestra::format
