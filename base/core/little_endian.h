#pragma once

// Little-endian values at arbitrary byte positions: the byte order of every binary file the system
// writes. Values are copied byte-wise, never read through a cast pointer, so unaligned and packed
// fields are fine. The supported hosts are little-endian, so a copy is the whole conversion.
//
//   const auto count = loadLe<std::uint32_t>(bytes + 4);
//   storeLe(record + 40, offset);
//   appendLe(out, std::uint16_t{42});

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

namespace halvestra::base {

static_assert(std::endian::native == std::endian::little, "binary files assume a little-endian host");

template <class T>
requires std::is_trivially_copyable_v<T> T loadLe(const std::uint8_t* bytes)
noexcept {
  T value;
  std::memcpy(&value, bytes, sizeof(T));
  return value;
}

template <class T>
requires std::is_trivially_copyable_v<T>
void storeLe(std::uint8_t* bytes, const T& value) noexcept { std::memcpy(bytes, &value, sizeof(T)); }

// Appends the value's sizeof(T) bytes, least significant first.
template <class T>
requires std::is_trivially_copyable_v<T>
void appendLe(std::vector<std::uint8_t>& bytes, const T& value) {
  const std::size_t at = bytes.size();
  bytes.resize(at + sizeof(T));
  std::memcpy(bytes.data() + at, &value, sizeof(T));
}

}  // namespace halvestra::base
