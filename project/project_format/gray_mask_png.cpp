#include "project/project_format/gray_mask_png.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace halvestra::format {

namespace {

constexpr std::array<std::uint8_t, 8> kPngSignature = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr std::size_t kMinimumBytes = 33;  // signature, IHDR chunk
constexpr std::size_t kChunkHeadBytes = 8;
constexpr std::size_t kChunkCrcBytes = 4;

std::uint32_t readU32BigEndian(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return (static_cast<std::uint32_t>(bytes[offset]) << 24U) | (static_cast<std::uint32_t>(bytes[offset + 1]) << 16U) |
         (static_cast<std::uint32_t>(bytes[offset + 2]) << 8U) | static_cast<std::uint32_t>(bytes[offset + 3]);
}

bool chunkTypeIs(std::span<const std::uint8_t> bytes, std::size_t offset, std::string_view type) {
  return std::equal(type.begin(), type.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                    [](char expected, std::uint8_t actual) { return static_cast<std::uint8_t>(expected) == actual; });
}

}  // namespace

std::optional<GrayMaskPngSize> inspectGrayMaskPng(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kMinimumBytes || !std::equal(kPngSignature.begin(), kPngSignature.end(), bytes.begin())) {
    return std::nullopt;
  }
  if (readU32BigEndian(bytes, 8) != 13U || !chunkTypeIs(bytes, 12, "IHDR")) {
    return std::nullopt;
  }
  const GrayMaskPngSize size{readU32BigEndian(bytes, 16), readU32BigEndian(bytes, 20)};
  const bool grayHeader = size.width != 0U && size.height != 0U && bytes[24] == 8U && bytes[25] == 0U &&
                          bytes[26] == 0U && bytes[27] == 0U && bytes[28] == 0U;
  if (!grayHeader) {
    return std::nullopt;
  }

  bool sawImageData = false;
  std::size_t offset = kPngSignature.size();
  while (true) {
    const std::size_t remaining = bytes.size() - offset;
    if (remaining < kChunkHeadBytes + kChunkCrcBytes) {
      return std::nullopt;
    }
    const std::uint64_t length = readU32BigEndian(bytes, offset);
    if (length + kChunkCrcBytes > remaining - kChunkHeadBytes) {
      return std::nullopt;
    }
    const std::size_t next = offset + kChunkHeadBytes + static_cast<std::size_t>(length) + kChunkCrcBytes;
    if (chunkTypeIs(bytes, offset + 4, "IDAT")) {
      sawImageData = true;
    } else if (chunkTypeIs(bytes, offset + 4, "IEND")) {
      if (length != 0U || next != bytes.size()) {
        return std::nullopt;
      }
      break;
    }
    offset = next;
  }
  if (!sawImageData) {
    return std::nullopt;
  }
  return size;
}

}  // namespace halvestra::format
