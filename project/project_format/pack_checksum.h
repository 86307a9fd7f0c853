#pragma once

// The 64-bit FNV-1a hash that checks decoded blocks of the dense cloud pack and raw tiles of the depth
// map pack: the program's FNV-1a (base/core/fnv1a.h), whose start value is 1469598103934665603
// (0x14650FB0739D0383), not the usual 14695981039346656037; stored packs depend on it.

#include <cstdint>
#include <span>

#include "base/core/fnv1a.h"

namespace halvestra::format {

// FNV-1a over the bytes in order: h = (h XOR byte) × prime modulo 2^64, from the program's basis.
constexpr std::uint64_t checksum(std::span<const std::uint8_t> bytes) noexcept { return base::fnv1a64(bytes); }

}  // namespace halvestra::format
