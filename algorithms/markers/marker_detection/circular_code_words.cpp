#include "algorithms/markers/marker_detection/circular_code_words.h"

#include <algorithm>
#include <bit>
#include <cstddef>

#include "base/core/rassert.h"

namespace marker_detection {

namespace {

// For i = 0 ... N - 1 the word 2i + 1 of `bits` bits is taken in its canonical form c; c is appended
// when it has even parity, its upper and lower halves share a set bit and it is not listed yet.
template <std::size_t N>
std::array<std::uint32_t, N> makeCircularCodeWords(unsigned bits) {
  const unsigned half = bits / 2;
  const std::uint32_t half_mask = (std::uint32_t{1} << half) - 1;
  std::array<std::uint32_t, N> words{};
  std::size_t count = 0;
  for (std::size_t i = 0; i < N; ++i) {
    const std::uint32_t canonical = minimumRotation(static_cast<std::uint32_t>(2 * i + 1), bits);
    if (!hasEvenParity(canonical) || ((canonical >> half) & canonical & half_mask) == 0) {
      continue;
    }
    if (std::find(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(count), canonical) !=
        words.begin() + static_cast<std::ptrdiff_t>(count)) {
      continue;
    }
    words[count++] = canonical;
  }
  return words;
}

}  // namespace

std::uint32_t minimumRotation(std::uint32_t value, unsigned bits) {
  RASSERT(bits >= 1 && bits <= 32, 0x9a64e2ec70771d6aULL, bits);
  const std::uint32_t mask = bits == 32 ? ~std::uint32_t{0} : (std::uint32_t{1} << bits) - 1;
  value &= mask;
  std::uint32_t smallest = value;
  for (unsigned shift = 1; shift < bits; ++shift) {
    const std::uint32_t rotated = ((value << shift) & mask) | (value >> (bits - shift));
    smallest = std::min(smallest, rotated);
  }
  return smallest;
}

bool hasEvenParity(std::uint32_t value) { return std::popcount(value) % 2 == 0; }

std::array<std::uint32_t, 1024> makeCircularCodeWords12() { return makeCircularCodeWords<1024>(12); }

std::array<std::uint32_t, 4096> makeCircularCodeWords14() { return makeCircularCodeWords<4096>(14); }

const std::array<std::uint32_t, 1024> kCircularCodeWords12 = makeCircularCodeWords12();
const std::array<std::uint32_t, 4096> kCircularCodeWords14 = makeCircularCodeWords14();

}  // namespace marker_detection
