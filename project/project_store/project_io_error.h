#pragma once

// The project I/O error that storage code throws for its own failures, and the path encoding used in
// every storage failure text.

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace halvestra::store {

// A std::system_error whose text is exactly the composed failure text (no ": message" suffix).
class ProjectIoError : public std::system_error {
 public:
  ProjectIoError(std::error_code error, std::string text);
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

// The path as UTF-8 with '\' turned into '/', keeping A-Z, a-z, 0-9, '-', '.' and '_' and writing every
// other byte as '%' and two upper-case hexadecimal digits.
std::string percentEncodePath(const std::filesystem::path& path);

// Throws ProjectIoError carrying `error` (generic 5 when it is cleared) and the text
// "insufficient_disk_space" for a full disk, "project_io_failure" otherwise, followed by
// ":operation=", " working_root_percent_encoded=", " target_percent_encoded=", " error_category=",
// " error_code=" and " system_message=".
[[noreturn]] void throwProjectIoError(std::error_code error, const std::filesystem::path& workingRoot,
                                      const std::filesystem::path& target, std::string_view operation);

}  // namespace halvestra::store
