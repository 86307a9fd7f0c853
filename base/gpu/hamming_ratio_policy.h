#pragma once

// The top-2 ratio test of the Hamming matchers, in two equivalent forms: the host test on a best and a
// second-best distance, and an integer table that GPU kernels read instead of forming the product.
//
//   const auto table = buildExactHammingRatioThresholds(256, 0.8);
//   accepted = second <= 256 && table[second] >= 0 && best <= table[second];   // on the device
//   accepted = passesHammingRatioTest(best, second, 0.8);                     // on the host
//
// Both accept exactly the same rows: a best distance below the second-best times the ratio, the
// product formed in double precision. A row without a second candidate never passes.

#include <array>
#include <cstddef>
#include <cstdint>

namespace halvestra::base::gpu {

// Entries of the threshold table: one per second-best distance 0 to 512.
inline constexpr std::size_t kHammingRatioThresholdEntries = 513;
// The largest Hamming distance of the supported codes (512 bits).
inline constexpr std::uint32_t kMaximumHammingDistance = 512;

using HammingRatioThresholds = std::array<std::int32_t, kHammingRatioThresholdEntries>;

// Entry s (0 <= s <= bit count) is the largest distance d in 0..bit count with (double)d < s * ratio_test,
// or -1 when there is none; the entries above the bit count are -1. The bit count must be 128, 256 or
// 512 and 0 < ratio_test <= 1 (an assertion failure otherwise).
HammingRatioThresholds buildExactHammingRatioThresholds(int descriptor_bit_count, double ratio_test);

// The host form: true when second_distance is a distance (at most 512; larger values, such as the
// "no candidate" sentinels of the matchers, mean there is no second candidate) and
// (double)second_distance * ratio_test > (double)best_distance.
bool passesHammingRatioTest(std::uint32_t best_distance, std::uint32_t second_distance, double ratio_test);

}  // namespace halvestra::base::gpu
