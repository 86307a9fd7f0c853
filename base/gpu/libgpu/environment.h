#pragma once

// The GPU layer's HALVESTRA_ switches are on only when their value is exactly "1" ("true", "1 " and
// an empty value are off). They are read at every call unless a caller keeps the answer.

#include <cstdlib>
#include <cstring>

namespace gpu {

inline bool isSwitchOn(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && std::strcmp(value, "1") == 0;
}

}  // namespace gpu
