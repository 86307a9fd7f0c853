#include "gui/interchange/export_destination.h"

#include <stdexcept>
#include <system_error>

namespace halvestra::gui {

namespace {

[[noreturn]] void refuse() {
  throw std::runtime_error(
      "Export cannot replace project-owned files or source media; choose an external destination");
}

// Absolute against the current directory, then lexically normal.
std::filesystem::path normalForm(const std::filesystem::path& path) {
  return std::filesystem::absolute(path).lexically_normal();
}

// The weakly canonical form: links and "." / ".." resolved for the part that exists.
std::filesystem::path canonicalForm(const std::filesystem::path& normal) {
  std::error_code error;
  std::filesystem::path canonical = std::filesystem::weakly_canonical(normal, error);
  if (error) {
    throw std::filesystem::filesystem_error("weakly_canonical", normal, error);
  }
  return canonical;
}

struct Destination {
  std::filesystem::path normal;
  std::filesystem::path canonical;
};

void refuseInside(const Destination& destination, const std::filesystem::path& directory) {
  if (directory.empty()) {
    return;
  }
  const std::filesystem::path normal = normalForm(directory);
  if (isPathWithinOrEqual(destination.normal, normal) ||
      isPathWithinOrEqual(destination.canonical, canonicalForm(normal))) {
    refuse();
  }
}

void refuseSameFile(const Destination& destination, const std::filesystem::path& file) {
  if (file.empty()) {
    return;
  }
  const std::filesystem::path normal = normalForm(file);
  if (normal == destination.normal || canonicalForm(normal) == destination.canonical) {
    refuse();
  }
  // Same device and inode: a hard link, or a link the lexical forms did not see through. A query that
  // fails (the destination does not exist yet) decides nothing.
  std::error_code error;
  if (std::filesystem::equivalent(destination.normal, normal, error) && !error) {
    refuse();
  }
}

}  // namespace

bool isPathWithinOrEqual(const std::filesystem::path& path, const std::filesystem::path& directory) {
  auto element = path.begin();
  for (auto part = directory.begin(); part != directory.end(); ++part) {
    if (part->empty() && std::next(part) == directory.end()) {
      break;  // the directory's trailing separator
    }
    if (element == path.end() || *element != *part) {
      return false;
    }
    ++element;
  }
  return true;
}

void admitExternalExportDestination(const ExportProtectedLocations& locations,
                                    const std::filesystem::path& destination) {
  if (!locations.projectOpen || destination.empty()) {
    throw std::runtime_error("Export requires an open project and a destination");
  }
  Destination target;
  target.normal = normalForm(destination);
  target.canonical = canonicalForm(target.normal);

  refuseInside(target, locations.filesDirectory);
  refuseInside(target, locations.workingSessionDirectory);
  refuseSameFile(target, locations.projectFile);
  for (const std::string& original : locations.mediaOriginalPaths) {
    refuseSameFile(target, std::filesystem::path(original));
  }
}

}  // namespace halvestra::gui
