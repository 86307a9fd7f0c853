#pragma once

// The read-only view that tells camera insertion whether a track is excluded from insertion evidence.
// It points into storage the engine owns and is copied by value into every job: either a byte mask
// indexed by original track id (dense form) or a strictly ascending list of excluded ids with the
// exclusive extent of the ids (sparse form). A default view excludes nothing.
//
//   std::vector<std::uint8_t> mask(track_count, 0);   // owned by the engine, outlives the view
//   const CameraInsertionTrackExclusion exclusion = denseTrackExclusion(mask);
//   if (excludes(exclusion, track.track_id)) { ... }

#include <cstddef>
#include <cstdint>
#include <vector>

namespace halvestra::algorithms::sfm {

struct CameraInsertionTrackExclusion {
  const std::uint8_t* bytes_ = nullptr;      // dense form: one flag per original track id, non-zero excludes
  std::size_t byte_count_ = 0;               // dense form: number of flags
  const std::int32_t* sorted_ids_ = nullptr;  // sparse form: strictly ascending excluded ids
  std::size_t sorted_id_count_ = 0;          // sparse form: number of ids
  std::uint64_t original_extent_ = 0;        // exclusive bound of the original ids (the mask length when dense)
  bool sparse_ = false;                      // false: dense form; true: sparse form
};

// The same view under the name the track reactivation uses.
using OriginalIdExclusionView = CameraInsertionTrackExclusion;

// The dense view over a byte mask (one byte per original track id, non-zero = excluded).
CameraInsertionTrackExclusion denseTrackExclusion(const std::vector<std::uint8_t>& mask);

// The sparse view over a strictly ascending id list with every id in [0, extent) and extent at most
// 2147483648; anything else raises RuntimeAssertError naming the first bad row. The list must outlive
// the view.
CameraInsertionTrackExclusion sortedOriginalIds(const std::vector<std::int32_t>& ids, std::uint64_t extent);

// Whether the track is excluded. An empty view (no bytes, or no ids) answers false for every id; otherwise
// an id outside the view's range raises RuntimeAssertError.
bool excludes(const CameraInsertionTrackExclusion& exclusion, std::uint64_t original_id);

}  // namespace halvestra::algorithms::sfm
