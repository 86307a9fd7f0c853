#include "base/gpu/libgpu/gpu_test_support.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "base/gpu/libgpu/cuda/cuda_api.h"

namespace halvestra::testing {

bool cudaDriverPresent() {
  void* library = dlopen(cuda::driverLibraryName(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    return false;
  }
  dlclose(library);
  return true;
}

std::vector<ocl::OpenCLDeviceRecord> openCLDevices() {
  ::testing::internal::CaptureStdout();
  ocl::OpenCLInventory inventory;
  inventory.init(true);
  ::testing::internal::GetCapturedStdout();
  return inventory.devices;
}

std::optional<halvestra::base::rassert::RuntimeAssertError> assertError(const std::function<void()>& action) {
  try {
    action();
  } catch (const halvestra::base::rassert::RuntimeAssertError& e) {
    return e;
  }
  return std::nullopt;
}

std::string assertCondition(const std::function<void()>& action) {
  const auto error = assertError(action);
  return error ? error->condition() : std::string("no assertion");
}

ScopedEnvironment::ScopedEnvironment(const char* name, const char* value) : name_(name) {
  if (const char* previous = std::getenv(name); previous != nullptr) {
    previous_ = previous;
  }
  if (value != nullptr) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

ScopedEnvironment::~ScopedEnvironment() {
  if (previous_) {
    setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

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
