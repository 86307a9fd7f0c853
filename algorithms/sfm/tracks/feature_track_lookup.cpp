#include "algorithms/sfm/tracks/feature_track_lookup.h"

#include <algorithm>
#include <limits>

#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {

FeatureTrackLookup::FeatureTrackLookup(const std::vector<Track>& tracks, FeatureTrackIdLayout layout)
    : tracks_(&tracks) {
  RASSERT(layout == FeatureTrackIdLayout::DenseCanonical || layout == FeatureTrackIdLayout::OrderedOriginalIds,
          0x6e1f0b93d24a57c8ULL, static_cast<std::int32_t>(layout));
  for (std::size_t row = 0; row < tracks.size(); ++row) {
    const std::size_t id = tracks[row].track_id;
    RASSERT(id <= static_cast<std::size_t>(std::numeric_limits<int>::max()) &&
                (row == 0U || tracks.at(row - 1U).track_id < id) &&
                (layout != FeatureTrackIdLayout::DenseCanonical || id == row),
            0x2b84d6e07f19a3c5ULL, row, id, tracks.size());
    dense_ = dense_ && id == row;
  }
}

const Track* FeatureTrackLookup::find(std::int32_t track_id) const {
  if (track_id < 0) {
    return nullptr;
  }
  const auto id = static_cast<std::uint64_t>(track_id);
  const std::vector<Track>& tracks = *tracks_;
  if (dense_) {
    return id < tracks.size() ? &tracks[static_cast<std::size_t>(id)] : nullptr;
  }
  const auto found = std::lower_bound(tracks.begin(), tracks.end(), id,
                                      [](const Track& track, std::uint64_t value) { return track.track_id < value; });
  return found != tracks.end() && found->track_id == id ? &*found : nullptr;
}

}  // namespace halvestra::algorithms::sfm
