#pragma once

#include <cstdint>

namespace halvestra::domain {

// One sparse point of an alignment; a default point lies at the origin, is black, valid and kept.
struct Point3D {
  float x = 0.0F;        // position
  float y = 0.0F;        // position
  float z = 0.0F;        // position
  std::uint8_t r = 0;    // colour, red
  std::uint8_t g = 0;    // colour, green
  std::uint8_t b = 0;    // colour, blue
  bool valid = true;     // false for a point that failed its checks
  bool deleted = false;  // set from the point deletion mask
};

}  // namespace halvestra::domain
