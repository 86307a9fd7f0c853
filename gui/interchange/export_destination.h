#pragma once

// The one check every export that writes outside the project passes before it writes anything: the
// destination may not be the project's files directory or lie inside it, nor inside the temporary
// working session, nor be the project file or the original file of any photo or video of the project.
// Paths are compared lexically and after resolving links, and files also by device and inode, so a
// symbolic link into the files directory or a hard link to the project file is refused as well. A
// destination that merely contains the project or the photos (a parent folder) is admitted.
//
//   admitExternalExportDestination(locations, chosenPath);   // throws, or the export may write

#include <filesystem>
#include <string>
#include <vector>

namespace halvestra::gui {

// What an export must leave alone, as the project service reports it.
struct ExportProtectedLocations {
  bool projectOpen = false;                        // a project is open, read-write or read-only
  std::filesystem::path projectFile;               // the open project file
  std::filesystem::path filesDirectory;            // the project's files directory
  std::filesystem::path workingSessionDirectory;   // the temporary working session; empty when there is none
  std::vector<std::string> mediaOriginalPaths;     // every catalog image's and then video's original path (UTF-8)
};

// Returns when `destination` may be written. Throws std::runtime_error "Export requires an open project
// and a destination" without an open project or with an empty destination, and "Export cannot replace
// project-owned files or source media; choose an external destination" when it is refused; a path that
// cannot be resolved is std::filesystem::filesystem_error "weakly_canonical". Changes nothing on disk.
void admitExternalExportDestination(const ExportProtectedLocations& locations,
                                    const std::filesystem::path& destination);

// Whether the elements of `path` begin with all elements of `directory` (equal counts), compared one by
// one as the platform's path elements, case-sensitively; a trailing separator of the directory does not
// count as an element of its own.
bool isPathWithinOrEqual(const std::filesystem::path& path, const std::filesystem::path& directory);

}  // namespace halvestra::gui
