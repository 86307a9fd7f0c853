#include "project/project_store/path_containment.h"

#include <string>

namespace halvestra::store {

namespace {

// The absolute, weakly canonical generic text of the path without a trailing slash (but for the root
// directory itself), so that "dir" and "dir/" are one directory; empty with `error` set when it
// cannot be resolved.
std::string resolvedText(const std::filesystem::path& path, std::error_code& error) {
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error) {
    return {};
  }
  const std::filesystem::path canonical = std::filesystem::weakly_canonical(absolute, error);
  if (error) {
    return {};
  }
  std::string text = canonical.generic_string();
  while (text.size() > 1 && text.back() == '/') {
    text.pop_back();
  }
  return text;
}

}  // namespace

bool isPathInside(const std::filesystem::path& candidate, const std::filesystem::path& directory, bool strict,
                  std::error_code& error) {
  error.clear();
  if (candidate.empty() || directory.empty()) {
    return false;
  }
  const std::string candidateText = resolvedText(candidate, error);
  if (error) {
    return false;
  }
  std::string directoryText = resolvedText(directory, error);
  if (error) {
    return false;
  }
  if (candidateText == directoryText) {
    return !strict;
  }
  if (directoryText.empty() || directoryText.back() != '/') {
    directoryText += '/';
  }
  return candidateText.starts_with(directoryText);
}

bool isPathStrictlyInside(const std::filesystem::path& candidate, const std::filesystem::path& directory,
                          std::error_code& error) {
  return isPathInside(candidate, directory, true, error);
}

}  // namespace halvestra::store
