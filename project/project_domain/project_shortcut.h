#pragma once

// The project file (".hvx") the user opens: it names the project and its files directory and holds no
// project data of its own.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "project/project_format/uuid.h"

namespace halvestra::store {

// The file type of every valid project file.
inline constexpr std::string_view kProjectShortcutFileType = "quorvine.project.shortcut";

struct ProjectShortcut {
  std::string fileType{kProjectShortcutFileType};  // written as it stands; project creation sets the constant
  std::uint32_t formatVersion = 1;                  // 1
  format::Uuid projectUuid;                         // equal to the projectUuid of the project's roots
  std::filesystem::path filesDir;                   // relative to the project file's directory; empty: the default

  friend bool operator==(const ProjectShortcut&, const ProjectShortcut&) = default;
};

}  // namespace halvestra::store
