#pragma once

// The keypoint pack ("QVKPTPK"): the keypoints of every image of a feature set in one file.
//
//   header (128)  version 2, or 3 when an image carries semantic flags; packValue 0
//   index         at 128, one KeypointIndexEntry per image, ascending by image ordinal
//   payload       one block per image: imageOrdinal, keypointCount, columnMask, 0 (u32 each), then the
//                 present columns of N values each, in the order x, y, scale, orientation, response,
//                 robustR, robustG, robustB, auxiliary, semanticFlags
//
// The column order is not the order of the mask bits: auxiliary (0x020) follows the colour columns.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "project/project_domain/keypoint_record.h"

namespace halvestra::format {

inline constexpr std::uint32_t kKeypointColumnX = 0x001;
inline constexpr std::uint32_t kKeypointColumnY = 0x002;
inline constexpr std::uint32_t kKeypointColumnScale = 0x004;
inline constexpr std::uint32_t kKeypointColumnOrientation = 0x008;
inline constexpr std::uint32_t kKeypointColumnResponse = 0x010;
inline constexpr std::uint32_t kKeypointColumnAuxiliary = 0x020;
inline constexpr std::uint32_t kKeypointColumnRobustR = 0x040;
inline constexpr std::uint32_t kKeypointColumnRobustG = 0x080;
inline constexpr std::uint32_t kKeypointColumnRobustB = 0x100;
inline constexpr std::uint32_t kKeypointColumnSemanticFlags = 0x200;
inline constexpr std::uint32_t kKeypointGeometryColumns = 0x01F;
inline constexpr std::uint32_t kKeypointColourColumns = 0x1C0;
// What the writers store: every column but semanticFlags, which only semantic images add.
inline constexpr std::uint32_t kKeypointWrittenColumns = 0x1FF;

inline constexpr std::size_t kKeypointBlockHeaderSize = 16;

struct KeypointIndexEntry {
  std::uint32_t imageOrdinal = 0;   // the image's ordinal within the feature set
  std::uint32_t keypointCount = 0;  // keypoints N of the image
  std::uint64_t dataOffset = 0;     // absolute offset of the image's block
  std::uint64_t dataSize = 0;       // length of the block in bytes
};
static_assert(sizeof(KeypointIndexEntry) == 24);

// One row of a selective read.
struct SelectedKeypointRow {
  std::uint32_t keypointIndex = 0;  // the keypoint's position within its image
  domain::KeypointRecord keypoint;  // its values
};

// The rule every stored keypoint meets: the eight floats finite, each robust colour in [0, 1] and a
// valid semantic-flag word. The auxiliary word is never examined.
bool isStorableKeypoint(const domain::KeypointRecord& keypoint) noexcept;

// Builds a whole keypoint pack in memory. Images must arrive in strictly increasing ordinal order.
class KeypointPackWriter {
 public:
  void addImage(std::uint32_t imageOrdinal, std::span<const domain::KeypointRecord> keypoints);
  std::vector<std::uint8_t> finish() const;

 private:
  struct Image {
    std::uint32_t ordinal = 0;
    std::uint32_t keypointCount = 0;
    std::vector<std::uint8_t> payload;  // the serialised block
  };

  std::vector<Image> m_images;
  bool m_hasSemanticFlags = false;
};

// Validates a keypoint pack at construction and reads one image at a time. Every read opens the file
// afresh, so one reader may serve several threads. Bad contents never throw: the reader is not valid or
// a read answers no value.
class KeypointPackReader {
 public:
  explicit KeypointPackReader(std::filesystem::path path, std::optional<std::uint64_t> maxImageCount = std::nullopt);

  bool valid() const noexcept { return valid_; }
  std::uint16_t version() const noexcept { return version_; }
  // The index entries in file order (empty for an invalid reader).
  std::span<const KeypointIndexEntry> entries() const noexcept { return entries_; }

  // The keypoint count of the first entry with the ordinal.
  std::optional<std::uint32_t> keypointCount(std::uint32_t imageOrdinal) const;

  // All keypoints of one image.
  std::optional<std::vector<domain::KeypointRecord>> readImage(std::uint32_t imageOrdinal) const;

  // The given keypoints of one image, in the order of the strictly increasing indices.
  std::optional<std::vector<SelectedKeypointRow>> readSelectedRows(
      std::uint32_t imageOrdinal, std::span<const std::uint32_t> keypointIndices) const;

 private:
  const KeypointIndexEntry* findEntry(std::uint32_t imageOrdinal) const;

  std::filesystem::path path_;
  std::optional<std::uint64_t> maxImageCount_;
  bool valid_ = false;
  std::vector<KeypointIndexEntry> entries_;
  std::uint16_t version_ = 0;
  std::uint64_t fileSize_ = 0;
  std::uint64_t payloadOffset_ = 0;
  std::uint64_t payloadSize_ = 0;
};

}  // namespace halvestra::format
