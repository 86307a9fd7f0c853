#include "project/project_store/project_io_error.h"

#include <utility>

#include "gui/disk_full_error.h"

namespace halvestra::store {

ProjectIoError::ProjectIoError(std::error_code error, std::string text)
    : std::system_error(error, text), text_(std::move(text)) {}

std::string percentEncodePath(const std::filesystem::path& path) {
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

void throwProjectIoError(std::error_code error, const std::filesystem::path& workingRoot,
                         const std::filesystem::path& target, std::string_view operation) {
  if (!error) {
    error = std::error_code(5, std::generic_category());
  }
  std::string text = gui::isDiskFullError(error) ? "insufficient_disk_space" : "project_io_failure";
  text += ":operation=";
  text += operation;
  text += " working_root_percent_encoded=" + percentEncodePath(workingRoot);
  text += " target_percent_encoded=" + percentEncodePath(target);
  text += " error_category=";
  text += error.category().name();
  text += " error_code=" + std::to_string(error.value());
  text += " system_message=" + error.message();
  throw ProjectIoError(error, std::move(text));
}

}  // namespace halvestra::store
