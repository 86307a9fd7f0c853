#pragma once

// An environment variable set for one scope.
//
//   halvestra::testing::ScopedEnvironment visible("GPGPU_VISIBLE_DEVICES", "");   // nullptr unsets

#include <optional>
#include <string>

namespace halvestra::testing {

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

}  // namespace halvestra::testing
