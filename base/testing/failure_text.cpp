#include "base/testing/failure_text.h"

namespace halvestra::testing {

using base::rassert::RuntimeAssertError;

void reportNotThrown(const std::source_location& where, std::string_view expected) {
  ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line())) << "expected " << expected << ", nothing thrown";
}

RuntimeAssertError assertError(const std::function<void()>& action, std::source_location where) {
  try {
    action();
  } catch (const RuntimeAssertError& error) {
    return error;
  }
  reportNotThrown(where, "a RuntimeAssertError");
  return RuntimeAssertError("", 0, "", 0, "", "");
}

std::string assertCondition(const std::function<void()>& action, std::source_location where) {
  return assertError(action, where).condition();
}

std::string assertMessage(const std::function<void()>& action, std::source_location where) {
  return assertError(action, where).message();
}

std::string expectRaise(const std::function<void()>& action, std::string_view condition, std::source_location where) {
  try {
    action();
  } catch (const RuntimeAssertError& error) {
    if (error.condition() != condition) {
      ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
          << "raised another condition\n  actual: " << error.condition() << "\nexpected: " << condition;
    }
    return error.message();
  }
  reportNotThrown(where, "a RuntimeAssertError with condition " + std::string(condition));
  return {};
}

}  // namespace halvestra::testing
