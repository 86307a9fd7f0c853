#pragma once

#include <cstdint>

namespace halvestra::domain {

// One observation of a track in one image. Stored in track packs byte for byte as it lies in memory.
struct TrackObservation {
  std::uint32_t point3dIndex = 0;   // the point's index in the alignment's point list
  std::uint32_t keypointIndex = 0;  // the observing keypoint's index in the image
};
static_assert(sizeof(TrackObservation) == 8);

}  // namespace halvestra::domain
