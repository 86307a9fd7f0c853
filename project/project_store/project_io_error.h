#pragma once

// The project I/O error that storage code throws for its own failures, and the path encoding used in
// every storage failure text. Kept header-only: the file primitives use it without linking the asset
// stores, which are built on them.

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "project/project_fs/disk_full_error.h"

namespace halvestra::store {

// A std::system_error whose text is exactly the composed failure text (no ": message" suffix).
class ProjectIoError : public std::system_error {
 public:
  ProjectIoError(std::error_code error, std::string text)
      : std::system_error(error, text), text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

// The path as UTF-8 with '\' turned into '/', keeping A-Z, a-z, 0-9, '-', '.' and '_' and writing every
// other byte as '%' and two upper-case hexadecimal digits.
inline std::string percentEncodePath(const std::filesystem::path& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const std::u8string utf8 = path.u8string();
  std::string encoded;
  encoded.reserve(utf8.size() * 3);
  for (const char8_t character : utf8) {
    auto byte = static_cast<unsigned char>(character == u8'\\' ? u8'/' : character);
    const bool kept = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                      byte == '-' || byte == '.' || byte == '_';
    if (kept) {
      encoded.push_back(static_cast<char>(byte));
    } else {
      encoded.push_back('%');
      encoded.push_back(kHex[byte >> 4U]);
      encoded.push_back(kHex[byte & 0xFU]);
    }
  }
  return encoded;
}

// Throws ProjectIoError carrying `error` (generic 5 when it is cleared) and the text
// "insufficient_disk_space" for a full disk, "project_io_failure" otherwise, followed by
// ":operation=", " working_root_percent_encoded=", " target_percent_encoded=", " error_category=",
// " error_code=" and " system_message=".
[[noreturn]] inline void throwProjectIoError(std::error_code error, const std::filesystem::path& working_root,
                                         const std::filesystem::path& target, std::string_view operation) {
  if (!error) {
    error = std::error_code(5, std::generic_category());
  }
  std::string text = ::halvestra::fs::isDiskFullError(error) ? "insufficient_disk_space" : "project_io_failure";
  text += ":operation=";
  text += operation;
  text += " working_root_percent_encoded=" + percentEncodePath(working_root);
  text += " target_percent_encoded=" + percentEncodePath(target);
  text += " error_category=";
  text += error.category().name();
  text += " error_code=" + std::to_string(error.value());
  text += " system_message=" + error.message();
  throw ProjectIoError(error, std::move(text));
}

}  // namespace halvestra::store
