#pragma once

// Helpers the track builders share: the elapsed time of a call and the length statistics of a track list.

#include <chrono>
#include <cstdint>
#include <vector>

#include "algorithms/sfm/track_builder.h"

namespace halvestra::algorithms::sfm {

// Whole steady-clock milliseconds since start, truncated.
std::int64_t elapsedMilliseconds(std::chrono::steady_clock::time_point start);

// Recomputes the singleton and length-threshold counters, the median (element n/2 of the ascending
// lengths), the mean and the maximum length over the tracks; all 0 for an empty list. An empty track is
// an assertion failure.
void fillTrackLengthStatistics(const std::vector<Track>& tracks, TrackBuildReport& report);

}  // namespace halvestra::algorithms::sfm
