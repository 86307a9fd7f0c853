#pragma once

// Runs a body with std::cout going nowhere, for benchmarks of code that prints a line per call.

#include <iostream>
#include <sstream>

namespace halvestra::bench {

template <class Body>
void quietly(const Body& body) {
  std::ostringstream sink;
  std::streambuf* previous = std::cout.rdbuf(sink.rdbuf());
  body();
  std::cout.rdbuf(previous);
}

}  // namespace halvestra::bench
