#pragma once

// Numbers as the C format "%f" writes them (fixed notation, six decimals): the form in which the names
// of losses and factors print their parameters.

#include <cstdio>
#include <string>

namespace halvestra::algorithms::sfm::ba {

inline std::string fixedSixDecimals(double value) {
  char text[64];
  std::snprintf(text, sizeof(text), "%f", value);
  return text;
}

}  // namespace halvestra::algorithms::sfm::ba
