#pragma once

// Test material of the Hamming matcher tests: random code sets with planted ties, membership masks,
// keypoints and predictions, and the comparison of a matcher's result with the brute-force matcher's.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "base/gpu/hamming_matcher_types.h"
#include "base/gpu/hamming_reference.h"

namespace halvestra::base::gpu {

// For gtest: how a match prints and when two are equal.
void PrintTo(const GpuHammingMatch& match, std::ostream* out);
bool operator==(const GpuHammingMatch& a, const GpuHammingMatch& b);

namespace testing {

// A set of codes with optional membership masks.
struct CodeSet {
  std::int32_t bits = 256;
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint64_t> masks;

  std::size_t rowBytes() const { return static_cast<std::size_t>(bits) / 8U; }
  std::uint64_t rows() const { return bytes.size() / rowBytes(); }
  std::uint8_t* row(std::uint64_t r) { return bytes.data() + r * rowBytes(); }
  // Views an empty set with a non-null pointer, as the masked plan requires.
  DescriptorView view() const;
};

CodeSet randomCodes(std::uint64_t rows, std::int32_t bits, std::uint32_t seed);

// Plants ties: train rows that repeat earlier train rows, query rows that copy train rows (some of
// them repeated ones), a few of those with some bits flipped.
void plantTies(CodeSet& query, CodeSet& train, std::uint32_t seed);

// Gives every row a mask of random bits among the lowest `bits` bits (never 0).
void randomMasks(CodeSet& set, unsigned bits, std::uint32_t seed);

// Flips `flips` distinct random bits of row r of `to` after copying row `from_row` of `from` into it.
void copyWithFlips(const CodeSet& from, std::uint64_t from_row, CodeSet& to, std::uint64_t r, unsigned flips,
                   std::uint32_t seed);

// The result of a GPU call equals the brute-force one.
void expectSameMatches(const HammingMatchResult& gpu, const ReferenceMatches& cpu);

// What the action writes to standard output / standard error. An exception of the action ends the
// capture and goes on to the caller.
std::string capturedStdout(const std::function<void()>& action);
std::string capturedStderr(const std::function<void()>& action);

}  // namespace testing
}  // namespace halvestra::base::gpu
