#pragma once

#include <cstdint>

namespace halvestra::domain {

// One detected keypoint. The packs store the ten 4-byte fields in exactly this order.
struct KeypointRecord {
  float x = 0.0F;                   // column in pixels
  float y = 0.0F;                   // row in pixels
  float scale = 0.0F;               // detection scale
  float orientation = 0.0F;         // dominant orientation
  float response = 0.0F;            // detector response
  float robustR = 0.0F;             // robust colour, red, in [0, 1]
  float robustG = 0.0F;             // robust colour, green, in [0, 1]
  float robustB = 0.0F;             // robust colour, blue, in [0, 1]
  std::uint32_t auxiliary = 0;      // a word the packs carry unchanged and never check
  std::uint32_t semanticFlags = 0;  // 0, 1 or 3 (see base::validKeypointSemanticFlags)
};
static_assert(sizeof(KeypointRecord) == 40);

}  // namespace halvestra::domain
