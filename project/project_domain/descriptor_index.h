#pragma once

// Where the descriptors of a feature set's images lie: stored ZIP archives with one descriptor block
// per image, and for each image the entry and its place inside its archive.

#include <cstdint>
#include <string>
#include <vector>

namespace halvestra::domain {

// One ZIP archive of descriptor blocks.
struct DescriptorArchiveRef {
  std::string id;                   // named by entries ("desc_archive_" and the archive's number)
  std::string path;                 // path of the archive file
  std::uint32_t formatVersion = 1;  // the archive's format version
  std::uint64_t entryCount = 0;     // ZIP entries in the archive
  std::uint64_t sizeBytes = 0;      // size of the archive file
  std::string sha256;               // SHA-256 of the archive file

  friend bool operator==(const DescriptorArchiveRef&, const DescriptorArchiveRef&) = default;
};

// One image's descriptors. The ZIP values are those the archive writer reported for the entry.
struct DescriptorIndexEntry {
  std::string imageId;                     // the media catalog's image id
  std::uint32_t imageOrdinal = 0;          // the image's ordinal
  std::string archiveId;                   // id of the archive holding the block
  std::string entry;                       // the ZIP entry's name ("img_" + ordinal + ".qvdesc")
  std::uint32_t descriptorCount = 0;       // descriptors (rows) of the block
  std::uint32_t descriptorDim = 0;         // values per descriptor
  std::uint64_t zipLocalHeaderOffset = 0;  // offset of the entry's local header in the archive
  std::uint64_t zipDataOffset = 0;         // offset of the entry's data
  std::uint64_t zipCompressedSize = 0;     // stored size
  std::uint64_t zipUncompressedSize = 0;   // size of the block
  std::uint32_t crc32 = 0;                 // CRC-32 of the entry's data

  friend bool operator==(const DescriptorIndexEntry&, const DescriptorIndexEntry&) = default;
};

struct DescriptorIndex {
  std::uint32_t formatVersion = 1;            // 1
  std::string featureSetId;                   // the id of the feature set the index belongs to
  std::string scalarType = "fp16";            // scalar type of the stored descriptors
  std::uint32_t descriptorDim = 128;          // values per descriptor
  std::vector<DescriptorArchiveRef> archives; // in file order
  std::vector<DescriptorIndexEntry> entries;  // in file order

  friend bool operator==(const DescriptorIndex&, const DescriptorIndex&) = default;
};

}  // namespace halvestra::domain
