#include "base/testing/fresh_process.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace halvestra::testing {

void ChildChecks::expect(bool condition, const std::string& what) {
  if (!condition) {
    failed_ = true;
    std::fprintf(stderr, "child check failed: %s\n", what.c_str());
  }
}

void runChildAndExit(const std::function<void(ChildChecks&)>& body) {
  ChildChecks checks;
  int code = 0;
  try {
    body(checks);
    code = checks.failed() ? 1 : 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "child failed with exception: %s\n", e.what());
    code = 2;
  } catch (...) {
    std::fprintf(stderr, "child failed with an unknown exception\n");
    code = 2;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(code);
}

}  // namespace halvestra::testing
