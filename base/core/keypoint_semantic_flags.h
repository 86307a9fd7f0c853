#pragma once

// The semantic-flag word of a detected keypoint. Bit 1 never appears without bit 0, and no higher bit is
// defined, so the valid words are 0, 1 and 3.

#include <cstdint>

namespace halvestra::base {

constexpr bool validKeypointSemanticFlags(std::uint32_t flags) noexcept {
  return flags == 0U || flags == 1U || flags == 3U;
}

}  // namespace halvestra::base
