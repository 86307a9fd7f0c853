#include "project/project_format/pack_output.h"

#include <algorithm>
#include <array>
#include <limits>
#include <stdexcept>

#include "base/core/file_offset.h"
#include "base/core/rassert.h"

namespace halvestra::format {

namespace {

constexpr std::uint64_t kHeaderSize = sizeof(QuorvineBinaryHeader);

}  // namespace

std::vector<std::uint8_t> startPackBytes(const QuorvineHeaderBytes& header, std::span<const std::uint8_t> index,
                                         std::uint64_t fileSize) {
  RASSERT(fileSize >= kHeaderSize + index.size(), 0xace48bef4c02f966ULL, "pack is shorter than its header and index",
          fileSize);
  std::vector<std::uint8_t> file(fileSize);
  std::copy(header.begin(), header.end(), file.begin());
  std::copy(index.begin(), index.end(), file.begin() + kHeaderSize);
  return file;
}

void writePackBytes(std::ostream& stream, std::span<const std::uint8_t> bytes, const char* failureText) {
  RASSERT(bytes.size() <= static_cast<std::uint64_t>(std::numeric_limits<std::streamsize>::max()),
          0xad55fb6770fcc0f1ULL, "pack write is larger than a stream size", bytes.size());
  if (!bytes.empty()) {
    stream.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  if (!stream) {
    throw std::runtime_error(failureText);
  }
}

std::uint64_t reservePackHeaderAndIndex(std::ostream& stream, std::uint64_t entryCount, std::uint64_t entrySize,
                                        const char* failureText) {
  RASSERT(stream.tellp() == 0, 0xf44a267e0fb50030ULL, "streaming pack needs an empty stream");
  RASSERT(entryCount <= (std::numeric_limits<std::uint64_t>::max() - kHeaderSize) / entrySize, 0x2721454c505a6af8ULL,
          "streaming pack entry count overflows the index size", entryCount, entrySize);
  const std::uint64_t payloadOffset = kHeaderSize + entrySize * entryCount;
  RASSERT(payloadOffset <= base::kMaximumFileOffset, 0x22bdc25fc20725f5ULL,
          "streaming pack index passes the stream offset limit", entryCount, entrySize);
  static constexpr std::array<std::uint8_t, 4096> kZeros{};
  for (std::uint64_t left = payloadOffset; left > 0;) {
    const std::uint64_t chunk = std::min<std::uint64_t>(left, kZeros.size());
    writePackBytes(stream, std::span(kZeros.data(), chunk), failureText);
    left -= chunk;
  }
  return payloadOffset;
}

void patchPackHeaderAndIndex(std::ostream& stream, std::span<const std::uint8_t> header,
                             std::span<const std::uint8_t> index, std::uint64_t endOffset, const char* failureText) {
  stream.seekp(0);
  stream.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
  if (!index.empty()) {
    stream.write(reinterpret_cast<const char*>(index.data()), static_cast<std::streamsize>(index.size()));
  }
  stream.seekp(static_cast<std::streamoff>(endOffset));
  stream.flush();
  if (!stream) {
    throw std::runtime_error(failureText);
  }
}

}  // namespace halvestra::format
