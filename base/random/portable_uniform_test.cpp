#include "base/random/portable_uniform.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "base/testing/failure_text.h"

namespace halvestra::base::random {
namespace {

__extension__ using Wide = unsigned __int128;

TEST(PortableUniformTest, ProductMatchesWideArithmetic) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t values[] = {0U, 1U, 2U, 0xFFFFFFFFULL, 0x100000000ULL, 0x8000000000000000ULL,
                                  0x9E3779B97F4A7C15ULL, 0xDEADBEEFCAFEBABEULL, max - 1U, max};
  for (const std::uint64_t a : values) {
    for (const std::uint64_t b : values) {
      const Wide wide = static_cast<Wide>(a) * static_cast<Wide>(b);
      const Product128 product = multiply64x64(a, b);
      EXPECT_EQ(product.low, static_cast<std::uint64_t>(wide)) << a << " * " << b;
      EXPECT_EQ(product.high, static_cast<std::uint64_t>(wide >> 64U)) << a << " * " << b;
    }
  }
}

TEST(PortableUniformTest, SingleValueAndFullSpan) {
  std::mt19937_64 engine(11U);
  std::mt19937_64 reference(11U);
  EXPECT_EQ(uniformUint64V1(engine, 5U, 5U), 5U);
  reference.discard(1);
  EXPECT_EQ(engine, reference) << "a one-value range still takes exactly one draw";

  const std::uint64_t raw = reference();
  EXPECT_EQ(uniformUint64V1(engine, 0U, std::numeric_limits<std::uint64_t>::max()), raw);
}

// The mapping is fixed: draw * range, high half, with rejection on the low half. Replaying the raw
// engine by hand gives the same values, also for a range where about half of the draws are rejected.
TEST(PortableUniformTest, ReplaysByHandIncludingRejections) {
  struct Case {
    std::uint64_t low;
    std::uint64_t high;
  };
  const Case cases[] = {{0U, 9U}, {3U, 7U}, {0U, (std::uint64_t{1} << 63U)}, {100U, 100U + 12345U}};
  for (const Case& c : cases) {
    std::mt19937_64 engine(2391U);
    std::mt19937_64 replay(2391U);
    const std::uint64_t range = c.high - c.low + 1U;
    const Wide threshold = ((Wide{1} << 64U) - range) % range;
    int rejections = 0;
    for (int draw = 0; draw < 200; ++draw) {
      std::uint64_t expected = 0;
      for (;;) {
        const Wide product = static_cast<Wide>(replay()) * range;
        if (static_cast<std::uint64_t>(product) >= threshold) {
          expected = c.low + static_cast<std::uint64_t>(product >> 64U);
          break;
        }
        ++rejections;
      }
      const std::uint64_t value = uniformUint64V1(engine, c.low, c.high);
      ASSERT_EQ(value, expected) << c.low << ".." << c.high << " draw " << draw;
      ASSERT_GE(value, c.low);
      ASSERT_LE(value, c.high);
    }
    EXPECT_EQ(engine, replay);
    if (range == (std::uint64_t{1} << 63U) + 1U) {
      EXPECT_GT(rejections, 50) << "the half-rejecting range should reject often";
    }
  }
}

TEST(PortableUniformTest, FixedSequenceForSeed) {
  // Pinned values: a change of engine or mapping cannot pass unnoticed.
  std::mt19937_64 engine(2391U);
  std::vector<std::uint64_t> values;
  for (int i = 0; i < 8; ++i) {
    values.push_back(uniformUint64V1(engine, 0U, 999U));
  }
  EXPECT_EQ(values, (std::vector<std::uint64_t>{81U, 820U, 762U, 129U, 919U, 491U, 659U, 791U}));
}

TEST(PortableUniformTest, ReversedBoundsAreRefused) {
  std::mt19937_64 engine(1U);
  EXPECT_EQ(testing::assertCondition([&] { uniformUint64V1(engine, 6U, 5U); }), "low <= high");
}

}  // namespace
}  // namespace halvestra::base::random
