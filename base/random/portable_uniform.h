#pragma once

// Bounded integer draws that give the same sequence on every platform and standard library: the
// engine is the standard 64-bit Mersenne Twister (fully specified by the standard), and the mapping
// onto the range is our own, not a library distribution (whose algorithm the standard leaves open).
//
//   std::mt19937_64 engine(seed);
//   const std::uint64_t slot = uniformUint64V1(engine, 0, n - 1);

#include <cstdint>
#include <random>

namespace halvestra::base::random {

// A value in [low, high], uniform by multiply-high with rejection. The full 64-bit span returns one
// raw draw; otherwise draws are repeated until the low half of draw * range passes the rejection
// threshold, and the high half is the offset. low > high is an assertion failure.
std::uint64_t uniformUint64V1(std::mt19937_64& engine, std::uint64_t low, std::uint64_t high);

// The high and low 64 bits of the 128-bit product a * b, built from 32-bit halves.
struct Product128 {
  std::uint64_t high = 0;  // upper 64 bits
  std::uint64_t low = 0;   // lower 64 bits
};
Product128 multiply64x64(std::uint64_t a, std::uint64_t b) noexcept;

}  // namespace halvestra::base::random
