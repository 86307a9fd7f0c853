#pragma once

// Stored depth-map levels and the rule every depth value obeys: a depth is valid when it is finite and
// above 0, canonical when it is valid or equal to 0 (of either sign); 0 is the only value meaning "no
// depth". A level is well formed when every depth is canonical and every pixel without a valid depth has
// confidence 0. The predicates are the ones the depth-map pack stores and checks with.

#include <cstdint>
#include <span>
#include <vector>

#include "algorithms/mvs/depth_maps/depth_raster_camera.h"
#include "project/project_format/depth_map_pack_format.h"

namespace halvestra::algorithms::mvs::depth_maps {

using format::isCanonicalDepth;
using format::isValidDepth;

// One level of a depth map.
struct DepthMapLevel {
  std::uint32_t level = 0;               // 0 for the finest level, increasing towards coarser ones
  DepthRasterCamera camera;              // the level's raster camera
  std::vector<float> depth;              // one per pixel, row-major, along camera.depth_semantics
  std::vector<std::uint8_t> confidence;  // one per pixel, row-major
};

// A read-only view of a level; valid while the level lives unchanged.
struct DepthMapLevelView {
  std::uint32_t level = 0;                     // the level's number
  DepthRasterCamera camera;                    // a copy of the level's camera
  std::span<const float> depth;                // the level's depths
  std::span<const std::uint8_t> confidence;    // the level's confidences
};

// Checks the sizes of both arrays against camera.width × camera.height, then every pixel in index
// order, raising RuntimeAssertError at the first fault; returns the view.
DepthMapLevelView viewOf(const DepthMapLevel& level);
DepthMapLevelView viewOf(DepthMapLevel&&) = delete;

}  // namespace halvestra::algorithms::mvs::depth_maps
