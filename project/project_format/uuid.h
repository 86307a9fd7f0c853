#pragma once

// The 128-bit identifier of a project and its 8-4-4-4-12 text form.

#include <cstdint>
#include <string>
#include <string_view>

namespace halvestra::format {

struct Uuid {
  std::uint64_t high = 0;  // the first 16 hexadecimal digits of the text
  std::uint64_t low = 0;   // the last 16 hexadecimal digits of the text

  bool isNil() const noexcept { return high == 0 && low == 0; }
  friend bool operator==(const Uuid&, const Uuid&) = default;
};

// 36 characters, lower-case hexadecimal digits, dashes at positions 8, 13, 18 and 23.
std::string formatUuid(const Uuid& uuid);

// The value of a well-formed text (either letter case); the nil UUID for anything else.
Uuid parseUuid(std::string_view text);

}  // namespace halvestra::format
