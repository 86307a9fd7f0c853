#pragma once

// Invariant checks. A failed RASSERT throws RuntimeAssertError through one program-wide raiser; the
// passing path costs only the comparison, everything else lives in out-of-line raiser functions.
//
//   RASSERT(x < width_, 0x7e750a8854c78abdULL, "image x is out of bounds");
//   RASSERT(capacity_ > 0U, 0x1234ULL, capacity_);          // values, joined by single blanks
//   RASSERT(false, 0x5678ULL);                               // no message
//
// Every site carries its own 64-bit code as an integer literal. A condition with top-level commas
// must be wrapped in parentheses.

#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace halvestra::base::rassert {

class RuntimeAssertError : public std::runtime_error {
 public:
  RuntimeAssertError(std::string condition, std::uint64_t code, std::string file, int line,
                     std::string function, std::string message);

  const std::string& condition() const noexcept { return condition_; }
  std::uint64_t code() const noexcept { return code_; }
  const std::string& file() const noexcept { return file_; }
  int line() const noexcept { return line_; }
  const std::string& function() const noexcept { return function_; }
  const std::string& message() const noexcept { return message_; }

 private:
  std::string condition_;
  std::uint64_t code_ = 0;
  std::string file_;
  int line_ = 0;
  std::string function_;
  std::string message_;
};

// Throws RuntimeAssertError. file and function may be null (they become empty strings).
[[noreturn]] void raiseRuntimeAssert(std::string_view condition, std::uint64_t code, const char* file,
                                     int line, const char* function, std::string_view message);

// Writes the values one after another with single blanks between them, in the stream's default state.
template <class... Args>
void streamValues(std::ostream& out, const Args&... values) {
  bool first = true;
  ((out << (first ? "" : " ") << values, first = false), ...);
}

template <class... Args>
[[noreturn]] __attribute__((noinline, cold)) void raiseWithValues(std::string_view condition,
                                                                  std::uint64_t code, const char* file,
                                                                  int line, const char* function,
                                                                  const Args&... values) {
  std::ostringstream stream;
  streamValues(stream, values...);
  raiseRuntimeAssert(condition, code, file, line, function, stream.str());
}

namespace detail {

[[noreturn]] inline void fail(std::string_view condition, std::uint64_t code, const char* file, int line,
                              const char* function) {
  raiseRuntimeAssert(condition, code, file, line, function, std::string_view{});
}

// One message literal: passed through without a stream.
template <std::size_t N>
[[noreturn]] inline void fail(std::string_view condition, std::uint64_t code, const char* file, int line,
                              const char* function, const char (&message)[N]) {
  raiseRuntimeAssert(condition, code, file, line, function, std::string_view(message));
}

template <class... Args>
[[noreturn]] inline void fail(std::string_view condition, std::uint64_t code, const char* file, int line,
                              const char* function, const Args&... values) {
  raiseWithValues(condition, code, file, line, function, values...);
}

}  // namespace detail

}  // namespace halvestra::base::rassert

#define RASSERT(condition, code, ...)                                                              \
  do {                                                                                              \
    if (!(condition)) [[unlikely]] {                                                                \
      ::halvestra::base::rassert::detail::fail(#condition, static_cast<std::uint64_t>(code), __FILE__, \
                                               __LINE__, __func__ __VA_OPT__(, ) __VA_ARGS__);       \
    }                                                                                               \
  } while (false)
