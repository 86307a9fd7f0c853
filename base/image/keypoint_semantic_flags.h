#pragma once

// The semantic-flag word of a detected keypoint, which the people classification of images gives their
// keypoints and the keypoint packs store: bit 0, the keypoint was tested against a people mask; bit 1,
// it lies on a person. Bit 1 never appears without bit 0, and no higher bit is defined, so the valid
// words are 0, 1 and 3.

#include <cstdint>

namespace halvestra::base {

constexpr bool validKeypointSemanticFlags(std::uint32_t flags) noexcept {
  return flags == 0U || flags == 1U || flags == 3U;
}

}  // namespace halvestra::base
