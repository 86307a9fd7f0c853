#pragma once

// The 128-byte header that starts every binary pack of a project. It names the pack kind and version,
// records the byte order and the file length, and locates the pack's index and payload regions.
//
//   offset  width  field
//        0      8  magic           6 or 7 ASCII characters, NUL-padded to 8
//        8      2  version
//       10      2  reservedWord    0
//       12      2  byteOrder       0x0102 (bytes 02 01)
//       14      2  headerSize      128
//       16      4  packValue       meaning depends on the pack kind
//       20      8  fileSize        length of the whole file
//       28      8  payloadOffset   absolute
//       36      8  payloadSize
//       44      8  indexOffset     absolute
//       52      8  indexSize
//       60     68  reservedTail    0
//
// All numbers are little-endian; a region a pack does not have is recorded as offset 0, size 0.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace halvestra::format {

using PackMagic = std::array<char, 8>;

// The magic of a pack kind: the characters followed by NUL bytes up to 8.
consteval PackMagic makePackMagic(std::string_view text) {
  PackMagic magic{};
  for (std::size_t i = 0; i < text.size() && i < magic.size(); ++i) {
    magic[i] = text[i];
  }
  return magic;
}

inline constexpr PackMagic kKeypointPackMagic = makePackMagic("QVKPTPK");
inline constexpr PackMagic kMatchPackMagic = makePackMagic("QVMATPK");
inline constexpr PackMagic kPoints3DPackMagic = makePackMagic("QV3DPTS");
inline constexpr PackMagic kTrackPackMagic = makePackMagic("QVTRKPK");
inline constexpr PackMagic kGaussianPackMagic = makePackMagic("QVGAUSS");
inline constexpr PackMagic kDeletedMaskPackMagic = makePackMagic("QVMASK");
inline constexpr PackMagic kCompactCoordinatePackMagic = makePackMagic("QVKPCMP");

inline constexpr std::uint16_t kPackByteOrder = 0x0102;
inline constexpr std::uint16_t kPackHeaderSize = 128;

#pragma pack(push, 1)
struct QuorvineBinaryHeader {
  PackMagic magic{};                            // pack kind
  std::uint16_t version = 0;                    // format version of the pack kind
  std::uint16_t reservedWord = 0;               // always 0
  std::uint16_t byteOrder = kPackByteOrder;     // 0x0102 in the file's byte order
  std::uint16_t headerSize = kPackHeaderSize;   // 128
  std::uint32_t packValue = 0;                  // kind-specific value, 0 where the kind has none
  std::uint64_t fileSize = 0;                   // length of the whole file, header included
  std::uint64_t payloadOffset = 0;              // absolute offset of the payload region
  std::uint64_t payloadSize = 0;                // payload length in bytes
  std::uint64_t indexOffset = 0;                // absolute offset of the index region
  std::uint64_t indexSize = 0;                  // index length in bytes
  std::array<std::uint8_t, 68> reservedTail{};  // all 0
};
#pragma pack(pop)
static_assert(sizeof(QuorvineBinaryHeader) == 128);
static_assert(offsetof(QuorvineBinaryHeader, fileSize) == 20);
static_assert(offsetof(QuorvineBinaryHeader, indexSize) == 52);
static_assert(offsetof(QuorvineBinaryHeader, reservedTail) == 60);

using QuorvineHeaderBytes = std::array<std::uint8_t, sizeof(QuorvineBinaryHeader)>;

// A region of a pack: absolute offset and length in bytes.
struct PackRegion {
  std::uint64_t offset = 0;  // absolute offset from the start of the file
  std::uint64_t size = 0;    // length in bytes
};

// The header a writer stores: magic, version, byte order, header size 128, the pack value, the file
// size and the two regions; the reserved word and tail stay zero.
QuorvineBinaryHeader makeQuorvineBinaryHeader(const PackMagic& magic, std::uint16_t version, std::uint32_t packValue,
                                              std::uint64_t fileSize, PackRegion index, PackRegion payload) noexcept;

QuorvineHeaderBytes encodeQuorvineBinaryHeader(const QuorvineBinaryHeader& header) noexcept;

// Decodes the first 128 bytes of `bytes`, which must hold at least that many.
QuorvineBinaryHeader decodeQuorvineBinaryHeader(std::span<const std::uint8_t> bytes) noexcept;

// What a reader accepts of the common header fields.
struct QuorvineHeaderRules {
  PackMagic magic{};             // all 8 bytes must match, NUL padding included
  std::uint16_t minVersion = 1;  // lowest accepted version
  std::uint16_t maxVersion = 1;  // highest accepted version
  bool exactHeaderSize = true;   // true: headerSize must be 128; false: at least 128
};

// The checks every reader makes before it trusts a pack: at least 128 bytes of file and header, the
// magic, a version in range, the byte order, the header-size rule and a fileSize equal to the file's
// length. Region and pack-specific checks are the reader's own. No value for an unacceptable header.
std::optional<QuorvineBinaryHeader> checkQuorvineBinaryHeader(std::span<const std::uint8_t> headerBytes,
                                                              std::uint64_t fileLength,
                                                              const QuorvineHeaderRules& rules) noexcept;

// True when [offset, offset + size) lies inside a file of fileSize bytes; never forms offset + size.
constexpr bool regionInsideFile(std::uint64_t offset, std::uint64_t size, std::uint64_t fileSize) noexcept {
  return offset <= fileSize && size <= fileSize - offset;
}

// The weak kind test of file checks that do not read a pack: the file is at least 128 bytes long and
// starts with the magic's characters (7, or 6 for "QVMASK"); padding and the rest are not examined.
bool hasPackMagicPrefix(std::span<const std::uint8_t> fileStart, std::uint64_t fileLength,
                        const PackMagic& magic) noexcept;

}  // namespace halvestra::format
