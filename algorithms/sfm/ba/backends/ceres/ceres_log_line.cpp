#include "algorithms/sfm/ba/backends/ceres/ceres_log_line.h"

#include <iostream>

namespace halvestra::algorithms::sfm::ba::ceres_backend {

void writeCeresLogLine(const std::string& line) {
  std::cerr.write(line.data(), static_cast<std::streamsize>(line.size()));
  std::cerr.flush();
}

}  // namespace halvestra::algorithms::sfm::ba::ceres_backend
