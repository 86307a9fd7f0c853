#include "algorithms/keypoints_detector/keypoint_semantics.h"

#include <cmath>

#include "base/core/rassert.h"

namespace halvestra::algorithms {

using base::kKeypointPersonClassified;
using base::kKeypointPerson;
using base::kKnownKeypointSemanticFlags;
using base::validKeypointSemanticFlags;

std::vector<std::uint32_t> classifyPersonKeypointCenters(std::span<const SiftKeypoint> keypoints,
                                                         const base::image::Image& membership) {
  RASSERT(membership.format() == base::image::PixelFormat::Gray8, 0x93a1d6f2c04e8b57ULL,
          static_cast<std::uint32_t>(membership.format()));
  std::vector<std::uint32_t> flags;
  flags.reserve(keypoints.size());
  for (const SiftKeypoint& point : keypoints) {
    RASSERT(std::isfinite(point.x) && std::isfinite(point.y) && point.x>=0 && point.y>=0 && point.x<membership.width() && point.y<membership.height(),
            0x5be07c93a1f24d68ULL, point.x, point.y, membership.width(), membership.height());
    const auto x = static_cast<std::size_t>(point.x);
    const auto y = static_cast<std::size_t>(point.y);
    const std::uint8_t value = membership.data()[y * membership.width() + x];
    RASSERT(value==0 || value==255, 0xe2c81f5a07b39d46ULL, x, y, static_cast<int>(value));
    flags.push_back(value == 255 ? (kKeypointPersonClassified | kKeypointPerson) : kKeypointPersonClassified);
  }
  return flags;
}

void validateKeypointPriorityFlags(std::span<const std::uint32_t> flags, std::size_t row_count,
                                   std::uint32_t required_flags) {
  if (required_flags == 0U) {
    return;
  }
  RASSERT(flags.size() == row_count && (required_flags & ~kKnownKeypointSemanticFlags) == 0U, 0x18d4b6e9f2a0c375ULL,
          flags.size(), row_count, required_flags);
  for (const std::uint32_t value : flags) {
    RASSERT(validKeypointSemanticFlags(value), 0x6f2a93c5e1d70b84ULL, value);
  }
}

void validateClassifiedKeypointFlags(std::uint32_t value) {
  RASSERT((value & kKeypointPersonClassified) != 0U, 0xc7e05b2d9a3f1648ULL, value);
}

}  // namespace halvestra::algorithms
