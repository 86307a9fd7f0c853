#pragma once

// The resident memory of this process as the kernel reports it, for the benchmark programs that print
// a step's peak memory beside its time.

#include <cstdlib>
#include <fstream>
#include <string>

namespace halvestra::bench {

// A field of /proc/self/status in MiB (VmHWM: peak, VmRSS: current); -1 when unreadable.
inline double statusMiB(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) {
      return std::strtod(line.c_str() + field.size() + 1, nullptr) / 1024.0;
    }
  }
  return -1.0;
}

// Lets VmHWM start again from the current resident size; false where the kernel refuses it.
inline bool resetPeakResident() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

}  // namespace halvestra::bench
