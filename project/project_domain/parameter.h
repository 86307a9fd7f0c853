#pragma once

#include <string>

namespace halvestra::domain {

// One named setting of a processing run as a product's manifest records it (depth maps, point clouds,
// splat history entries). Within one list keys are unique and not empty.
struct Parameter {
  std::string key;    // the setting's name
  std::string value;  // its value as text; may be empty

  friend bool operator==(const Parameter&, const Parameter&) = default;
};

}  // namespace halvestra::domain
