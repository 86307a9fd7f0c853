#pragma once

// What the parts of the GPU matching dispatch share: the route of the calling thread, the steady clock
// and the thread's basic-stage profile counters.

#include <chrono>
#include <cstdint>

#include "algorithms/keypoints_matching/matching/gpu_matching_dispatch.h"

namespace halvestra::algorithms::dispatch_detail {

using Clock = std::chrono::steady_clock;

// Unguided calls leave the guided orientation tolerance at its usual value; the matchers ignore it.
inline constexpr float kUnguidedMaxAngleDegrees = 30.0F;

// The calling thread's matching back end is Vulkan; otherwise requests go to CUDA.
bool vulkanRoute();

// Nanoseconds since start.
std::uint64_t elapsedNanoseconds(Clock::time_point start);

// The calling thread's counters, for the basic-stage operations to add to.
BasicMatchingProfileCounters& threadProfileCounters();

}  // namespace halvestra::algorithms::dispatch_detail
