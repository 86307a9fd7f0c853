#include "project/project_format/uuid.h"

#include <array>

namespace halvestra::format {

namespace {

constexpr std::array<std::size_t, 4> kDashes = {8, 13, 18, 23};

int hexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

}  // namespace

std::string formatUuid(const Uuid& uuid) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(36, '-');
  std::size_t nibble = 0;
  std::size_t dash = 0;
  for (std::size_t position = 0; position < text.size(); ++position) {
    if (dash < kDashes.size() && position == kDashes[dash]) {
      ++dash;
      continue;
    }
    const std::uint64_t half = nibble < 16 ? uuid.high : uuid.low;
    const unsigned shift = 60 - 4 * static_cast<unsigned>(nibble % 16);
    text[position] = kDigits[(half >> shift) & 0xFU];
    ++nibble;
  }
  return text;
}

Uuid parseUuid(std::string_view text) {
  if (text.size() != 36) {
    return {};
  }
  // The 32 digits in order make up high then low; every one must be a hexadecimal digit, so that a
  // damaged text can never pass for a different, valid identifier.
  Uuid uuid;
  std::size_t nibble = 0;
  std::size_t dash = 0;
  for (std::size_t position = 0; position < text.size(); ++position) {
    if (dash < kDashes.size() && position == kDashes[dash]) {
      if (text[position] != '-') {
        return {};
      }
      ++dash;
      continue;
    }
    const int value = hexValue(text[position]);
    if (value < 0) {
      return {};
    }
    std::uint64_t& half = nibble < 16 ? uuid.high : uuid.low;
    half = (half << 4U) | static_cast<std::uint64_t>(value);
    ++nibble;
  }
  return uuid;
}

}  // namespace halvestra::format
