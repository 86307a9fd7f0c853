#pragma once

#include <algorithm>
#include <string_view>

namespace halvestra::domain {

// Whether the text is a SHA-256 digest in its stored form: exactly 64 characters from 0-9 and a-f.
inline bool isSha256DigestText(std::string_view text) noexcept {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace halvestra::domain
