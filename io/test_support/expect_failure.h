#pragma once

// Test helpers that run a call expected to fail and return what the failure says.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/core/rassert.h"

namespace halvestra::io::test_support {

// The what() text of the Exception that call throws (fails the test when it throws none).
template <class Exception>
std::string errorText(const std::function<void()>& call) {
  try {
    call();
  } catch (const Exception& error) {
    return error.what();
  }
  ADD_FAILURE() << "expected exception not thrown";
  return {};
}

// The message part of the RuntimeAssertError that call raises.
inline std::string assertMessage(const std::function<void()>& call) {
  try {
    call();
  } catch (const base::rassert::RuntimeAssertError& error) {
    return error.message();
  }
  ADD_FAILURE() << "no RuntimeAssertError raised";
  return {};
}

// The condition text of the RuntimeAssertError that call raises.
inline std::string assertCondition(const std::function<void()>& call) {
  try {
    call();
  } catch (const base::rassert::RuntimeAssertError& error) {
    return error.condition();
  }
  ADD_FAILURE() << "no RuntimeAssertError raised";
  return {};
}

}  // namespace halvestra::io::test_support
