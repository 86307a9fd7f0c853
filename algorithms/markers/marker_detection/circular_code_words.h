#pragma once

// The code words of 12-bit and 14-bit circular coded targets. A target's ring of bits is read from
// any starting segment, so a code is known by its canonical form: the smallest of its cyclic
// rotations. The generated tables list, in ascending order, the canonical odd-started words with an
// even number of set bits whose two halves share a set bit; the rest of each table is zero, so the
// first zero ends the list and a word's index is found by bisection.

#include <array>
#include <cstdint>

namespace marker_detection {

// The smallest of value's bits cyclic rotations within bits bits (1 to 32).
std::uint32_t minimumRotation(std::uint32_t value, unsigned bits);
bool hasEvenParity(std::uint32_t value);

// 147 words from 65 to 2015, then zeros.
std::array<std::uint32_t, 1024> makeCircularCodeWords12();
// 516 words from 129 to 8127, then zeros.
std::array<std::uint32_t, 4096> makeCircularCodeWords14();

// The generated tables, built once before main runs and read-only afterwards.
extern const std::array<std::uint32_t, 1024> kCircularCodeWords12;
extern const std::array<std::uint32_t, 4096> kCircularCodeWords14;

}  // namespace marker_detection
