#include "algorithms/keypoints_matching/quantization/quantization_log.h"

#include <syncstream>

namespace halvestra::algorithms::detail {

void emitLine(std::ostream& console, const std::string& line) {
  std::osyncstream synchronized(console);
  synchronized << line << std::flush;
}

}  // namespace halvestra::algorithms::detail
