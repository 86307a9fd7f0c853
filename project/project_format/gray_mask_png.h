#pragma once

// Structural test of ignore-mask PNG bytes, without decoding: a complete 8-bit greyscale,
// non-interlaced PNG with image data and a final IEND. Chunk CRCs are not verified.

#include <cstdint>
#include <optional>
#include <span>

namespace halvestra::format {

struct GrayMaskPngSize {
  std::uint32_t width = 0;   // as stored in IHDR
  std::uint32_t height = 0;  // as stored in IHDR
};

// The stored size when the bytes pass, else no value. Never throws.
std::optional<GrayMaskPngSize> inspectGrayMaskPng(std::span<const std::uint8_t> bytes);

}  // namespace halvestra::format
