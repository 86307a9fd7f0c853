#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace halvestra::domain {

// One level of a camera's depth-map pyramid: the level's pixel grid and intrinsics. Level 0 is the
// full-resolution map; each further level halves the previous one, rounding sizes up, down to 1 × 1.
struct DepthMapPackLevel {
  std::uint32_t level = 0;            // the level's number, equal to its position in the pyramid
  std::uint32_t width = 0;            // pixels per row
  std::uint32_t height = 0;           // rows
  double fx = 0.0;                    // focal length along x for this level's pixel grid
  double fy = 0.0;                    // focal length along y
  double cx = 0.0;                    // principal point x
  double cy = 0.0;                    // principal point y
  std::uint64_t validPixelCount = 0;  // pixels of this level with a valid depth
};

// The depth-maps descriptor's record of one camera, as the depth map pack reader compares it.
struct DepthMapsCamera {
  std::string cameraId;                   // compared byte for byte with the pack's camera id
  std::uint32_t packFormatVersion = 0;    // format version of the camera's pack
  std::vector<DepthMapPackLevel> levels;  // one per pyramid level, in level order
};

}  // namespace halvestra::domain
