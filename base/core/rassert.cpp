#include "base/core/rassert.h"

#include <utility>

namespace halvestra::base::rassert {

namespace {

std::string composeText(const std::string& condition, std::uint64_t code, const std::string& file, int line,
                        const std::string& function, const std::string& message) {
  std::ostringstream text;
  text << "rassert failed" << " code=" << code << " condition=\"" << condition << '"' << " file=" << file
       << " line=" << line << " function=" << function;
  if (!message.empty()) {
    text << " message=\"" << message << '"';
  }
  return text.str();
}

}  // namespace

RuntimeAssertError::RuntimeAssertError(std::string condition, std::uint64_t code, std::string file, int line,
                                       std::string function, std::string message)
    : std::runtime_error(composeText(condition, code, file, line, function, message)),
      condition_(std::move(condition)),
      code_(code),
      file_(std::move(file)),
      line_(line),
      function_(std::move(function)),
      message_(std::move(message)) {}

void raiseRuntimeAssert(std::string_view condition, std::uint64_t code, const char* file, int line,
                        const char* function, std::string_view message) {
  throw RuntimeAssertError(std::string(condition), code, file != nullptr ? std::string(file) : std::string(),
                           line, function != nullptr ? std::string(function) : std::string(),
                           std::string(message));
}

}  // namespace halvestra::base::rassert
