#include "project/project_format/interchange_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "project/project_format/manifest_text.h"

namespace halvestra::format {
namespace {

// Every finite double written as the model writers write it reads back bit for bit.
TEST(InterchangeTextTest, ReadsWrittenRealsBackExactly) {
  std::mt19937_64 random(7);
  std::uniform_int_distribution<std::uint64_t> bits;
  for (int i = 0; i < 20000; ++i) {
    double value = 0.0;
    const std::uint64_t pattern = bits(random);
    std::memcpy(&value, &pattern, sizeof value);
    if (!std::isfinite(value)) {
      continue;
    }
    const std::string text(manifestReal(value).view());
    const auto parsed = parseRealToken(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    ASSERT_EQ(std::memcmp(&*parsed, &value, sizeof value), 0) << text;
  }
}

TEST(InterchangeTextTest, ParsesRealsInTheClassicSyntaxOnly) {
  const std::vector<std::pair<std::string, double>> good = {
      {"1", 1.0}, {"-2.5", -2.5}, {"+3", 3.0}, {".5", 0.5}, {"5.", 5.0}, {"1e3", 1000.0}, {"1E-2", 0.01},
      {"-0", -0.0}, {"1e-400", 0.0}, {"0010", 10.0}};
  for (const auto& [token, value] : good) {
    const auto parsed = parseRealToken(token);
    ASSERT_TRUE(parsed.has_value()) << token;
    EXPECT_EQ(*parsed, value) << token;
  }
  for (const char* token : {"", "+", "-", "inf", "-inf", "nan", "NaN", "infinity", "1e999", "-1e999", "0x10", "1,5",
                            "1.5x", "--1", "+-1", " 1", "1 ", "e5", "."}) {
    EXPECT_FALSE(parseRealToken(token).has_value()) << token;
  }
}

TEST(InterchangeTextTest, ParsesUnsignedDigitsWithoutSign) {
  EXPECT_EQ(parseUnsignedToken<std::uint32_t>("4294967295"), 4294967295U);
  EXPECT_EQ(parseUnsignedToken<std::uint64_t>("0018446744073709551615"), 18446744073709551615ULL);
  EXPECT_EQ(parseUnsignedToken<std::uint32_t>("0"), 0U);
  for (const char* token : {"", "-1", "+1", "4294967296", "1.0", "1e3", "0x1", " 1", "1 ", "-0"}) {
    EXPECT_FALSE(parseUnsignedToken<std::uint32_t>(token).has_value()) << token;
  }
}

TEST(InterchangeTextTest, SplitsTokensOnClassicWhiteSpace) {
  TextTokens tokens(" a\tbb\v\fc\r\n d ");
  std::vector<std::string> seen;
  while (const auto token = tokens.next()) {
    seen.emplace_back(*token);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "bb", "c", "d"}));
  EXPECT_TRUE(tokens.exhausted());

  TextTokens rest("1 2  name.jpg ");
  (void)rest.next();
  (void)rest.next();
  EXPECT_EQ(rest.rest(), "  name.jpg ");
  EXPECT_FALSE(rest.exhausted());
  EXPECT_TRUE(TextTokens(" \t").exhausted());
}

}  // namespace
}  // namespace halvestra::format
