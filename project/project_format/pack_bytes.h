#pragma once

// Little-endian values at arbitrary byte positions. Pack records are packed without padding, so their
// multi-byte fields are copied byte-wise, never read through a cast pointer. The packs store
// little-endian data and the supported hosts are little-endian, so a copy is the whole conversion.

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace halvestra::format {

static_assert(std::endian::native == std::endian::little, "binary packs assume a little-endian host");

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

}  // namespace halvestra::format
