#pragma once

// Durations of the system: measured on the steady clock in nanoseconds and held as double seconds.
//
//   const auto start = std::chrono::steady_clock::now();
//   ...
//   stats.seconds = secondsSince(start);

#include <chrono>

namespace halvestra::base::time {

inline double secondsBetween(std::chrono::steady_clock::time_point from,
                             std::chrono::steady_clock::time_point to) noexcept {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count()) / 1e9;
}

inline double secondsSince(std::chrono::steady_clock::time_point start) noexcept {
  return secondsBetween(start, std::chrono::steady_clock::now());
}

}  // namespace halvestra::base::time
