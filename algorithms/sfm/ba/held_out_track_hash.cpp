#include "algorithms/sfm/ba/held_out_track_hash.h"

#include "algorithms/sfm/tracks/ba_control_track_selector.h"

namespace halvestra::algorithms::sfm::ba {

std::uint64_t heldOutTrackHash(std::uint64_t seed, std::uint64_t track_id) noexcept {
  return mix64(mix64(seed) ^ track_id);
}

}  // namespace halvestra::algorithms::sfm::ba
