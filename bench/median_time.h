#pragma once

// The median wall time of repeated runs of one estimator, kept with the outcome of its last run, for
// the benchmark programs that print side-by-side tables.

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace halvestra::bench {

template <class Outcome>
struct MedianTimed {
  std::string name;        // row label
  double median_ms = 0.0;  // median of the runs, milliseconds
  Outcome outcome{};       // what the last run returned
};

template <class Outcome>
MedianTimed<Outcome> medianTimed(const std::string& name, int runs, const std::function<Outcome()>& estimate) {
  std::vector<double> times;
  MedianTimed<Outcome> measured;
  measured.name = name;
  for (int run = 0; run < std::max(1, runs); ++run) {
    const auto started = std::chrono::steady_clock::now();
    measured.outcome = estimate();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
  }
  std::sort(times.begin(), times.end());
  measured.median_ms = times[times.size() / 2];
  return measured;
}

}  // namespace halvestra::bench
