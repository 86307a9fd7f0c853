#pragma once

// Test helpers of the GPU layer: environment overrides, child processes for process-wide state, and
// the texts of expected failures.
//
//   halvestra::testing::ScopedEnvironment visible("GPGPU_VISIBLE_DEVICES", "");   // nullptr unsets
//
//   // Process-wide singletons (the shared Vulkan context, the OpenCL inventory) exist at most once
//   // per process; a fresh process of the test binary sees them before anything created them.
//   HALVESTRA_EXPECT_IN_FRESH_PROCESS([](halvestra::testing::ChildChecks& checks) {
//     checks.expect(first_call_prints_summary(), "summary line");
//   });

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/core/rassert.h"
#include "base/gpu/libgpu/opencl/inventory.h"

namespace halvestra::testing {

// Whether the CUDA driver library can be loaded on this machine.
bool cudaDriverPresent();

// The process's OpenCL devices, discovered quietly (the first discovery's summary line is swallowed).
std::vector<ocl::OpenCLDeviceRecord> openCLDevices();

// The condition text of the assertion error the action raises, or "no assertion".
std::string assertCondition(const std::function<void()>& action);
// The assertion error the action raises; empty when it raises none.
std::optional<halvestra::base::rassert::RuntimeAssertError> assertError(const std::function<void()>& action);

// The text of the exception of type E that the action throws, or "no error".
template <class E>
std::string thrownText(const std::function<void()>& action) {
  try {
    action();
  } catch (const E& e) {
    return e.what();
  }
  return "no error";
}

// Sets (or, for a null value, unsets) a variable for the life of the object, then restores it
// exactly as it was, unset or set (also to an empty value).
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const char* value);
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
  ~ScopedEnvironment();

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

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
