#pragma once

// Whether one path lies inside another, decided on the paths the file system resolves them to: both are
// made absolute and weakly canonical (symbolic links of their existing parts followed, "." and ".."
// removed) and their generic texts compared, so a link that leads out of a directory is outside it.

#include <filesystem>
#include <system_error>

namespace halvestra::store {

// Whether `candidate` lies inside `directory` (equal counts unless `strict`). False when either path is
// empty or cannot be resolved; the resolution's error is left in `error`, which is cleared first.
// Never throws for file-system trouble.
bool isPathInside(const std::filesystem::path& candidate, const std::filesystem::path& directory, bool strict,
                  std::error_code& error);

// The same with `strict` set: the directory itself is not inside itself.
bool isPathStrictlyInside(const std::filesystem::path& candidate, const std::filesystem::path& directory,
                          std::error_code& error);

}  // namespace halvestra::store
