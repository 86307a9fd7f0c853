#include "base/core/rassert.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <limits>
#include <string>

namespace halvestra::base::rassert {
namespace {

TEST(RuntimeAssertErrorTest, ComposesTextWithAndWithoutMessage) {
  const RuntimeAssertError without(R"(a "quoted" cond)", 0x7e750a8854c78abdULL, "dir/file.h", -12, "fn", "");
  EXPECT_STREQ(without.what(),
               "rassert failed code=9112201001708260029 condition=\"a \"quoted\" cond\" file=dir/file.h line=-12 "
               "function=fn");

  const RuntimeAssertError with("x", std::numeric_limits<std::uint64_t>::max(), "", 7, "", "two\nlines");
  EXPECT_STREQ(with.what(),
               "rassert failed code=18446744073709551615 condition=\"x\" file= line=7 function= "
               "message=\"two\nlines\"");
  EXPECT_EQ(with.message(), "two\nlines");
  EXPECT_EQ(with.code(), std::numeric_limits<std::uint64_t>::max());
}

TEST(RuntimeAssertErrorTest, CopyAndBaseCatchKeepTextAndFields) {
  try {
    raiseRuntimeAssert("c", 5, nullptr, 3, nullptr, "m");
    FAIL() << "raiser returned";
  } catch (const std::exception& e) {
    const auto* error = dynamic_cast<const RuntimeAssertError*>(&e);
    ASSERT_NE(error, nullptr);
    const RuntimeAssertError copy = *error;  // NOLINT(performance-unnecessary-copy-initialization)
    EXPECT_STREQ(copy.what(), e.what());
    EXPECT_EQ(copy.condition(), "c");
    EXPECT_EQ(copy.file(), "");
    EXPECT_EQ(copy.function(), "");
    EXPECT_EQ(copy.line(), 3);
    EXPECT_EQ(copy.message(), "m");
    EXPECT_STREQ(e.what(), "rassert failed code=5 condition=\"c\" file= line=3 function= message=\"m\"");
  }
}

std::string messageOf(const auto&... values) {
  try {
    raiseWithValues("cond", 1, "f", 1, "g", values...);
  } catch (const RuntimeAssertError& e) {
    return e.message();
  }
  return "<not thrown>";
}

TEST(RuntimeAssertErrorTest, ValuesAreJoinedByBlanksInDefaultStreamFormat) {
  EXPECT_EQ(messageOf(), "");
  EXPECT_EQ(messageOf(std::string("a"), std::string(), 3), "a  3");
  EXPECT_EQ(messageOf(true, false), "1 0");
  EXPECT_EQ(messageOf(1.0 / 3.0, 2.5F, 1e20), "0.333333 2.5 1e+20");
  EXPECT_EQ(messageOf(static_cast<std::uint8_t>(65)), "A");
  EXPECT_EQ(messageOf(std::numeric_limits<std::uint64_t>::max(), std::int64_t{-9}, 7U),
            "18446744073709551615 -9 7");
}

int evaluations = 0;
int counted(int value) {
  ++evaluations;
  return value;
}

TEST(RassertMacroTest, PassingCheckEvaluatesNoValues) {
  evaluations = 0;
  RASSERT(1 + 1 == 2, 0x1ULL, counted(1), counted(2));
  EXPECT_EQ(evaluations, 0);
}

TEST(RassertMacroTest, FailingCheckCarriesSiteAndMessage) {
  const int width = 4;
  const int x = 9;
  int expected_line = 0;
  try {
    expected_line = __LINE__ + 1;
    RASSERT(x < width, 0x7e750a8854c78abdULL, "literal message");
    FAIL() << "no throw";
  } catch (const RuntimeAssertError& e) {
    EXPECT_EQ(e.condition(), "x < width");
    EXPECT_EQ(e.code(), 0x7e750a8854c78abdULL);
    EXPECT_EQ(e.line(), expected_line);
    EXPECT_NE(e.file().find("rassert_test.cpp"), std::string::npos);
    EXPECT_EQ(e.function(), "TestBody");
    EXPECT_EQ(e.message(), "literal message");
  }

  evaluations = 0;
  try {
    RASSERT((std::max(1, 2) == 3), 0x2ULL, counted(7), std::string("s"));
    FAIL() << "no throw";
  } catch (const RuntimeAssertError& e) {
    EXPECT_EQ(evaluations, 1);
    EXPECT_EQ(e.condition(), "(std::max(1, 2) == 3)");
    EXPECT_EQ(e.message(), "7 s");
  }

  try {
    RASSERT(false, 0x3ULL);
    FAIL() << "no throw";
  } catch (const RuntimeAssertError& e) {
    EXPECT_EQ(e.condition(), "false");
    EXPECT_EQ(e.message(), "");
    const std::string text = e.what();
    EXPECT_EQ(text.substr(text.size() - std::string(" function=TestBody").size()), " function=TestBody");
  }
}

}  // namespace
}  // namespace halvestra::base::rassert
