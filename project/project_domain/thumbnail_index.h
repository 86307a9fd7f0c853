#pragma once

// A thumbnail index: the ZIP archives that hold small JPEG thumbnails of the project's images, and
// where each thumbnail's bytes lie inside its archive, so that one can be read without scanning.

#include <cstdint>
#include <string>
#include <vector>

namespace halvestra::domain {

struct ThumbnailArchiveRef {
  std::string id;                   // the archive's id, named by thumbnails
  std::string path;                 // relative to the base directory of the index's own asset reference
  std::uint32_t formatVersion = 0;  // format version of the archive
  std::uint32_t entryCount = 0;     // entries in the archive
  std::uint64_t sizeBytes = 0;      // the archive file's size
  std::string sha256;               // the archive file's SHA-256

  friend bool operator==(const ThumbnailArchiveRef&, const ThumbnailArchiveRef&) = default;
};

struct ThumbnailIndexEntry {
  std::string imageId;                     // the image's id in the media catalog
  std::uint32_t imageOrdinal = 0;          // the image's ordinal in the media catalog
  std::string archiveId;                   // id of the archive holding the thumbnail
  std::string entry;                       // entry name inside the archive
  std::uint32_t width = 0;                 // pixels; 0 when not given
  std::uint32_t height = 0;                // pixels; 0 when not given
  std::string sourceImageHash;             // the source content the thumbnail was made from; may be empty
  std::uint64_t zipLocalHeaderOffset = 0;  // offset of the entry's local file header
  std::uint64_t zipDataOffset = 0;         // offset of the entry's stored bytes
  std::uint64_t zipCompressedSize = 0;     // stored size
  std::uint64_t zipUncompressedSize = 0;   // size of the thumbnail
  std::uint32_t crc32 = 0;                 // the entry's CRC-32 as the archive records it

  friend bool operator==(const ThumbnailIndexEntry&, const ThumbnailIndexEntry&) = default;
};

struct ThumbnailIndex {
  std::int32_t formatVersion = 1;             // 1
  std::int32_t thumbnailMaxSide = 320;        // longest side of a thumbnail in pixels
  std::int32_t jpegQuality = 82;              // JPEG quality of the thumbnails
  std::vector<ThumbnailArchiveRef> archives;  // in text order
  std::vector<ThumbnailIndexEntry> thumbnails;  // in text order

  friend bool operator==(const ThumbnailIndex&, const ThumbnailIndex&) = default;
};

}  // namespace halvestra::domain
