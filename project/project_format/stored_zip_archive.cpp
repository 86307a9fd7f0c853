#include "project/project_format/stored_zip_archive.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include "base/core/file_offset.h"
#include "project/project_format/pack_bytes.h"

namespace halvestra::format {

namespace {

constexpr std::uint32_t kLocalHeaderSignature = 0x04034B50;
constexpr std::uint32_t kCentralHeaderSignature = 0x02014B50;
constexpr std::uint32_t kEndRecordSignature = 0x06054B50;
constexpr std::uint64_t kLocalHeaderSize = 30;
constexpr std::uint64_t kCentralHeaderSize = 46;
constexpr std::uint64_t kEndRecordSize = 22;
constexpr std::uint64_t kMaxEndRecordDistance = kEndRecordSize + 0xFFFF;  // the record and the longest comment
constexpr std::uint16_t kVersion = 20;
constexpr std::uint16_t kZip64Count = 0xFFFF;
constexpr std::uint32_t kZip64Value = 0xFFFFFFFF;
constexpr std::size_t kChunkSize = 65536;

template <class T>
void append(std::vector<std::uint8_t>& out, T value) {
  const std::size_t at = out.size();
  out.resize(at + sizeof(T));
  storeLe(out.data() + at, value);
}

std::string inQuotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

}  // namespace

std::uint32_t crc32Update(std::uint32_t running, std::span<const std::uint8_t> bytes) {
  // zlib keeps the complemented form between calls.
  return ~static_cast<std::uint32_t>(::crc32_z(~running & 0xFFFFFFFFUL, bytes.data(), bytes.size()));
}

std::uint32_t crc32(std::span<const std::uint8_t> bytes) { return ~crc32Update(0xFFFFFFFFU, bytes); }

// ---------------------------------------------------------------------------------------------------
// Writer

bool StoredZipWriter::addEntry(std::string_view name, std::span<const std::uint8_t> bytes) {
  if (finished_ || name.empty() || name.size() > kMaxZipNameLength || names_.count(std::string(name)) != 0 ||
      entries_.size() >= kMaxZipEntries) {
    return false;
  }
  // Every offset and size the archive will record must stay below the ZIP64 marker.
  const std::uint64_t local = kLocalHeaderSize + name.size() + bytes.size();
  const std::uint64_t central = kCentralHeaderSize + name.size();
  if (bytes.size() > kMaxZipOffset || local > kMaxZipOffset - localBytes_ ||
      central > kMaxZipOffset - directoryBytes_) {
    return false;
  }
  names_.emplace(name, entries_.size());
  entries_.push_back({std::string(name), std::vector<std::uint8_t>(bytes.begin(), bytes.end()), crc32(bytes)});
  localBytes_ += local;
  directoryBytes_ += central;
  return true;
}

// The fields that local and central headers share, from the flags to the extra field length.
void StoredZipWriter::appendCommonHeaderFields(std::vector<std::uint8_t>& out, const Entry& entry) {
  const auto size = static_cast<std::uint32_t>(entry.bytes.size());
  append<std::uint16_t>(out, 0);  // flags
  append<std::uint16_t>(out, 0);  // method: stored
  append<std::uint16_t>(out, 0);  // time
  append<std::uint16_t>(out, 0);  // date
  append<std::uint32_t>(out, entry.crc32);
  append<std::uint32_t>(out, size);  // compressed size
  append<std::uint32_t>(out, size);  // uncompressed size
  append<std::uint16_t>(out, static_cast<std::uint16_t>(entry.name.size()));
  append<std::uint16_t>(out, 0);  // extra field length
}

std::vector<std::uint8_t> StoredZipWriter::finish() {
  finished_ = true;
  std::vector<std::uint8_t> out;
  out.reserve(std::max<std::uint64_t>(1U << 20U, localBytes_ + directoryBytes_ + kEndRecordSize));
  std::vector<std::uint32_t> localOffsets;
  for (const Entry& entry : entries_) {
    localOffsets.push_back(static_cast<std::uint32_t>(out.size()));
    append<std::uint32_t>(out, kLocalHeaderSignature);
    append<std::uint16_t>(out, kVersion);
    appendCommonHeaderFields(out, entry);
    out.insert(out.end(), entry.name.begin(), entry.name.end());
    out.insert(out.end(), entry.bytes.begin(), entry.bytes.end());
  }
  const auto directoryOffset = static_cast<std::uint32_t>(out.size());
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const Entry& entry = entries_[i];
    append<std::uint32_t>(out, kCentralHeaderSignature);
    append<std::uint16_t>(out, kVersion);  // made by
    append<std::uint16_t>(out, kVersion);  // needed to extract
    appendCommonHeaderFields(out, entry);
    append<std::uint16_t>(out, 0);  // comment length
    append<std::uint16_t>(out, 0);  // disk number start
    append<std::uint16_t>(out, 0);  // internal attributes
    append<std::uint32_t>(out, 0);  // external attributes
    append<std::uint32_t>(out, localOffsets[i]);
    out.insert(out.end(), entry.name.begin(), entry.name.end());
  }
  const auto directorySize = static_cast<std::uint32_t>(out.size() - directoryOffset);
  append<std::uint32_t>(out, kEndRecordSignature);
  append<std::uint16_t>(out, 0);  // this disk
  append<std::uint16_t>(out, 0);  // disk with the directory
  append<std::uint16_t>(out, static_cast<std::uint16_t>(entries_.size()));
  append<std::uint16_t>(out, static_cast<std::uint16_t>(entries_.size()));
  append<std::uint32_t>(out, directorySize);
  append<std::uint32_t>(out, directoryOffset);
  append<std::uint16_t>(out, 0);  // comment length
  return out;
}

