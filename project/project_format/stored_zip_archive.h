#pragma once

// Stored ZIP archives: every entry uncompressed (method 0), no encryption, no data descriptors, no ZIP64,
// one disk. The writer builds a whole archive in memory; the reader indexes the central directory of an
// archive in a file or in memory and hands out entries whole or in chunks, with CRC-32 checks.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace halvestra::format {

namespace detail {
class ZipByteSource;
}  // namespace detail

// The CRC-32 of ZIP and zlib. crc32Update continues a running (not yet complemented) value; crc32 of a
// span is ~crc32Update(0xFFFFFFFF, bytes).
std::uint32_t crc32Update(std::uint32_t running, std::span<const std::uint8_t> bytes);
std::uint32_t crc32(std::span<const std::uint8_t> bytes);

// What a stored archive can hold without the ZIP64 extensions, which readers here refuse: fewer entries
// than the 0xFFFF marker and every size and offset below 0xFFFFFFFF.
inline constexpr std::size_t kMaxZipEntries = 0xFFFE;
inline constexpr std::uint64_t kMaxZipOffset = 0xFFFFFFFEU;
inline constexpr std::size_t kMaxZipNameLength = 0xFFFF;

class StoredZipWriter {
 public:
  // False when the writer is finished, the name is empty, too long or already used, or the archive would
  // pass the limits above; the archive is unchanged then.
  bool addEntry(std::string_view name, std::span<const std::uint8_t> bytes);
  // The complete archive; later addEntry calls return false.
  std::vector<std::uint8_t> finish();

 private:
  struct Entry {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::uint32_t crc32 = 0;
  };

  static void appendCommonHeaderFields(std::vector<std::uint8_t>& out, const Entry& entry);

  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t> names_;
  std::uint64_t localBytes_ = 0;      // local headers, names and data so far
  std::uint64_t directoryBytes_ = 0;  // central directory so far
  bool finished_ = false;
};

struct ZipEntryInfo {
  std::string name;                     // raw bytes
  std::uint64_t localHeaderOffset = 0;  // offset of the local file header
  std::uint64_t dataOffset = 0;         // first byte of the entry's data
  std::uint64_t compressedSize = 0;     // equal to uncompressedSize for stored entries
  std::uint64_t uncompressedSize = 0;   // entry length
  std::uint32_t crc32 = 0;              // as stored in the central directory
  std::uint16_t compressionMethod = 0;  // always 0
};

class ZipArchiveReader {
 public:
  // Called with the chunk's offset within the entry and the chunk; false stops the visit.
  using ChunkVisitor = std::function<bool(std::uint64_t offset, std::span<const std::uint8_t> chunk)>;

  explicit ZipArchiveReader(std::filesystem::path path);
  // The memory must outlive the reader.
  ZipArchiveReader(const std::uint8_t* data, std::size_t size);

  bool valid() const noexcept { return valid_; }
  const std::vector<ZipEntryInfo>& entries() const noexcept { return entries_; }
  // Archive bytes read while opening a file archive.
  std::uint64_t bytesRead() const noexcept { return bytesRead_; }
  // The reason of the last failed read.
  const std::string& lastError() const noexcept { return lastError_; }

  // The last entry of that name.
  std::optional<ZipEntryInfo> findEntry(std::string_view name) const;
  std::optional<std::vector<std::uint8_t>> readEntry(std::string_view name);
  // Streams the entry in chunks of at most 64 KiB and always checks its CRC-32 at the end.
  bool visitEntry(std::string_view name, const ChunkVisitor& visitor, std::uint64_t* bytesCounter = nullptr);

  // Eight upper-case hexadecimal digits.
  static std::string hex8(std::uint32_t value);

  bool verifyCrc32 = false;  // readEntry compares the CRC-32 of the bytes it read

 private:
  void parse(detail::ZipByteSource& source);
  std::string sourceName() const;

  std::uint64_t bytesRead_ = 0;
  bool valid_ = false;
  std::filesystem::path path_;
  std::vector<std::uint8_t> directory_;
  const std::uint8_t* base_ = nullptr;
  std::uint64_t length_ = 0;
  std::vector<ZipEntryInfo> entries_;
  std::unordered_map<std::string, std::size_t> byName_;
  std::string lastError_;
};

}  // namespace halvestra::format
