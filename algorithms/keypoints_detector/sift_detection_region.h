#pragma once

// Where keypoints of one detection call may be kept and which ones count as priority (people). The
// masks cover the whole image; a tile's detection passes its offsets so that tile coordinates can be
// looked up. The region does not own the masks.

#include <cstdint>

#include "base/image/image.h"

namespace halvestra::algorithms {

struct SiftDetectionRegion {
  // Gray8 ignored-pixel mask of the whole image (0 keep, 255 drop), or null for none.
  const base::image::Image* ignored = nullptr;
  // Column of the detection image's first column inside the masks.
  std::uint64_t offset_x = 0;
  // Row of the detection image's first row inside the masks.
  std::uint64_t offset_y = 0;
  // Gray8 people-priority mask of the whole image (255 priority, 0 the rest), or null for none.
  const base::image::Image* priority_membership = nullptr;

  // True without an ignored mask; otherwise true where the mask holds 0 at (floor(x) + offset_x,
  // floor(y) + offset_y) and false where it holds 255. Positions outside the mask, non-finite
  // coordinates and other mask values fail.
  bool allows(float x, float y) const;
  // False without a priority mask; otherwise true for 255 and false for 0 at the same pixel.
  bool prioritizes(float x, float y) const;
};

}  // namespace halvestra::algorithms
