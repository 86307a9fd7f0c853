#include "algorithms/keypoints_detector/sift_detection_region.h"

#include <cmath>

#include "base/core/rassert.h"

namespace halvestra::algorithms {

namespace {

// The mask byte under tile position (x, y); the checks have been made by the caller.
std::uint8_t maskValueAt(const base::image::Image& mask, float x, float y, std::uint64_t offset_x,
                         std::uint64_t offset_y) {
  const std::size_t column = static_cast<std::size_t>(std::floor(x)) + offset_x;
  const std::size_t row = static_cast<std::size_t>(std::floor(y)) + offset_y;
  const std::uint8_t value = mask.view<std::uint8_t, 1>().pixel(column, row);
  RASSERT(value == 0U || value == 255U, 0x93c4e1f07a5b2d68ULL, "column", column, "row", row, "value",
          static_cast<unsigned>(value));
  return value;
}

}  // namespace

bool SiftDetectionRegion::allows(float x, float y) const {
  if (ignored == nullptr) {
    return true;
  }
  RASSERT(ignored->format() == base::image::PixelFormat::Gray8 && std::isfinite(x) && std::isfinite(y) && x >= 0 && y >= 0 && double(x) + offset_x < ignored->width() && double(y) + offset_y < ignored->height(),
          0x1ab7f3d08c6e4259ULL, "x", x, "y", y, "offset_x", offset_x, "offset_y", offset_y, "width",
          ignored->width(), "height", ignored->height());
  return maskValueAt(*ignored, x, y, offset_x, offset_y) == 0U;
}

bool SiftDetectionRegion::prioritizes(float x, float y) const {
  if (priority_membership == nullptr) {
    return false;
  }
  RASSERT(priority_membership->format() == base::image::PixelFormat::Gray8 && std::isfinite(x) && std::isfinite(y) && x >= 0 && y >= 0 && double(x) + offset_x < priority_membership->width() && double(y) + offset_y < priority_membership->height(),
          0x6e05c92a4fb3d817ULL, "x", x, "y", y, "offset_x", offset_x, "offset_y", offset_y, "width",
          priority_membership->width(), "height", priority_membership->height());
  return maskValueAt(*priority_membership, x, y, offset_x, offset_y) == 255U;
}

}  // namespace halvestra::algorithms
