#pragma once

// Checks that run in a fresh process of the test binary. Process-wide state (a singleton created on
// first use, a summary printed once) is seen there as before anything touched it, whether CTest runs
// each case alone or the whole binary runs at once.
//
//   HALVESTRA_EXPECT_IN_FRESH_PROCESS([](halvestra::testing::ChildChecks& checks) {
//     checks.expect(first_call_prints_summary(), "summary line");
//   });

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace halvestra::testing {

// The checks of a child process; failures are written to standard error, where the parent shows them.
class ChildChecks {
 public:
  void expect(bool condition, const std::string& what);
  bool failed() const { return failed_; }

 private:
  bool failed_ = false;
};

// Runs the body and exits the process: 0 when every check passed, 1 after a failed check, 2 after an
// exception. Exiting runs the process's static destructors, as a program's end would.
[[noreturn]] void runChildAndExit(const std::function<void(ChildChecks&)>& body);

}  // namespace halvestra::testing

// Runs body in a fresh process of the test binary (a re-executed death-test child) and expects it to
// pass its checks. Variadic, so that the body may hold commas.
#define HALVESTRA_EXPECT_IN_FRESH_PROCESS(...)                                                          \
  do {                                                                                                  \
    GTEST_FLAG_SET(death_test_style, "threadsafe");                                                     \
    EXPECT_EXIT(::halvestra::testing::runChildAndExit(__VA_ARGS__), ::testing::ExitedWithCode(0), ""); \
  } while (false)
