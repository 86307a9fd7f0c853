#pragma once

// The seeded hash with which held-out validation decides, track by track, whether a track takes part in
// a bundle adjustment or is held out to test it: a track is held out when the hash modulo the stride
// equals stride - 1. Pure and portable: the same arguments give the same value on every platform.

#include <cstdint>

namespace halvestra::algorithms::sfm::ba {

// mix(mix(seed) ^ track_id), mix being the SplitMix64 finalizer; mix(0) is 0.
std::uint64_t heldOutTrackHash(std::uint64_t seed, std::uint64_t track_id) noexcept;

}  // namespace halvestra::algorithms::sfm::ba