// ---------------------------------------------------------------------------------------------------
// Reader

// Where the archive bytes come from while the central directory is indexed.
class detail::ZipByteSource {
 public:
  virtual ~ZipByteSource() = default;
  virtual std::uint64_t length() const = 0;
  // Exactly `size` bytes at `offset`, or false.
  virtual bool read(std::uint64_t offset, std::size_t size, std::uint8_t* out) = 0;
  virtual bool inMemory() const = 0;
};

namespace {

class FileSource final : public detail::ZipByteSource {
 public:
  FileSource(const std::filesystem::path& path, std::uint64_t& bytesRead)
      : stream_(path, std::ios::binary | std::ios::ate), bytesRead_(bytesRead) {
    if (stream_) {
      const std::streamoff end = stream_.tellg();
      length_ = end < 0 ? 0 : static_cast<std::uint64_t>(end);
      open_ = end >= 0;
    }
  }
  bool open() const { return open_; }
  std::uint64_t length() const override { return length_; }
  bool read(std::uint64_t offset, std::size_t size, std::uint8_t* out) override {
    if (offset > base::kMaximumFileOffset) {
      return false;
    }
    stream_.clear();
    if (!stream_.seekg(static_cast<std::streamoff>(offset))) {
      return false;
    }
    stream_.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(size));
    bytesRead_ += static_cast<std::uint64_t>(stream_.gcount());
    return stream_.gcount() == static_cast<std::streamsize>(size);
  }
  bool inMemory() const override { return false; }

 private:
  std::ifstream stream_;
  std::uint64_t& bytesRead_;
  std::uint64_t length_ = 0;
  bool open_ = false;
};

class MemorySource final : public detail::ZipByteSource {
 public:
  MemorySource(const std::uint8_t* data, std::uint64_t size) : data_(data), size_(size) {}
  std::uint64_t length() const override { return size_; }
  bool read(std::uint64_t offset, std::size_t size, std::uint8_t* out) override {
    if (offset > size_ || size > size_ - offset) {
      return false;
    }
    if (size != 0) {
      std::memcpy(out, data_ + offset, size);
    }
    return true;
  }
  bool inMemory() const override { return true; }

 private:
  const std::uint8_t* data_;
  std::uint64_t size_;
};

}  // namespace

ZipArchiveReader::ZipArchiveReader(std::filesystem::path path) : path_(std::move(path)) {
  FileSource source(path_, bytesRead_);
  if (source.open()) {
    parse(source);
  }
}

ZipArchiveReader::ZipArchiveReader(const std::uint8_t* data, std::size_t size)
    : base_(data), length_(data == nullptr ? 0 : size) {
  MemorySource source(base_, length_);
  parse(source);
}

