#pragma once

// Whole-line output of the quantization code.

#include <ostream>
#include <string>

namespace halvestra::algorithms::detail {

// Writes the line (with its newline) to the stream as one unit, so that lines of concurrent threads
// never interleave, and flushes it.
void emitLine(std::ostream& console, const std::string& line);

}  // namespace halvestra::algorithms::detail
