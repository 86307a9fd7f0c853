#include "algorithms/mvs/depth_maps/depth_map_types.h"

#include "base/core/rassert.h"

namespace halvestra::algorithms::mvs::depth_maps {

DepthMapLevelView viewOf(const DepthMapLevel& level) {
  const std::uint64_t pixel_count = static_cast<std::uint64_t>(level.camera.width) * level.camera.height;
  RASSERT(level.depth.size() == pixel_count, 0x045a47395f1b758bULL, level.depth.size(), pixel_count);
  RASSERT(level.confidence.size() == pixel_count, 0xae767c152218b3e1ULL, level.confidence.size(), pixel_count);
  for (std::uint64_t pixel = 0; pixel < pixel_count; ++pixel) {
    RASSERT(isCanonicalDepth(level.depth[pixel]) && (isValidDepth(level.depth[pixel]) || level.confidence[pixel] == 0U),
            0x640afd38df6279e9ULL, pixel, level.depth[pixel], static_cast<unsigned>(level.confidence[pixel]));
  }
  return DepthMapLevelView{level.level, level.camera, level.depth, level.confidence};
}

}  // namespace halvestra::algorithms::mvs::depth_maps
