#pragma once

// The semantic-flag word of a detected keypoint, which the people classification of images gives their
// keypoints and the keypoint packs store: bit 0, the keypoint was tested against a people mask; bit 1,
// it lies on a person. Bit 1 never appears without bit 0, and no higher bit is defined, so the valid
// words are 0, 1 and 3.

#include <cstdint>

namespace halvestra::base {

// The keypoint was tested against a people mask.
inline constexpr std::uint32_t kKeypointPersonClassified = 1U;
// Its centre pixel is a person pixel (only together with kKeypointPersonClassified).
inline constexpr std::uint32_t kKeypointPerson = 2U;
// Every defined bit.
inline constexpr std::uint32_t kKnownKeypointSemanticFlags = kKeypointPersonClassified | kKeypointPerson;

constexpr bool validKeypointSemanticFlags(std::uint32_t flags) noexcept {
  return flags == 0U || flags == 1U || flags == 3U;
}

}  // namespace halvestra::base
