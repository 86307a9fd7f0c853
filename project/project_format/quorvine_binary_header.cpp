#include "project/project_format/quorvine_binary_header.h"

#include <cstring>

namespace halvestra::format {

QuorvineBinaryHeader makeQuorvineBinaryHeader(const PackMagic& magic, std::uint16_t version, std::uint32_t packValue,
                                              std::uint64_t fileSize, PackRegion index, PackRegion payload) noexcept {
  QuorvineBinaryHeader header;
  header.magic = magic;
  header.version = version;
  header.packValue = packValue;
  header.fileSize = fileSize;
  header.payloadOffset = payload.offset;
  header.payloadSize = payload.size;
  header.indexOffset = index.offset;
  header.indexSize = index.size;
  return header;
}

QuorvineHeaderBytes encodeQuorvineBinaryHeader(const QuorvineBinaryHeader& header) noexcept {
  // The struct is packed in file order and the host is little-endian (pack_bytes.h), so its bytes are
  // the file's bytes.
  QuorvineHeaderBytes bytes{};
  std::memcpy(bytes.data(), &header, bytes.size());
  return bytes;
}

QuorvineBinaryHeader decodeQuorvineBinaryHeader(std::span<const std::uint8_t> bytes) noexcept {
  QuorvineBinaryHeader header;
  std::memcpy(&header, bytes.data(), sizeof(header));
  return header;
}

std::optional<QuorvineBinaryHeader> checkQuorvineBinaryHeader(std::span<const std::uint8_t> headerBytes,
                                                              std::uint64_t fileLength,
                                                              const QuorvineHeaderRules& rules) noexcept {
  if (fileLength < sizeof(QuorvineBinaryHeader) || headerBytes.size() < sizeof(QuorvineBinaryHeader)) {
    return std::nullopt;
  }
  const QuorvineBinaryHeader header = decodeQuorvineBinaryHeader(headerBytes);
  const bool headerSizeOk =
      rules.exactHeaderSize ? header.headerSize == kPackHeaderSize : header.headerSize >= kPackHeaderSize;
  if (header.magic != rules.magic || header.version < rules.minVersion || header.version > rules.maxVersion ||
      header.byteOrder != kPackByteOrder || !headerSizeOk || header.fileSize != fileLength) {
    return std::nullopt;
  }
  return header;
}

bool hasPackMagicPrefix(std::span<const std::uint8_t> fileStart, std::uint64_t fileLength,
                        const PackMagic& magic) noexcept {
  const std::size_t length = ::strnlen(magic.data(), magic.size());
  if (fileLength < sizeof(QuorvineBinaryHeader) || fileStart.size() < length) {
    return false;
  }
  return std::memcmp(fileStart.data(), magic.data(), length) == 0;
}

}  // namespace halvestra::format