void ZipArchiveReader::parse(detail::ZipByteSource& source) {
  const std::uint64_t length = source.length();
  if (length < kEndRecordSize) {
    return;
  }
  const std::uint64_t tailSize = std::min(length, kMaxEndRecordDistance);
  std::vector<std::uint8_t> tail(tailSize);
  if (!source.read(length - tailSize, tail.size(), tail.data())) {
    return;
  }
  std::optional<std::size_t> end;
  for (std::size_t at = tail.size() - kEndRecordSize + 1; at-- > 0;) {
    if (loadLe<std::uint32_t>(tail.data() + at) == kEndRecordSignature) {
      end = at;
      break;
    }
  }
  if (!end) {
    return;
  }
  const std::uint8_t* record = tail.data() + *end;
  const auto entriesOnDisk = loadLe<std::uint16_t>(record + 8);
  const auto totalEntries = loadLe<std::uint16_t>(record + 10);
  const std::uint64_t directorySize = loadLe<std::uint32_t>(record + 12);
  const std::uint64_t directoryOffset = loadLe<std::uint32_t>(record + 16);
  if (directoryOffset + directorySize > length || entriesOnDisk == kZip64Count || totalEntries == kZip64Count ||
      directorySize == kZip64Value || directoryOffset == kZip64Value) {
    return;
  }
  std::vector<std::uint8_t> directory(directorySize);
  if (!source.read(directoryOffset, directory.size(), directory.data())) {
    return;
  }

  std::vector<ZipEntryInfo> entries;
  std::unordered_map<std::string, std::size_t> byName;
  std::uint64_t position = 0;
  for (std::uint32_t i = 0; i < totalEntries; ++i) {
    if (position > directorySize || directorySize - position < kCentralHeaderSize) {
      return;
    }
    const std::uint8_t* header = directory.data() + position;
    if (loadLe<std::uint32_t>(header) != kCentralHeaderSignature) {
      return;
    }
    const auto flags = loadLe<std::uint16_t>(header + 8);
    const auto method = loadLe<std::uint16_t>(header + 10);
    const auto crc = loadLe<std::uint32_t>(header + 16);
    const auto compressedSize = loadLe<std::uint32_t>(header + 20);
    const auto uncompressedSize = loadLe<std::uint32_t>(header + 24);
    const std::uint64_t nameLength = loadLe<std::uint16_t>(header + 28);
    const std::uint64_t extraLength = loadLe<std::uint16_t>(header + 30);
    const std::uint64_t commentLength = loadLe<std::uint16_t>(header + 32);
    const std::uint64_t localOffset = loadLe<std::uint32_t>(header + 42);
    if (compressedSize == kZip64Value || uncompressedSize == kZip64Value || localOffset == kZip64Value || method != 0 ||
        (flags & 0x1U) != 0 || (flags & 0x8U) != 0 || nameLength > directorySize - position - kCentralHeaderSize) {
      return;
    }
    if (source.inMemory() && localOffset + kLocalHeaderSize + nameLength + extraLength > length) {
      return;
    }
    std::array<std::uint8_t, kLocalHeaderSize> local{};
    if (!source.read(localOffset, local.size(), local.data()) ||
        loadLe<std::uint32_t>(local.data()) != kLocalHeaderSignature || compressedSize != uncompressedSize) {
      return;
    }
    const std::uint64_t dataOffset = localOffset + kLocalHeaderSize + loadLe<std::uint16_t>(local.data() + 26) +
                                     loadLe<std::uint16_t>(local.data() + 28);
    if (dataOffset + compressedSize > length) {
      return;
    }
    ZipEntryInfo info;
    info.name.assign(reinterpret_cast<const char*>(header + kCentralHeaderSize), nameLength);
    info.localHeaderOffset = localOffset;
    info.dataOffset = dataOffset;
    info.compressedSize = compressedSize;
    info.uncompressedSize = uncompressedSize;
    info.crc32 = crc;
    byName.insert_or_assign(info.name, entries.size());
    entries.push_back(std::move(info));
    position += kCentralHeaderSize + nameLength + extraLength + commentLength;
  }
  if (!source.inMemory()) {
    directory_ = std::move(directory);
  }
  entries_ = std::move(entries);
  byName_ = std::move(byName);
  valid_ = true;
}

std::string ZipArchiveReader::sourceName() const {
  return base_ != nullptr || path_.empty() ? "<memory>" : path_.string();
}

std::string ZipArchiveReader::hex8(std::uint32_t value) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text(8, '0');
  for (std::size_t i = 0; i < 8; ++i) {
    text[7 - i] = kDigits[(value >> (4 * i)) & 0xFU];
  }
  return text;
}

std::optional<ZipEntryInfo> ZipArchiveReader::findEntry(std::string_view name) const {
  if (!valid_) {
    return std::nullopt;
  }
  const auto found = byName_.find(std::string(name));
  if (found == byName_.end()) {
    return std::nullopt;
  }
  return entries_[found->second];
}

