#pragma once

// The 64-bit FNV-1a hash that checks decoded blocks of the dense cloud pack and raw tiles of the depth
// map pack. Its start value is 1469598103934665603 (0x14650FB0739D0383), not the usual
// 14695981039346656037; stored packs depend on it.

#include <cstdint>
#include <span>

namespace halvestra::format {

inline constexpr std::uint64_t kPackChecksumBasis = 1469598103934665603ULL;
inline constexpr std::uint64_t kPackChecksumPrime = 1099511628211ULL;

// FNV-1a over the bytes in order: h = (h XOR byte) × prime modulo 2^64, from the basis above.
constexpr std::uint64_t checksum(std::span<const std::uint8_t> bytes) noexcept {
  std::uint64_t hash = kPackChecksumBasis;
  for (const std::uint8_t byte : bytes) {
    hash = (hash ^ byte) * kPackChecksumPrime;
  }
  return hash;
}

}  // namespace halvestra::format
