#pragma once

// Tokens and numbers of the interchange text files (COLMAP text models, Bundler files), read in the
// classic syntax whatever the process locale (they are written with the manifest layer's manifestReal,
// "%.17g", and manifestInteger):
//   - tokens are separated by the classic white space: space, tab, line feed, vertical tab, form feed,
//     carriage return;
//   - an unsigned field is decimal digits only, without sign, and must fit its type;
//   - a real is an optional sign, then decimal digits with an optional full stop and exponent (no
//     "inf", "nan" or hexadecimal) that does not overflow: a parsed real is always finite.

#include <charconv>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace halvestra::format {

constexpr bool isClassicSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The text without leading and trailing space, tab, carriage return and line feed (other white space
// stays): a line of a text file, whichever line ends it used.
std::string_view trimLineBlanks(std::string_view text);

// The tokens of a text, one after another.
class TextTokens {
 public:
  explicit TextTokens(std::string_view text) : rest_(text) {}

  // The next token; no value when only white space is left.
  std::optional<std::string_view> next();
  // What follows the last token taken (with its leading white space).
  std::string_view rest() const { return rest_; }
  // Only white space is left.
  bool exhausted();

 private:
  std::string_view rest_;
};

template <std::unsigned_integral T>
std::optional<T> parseUnsignedToken(std::string_view token) {
  if (token.empty() || token.front() < '0' || token.front() > '9') {
    return std::nullopt;
  }
  T value = 0;
  const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value, 10);
  if (error != std::errc() || end != token.data() + token.size()) {
    return std::nullopt;
  }
  return value;
}

std::optional<double> parseRealToken(std::string_view token);

}  // namespace halvestra::format
