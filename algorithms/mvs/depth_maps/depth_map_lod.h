#pragma once

// The complete pyramid of a depth map, from the finest level down to a single pixel. A coarser pixel is
// the arithmetic mean of the valid depths among its (up to) four finer children, its confidence the
// rounded-half-up mean of their confidences; a pixel without valid children has depth 0 and
// confidence 0. Level i + 1 is ⌈width_i / 2⌉ × ⌈height_i / 2⌉ and carries level i's camera halved, so a
// W × H map has 1 + ⌈log2(max(W, H))⌉ levels and about 4/3 of its pixel count in all.
//
//   DepthMapPyramid pyramid = buildCompleteDepthMapPyramid("camera-7", std::move(finest), log);
//
// Every violation raises RuntimeAssertError; nothing is repaired and no partial pyramid is returned.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "algorithms/mvs/depth_maps/depth_map_types.h"
#include "project/project_format/depth_map_pack_format.h"

namespace halvestra::algorithms::mvs::depth_maps {

using format::nearlyEqual;

struct DepthMapPyramid {
  std::string camera_id;             // the camera's text id, never empty
  std::vector<DepthMapLevel> levels;  // index i holds level i; the last level is 1 × 1
};

// One line per built level: "stage=depth_map_lod_build level=... reduction=valid_arithmetic_mean_2x2".
using DepthMapLodLog = std::function<void(std::string_view)>;

// Takes the finest level (its `level` must be 0) and builds every coarser level; the result has passed
// validateDepthMapPyramid. The log may be empty.
DepthMapPyramid buildCompleteDepthMapPyramid(std::string camera_id, DepthMapLevel finest, const DepthMapLodLog& log);

// The next coarser level of a level wider or taller than one pixel.
DepthMapLevel buildNextDepthMapLod(const DepthMapLevelView& finer, const DepthMapLodLog& log);

// Checks the id, every level (sizes, pixel rule, level number), each level's camera against its finer
// level's camera halved (sizes exact, parameters nearlyEqual) and the 1 × 1 last level.
void validateDepthMapPyramid(const DepthMapPyramid& pyramid);

// Checks one level: positive size, both arrays of width × height entries, the pixel rule.
void validateLevel(const DepthMapLevelView& level);

// width × height; both must be above 0.
std::uint64_t checkedPixelCount(const DepthRasterCamera& camera);

}  // namespace halvestra::algorithms::mvs::depth_maps