std::optional<std::vector<std::uint8_t>> ZipArchiveReader::readEntry(std::string_view name) {
  lastError_.clear();
  const auto fail = [this](std::string message) {
    lastError_ = std::move(message);
    return std::nullopt;
  };
  if (!valid_) {
    return fail("invalid archive: parse failed or unsupported features");
  }
  const auto entry = findEntry(name);
  if (!entry) {
    return fail("entry not found: " + inQuotes(name));
  }
  const std::uint64_t size = entry->compressedSize;
  std::vector<std::uint8_t> bytes;
  if (path_.empty()) {
    if (entry->dataOffset > length_ || size > length_ - entry->dataOffset) {
      return fail("out-of-bounds read for entry " + inQuotes(name) + ": offset " + std::to_string(entry->dataOffset) +
                  " + size " + std::to_string(size) + " exceeds buffer size " + std::to_string(length_));
    }
    bytes.assign(base_ + entry->dataOffset, base_ + entry->dataOffset + size);
  } else {
    std::ifstream stream(path_, std::ios::binary);
    if (!stream) {
      return fail("failed to open archive: " + inQuotes(sourceName()) + " for entry " + inQuotes(name));
    }
    if (!stream.seekg(static_cast<std::streamoff>(entry->dataOffset))) {
      return fail("seek failed for entry " + inQuotes(name) + " at offset " + std::to_string(entry->dataOffset) +
                  " in " + inQuotes(sourceName()));
    }
    bytes.resize(size);
    stream.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
    if (stream.gcount() != static_cast<std::streamsize>(size)) {
      return fail("read failed for entry " + inQuotes(name) + " expected " + std::to_string(size) + " bytes from " +
                  inQuotes(sourceName()));
    }
  }
  if (verifyCrc32) {
    const std::uint32_t actual = crc32(bytes);
    if (actual != entry->crc32) {
      return fail("CRC32 mismatch for entry " + inQuotes(name) + ": expected 0x" + hex8(entry->crc32) + " actual 0x" +
                  hex8(actual) + " in " + sourceName());
    }
  }
  return bytes;
}

bool ZipArchiveReader::visitEntry(std::string_view name, const ChunkVisitor& visitor, std::uint64_t* bytesCounter) {
  lastError_.clear();
  if (bytesCounter != nullptr) {
    *bytesCounter = 0;
  }
  const auto fail = [this](const char* message) {
    lastError_ = message;
    return false;
  };
  const auto entry = findEntry(name);
  if (!entry || !visitor) {
    return fail("invalid archive, entry or visitor");
  }
  if (entry->compressedSize != entry->uncompressedSize || entry->compressionMethod != 0 ||
      entry->dataOffset > base::kMaximumFileOffset) {
    return fail("unsupported entry layout");
  }
  const std::uint64_t size = entry->compressedSize;
  std::ifstream stream;
  std::vector<std::uint8_t> buffer;
  if (path_.empty()) {
    if (entry->dataOffset > length_ || size > length_ - entry->dataOffset) {
      return fail("entry memory bounds changed");
    }
  } else {
    stream.open(path_, std::ios::binary);
    if (!stream) {
      return fail("cannot open entry archive");
    }
    if (!stream.seekg(static_cast<std::streamoff>(entry->dataOffset))) {
      return fail("cannot seek entry archive");
    }
    buffer.resize(std::min<std::uint64_t>(size, kChunkSize));
  }
  std::uint32_t running = 0xFFFFFFFFU;
  for (std::uint64_t offset = 0; offset < size;) {
    const std::size_t length = std::min<std::uint64_t>(kChunkSize, size - offset);
    std::span<const std::uint8_t> chunk;
    if (path_.empty()) {
      chunk = std::span(base_ + entry->dataOffset + offset, length);
    } else {
      stream.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(length));
      if (stream.gcount() != static_cast<std::streamsize>(length)) {
        return fail("truncated entry payload");
      }
      if (bytesCounter != nullptr) {
        *bytesCounter += length;
      }
      chunk = std::span<const std::uint8_t>(buffer.data(), length);
    }
    running = crc32Update(running, chunk);
    if (!visitor(offset, chunk)) {
      return fail("entry visitor rejected payload");
    }
    offset += length;
  }
  if (~running != entry->crc32) {
    return fail("entry CRC32 mismatch");
  }
  return true;
}

}  // namespace halvestra::format
