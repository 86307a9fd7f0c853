#pragma once

// Timing of the device printouts: slow driver queries are worth a line of their own.

#include <iostream>

#include "base/time/elapsed_seconds.h"

namespace gpu {

using halvestra::base::time::secondsBetween;
using halvestra::base::time::secondsSince;

// "  got device properties in <s> sec, free memory in <s> sec" when the two took over half a second.
inline void printSlowDeviceQueries(double properties_seconds, double memory_seconds) {
  if (properties_seconds + memory_seconds > 0.5) {
    std::cout << "  got device properties in " << properties_seconds << " sec, free memory in " << memory_seconds
              << " sec" << std::endl;
  }
}

}  // namespace gpu
