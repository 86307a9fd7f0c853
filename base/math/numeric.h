#pragma once

// Bounds-tested integer narrowing for unsigned inputs, and rounded-up division.

#include <cstdint>
#include <limits>
#include <type_traits>

#include "base/core/rassert.h"

namespace halvestra::base::math {

// The value converted to Out; values above Out's maximum are an assertion failure naming the value.
template <class Out, class In>
Out narrowCast(In value) {
  static_assert(std::is_integral_v<In> && std::is_unsigned_v<In>, "narrowCast takes unsigned inputs");
  static_assert(std::is_integral_v<Out>, "narrowCast produces integers");
  RASSERT(value <= static_cast<In>(std::numeric_limits<Out>::max()), 202605231442000003ULL, value);
  return static_cast<Out>(value);
}

// a / divisor rounded up; a zero divisor is an assertion failure.
inline std::uint64_t divideRoundUp(std::uint64_t a, std::uint64_t divisor) {
  RASSERT(divisor > 0, 0xbb9e7af008c078a2ULL);
  return (a + divisor - 1) / divisor;
}

}  // namespace halvestra::base::math
