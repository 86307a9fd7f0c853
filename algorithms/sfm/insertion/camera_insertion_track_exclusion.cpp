#include "algorithms/sfm/insertion/camera_insertion_track_exclusion.h"

#include <algorithm>

#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {

CameraInsertionTrackExclusion denseTrackExclusion(const std::vector<std::uint8_t>& mask) {
  CameraInsertionTrackExclusion exclusion;
  exclusion.bytes_ = mask.data();
  exclusion.byte_count_ = mask.size();
  exclusion.original_extent_ = mask.size();
  exclusion.sparse_ = false;
  return exclusion;
}

CameraInsertionTrackExclusion sortedOriginalIds(const std::vector<std::int32_t>& ids, std::uint64_t extent) {
  RASSERT(extent <= 2147483648ULL, 0x3b7e0d4a91c6f528ULL, extent);
  for (std::size_t row = 0; row < ids.size(); ++row) {
    RASSERT(ids[row] >= 0 && static_cast<std::uint64_t>(ids[row]) < extent && (row == 0U || ids[row - 1U] < ids[row]),
            0xa42c9f6e1d08b735ULL, row, ids[row], extent);
  }
  CameraInsertionTrackExclusion exclusion;
  exclusion.sorted_ids_ = ids.data();
  exclusion.sorted_id_count_ = ids.size();
  exclusion.original_extent_ = extent;
  exclusion.sparse_ = true;
  return exclusion;
}

bool excludes(const CameraInsertionTrackExclusion& exclusion, std::uint64_t original_id) {
  if (!exclusion.sparse_) {
    if (exclusion.byte_count_ == 0U) {
      return false;
    }
    RASSERT(original_id < exclusion.byte_count_, 0x71d5b80e2c4fa963ULL, original_id, exclusion.byte_count_);
    return exclusion.bytes_[original_id] != 0U;
  }
  if (exclusion.sorted_id_count_ == 0U) {
    return false;
  }
  RASSERT(original_id < exclusion.original_extent_, 0xc8e03a5f7b1d2694ULL, original_id, exclusion.original_extent_);
  const auto id = static_cast<std::int32_t>(original_id);
  const std::int32_t* end = exclusion.sorted_ids_ + exclusion.sorted_id_count_;
  const std::int32_t* found = std::lower_bound(exclusion.sorted_ids_, end, id);
  return found != end && *found == id;
}

}  // namespace halvestra::algorithms::sfm
