#include "algorithms/sfm/ba/held_out_track_hash.h"

namespace halvestra::algorithms::sfm::ba {

namespace {

constexpr std::uint64_t mix(std::uint64_t x) noexcept {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

}  // namespace

std::uint64_t heldOutTrackHash(std::uint64_t seed, std::uint64_t track_id) noexcept {
  return mix(mix(seed) ^ track_id);
}

}  // namespace halvestra::algorithms::sfm::ba
