#pragma once

// The texts of expected failures. Each helper runs an action that should fail and returns what the
// failure says; when the action does not fail that way, it fails the calling test at the caller's line
// and returns an empty value. Exceptions of other types pass through.
//
//   EXPECT_EQ(assertCondition([&] { view.row(3); }), "y < height_");
//   EXPECT_EQ(thrownText<std::invalid_argument>([&] { settings.validate(); }), "Invalid frame size");
//   EXPECT_EQ(expectRaise([&] { writer.finish(); }, "impl_ != nullptr"), "finish after close");
//
// To check that an action raises nothing, use EXPECT_NO_THROW.

#include <gtest/gtest.h>

#include <functional>
#include <source_location>
#include <string>
#include <string_view>

#include "base/core/rassert.h"

namespace halvestra::testing {

// The RuntimeAssertError that the action raises; one with empty fields when it raises none.
base::rassert::RuntimeAssertError assertError(const std::function<void()>& action,
                                              std::source_location where = std::source_location::current());

// The condition text of the RuntimeAssertError that the action raises.
std::string assertCondition(const std::function<void()>& action,
                            std::source_location where = std::source_location::current());

// The message part of the RuntimeAssertError that the action raises.
std::string assertMessage(const std::function<void()>& action,
                          std::source_location where = std::source_location::current());

// Expects the action to raise RuntimeAssertError with exactly this condition text; returns the message.
std::string expectRaise(const std::function<void()>& action, std::string_view condition,
                        std::source_location where = std::source_location::current());

// Fails the test at `where`: the action threw nothing of the expected kind.
void reportNotThrown(const std::source_location& where, std::string_view expected);

// The what() text of the Exception that the action throws.
template <class Exception>
std::string thrownText(const std::function<void()>& action,
                       std::source_location where = std::source_location::current()) {
  try {
    action();
  } catch (const Exception& error) {
    return error.what();
  }
  reportNotThrown(where, ::testing::internal::GetTypeName<Exception>());
  return {};
}

}  // namespace halvestra::testing
