#pragma once

// The Ceres back end's diagnostic lines go to the standard error stream, each written whole.

#include <string>

namespace halvestra::algorithms::sfm::ba::ceres_backend {

// Writes one complete line (the caller ends it with a newline) in a single write.
void writeCeresLogLine(const std::string& line);

}  // namespace halvestra::algorithms::sfm::ba::ceres_backend
