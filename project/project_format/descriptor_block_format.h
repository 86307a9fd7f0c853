#pragma once

// The descriptor block ("QVDESC"): the descriptors of one image as one entry of a stored ZIP archive of
// descriptor blocks. All integers little-endian:
//
//   0  magic "QVDESC" and two zero bytes     24  element code, 1
//   8  block format version (u16), 1        28  layout code, 1
//  10  reserved (u16), written 0, not read  32  payload offset (u64), 48; not read
//  12  image ordinal (u32)                  40  payload size (u64), rows × dimension × 2
//  16  rows, the descriptor count (u32)     48  rows × dimension half-precision bit patterns (u16),
//  20  descriptor dimension (u32)               descriptor after descriptor

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace halvestra::format {

inline constexpr std::array<std::uint8_t, 8> kDescriptorBlockMagic = {'Q', 'V', 'D', 'E', 'S', 'C', 0, 0};
inline constexpr std::size_t kDescriptorBlockHeaderSize = 48;
inline constexpr std::uint16_t kDescriptorBlockFormatVersion = 1;
inline constexpr std::uint32_t kDescriptorBlockElementCode = 1;  // half-precision values
inline constexpr std::uint32_t kDescriptorBlockLayoutCode = 1;   // row after row

struct DecodedDescriptorBlock {
  std::uint32_t imageOrdinal = 0;    // the image the descriptors belong to
  std::uint32_t rowCount = 0;        // descriptors
  std::uint32_t descriptorDim = 0;   // values per descriptor
  std::vector<std::uint16_t> values; // rowCount × descriptorDim half-precision bit patterns

  friend bool operator==(const DecodedDescriptorBlock&, const DecodedDescriptorBlock&) = default;
};

// The block of rowCount descriptors of descriptorDim values each; `values` must hold exactly
// rowCount × descriptorDim values (an assertion otherwise).
std::vector<std::uint8_t> encodeDescriptorBlob(std::uint32_t imageOrdinal, std::span<const std::uint16_t> values,
                                               std::uint32_t rowCount, std::uint32_t descriptorDim);

// The block's content; nothing unless the bytes hold the 48-byte header with the magic, version 1,
// element and layout codes 1, a payload size of exactly rows × dimension × 2 with rows × dimension
// below 2^32, and that many payload bytes after the header. Bytes after the payload are ignored.
std::optional<DecodedDescriptorBlock> decodeDescriptorBlob(std::span<const std::uint8_t> bytes);

}  // namespace halvestra::format
