#pragma once

// The project file (".hvx", root element QuorvineProjectShortcut): the project's UUID and its files
// directory. Six lines when it names the files directory, five when it does not.

#include <optional>
#include <string>
#include <string_view>

#include "project/project_domain/project_shortcut.h"

namespace halvestra::format {

// The complete text; checks nothing.
std::string projectShortcutToXml(const store::ProjectShortcut& shortcut);

// Nothing unless fileType is "quorvine.project.shortcut", formatVersion 1 and projectUuid a UUID other
// than nil. The element may also be written on one line and end with '>' instead of "/>".
std::optional<store::ProjectShortcut> parseProjectShortcutXml(std::string_view text);

}  // namespace halvestra::format
