#include "base/random/portable_uniform.h"

#include "base/core/rassert.h"

namespace halvestra::base::random {

Product128 multiply64x64(std::uint64_t a, std::uint64_t b) noexcept {
  constexpr std::uint64_t kLowMask = 0xFFFFFFFFULL;
  const std::uint64_t a_low = a & kLowMask;
  const std::uint64_t a_high = a >> 32U;
  const std::uint64_t b_low = b & kLowMask;
  const std::uint64_t b_high = b >> 32U;

  const std::uint64_t low_low = a_low * b_low;
  const std::uint64_t high_low = a_high * b_low;
  const std::uint64_t low_high = a_low * b_high;
  const std::uint64_t high_high = a_high * b_high;

  // The middle column collects the carries of the two cross products and of the low product.
  const std::uint64_t middle = (low_low >> 32U) + (high_low & kLowMask) + (low_high & kLowMask);
  Product128 product;
  product.low = (middle << 32U) | (low_low & kLowMask);
  product.high = high_high + (high_low >> 32U) + (low_high >> 32U) + (middle >> 32U);
  return product;
}

std::uint64_t uniformUint64V1(std::mt19937_64& engine, std::uint64_t low, std::uint64_t high) {
  RASSERT(low <= high, 0x6b1f0c55d3a2e871ULL, low, high);
  const std::uint64_t range = high - low + 1U;
  if (range == 0U) {
    return engine();
  }
  // (2^64 - range) mod range, computed in 64 bits as (-range) mod range.
  const std::uint64_t threshold = (0U - range) % range;
  for (;;) {
    const Product128 product = multiply64x64(engine(), range);
    if (product.low >= threshold) {
      return low + product.high;
    }
  }
}

}  // namespace halvestra::base::random
