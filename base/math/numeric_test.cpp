#include "base/math/numeric.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using halvestra::base::math::divideRoundUp;
using halvestra::base::math::narrowCast;
using halvestra::base::rassert::RuntimeAssertError;

TEST(NarrowCastTest, FitsOrFails) {
  EXPECT_EQ(narrowCast<std::int32_t>(std::uint64_t{2147483647}), 2147483647);
  EXPECT_EQ(narrowCast<std::uint32_t>(std::uint64_t{4294967295U}), 4294967295U);
  try {
    narrowCast<std::int32_t>(std::uint64_t{2147483648U});
    FAIL();
  } catch (const RuntimeAssertError& e) {
    EXPECT_EQ(e.condition(), "value <= static_cast<In>(std::numeric_limits<Out>::max())");
    EXPECT_EQ(e.message(), "2147483648");
  }
  EXPECT_THROW(narrowCast<std::uint32_t>(std::uint64_t{4294967296U}), RuntimeAssertError);
}

TEST(DivideRoundUpTest, RoundsUpAndRefusesZero) {
  EXPECT_EQ(divideRoundUp(0, 256), 0U);
  EXPECT_EQ(divideRoundUp(1000, 256), 4U);
  EXPECT_EQ(divideRoundUp(1024, 256), 4U);
  EXPECT_EQ(divideRoundUp(20000000, 256), 78125U);
  try {
    divideRoundUp(5, 0);
    FAIL();
  } catch (const RuntimeAssertError& e) {
    EXPECT_EQ(e.condition(), "divisor > 0");
  }
}

}  // namespace
