#pragma once

// The track lookup of the SfM engine: a non-owning index over a track list ordered by strictly
// increasing track id, under one of two id layouts.
//
//   const FeatureTrackLookup lookup(tracks, FeatureTrackIdLayout::OrderedOriginalIds);
//   if (const Track* track = lookup.find(point.track_id)) { ... }

#include <cstdint>
#include <vector>

#include "algorithms/sfm/tracks/track_builder.h"

namespace halvestra::algorithms::sfm {

// Which track ids a track list holds.
enum class FeatureTrackIdLayout : std::int32_t {
  DenseCanonical = 0,      // the row at position r has id r
  OrderedOriginalIds = 1,  // strictly increasing ids, gaps allowed
};

// A non-owning index over a track list ordered by strictly increasing track id. The list must outlive
// the lookup; rows appended later are found as long as they keep the layout (a larger id than every
// present one, and for a dense list the current row count). Read-only after construction: any number
// of threads may call find while the list does not change.
class FeatureTrackLookup {
 public:
  // Raises RuntimeAssertError when the list breaks the layout (an id above the int32 range, ids not
  // strictly increasing, or a DenseCanonical id that differs from its row) or the layout is unknown.
  FeatureTrackLookup(const std::vector<Track>& tracks, FeatureTrackIdLayout layout);

  // The row with that id, or null; a negative id gives null. O(1) for dense ids, else a binary search.
  const Track* find(std::int32_t track_id) const;

  // Every row's id equals its position.
  bool dense() const noexcept { return dense_; }
  const std::vector<Track>& tracks() const noexcept { return *tracks_; }

 private:
  const std::vector<Track>* tracks_;
  bool dense_ = true;
};

}  // namespace halvestra::algorithms::sfm
