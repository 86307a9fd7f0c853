#include "project/project_format/interchange_text.h"

#include <fast_float/fast_float.h>

#include <cmath>

namespace halvestra::format {

std::string_view trimLineBlanks(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && blank(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

std::optional<std::string_view> TextTokens::next() {
  std::size_t start = 0;
  while (start < rest_.size() && isClassicSpace(rest_[start])) {
    ++start;
  }
  if (start == rest_.size()) {
    rest_ = {};
    return std::nullopt;
  }
  std::size_t end = start;
  while (end < rest_.size() && !isClassicSpace(rest_[end])) {
    ++end;
  }
  const std::string_view token = rest_.substr(start, end - start);
  rest_.remove_prefix(end);
  return token;
}

bool TextTokens::exhausted() {
  while (!rest_.empty() && isClassicSpace(rest_.front())) {
    rest_.remove_prefix(1);
  }
  return rest_.empty();
}

std::optional<double> parseRealToken(std::string_view token) {
  std::size_t at = 0;
  if (at < token.size() && (token[at] == '+' || token[at] == '-')) {
    ++at;
  }
  // Digits or a full stop must come first: no "inf", "nan" or a second sign.
  if (at == token.size() || !((token[at] >= '0' && token[at] <= '9') || token[at] == '.')) {
    return std::nullopt;
  }
  // fast_float takes a leading minus but no plus.
  const char* begin = token.data() + (token.front() == '+' ? 1 : 0);
  const char* end = token.data() + token.size();
  double value = 0.0;
  const auto parsed = fast_float::from_chars(begin, end, value, fast_float::chars_format::general);
  if (parsed.ec != std::errc() || parsed.ptr != end || std::isinf(value)) {
    return std::nullopt;
  }
  return value;
}

}  // namespace halvestra::format
