#pragma once

// The application's name for the storage-full test; the test itself belongs to the file primitives.

#include "project/project_fs/disk_full_error.h"

namespace halvestra::gui {

using fs::isDiskFullError;

}  // namespace halvestra::gui
