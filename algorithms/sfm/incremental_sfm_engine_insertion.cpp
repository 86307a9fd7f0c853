#include "algorithms/sfm/incremental_sfm_engine_insertion.h"

#include <algorithm>

#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {
namespace {

void checkKnownTrack(std::int32_t id, const FeatureTrackLookup& source_tracks) {
  RASSERT(id >= 0 && source_tracks.find(id) != nullptr, 0x3e9a5c1d7b20f846ULL, id);
}

void sortUnique(std::vector<std::int32_t>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

}  // namespace

InsertionTrackExclusion collectInsertionExcludedTrackIds(std::span<const TriangulatedPoint> current_points,
                                                         std::span<const TriangulatedPoint> pnp_good_points,
                                                         const std::unordered_set<std::int32_t>& stale_track_ids,
                                                         const FeatureTrackLookup& source_tracks,
                                                         bool exclude_pnp_rejected, bool exclude_dormant_stale) {
  InsertionTrackExclusion result;
  std::vector<std::int32_t>& excluded = result.excluded_track_ids;
  if (exclude_pnp_rejected) {
    std::vector<std::int32_t> good;
    good.reserve(pnp_good_points.size());
    for (const TriangulatedPoint& point : pnp_good_points) {
      checkKnownTrack(point.track_id, source_tracks);
      good.push_back(point.track_id);
    }
    sortUnique(good);
    result.quality_id_scratch_capacity_bytes = good.capacity() * sizeof(std::int32_t);
    for (const TriangulatedPoint& point : current_points) {
      checkKnownTrack(point.track_id, source_tracks);
      if (!std::binary_search(good.begin(), good.end(), point.track_id)) {
        excluded.push_back(point.track_id);
      }
    }
    sortUnique(excluded);
    result.pnp_rejected_existing_tracks = excluded.size();
  }
  if (exclude_dormant_stale) {
    for (const std::int32_t id : stale_track_ids) {
      checkKnownTrack(id, source_tracks);
      excluded.push_back(id);
    }
    sortUnique(excluded);
    result.dormant_stale_tracks = excluded.size() - result.pnp_rejected_existing_tracks;
  }
  return result;
}

}  // namespace halvestra::algorithms::sfm
